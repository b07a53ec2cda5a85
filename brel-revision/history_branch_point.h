#pragma once

// Where two revision lines meet: the newest revision both reach by first parents.
//
// Both lines are walked in passes. In a pass each line still read locally takes up to 10
// steps through the local store; a line whose next state is not held locally switches to
// the server for good and advances one server batch per pass (only items whose state
// passes the check join it, and the first that does not ends the line). Without a client,
// or when its call fails, such a line ends. After every pass the hashes added in it are
// compared with the other line, each pair once.

#include <array>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/find.h"

namespace brel_revision::history {

using Hash = std::array<std::uint8_t, 32>;
template <class T>
using StateResult = brel_error_set::Result<T, brel_error_set::StateError>;

inline constexpr std::uint32_t kLocalStepsPerPass = 10;

struct BranchPoint {
  std::vector<Hash> first_line;   // from `first` down to, not including, the branch point
  Hash branch_point{};            // zero: the lines ended without meeting
  std::vector<Hash> second_line;  // likewise from `second`
  friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};

// Internal "failed to find a branch point" when both are zero; a state held locally that
// cannot be loaded fails with "failed to deserialize state {hash}". A server that cannot
// answer only ends its line; a server whose answers lead nowhere fails the search: a pass
// that adds no revision to either line ("...makes no progress from revision {hash}"), a
// batch that returns to a revision the line holds, and more revisions from the server than
// the access's limit.
asio::awaitable<StateResult<BranchPoint>> find_branch_point(find::AccessRef access, Hash first, Hash second);

}  // namespace brel_revision::history
