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

// One commit's counts; the commit adds to them while it works.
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
