#pragma once

// Realization: bringing the working tree to a target state from a list of changes (the
// records of the state diff, state_diff.h).
//
//   verify_change / verify_changes   each change against what the working tree holds:
//                                    realize it, skip it (the local version stays), or
//                                    refuse with LocalModifications
//   realize                          deletions (deepest path first, with the removal
//                                    retry), then the ancestor directories staged, then
//                                    discovery and the entry consumer joined by a bounded
//                                    channel; file contents are written by bounded file
//                                    tasks; progress reported every 100 ms
//   realize_file / sync_file         one file node written at its path
//
// Working-tree safety:
// - every working-tree path goes through the provider, which checks node names and never
//   follows a link above the last component (util/fs.h);
// - a deletion removes a file or an empty directory only: content the state does not know
//   is never removed; a directory that keeps content stays, and is neither counted nor
//   staged as deleted;
// - a link node's tree is removed only after verification found nothing local in it (or
//   the caller keeps local files or forces);
// - a failed move never removes what is at the target; the target is then written from
//   its node;
// - with skip_working_tree set nothing in the working tree, the file-mtime records or the
//   file-mtime queue is written.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"
#include "brel-error-set/traced.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/entry.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/node.h"
#include "brel-revision/state_diff.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::realize {

using state::DiffEntry;
using state::DiffKind;
using state::Repository;
using state::StateRef;
using util::path::SharedNodePath;

using RealizeError = brel_error_set::SyncError;
template <class T>
using RealizeResult = brel_error_set::Result<T, RealizeError>;

inline constexpr std::string_view kLogTarget = "brel_revision::fs::realize";

// Entries discovery may run ahead of the consumer.
inline constexpr std::size_t kEntryChannelCapacity = 200'000;
// File tasks left unwaited before the consumer takes its next entry.
inline constexpr std::size_t kMaxFileTasks = 10'000;
// Check tasks unfinished at once in verify_changes.
inline constexpr std::size_t kMaxVerifyTasks = 1'000;
// Removal retries of a file or a link (11 attempts in all).
inline constexpr std::uint64_t kRemovalRetries = 10;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// ---------------------------------------------------------------------------------------
// Events

// The data of revisionSyncProgress (kind 180).
struct SyncProgressData {
  std::uint64_t file_update = 0;
  std::uint64_t file_update_total = 0;
  std::uint64_t file_delete = 0;
  std::uint64_t file_delete_total = 0;
  std::uint64_t file_automerge = 0;
  std::uint64_t file_conflict = 0;
  std::uint64_t bytes_update = 0;
  std::uint64_t bytes_update_total = 0;
  bool discovery_complete = false;
  friend bool operator==(const SyncProgressData&, const SyncProgressData&) = default;
};

// The counters of one realization, shared by all its tasks; every change an atomic add or
// store. A snapshot reads the fields one by one.
struct SyncProgress {
  std::atomic<std::uint64_t> file_update{0};
  std::atomic<std::uint64_t> file_update_total{0};
  std::atomic<std::uint64_t> file_delete{0};
  std::atomic<std::uint64_t> file_delete_total{0};
  std::atomic<std::uint64_t> file_automerge{0};
  std::atomic<std::uint64_t> file_conflict{0};
  std::atomic<std::uint64_t> bytes_update{0};
  std::atomic<std::uint64_t> bytes_update_total{0};
  std::atomic<bool> discovery_complete{false};

  SyncProgressData snapshot() const;
};
using SyncProgressRef = std::shared_ptr<SyncProgress>;

// The data of revisionSyncFile (kind 179).
struct SyncFileEvent {
  std::string path;
  std::uint64_t size = 0;
  // The change's action when it is 1 to 4 (add, delete, move, copy), else 0.
  std::uint32_t action = 0;
  bool flag_file = false;
  friend bool operator==(const SyncFileEvent&, const SyncFileEvent&) = default;
};

// The record of a change: its reported path (the old path of a Removed change, the new
// path otherwise), the size and file flag as given.
SyncFileEvent sync_file_event(const DiffEntry& change, std::uint64_t size, bool is_file);
// The event action of a change kind or action word: 1 to 4 as they are, anything else 0.
std::uint32_t event_action(std::uint32_t action);

// What realization reports to the host. Called from any task of the realization.
class RealizeEvents {
 public:
  virtual ~RealizeEvents() = default;
  virtual void sync_file(const SyncFileEvent& /*event*/) {}
  virtual void sync_progress(const SyncProgressData& /*progress*/) {}
};
using RealizeEventsRef = std::shared_ptr<RealizeEvents>;

