#pragma once

// State results as commit results, for the patch-discard and the deletions (which unlink
// and free nodes through the state's own discard: State::unlink_and_free, free_detached).

#include <cstdint>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_change.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

// A result of another error set as a commit result, kinds kept where the commit's set
// lists them, no frame added.
template <class T, class E>
CommitResult<T> to_commit(brel_error_set::Result<T, E>&& result) {
  if (!result) return std::unexpected(brel_error_set::convert<brel_error_set::CommitError>(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace brel_revision::commit
