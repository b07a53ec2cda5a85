#pragma once

// Taking one node out of its parent's child chain during a commit, shared by the
// patch-discard and the deletions.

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

// Sets the parent's first child or the predecessor's next sibling to the node's next
// sibling (`entry` is the node's entry). The chain walk is guarded against cycles
// (InvalidNodeHierarchy). A chain without the node fails with Internal "Discard hierarchy
// broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain
// (observed: {})", the last being the parent's child chain as text.
asio::awaitable<CommitResult<void>> unlink_from_parent(state::StateRef state, immutable::RepositoryRef repository,
                                                       std::uint32_t id, const node::Node& entry);

// Frees the node's slot under its block's write lock and registers the block as changed.
asio::awaitable<CommitResult<void>> free_node_slot(state::StateRef state, immutable::RepositoryRef repository,
                                                   std::uint32_t id);

}  // namespace brel_revision::commit