// ---------------------------------------------------------------------------------------
// Writing one file node

// Where written files' modification times go: the provider's queue under this context
// (the repository's instance id).
struct MtimeTarget {
  std::array<std::uint8_t, 16> context{};
};

// Writes the node's content at the path through the provider; adds 1 to file_update and
// the node's size to bytes_update. Failure: "Failed to sync file {path}", nothing counted.
asio::awaitable<RealizeResult<fs::FileSystemEntry>> sync_file(Repository repository,
                                                              fs::FilesystemProviderRef provider,
                                                              SharedNodePath path, node::Node node,
                                                              SyncProgressRef progress);

// sync_file, then the path's file-mtime record queued on the provider (the written
// entry's time for a file, else 0) when `mtime` is given.
asio::awaitable<RealizeResult<fs::FileSystemEntry>> realize_file(Repository repository,
                                                                 fs::FilesystemProviderRef provider,
                                                                 SharedNodePath path, node::Node node,
                                                                 SyncProgressRef progress,
                                                                 std::optional<MtimeTarget> mtime);

// ---------------------------------------------------------------------------------------
// Realization

struct RealizeRequest {
  // The repository whose contents are written (each change's new side carries its own
  // for a node behind a link).
  Repository repository;
  fs::FilesystemProviderRef provider;
  std::shared_ptr<const std::vector<DiffEntry>> changes;
  // Receives the realized changes; none: nothing is staged.
  StateRef staged;
  // The repository's filter (rule lists 2 decide what is written); null: everything.
  std::shared_ptr<const filter::Filter> filter;
  // The file-mtime records: cleared for removed paths, queued for written files; none:
  // no record is touched.
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
  SyncProgressRef progress = std::make_shared<SyncProgress>();
  RealizeEventsRef events;  // may be null
  // Nothing in the working tree is removed, moved, created or written, and no file-mtime
  // record is stored or queued; events, counting and staging still happen.
  bool skip_working_tree = false;
  // Everything staged carries StagedMerge (0x410).
  bool stage_merge = false;
  // The sleep of the removal retry and the progress period (tests shorten them); null:
  // the runtime's timer.
  brel_base::retry::SleepFn retry_sleep;
  std::chrono::milliseconds progress_interval = kProgressInterval;
};

// Makes the working tree match the changes' new sides. The first error ends it; nothing is
// rolled back.
asio::awaitable<RealizeResult<void>> realize(RealizeRequest request);

// ---------------------------------------------------------------------------------------
// Verification of local modifications

// Counters of the checks (atomic adds): word 1 files found unchanged and realized, word 2
// files found modified.
struct VerifyCounters {
  std::array<std::atomic<std::uint64_t>, 4> words{};
  std::uint64_t unchanged() const { return words[1].load(); }
  std::uint64_t modified() const { return words[2].load(); }
};
using VerifyCountersRef = std::shared_ptr<VerifyCounters>;

// What every check of one verification shares.
struct VerifyContext {
  // The state the working tree holds now, and its repository.
  Repository repository;
  StateRef current;
  fs::FilesystemProviderRef provider;
  // Consulted (and, unless direct_check or dry_run, written) by the file check; none:
  // contents are compared.
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
  // Excluded paths are left out of a deleted directory's scan; null: none.
  std::shared_ptr<const filter::Filter> filter;
  VerifyCountersRef counters = std::make_shared<VerifyCounters>();
  // Keep local modifications (skip the change) instead of refusing.
  bool keep_local = false;
  // The operation's force option: the change is realized over local modifications.
  bool force = false;
  // The file check without the file-mtime record (always reads the file).
  bool direct_check = false;
  // Nothing is written: no file-mtime record stored or queued.
  bool dry_run = false;
};
using VerifyContextRef = std::shared_ptr<const VerifyContext>;

// One change against the working tree: the change (realize), none (skip), or an error
// (LocalModifications "Local modifications prevent synchronization" after an error line
// naming the path).
asio::awaitable<RealizeResult<std::optional<DiffEntry>>> verify_change(VerifyContextRef context, DiffEntry change);

// verify_change of every change as tasks (at most kMaxVerifyTasks + 1 unfinished); the
// changes to realize sorted by path, or the first error.
asio::awaitable<RealizeResult<std::shared_ptr<const std::vector<DiffEntry>>>> verify_changes(
    std::shared_ptr<const std::vector<DiffEntry>> changes, VerifyContextRef context);

}  // namespace brel_revision::realize
