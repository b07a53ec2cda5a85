#pragma once

// The state commit: the staged State of a working copy becomes, in place, the State of a
// new revision and is stored. In order: the parent check (a stale staged state is
// refused unless forced, a merge of divergent history or a cherry-pick), the check of the
// staged parts (repository/verify.h; a failure writes nothing), the node commit
// (commit_node.h) with the discard of deleted directories and the deletions, the metadata
// block, the unchanged-tree check (NothingStaged unless forced or a merge, cherry-pick or
// revert is in progress), the history weave, the clearing of the merge bookkeeping, and
// the state write. Every background write of the commit has ended when it answers, also
// after a failure.

#include <chrono>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/commit_node.h"
#include "brel-revision/commit_revision_types.h"
#include "brel-revision/fs/realize.h"
#include "brel-revision/metadata.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

struct StateCommitInput {
  repository::RepositoryRef repository;
  state::StateRef current;
  state::StateRef staged;
  metadata::Metadata metadata;
  bool force = false;
  bool dry_run = false;
  std::chrono::milliseconds event_interval{100};
  std::shared_ptr<CommitCounters> counters;  // null: a fresh one
  CommitEventsRef events;                    // may be null
};

struct StateCommitOutput {
  Hash revision{};
  // The file times the content work recorded, for the probe once the anchors are stored.
  std::shared_ptr<fs::realize::FileMtimeQueue> mtimes;
};

asio::awaitable<CommitResult<StateCommitOutput>> commit_state(StateCommitInput input);

}  // namespace brel_revision::commit
