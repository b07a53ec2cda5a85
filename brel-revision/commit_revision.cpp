#include "brel-revision/commit_revision.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/commit_anchors.h"
#include "brel-revision/commit_discard.h"
#include "brel-revision/commit_metadata.h"
#include "brel-revision/commit_state.h"
#include "brel-revision/commit_stats.h"
#include "brel-revision/commit_deletions_unlink.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/util/time.h"
#include "brel-storage/fragment.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
using brel_base::log::LogLevel;
using state::State;
using state::StateRef;
using util::path::SharedNodePath;

namespace {



state::FileMtimeRecords mtime_records(const repository::Repository& repository) {
  state::FileMtimeRecords records;
  records.store = repository.mutable_store;
  records.partition = repository.root_repository_id;
  records.instance = repository.instance_id;
  records.writable = repository.writable();
  if (auto dot = repository.repository_path()) records.dot_dir = *dot;
  return records;
}

asio::awaitable<CommitResult<StateRef>> load_state(immutable::RepositoryRef content, Hash revision) {
  auto loading = State::load(content, revision);
  BREL_CO_TRY_CTX(StateRef loaded, co_await std::move(loading),
                  es::fmt_msg("Failed to deserialize revision state {}", brel_storage::fragment::to_hex(revision)));
  co_return loaded;
}

// Marks the paths dirty again in the working copy's staged state (a new one on top of
// the current revision when there is none) and stores the staged anchor.
asio::awaitable<CommitResult<void>> reapply_dirty_paths(const CommitRequest& request,
                                                        std::vector<SharedNodePath> paths) {
  const repository::RepositoryRef& repo = request.repository;
  const immutable::RepositoryRef content = repository::immutable_access(*repo);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*repo);
  auto loading_staged = instance::load_staged_anchor(instance);
  BREL_CO_TRY(const std::optional<Hash> staged, to_commit(co_await std::move(loading_staged)));
  Hash base;
  if (staged) {
    base = *staged;
  } else {
    auto loading_current = instance::load_current_anchor(instance);
    BREL_CO_TRY(const instance::Address current, to_commit(co_await std::move(loading_current)));
    base = current.hash;
  }
  auto loading_base = load_state(content, base);
  BREL_CO_TRY(StateRef state, co_await std::move(loading_base));
  auto marking = request.mark_dirty(std::move(paths), state);
  BREL_CO_TRY(const Hash written, to_commit(co_await std::move(marking)));
  if (written != base) {
    auto storing = instance::store_staged_anchor(instance, written);
    BREL_CO_CHECK(to_commit(co_await std::move(storing)));
  }
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<Hash>> commit_repository(CommitRequest& request) {
  const repository::RepositoryRef repo = request.repository;
  const immutable::RepositoryRef content = repository::immutable_access(*repo);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*repo);
  const bool force = request.options.force;
  const bool dry_run = request.options.dry_run;
  // TODO(lead): layers pending come from the layer configuration once it exists.
  const bool layers_pending = false;

  auto current_loading = instance::load_current_anchor(instance);
  BREL_CO_TRY_CTX(const instance::Address current_anchor, co_await std::move(current_loading),
                  "Failed to deserialize current revision anchor");
  const Hash current_revision = current_anchor.hash;
  const Id branch = current_anchor.context;

  auto staged_loading = instance::load_staged_anchor(instance);
  auto staged_anchor = co_await std::move(staged_loading);
  Hash staged_revision{};
  if (staged_anchor && *staged_anchor) {
    staged_revision = **staged_anchor;
  } else if (force || layers_pending) {
    staged_revision = current_revision;
  } else {
    co_return es::fail<es::CommitError>(es::NothingStaged{});
  }
  if (!force && staged_revision == current_revision && !layers_pending)
    co_return es::fail<es::CommitError>(es::NothingStaged{});
  BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Commit staged revision: {}", brel_storage::fragment::to_hex(staged_revision));

  auto head_loading = branch::load_branch_head(repository::branch_access(*repo), branch);
  auto head_loaded = co_await std::move(head_loading);
  const Hash head = head_loaded ? *head_loaded : Hash{};
  if (!force && head != Hash{} && head != current_revision)
    co_return es::fail<es::CommitError>(es::BranchAdvanced{});

