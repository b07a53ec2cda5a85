#pragma once

// The repository status: where the working tree stands (the revision report: current,
// staged, local and remote heads, and whether local or remote is ahead), how many
// directories and files lie below the requested paths, and which files differ (the staged
// state against the current state, or the working tree against the revision), with a
// summary of the differences. What the comparisons learn about stale dirty marks and new
// nodes is written back as the staged state.
//
// Reports go through StatusEvents (the interface layer turns them into the call's events
// 153, 155, 154 and 132, then 156). Log target "brel_revision::repository::status".
//
// Bounded work: count workers are at most kMaxCountWorkers; the comparisons run one task
// per requested path (the paths are reduced to their roots first), and the working-tree
// scan bounds its own subdirectory tasks.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/state_diff.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::status {

inline constexpr std::string_view kLogTarget = "brel_revision::repository::status";

using Hash = std::array<std::uint8_t, 32>;
using Id = std::array<std::uint8_t, 16>;
template <class T>
using StatusResult = brel_error_set::Result<T, brel_error_set::OperationError>;
using util::path::SharedNodePath;

// ---------------------------------------------------------------------------------------
// Reports

struct RevisionReport {
  Id repository{};
  Id branch{};
  std::string branch_name;
  Hash revision{};
  std::uint64_t revision_number = 0;
  Hash revision_staged{};
  Hash revision_merged{};
  Hash revision_merged_parent_branch{};
  Hash revision_local{};
  std::uint64_t revision_local_number = 0;
  Hash revision_remote{};
  std::uint64_t revision_remote_number = 0;
  bool is_local_ahead = false;
  bool is_remote_ahead = false;
  bool remote_available = false;
  bool remote_authorized = false;
  bool remote_branch_exist = false;

  // "repository: …, branch: …, branch_name: …, …" with every field in order (snake case).
  std::string debug_text() const;
};

// Change kinds of a reported entry.
enum class ChangeAction : std::uint32_t { Modify = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

struct FileReport {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t action = 0;
  std::uint32_t type = 0;  // 1 file, 2 link, 0 directory
  bool flag_staged = false;
  bool flag_merged = false;
  bool flag_conflict = false;
  bool flag_conflict_unresolved = false;
  bool flag_conflict_automerged = false;
  bool flag_conflict_mine = false;
  bool flag_conflict_theirs = false;
  bool flag_dirty = false;
  std::optional<std::string> from_path;  // moves only
  friend bool operator==(const FileReport&, const FileReport&) = default;
};

// The record of one change: `kind` 0 modify, 1 add, 2 delete, 3 move, 4 copy (5 and any
// other kind read as modify), `bits` the change's status bits (0x2 merged, 0x4 conflict,
// 0x8 resolved, 0x10 automerged, 0x20 mine, 0x40 theirs, 0x80 staged, 0x100 dirty),
// `node_flags` the reported node's NodeFlags (File first, then Link).
FileReport file_report(std::string path, std::uint64_t size, std::uint16_t kind, std::uint16_t bits,
                       std::uint16_t node_flags, std::optional<std::string> moved_from);
// The same for a diff entry: the reported side's path, the entry's bits, the reported
// node's flags (the new side's, or the old side's for a delete and for an entry whose new
// side names no node), fromPath the old side's path for a move.
FileReport file_report(const state::DiffEntry& entry, std::uint64_t size);

struct CountReport {
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  friend bool operator==(const CountReport&, const CountReport&) = default;
};

struct SummaryReport {
  std::uint64_t adds = 0;
  std::uint64_t deletes = 0;
  std::uint64_t modifies = 0;
  std::uint64_t moves = 0;
  std::uint64_t copies = 0;
  std::uint64_t hash_checks = 0;
  std::uint64_t mtime_matches = 0;
  friend bool operator==(const SummaryReport&, const SummaryReport&) = default;
};

// Where the reports go; called from any task of the status.
class StatusEvents {
 public:
  virtual ~StatusEvents() = default;
  virtual void revision(const RevisionReport& report) = 0;
  virtual void count(const CountReport& report) = 0;
  virtual void file(const FileReport& report) = 0;
  virtual void path_ignore(std::string_view path) = 0;
  virtual void summary(const SummaryReport& report) = 0;
};
using StatusEventsRef = std::shared_ptr<StatusEvents>;

// The summary counters of one status call (atomic adds only).
struct StatusCounters {
  std::atomic<std::uint64_t> adds{0};
  std::atomic<std::uint64_t> deletes{0};
  std::atomic<std::uint64_t> modifies{0};
  std::atomic<std::uint64_t> moves{0};
  std::atomic<std::uint64_t> copies{0};
  std::atomic<std::uint64_t> hash_checks{0};
  std::atomic<std::uint64_t> mtime_matches{0};

