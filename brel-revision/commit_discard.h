#pragma once

// Taking nodes out of a tree while it is committed:
//   - the dirty-node patch-discard runs from the root before a revision is written: what
//     exists only as an unstaged dirty addition is unlinked and freed, dirty marks are
//     cleared, and directories this leaves empty go too, so that the revision holds only
//     staged changes;
//   - the discard of a directory staged for delete records everything below it (change
//     records, the deferred-node list, the totals) without freeing any slot; the directory
//     itself is unlinked by the deletions (commit_deletions.h) and the deferred nodes are
//     freed by the deferred-node pass of the node commit.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_node.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

// The patch-discard of `node` and its dirty subtree; true when the caller is to discard
// the node itself (never for the root). Every child chain it follows is checked for
// cycles (InvalidNodeHierarchy). A discarded node that its parent's chain does not hold
// fails with "Discard hierarchy broken: …" under "Failed patch-discarding dirty node".
asio::awaitable<CommitResult<bool>> patch_discard_dirty(immutable::RepositoryRef repository,
                                                        state::StateRef state, std::uint32_t node);

// patch_discard_dirty from the root.
asio::awaitable<CommitResult<void>> patch_discard_dirty_nodes(immutable::RepositoryRef repository,
                                                              state::StateRef state);

// The discard of the directory staged for delete (the node commit's discard_directory
// hook): each child's subtree in chain order, one after the other, each node of it
// recorded once (a change record, its id on shared.deferred, 1 to file_total or
// directory_total). The directory itself is not recorded. A failure of a child's subtree
// gets "Failed discarding node staged for delete" and ends the discard.
asio::awaitable<CommitResult<void>> discard_directory(NodeCommitSharedRef shared, std::uint32_t directory);

}  // namespace brel_revision::commit