  auto loading_staged_state = load_state(content, staged_revision);
  BREL_CO_TRY(StateRef staged, co_await std::move(loading_staged_state));
  auto loading_current_state = load_state(content, current_revision);
  BREL_CO_TRY(StateRef current, co_await std::move(loading_current_state));

  RevisionMetadataInput metadata_input;
  metadata_input.message = request.message;
  metadata_input.branch = branch;
  metadata_input.identity = request.options.identity;
  metadata_input.timestamp = util::unix_time_millis();
  metadata_input.host = HostMetadata{request.metadata_keys, request.metadata_values, request.metadata_types};
  metadata_input.identity_remote =
      request.identity_remote ? request.identity_remote : repository_identity_remote(repo);
  auto building = load_and_set_revision_metadata(std::move(metadata_input), staged, content);
  BREL_CO_TRY(metadata::Metadata metadata, co_await std::move(building));
  const metadata::Metadata revision_metadata = metadata;

  std::vector<SharedNodePath> dirty_paths;
  {
    state::DirtyListOptions options;
    options.skip_staged = true;
    options.force = force;
    auto listing = state::list_dirty_paths(staged, content, repo->filter, 0, util::path::NodePath(), dirty_paths,
                                           options);
    BREL_CO_CHECK_CTX(co_await std::move(listing), "Failed collecting dirty paths from staged state");
  }
  BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Collected {} dirty paths", dirty_paths.size());

  auto patching = patch_discard_dirty_nodes(content, staged);
  BREL_CO_CHECK(co_await std::move(patching));

  Hash result = current_revision;
  if (current_revision != staged_revision) {
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Committing revision, current revision {}, staged revision {}",
             brel_storage::fragment::to_hex(current->address()), brel_storage::fragment::to_hex(staged->address()));
    std::optional<commit_stats::CommitStatsScope> stats;
    auto counters = CommitCounters::new_operation_state();
    if (auto settings = commit_stats::CommitStatsSettings::from_context())
      stats.emplace(commit_stats::CommitStatsScope::begin(*settings, counters));

    StateCommitInput input;
    input.repository = repo;
    input.current = current;
    input.staged = staged;
    input.metadata = std::move(metadata);
    input.force = force;
    input.dry_run = dry_run;
    input.counters = counters;
    input.events = request.events;
    auto committing = commit_state(std::move(input));
    BREL_CO_TRY(StateCommitOutput committed, co_await std::move(committing));
    stats.reset();
    result = committed.revision;

    AnchorUpdate update{repo, current, staged, head, committed.revision, branch, dry_run, request.events};
    update.sync = request.options.sync_data;
    auto moving_anchors = update_anchors_after_commit(std::move(update));
    BREL_CO_CHECK(co_await std::move(moving_anchors));

    if (committed.mtimes) {
      auto probing = state::mtime_probe_task(std::move(*committed.mtimes), mtime_records(*repo), dry_run);
      co_await std::move(probing);
    }
    if (request.events) request.events->metadata(revision_metadata);
  }

  if (!dry_run && !dirty_paths.empty()) {
    if (request.mark_dirty) {
      auto reapplying = reapply_dirty_paths(request, std::move(dirty_paths));
      BREL_CO_CHECK_CTX(co_await std::move(reapplying), "Failed to re-apply dirty paths after commit");
    } else {
      BREL_LOG(LogLevel::Debug, log_targets::kCommit, "No dirty marking available, {} dirty paths not carried over",
               dirty_paths.size());
    }
  }
  co_return result;
}

}  // namespace

asio::awaitable<CommitResult<Hash>> commit_revision(CommitRequest request) {
  if (request.link) co_return es::fail<es::CommitError>(es::NotSupported{"link commit is not available yet"});
  if (request.layer) co_return es::fail<es::CommitError>(es::NotSupported{"layer commit is not available yet"});
  auto committing = commit_repository(request);
  co_return co_await std::move(committing);
}

}  // namespace brel_revision::commit
