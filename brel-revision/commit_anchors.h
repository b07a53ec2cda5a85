#pragma once

// Moving the working copy onto a revision the state commit has just stored: the current
// anchor, then the branch head (compare-and-swap against the head read before the
// commit; when it fails, the current anchor is put back), then the staged anchor (a new
// staged state on top of the revision when dirty nodes remain, else cleared), then the
// revisionCommitRevision report.
//
// The three records are not written atomically, but each step reaches the stores' files
// before the next begins, so a process killed in between leaves a prefix of them, and
// `complete_interrupted_commit` (run by the repository open) finishes it, when the current
// revision's metadata records the instance's branch (or no branch):
//   - the current anchor one revision ahead of its branch head (its parent is the head)
//     while the staged anchor is absent or still based on that parent: the head moves on;
//   - the head and the current anchor equal and the staged anchor still based on the
//     current revision's parent: the staged anchor is renewed as the commit would have.
// A failure after the head moved names, in a frame of its own, what had been written.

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
  bool sync = false;               // the writes between the steps are synced to the disk
};

asio::awaitable<CommitResult<void>> update_anchors_after_commit(AnchorUpdate update);

// What the open found and finished of an interrupted commit.
struct CommitCompletion {
  bool head_moved = false;
  bool staged_renewed = false;
};

// Finishes a commit that a stopped process left between its steps (see above); nothing
// when the anchors and the head agree. Needs write access.
asio::awaitable<CommitResult<CommitCompletion>> complete_interrupted_commit(repository::RepositoryRef repository,
                                                                           bool sync);

}  // namespace brel_revision::commit
