#pragma once

// Moving the working copy onto a revision the state commit has just stored: the branch
// head (compare-and-swap against the head read before the commit), then the current
// anchor, then the staged anchor (a new staged state on top of the revision when dirty
// nodes remain, else cleared), then the revisionCommitRevision report.
//
// The three records are not written atomically. A failure after the first one names, in
// a frame of its own, what had already been written, so that the caller can tell a
// commit that did not happen from one that happened in part.

#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_revision_types.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

struct AnchorUpdate {
  repository::RepositoryRef repository;
  state::StateRef current;
  state::StateRef staged;  // the committed state; rewritten in place when dirty nodes remain
  Hash branch_head{};      // the head read before the commit (zero: none)
  Hash revision{};         // the new revision
  Id branch{};
  bool dry_run = false;    // nothing is stored; the report is still sent
  RevisionCommitEventsRef events;  // may be null
};

asio::awaitable<CommitResult<void>> update_anchors_after_commit(AnchorUpdate update);

}  // namespace brel_revision::commit
