#include "brel-revision/commit_anchors.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/state_writer.h"
#include "brel-storage/fragment.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
using brel_base::log::LogLevel;
using state::State;

namespace {

std::string hex(const Hash& h) { return brel_storage::fragment::to_hex(h); }

// The frame of a failure after the head and the current anchor were written.
std::string partly_written(const Hash& revision) {
  return fmt::format("Commit of revision {} partly stored: branch head and current anchor moved, "
                     "staged anchor not renewed",
                     hex(revision));
}

// Hands what the commit wrote so far to the stores' files (the immutable store first), so
// that the records reach them in the order of the steps: a process killed between two
// steps leaves a prefix of them, which the next open completes (complete_interrupted_commit).
asio::awaitable<CommitResult<void>> write_through(const AnchorUpdate& u) {
  auto flushing = repository::flush_stores(u.repository, u.sync);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::unexpected(es::convert<es::CommitError>(std::move(flushed.error()), es::Location::here()));
  co_return CommitResult<void>{};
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
    // The new revision's nodes are in the files before anything names it.
    BREL_CO_CHECK(co_await write_through(u));

    // The instance moves first: an instance one revision ahead of its branch head, with the
    // staged state it committed still anchored, is a commit the next open completes, while
    // a head ahead of its instance could not be told from another instance's commit.
    const Hash previous = u.current->address();
    auto moving = instance::store_current_anchor(repository::instance_access(*u.repository), u.revision);
    auto moved = es::forward<es::CommitError>(co_await std::move(moving), "Failed to serialize current revision anchor");
    BREL_CO_CHECK(std::move(moved));
    BREL_CO_CHECK(co_await write_through(u));

    auto advancing = branch::store_branch_head(repository::branch_access(*u.repository), u.branch, u.branch_head,
                                               u.revision, false);
    auto advanced = co_await std::move(advancing);
    if (!advanced) {
      // The branch moved under the working copy: the instance goes back where it stood.
      auto restoring = instance::store_current_anchor(repository::instance_access(*u.repository), previous);
      if (auto restored = co_await std::move(restoring); !restored)
        BREL_LOG(LogLevel::Warn, "brel_revision::commit", "Failed to restore current anchor: {}",
                 restored.error().to_string());
      BREL_CO_CHECK_CTX(std::move(advanced), "Failed to store current branch latest");
    }
    BREL_CO_CHECK(co_await write_through(u));

    auto renewing = renew_staged_anchor(u);
    auto renewed = co_await std::move(renewing);
    BREL_CO_CHECK_CTX(std::move(renewed), partly_written(u.revision));

    if (merged_current) {
      auto recording_sync = branch::store_last_sync(repository::branch_access(*u.repository), u.branch, report.parent);
      co_await std::move(recording_sync);
    }
  }
  if (u.events) u.events->revision(report);
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<CommitCompletion>> complete_interrupted_commit(repository::RepositoryRef repo,
                                                                           bool sync) {
  CommitCompletion done;
  const immutable::RepositoryRef content = repository::immutable_access(*repo);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*repo);
  // What cannot be read here is left to the call that needs it, which reports it.
  auto current_loading = instance::load_current_anchor(instance);
  auto current_anchor = co_await std::move(current_loading);
  if (!current_anchor || current_anchor->hash == Hash{}) co_return done;
  const Hash current = current_anchor->hash;
  const Id branch = current_anchor->context;
  auto staged_loading = instance::load_staged_anchor(instance);
  auto staged_anchor = co_await std::move(staged_loading);
  if (!staged_anchor) co_return done;

  auto current_state_loading = State::load(content, current);
  auto current_state = co_await std::move(current_state_loading);
  if (!current_state || (*current_state)->revision_number() == 0) co_return done;
  const Hash parent = (*current_state)->parent();

  // A revision another branch recorded is no commit of this branch: the instance stands on
  // it after a switch whose branch record reached the files before its revision record.
  if (const Hash metadata_hash = (*current_state)->metadata_address(); metadata_hash != Hash{}) {
    auto metadata_reading = metadata::find_revision_metadata(content, metadata_hash);
    auto metadata_read = co_await std::move(metadata_reading);
    if (!metadata_read) co_return done;
    if (*metadata_read) {
      auto recorded = metadata::get_branch_id(**metadata_read);
      if (recorded && *recorded != branch) co_return done;
    }
  }

  // The staged state the current revision was committed from: still based on the
  // revision's parent, which a staged state of this instance only is when the commit
  // moved the instance without renewing its staged anchor.
  bool staged_consumed = false;
  if (*staged_anchor && **staged_anchor != current) {
    auto staged_state_loading = State::load(content, **staged_anchor);
    auto staged_state = co_await std::move(staged_state_loading);
    if (!staged_state) co_return done;
    staged_consumed = (*staged_state)->revision_number() == 0 && (*staged_state)->parent() == parent;
  }

  auto head_loading = branch::load_branch_head(repository::branch_access(*repo), branch);
  auto head_loaded = co_await std::move(head_loading);
  const Hash head = head_loaded ? *head_loaded : Hash{};
  if (head != current) {
    // Only an instance exactly one revision ahead of its head, with nothing staged or the
    // staged state it committed, is a commit to finish.
    if (head != parent || (*staged_anchor && !staged_consumed)) co_return done;
    auto advancing = branch::store_branch_head(repository::branch_access(*repo), branch, head, current, false);
    BREL_CO_CHECK_CTX(co_await std::move(advancing), "Failed to store current branch latest");
    done.head_moved = true;
    BREL_LOG(LogLevel::Info, "brel_revision::commit", "Completed an interrupted commit: branch head moved to {}",
             hex(current));
  }
  if (staged_consumed) {
    // The dirty marks the commit would have carried over are not known any more; a scan
    // finds the files they stood for.
    auto clearing = instance::store_staged_anchor(instance, Hash{});
    BREL_CO_CHECK_CTX(co_await std::move(clearing), "Failed to clear staged anchor");
    done.staged_renewed = true;
    BREL_LOG(LogLevel::Info, "brel_revision::commit",
             "Completed an interrupted commit: staged anchor of revision {} cleared", hex(current));
  }
  if (done.head_moved || done.staged_renewed) {
    auto flushing = repository::flush_stores(repo, sync);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(es::convert<es::CommitError>(std::move(flushed.error()), es::Location::here()));
  }
  co_return done;
}

}  // namespace brel_revision::commit
