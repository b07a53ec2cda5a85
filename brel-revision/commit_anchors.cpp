#include "brel-revision/commit_anchors.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/state_writer.h"
#include "brel-storage/fragment.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
using brel_base::log::LogLevel;
using state::State;

namespace {

std::string hex(const Hash& h) { return brel_storage::fragment::to_hex(h); }

// The frame that says how far the records got before the failure.
std::string partly_written(const Hash& revision, bool current_moved) {
  return current_moved ? fmt::format("Commit of revision {} partly stored: branch head and current anchor moved, "
                                     "staged anchor not renewed",
                                     hex(revision))
                       : fmt::format("Commit of revision {} partly stored: branch head moved, current anchor not moved",
                                     hex(revision));
}

// Renews the staged anchor; `current_moved` is true (the head and the current anchor are
// written by now).
asio::awaitable<CommitResult<void>> renew_staged_anchor(const AnchorUpdate& u) {
  const immutable::RepositoryRef content = repository::immutable_access(*u.repository);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*u.repository);
  auto probing = State::has_dirty_child(u.staged, content, 0);
  BREL_CO_TRY_CTX(const bool dirty, co_await std::move(probing), "Failed deserializing state node block");
  if (!dirty) {
    // An old staged anchor left behind would be taken for staged work on the old revision.
    auto clearing = instance::store_staged_anchor(instance, Hash{});
    BREL_CO_CHECK_CTX(co_await std::move(clearing), "Failed to clear staged anchor");
    co_return CommitResult<void>{};
  }
  BREL_LOG(LogLevel::Debug, "brel_revision::commit", "Dirty nodes remain after commit, preserving in new staged anchor");
  u.staged->set_parent(u.revision);
  u.staged->set_revision_number(0);
  u.staged->set_other_parent(Hash{});
  u.staged->set_metadata_address(Hash{});
  u.staged->mark_modified();
  auto writing = state::write_all(u.staged, content);
  BREL_CO_TRY_CTX(const Hash written, co_await std::move(writing), "Failed to serialize staged revision state");
  auto anchoring = instance::store_staged_anchor(instance, written);
  BREL_CO_CHECK_CTX(co_await std::move(anchoring), "Failed to serialize staged anchor");
  co_return CommitResult<void>{};
}

}  // namespace

asio::awaitable<CommitResult<void>> update_anchors_after_commit(AnchorUpdate u) {
  RevisionReport report;
  report.repository = u.repository->repository_id;
  report.branch = u.branch;
  report.revision = u.revision;
  report.revision_number = u.staged->revision_number();
  report.parent = u.staged->parent();
  report.parent_other = u.staged->other_parent();
  const bool merged_current = u.staged->has_other_parent() && report.parent_other == u.current->address();

  if (!u.dry_run) {
    auto advancing = branch::store_branch_head(repository::branch_access(*u.repository), u.branch, u.branch_head,
                                               u.revision, false);
    BREL_CO_CHECK_CTX(co_await std::move(advancing), "Failed to store current branch latest");

    auto moving = instance::store_current_anchor(repository::instance_access(*u.repository), u.revision);
    auto moved = co_await std::move(moving);
    if (!moved) {
      auto failed = es::forward<es::CommitError>(std::move(moved), "Failed to serialize current revision anchor");
      BREL_CO_CHECK_CTX(std::move(failed), partly_written(u.revision, false));
    }

    auto renewing = renew_staged_anchor(u);
    auto renewed = co_await std::move(renewing);
    BREL_CO_CHECK_CTX(std::move(renewed), partly_written(u.revision, true));

    if (merged_current) {
      auto recording_sync = branch::store_last_sync(repository::branch_access(*u.repository), u.branch, report.parent);
      co_await std::move(recording_sync);
    }
  }
  if (u.events) u.events->revision(report);
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
