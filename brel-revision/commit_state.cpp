#include "brel-revision/commit_state.h"

#include <optional>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/commit_deletions.h"
#include "brel-revision/commit_discard.h"
#include "brel-revision/commit_history.h"
#include "brel-revision/commit_deletions_unlink.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/repository/verify.h"
#include "brel-revision/state_writer.h"
#include "brel-storage/fragment.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
using brel_base::log::LogLevel;
using state::State;

namespace {



// Step 1: which parents the new revision gets.
CommitResult<void> check_parent(const StateCommitInput& in) {
  const Hash current = in.current->address();
  if (in.staged->parent() == current) return {};
  if (in.force) {
    in.staged->set_parent(current);
    in.staged->set_other_parent(Hash{});
    in.staged->set_metadata_address(Hash{});
    return {};
  }
  if (in.staged->other_parent() == current && in.staged->has_other_parent()) {
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Merge of divergent branch history, other parent is current revision");
    return {};
  }
  if (in.staged->is_cherry_pick()) {
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Cherry-pick, other parent is empty");
    return {};
  }
  return es::fail_message("Staged state has stale parent");
}

// Steps 4 to 10, with the tracker the caller awaits afterwards.
asio::awaitable<CommitResult<Hash>> build_revision(StateCommitInput& in, immutable::RepositoryRef content,
                                                   brel_storage::WriteTrackerRef tracker,
                                                   std::shared_ptr<fs::realize::FileMtimeQueue> mtimes) {
  {
    NodeCommitRequest request;
    request.repository = in.repository;
    request.state = in.staged;
    request.root_path = SharedNodePath::root();
    request.start_node = 0;
    request.event_interval = in.event_interval;
    request.counters = in.counters;
    request.tracker = tracker;
    request.mtimes = std::move(mtimes);
    request.events = in.events;
    request.hooks.discard_directory = discard_directory;
    request.hooks.apply_deletions = commit_patched_deletions;
    request.dry_run = in.dry_run;
    auto committing_nodes = commit_nodes(std::move(request));
    BREL_CO_CHECK(co_await std::move(committing_nodes));
  }

  auto writing = metadata::write_metadata(content, in.metadata, tracker);
  BREL_CO_TRY_CTX(const Hash metadata_hash, co_await std::move(writing), "Failed to write commit metadata");
  in.staged->set_metadata_address(metadata_hash);

  auto staged_reading = State::read_tree_header(in.staged, content);
  BREL_CO_TRY_CTX(const state::TreeHeader staged_tree, co_await std::move(staged_reading),
                  "Failed to read revision tree data");
  auto current_reading = State::read_tree_header(in.current, content);
  BREL_CO_TRY_CTX(const state::TreeHeader current_tree, co_await std::move(current_reading),
                  "Failed to read revision tree data");
  // The tree hash takes names without their letter case: a staged rename, a move or a
  // copy is a change even where the hash stays the same.
  const bool moved = in.counters->file_modify_count.load(std::memory_order_relaxed) != 0 ||
                     in.counters->directory_move_count.load(std::memory_order_relaxed) != 0;
  if (!in.staged->has_flags_2_to_4() && !moved && staged_tree.root_hash() == current_tree.root_hash()) {
    if (in.force) {
      BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Force commit of identical merkle tree");
    } else {
      BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Staged tree {} in revision {} is identical to current tree {} in revision {}",
               brel_storage::fragment::to_hex(staged_tree.root_hash()), brel_storage::fragment::to_hex(in.staged->address()), brel_storage::fragment::to_hex(current_tree.root_hash()),
               brel_storage::fragment::to_hex(in.current->address()));
      co_return es::fail<es::CommitError>(es::NothingStaged{});
    }
  }

  auto weaving = weave_history(in.staged, content, in.dry_run);
  BREL_CO_CHECK(co_await std::move(weaving));

  in.staged->clear_flags();
  if (in.staged->link_merge_state_address() != Hash{}) in.staged->clear_link_merge_state_address();

  auto storing = state::write_all(in.staged, content);
  BREL_CO_TRY_CTX(const Hash revision, co_await std::move(storing), "Failed to serialize revision state");
  co_return revision;
}

}  // namespace

asio::awaitable<CommitResult<StateCommitOutput>> commit_state(StateCommitInput in) {
  BREL_CO_CHECK(check_parent(in));
  const immutable::RepositoryRef content = repository::immutable_access(*in.repository);
  auto patching = patch_discard_dirty_nodes(content, in.staged);
  BREL_CO_CHECK(co_await std::move(patching));
  // The staged part must be consistent before anything of the new revision is written:
  // the root's staged children, then each staged directory below, one after the other in
  // this task (so a wide tree starts no task per directory).
  auto verifying = repository::verify::verify_staged_directory(content, in.staged, 0);
  if (auto verified = co_await std::move(verifying); !verified) {
    co_return std::unexpected(es::convert<es::CommitError>(std::move(verified).error()));
  }

  if (!in.counters) in.counters = CommitCounters::new_operation_state();
  brel_storage::WriteTrackerRef tracker = brel_storage::WriteTracker::new_shared();
  auto mtimes = std::make_shared<fs::realize::FileMtimeQueue>();

  CommitResult<Hash> built;
  {
    // The build's frame holds a handle of the tracker until it is destroyed.
    auto building = build_revision(in, content, tracker, mtimes);
    built = co_await std::move(building);
  }
  auto waiting = brel_storage::WriteTracker::await_all(std::move(tracker));
  auto background = co_await std::move(waiting);
  if (!built) co_return std::unexpected(std::move(built).error());
  BREL_CO_CHECK_CTX(std::move(background), "Background fragment upload task failed during commit");
  co_return StateCommitOutput{*built, std::move(mtimes)};
}

}  // namespace brel_revision::commit
