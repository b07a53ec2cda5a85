#pragma once

// Commit statistics: a commit made in a call that asked for statistics (call option
// stats not 0) holds a CommitStatsScope from its start to its end. When the scope ends,
// whatever the commit's outcome (also when the commit is dropped part-way), it sends one
// revisionCommitStats event (kind 231): the commit's file counts and how much each of the
// call's fragment-write counters grew while the commit ran.
//
// The call itself (its options, its fragment-write counters, its event stream) lies above
// this layer: the C interface installs a CallAccess that reaches it (install_call_access),
// before the first call context exists. Without one, no call context counts as current.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace brel_revision::commit_stats {

// The progress counts of a commit as the host sees them (the count of the
// revisionCommitProgress and revisionCommitEnd events), in the order of that record.
struct CommitCountData {
  std::uint64_t directory_count = 0;
  std::uint64_t directory_total = 0;
  std::uint64_t file_count = 0;
  std::uint64_t file_total = 0;
  std::uint64_t directory_delete_count = 0;
  std::uint64_t file_modify_count = 0;
  std::uint64_t file_delete_count = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_total = 0;
  bool discovery_complete = false;
  friend bool operator==(const CommitCountData&, const CommitCountData&) = default;
};

// One commit's counts; the commit's tasks add to them with atomic additions while it
// works, and readers take them without a lock (a snapshot may mix moments).
//
// Progress counts (every commit):
//   directory_count / directory_total   directories finished / to do
//   file_count / file_total             files finished / to do
//   directory_delete_count, file_delete_count   nodes the deletions freed
//   file_modify_count                   files that got a change record
//   bytes_transferred                   bytes of working files written to the store
//   bytes_total                         sizes of the files handed to the content work
//   queued                              files handed to the content work
//   discovery_complete                  the walk over the staged tree has ended
// Detailed counts (only when `detailed`, fixed at creation: the call asked for statistics):
//   added, modified, moved, copied      change records by staged action (count_change)
//   file_bytes                          sizes of the nodes counted there
//   files_read                          working files written to the store
// `deleted` and `directories_deleted` are the deletion steps' detailed counts.
struct CommitCounters {
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> modified{0};
  std::atomic<std::uint64_t> deleted{0};
  std::atomic<std::uint64_t> moved{0};
  std::atomic<std::uint64_t> copied{0};
  std::atomic<std::uint64_t> directories_deleted{0};
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> file_bytes{0};

  std::atomic<std::uint64_t> directory_count{0};
  std::atomic<std::uint64_t> directory_total{0};
  std::atomic<std::uint64_t> file_count{0};
  std::atomic<std::uint64_t> file_total{0};
  std::atomic<std::uint64_t> directory_delete_count{0};
  std::atomic<std::uint64_t> file_modify_count{0};
  std::atomic<std::uint64_t> file_delete_count{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> queued{0};
  // Directories committed with a staged move or copy (a rename leaves the tree hash as
  // it was when only the letter case of a name changed).
  std::atomic<std::uint64_t> directory_move_count{0};
  std::atomic<bool> discovery_complete{false};
  bool detailed = false;

  CommitCounters() = default;
  explicit CommitCounters(bool detailed_counts) : detailed(detailed_counts) {}

  // A fresh record for the running task's operation: every count 0, `detailed` when the
  // call asked for statistics; false outside any call.
  static std::shared_ptr<CommitCounters> new_operation_state();

  // Each progress count read once, one after another.
  CommitCountData snapshot() const;

  // Counts one changed node by its staged flags, only when `detailed`: StagedDelete ->
  // modified, else StagedAdd -> added, StagedMove -> moved, StagedCopy -> copied, else
  // modified; then the size into file_bytes.
  void count_change(std::uint16_t node_flags, std::uint64_t size);
};

// The progress settings of a commit, from the call's event interval and statistics level.
struct CommitProgress {
  // 100 ms for an event interval of 0, 10 ms for 1 to 10, else that many milliseconds.
  std::chrono::milliseconds interval{100};
  bool enabled = false;  // statistics level not 0
  bool verbose = false;  // statistics level 2 or more

  static std::chrono::milliseconds interval_for(std::uint64_t event_interval_ms);
  static CommitProgress from_settings(std::uint64_t event_interval_ms, std::uint32_t statistics_level);
};

struct CommitStatsSettings {
  std::chrono::milliseconds interval{100};
  bool detailed = false;  // stats above 1

  // The settings of the running task's call; none when the call did not ask for
  // statistics or no call context is current.
  static std::optional<CommitStatsSettings> from_context();
};

inline constexpr std::size_t kFragmentCounters = 24;

// What one revisionCommitStats event reports.
struct CommitReport {
  struct Files {
    std::uint64_t files = 0;  // added + modified + moved + copied
    std::uint64_t added = 0;
    std::uint64_t modified = 0;
    std::uint64_t deleted = 0;
    std::uint64_t moved = 0;
    std::uint64_t copied = 0;
    std::uint64_t directories_deleted = 0;
    std::uint64_t files_read = 0;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t file_bytes = 0;
  } files;
  // The growth of each fragment-write counter, in the order of the call's counters.
  std::array<std::uint64_t, kFragmentCounters> fragments{};
};

// The running task's call, as the statistics see it. Each function looks at the call
// context current on the calling task.
struct CallAccess {
  // The call's settings; none when no call context is current or the call did not ask
  // for statistics.
  std::optional<CommitStatsSettings> (*settings)();
  // The call's fragment-write counters now; none when no call context is current.
  std::optional<std::array<std::uint64_t, kFragmentCounters>> (*write_counts)();
  // Sends the revisionCommitStats event through the current call.
  void (*send)(const CommitReport& report);
};

// Installs the access to the call (the same one every time); safe to call again.
void install_call_access(const CallAccess* access);

class CommitStatsScope {
 public:
  static constexpr std::size_t kFragmentCounters = commit_stats::kFragmentCounters;

  // Starts measuring: takes the current fragment-write counters of the running task's
  // call (zeros when no call context is current).
  static CommitStatsScope begin(CommitStatsSettings settings, std::shared_ptr<CommitCounters> counters);

  CommitStatsScope(CommitStatsScope&& other) noexcept;
  CommitStatsScope& operator=(CommitStatsScope&&) = delete;
  CommitStatsScope(const CommitStatsScope&) = delete;
  // Sends the event (see end).
  ~CommitStatsScope();

  const CommitStatsSettings& settings() const { return settings_; }

 private:
  CommitStatsScope(CommitStatsSettings settings, std::shared_ptr<CommitCounters> counters,
                   std::array<std::uint64_t, kFragmentCounters> start);
  // Sends the revisionCommitStats event through the call context current now; nothing
  // when none is current.
  void end();

  CommitStatsSettings settings_;
  std::shared_ptr<CommitCounters> counters_;  // null after a move: nothing to send
  std::array<std::uint64_t, kFragmentCounters> start_{};
};

}  // namespace brel_revision::commit_stats