  // Adds 1 to the counter of the action (a kind outside 1 to 4 counts as modify).
  void count_action(std::uint32_t action);
  SummaryReport snapshot() const;
};

// ---------------------------------------------------------------------------------------
// Synchronisation state

// What is known of the branch head's status mark.
enum class HeadStatus : std::uint8_t { NotSet = 0, Set = 1, Unknown = 2 };

struct AheadInput {
  Hash local_latest{};
  // The remote latest when known.
  std::optional<Hash> remote_latest;
  std::uint64_t local_number = 0;
  // The remote latest state's number when that state was loaded.
  std::optional<std::uint64_t> remote_number;
  Hash last_sync{};
  HeadStatus head_status = HeadStatus::NotSet;
};
struct Ahead {
  bool local = false;
  bool remote = false;
  friend bool operator==(const Ahead&, const Ahead&) = default;
};

// Equal heads (the remote one zero when unknown), or no loaded remote state: neither.
// Head status set: remote number > local or equal sets both; remote number < local sets
// local, and remote too when the remote latest differs from the last sync. Head status
// not set: remote = (remote number > local). An unknown head status (its record could not
// be read) claims no unpublished local change: it is decided as not set.
Ahead decide_ahead(const AheadInput& input);
// "synchronized", "local ahead", "remote ahead", "divergent".
std::string_view sync_state_name(Ahead ahead);

// The head status mark of the branch; a read failure is Unknown (logged).
asio::awaitable<HeadStatus> read_head_status(branch::RepositoryRef repository, Id branch);

// ---------------------------------------------------------------------------------------
// The remote as status asks it

// The server's answer for one branch.
class StatusRemote {
 public:
  virtual ~StatusRemote() = default;
  // The remote branch's latest revision; BranchNotFound when the server lacks the branch.
  virtual asio::awaitable<brel_error_set::Result<Hash, brel_error_set::BranchError>> latest(Id repository,
                                                                                             Id branch) = 0;
};
using StatusRemoteRef = std::shared_ptr<StatusRemote>;
// The connection status uses: a remote, or the text why there is none.
using RemoteConnector = std::function<asio::awaitable<std::expected<StatusRemoteRef, std::string>>()>;

// ---------------------------------------------------------------------------------------
// Paths and counting

// The path list of a status: the root for none; otherwise the root when any path is the
// root, else the sorted paths without those at or below an earlier kept one.
std::vector<SharedNodePath> reduce_to_roots(const std::optional<std::vector<SharedNodePath>>& paths);

inline constexpr std::uint64_t kMaxCountWorkers = 128;
// min(processors, 128), 1 for 0.
std::uint64_t count_worker_count(std::uint64_t processors);

struct CountOutcome {
  CountReport totals;
  std::uint64_t workers = 0;  // workers started (0 when nothing was queued)
};
// The directories and files below each path of the working state (a link counts as one
// directory and its target's contents are counted; the repository's filter excludes
// paths). A file path counts itself without workers. `processors` overrides the machine's
// processor count (tests).
asio::awaitable<StatusResult<CountOutcome>> count_paths(const std::vector<SharedNodePath>& paths,
                                                        state::StateRef working, state::Repository repository,
                                                        std::shared_ptr<const filter::Filter> filter,
                                                        std::optional<std::uint64_t> processors = {});

// ---------------------------------------------------------------------------------------
// The status

struct StatusOptions {
  bool staged = false;
  bool scan = false;
  bool check_dirty = false;
  bool reset = false;
  bool sync_point = false;
  bool revision_only = false;
  bool count = false;
};

struct StatusRequest {
  repository::RepositoryRef repository;
  // None: the whole repository.
  std::optional<std::vector<SharedNodePath>> paths;
  StatusOptions options;
  StatusEventsRef events;
  // The call's dry_run (layer pins are left alone).
  bool dry_run = false;
  // The working tree's file-mtime records; none: unchanged-size files are read.
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;
  // None: no remote (the revision report shows it unavailable).
  RemoteConnector remote;
  // Tests: the processor count of the count workers.
  std::optional<std::uint64_t> processors;
};

// The whole status (reset, anchors, revision report, count, comparisons, summary, staged
// write-back). The staged write-back happens only with write access.
asio::awaitable<StatusResult<void>> repository_status(StatusRequest request);

}  // namespace brel_revision::status
