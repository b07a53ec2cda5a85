#pragma once

// A branch's latest revisions (the local head and the server's), finding a branch by the
// text a caller names it with (the error mappings at the seams of those look-ups are in
// branch_errors.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_errors.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/find.h"

namespace brel_revision::branch {

// The two latest revisions; a zero hash counts as absent.
struct LatestPair {
  std::optional<Hash> local;
  std::optional<Hash> remote;
  friend bool operator==(const LatestPair&, const LatestPair&) = default;
};

// With `remote`, the server's latest (no client or a failed call: absent); with `local`,
// the local head (a branch without one: absent; any other failure ends it with "loading
// branch latest").
asio::awaitable<Result<LatestPair>> load_latest(find::AccessRef access, Id branch, bool remote, bool local);

// The server's latest; zero when it cannot be had.
asio::awaitable<Hash> remote_latest(find::AccessRef access, Id branch);

// Where a branch look-up may look (the call options: remote only with `remote`, local
// only with `local` or `offline`, else local first).
enum class LookupScope : std::uint8_t { LocalThenRemote, LocalOnly, RemoteOnly };

// The branch named by `text`: 32 hexadecimal digits are the id itself; any other text is a
// name, found through the local name record or, where allowed, the server's branch query
// by name. Locally the branch's "branch-metadata" and "branch-head" records are read (a
// branch with either is known; `local` set, `archived` when its block's name no longer
// leads to it); the server is asked only when the branch is not known locally (by id for
// an id text), and its answer has `local` clear. Not found anywhere: BranchNotFound naming
// the text. The server is needed but there is none: BranchNotFound with "remote
// unavailable for branch lookup" (the connection's trace kept). A local record that
// cannot be read fails with "loading branch metadata locally" ("loading branch latest"
// for the head); a failing server query (not a not-found answer) with "Failed to get
// information from remote".
asio::awaitable<Result<BranchLookup>> lookup_branch(RepositoryRef repository, std::string text, LookupScope scope);

}  // namespace brel_revision::branch
