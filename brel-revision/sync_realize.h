#pragma once

// The working-tree side of a sync: realization of a change list inside one operation of
// the working tree's file-system provider, the working-tree update of a revision sync,
// and the removal of a merge's conflict side files.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/file_mtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/fs/realize.h"
#include "brel-revision/realize.h"
#include "brel-revision/state_diff.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::sync {

using realize::RealizeError;
using realize::RealizeResult;

inline constexpr std::string_view kLogTarget = "brel_revision::revision::sync";

// The suffixes of a conflicted file's side files, in the order they are removed.
inline constexpr std::string_view kConflictSuffixes[] = {"~mine", "~theirs", "~base"};

// Removes "{path}~mine", "{path}~theirs" and "{path}~base" through the provider (a
// write-protected file included). Never fails: a missing or unremovable side file is
// passed over. The path itself is left alone.
asio::awaitable<void> remove_conflict_files(fs::FilesystemProviderRef provider, util::path::SharedNodePath path);

// Realization of a change list on a state, inside one provider operation.
struct RealizeChangesRequest {
  // Receives the realized changes.
  state::StateRef state;
  state::Repository repository;
  fs::FilesystemProviderFactoryRef factory;
  std::shared_ptr<const std::vector<state::DiffEntry>> changes;
  realize::SyncProgressRef progress = std::make_shared<realize::SyncProgress>();
  std::shared_ptr<const filter::Filter> filter;
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
  realize::RealizeEventsRef events;
  // Only the state changes: nothing in the working tree is written.
  bool state_only = false;
  // Staged nodes carry StagedMerge.
  bool merge_marks = false;
};

// The file-mtime records the realization queued (one per written file).
struct RealizeChangesResult {
  fs::realize::FileMtimeQueue written;
};

// Starts an operation (failure: "Failed during internal filesystem operation" over
// "Failed to start filesystem operation"; nothing is realized), realizes, takes the
// queued records, finishes the operation. A failure to finish replaces the realization's
// outcome; otherwise the realization's failure or the records.
asio::awaitable<RealizeResult<RealizeChangesResult>> realize_changes(RealizeChangesRequest request);

// The working-tree update of a revision sync: from the current state to the target state.
struct UpdateRequest {
  state::Repository repository;
  fs::FilesystemProviderFactoryRef factory;
  state::StateRef current;
  state::StateRef target;
  std::shared_ptr<const filter::Filter> filter;
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
  realize::RealizeEventsRef events;
  realize::SyncProgressRef progress = std::make_shared<realize::SyncProgress>();
  // Local modifications are kept (their changes skipped) instead of refusing the sync.
  bool keep_local = false;
  // The operation's force option (a deleted link's tree goes without a check).
  bool force = false;
  // Nothing is written: working tree, file-mtime records and queue stay as they are.
  bool dry_run = false;
};

// Works out the changes, verifies them against the working tree, realizes them, all
// inside one provider operation. The records queued, or the first error; a failure to
// finish the operation wins over everything else.
asio::awaitable<RealizeResult<fs::realize::FileMtimeQueue>> update_working_tree(UpdateRequest request);

}  // namespace brel_revision::sync
