#pragma once

// The deletions of a commit: after the walk and the content work have ended, every node
// staged for delete (shared.deleted) leaves the tree for good: it is unlinked from its
// parent's child chain, recorded as a delete, counted, and its slot freed.
//
// A node its parent's chain does not hold fails the commit ("Discard hierarchy broken: …")
// rather than being passed over: a deletion that was asked for must not silently stay out
// of a revision reported as committed.

#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_node.h"

namespace brel_revision::commit {

// The node commit's apply_deletions hook. Nodes handled before a failure stay removed;
// the failure gets "Failed discarding node staged for delete" and ends the pass.
asio::awaitable<CommitResult<void>> commit_patched_deletions(NodeCommitSharedRef shared);

}  // namespace brel_revision::commit
