#include "brel-revision/commit_stats.h"

namespace brel_revision::commit_stats {

namespace {

std::atomic<const CallAccess*> g_access{nullptr};

const CallAccess* access() { return g_access.load(std::memory_order_acquire); }

}  // namespace

void install_call_access(const CallAccess* call_access) { g_access.store(call_access, std::memory_order_release); }

std::chrono::milliseconds CommitProgress::interval_for(std::uint64_t event_interval_ms) {
  if (event_interval_ms == 0) return std::chrono::milliseconds(100);
  if (event_interval_ms <= 10) return std::chrono::milliseconds(10);
  return std::chrono::milliseconds(event_interval_ms);
}

CommitProgress CommitProgress::from_settings(std::uint64_t event_interval_ms, std::uint32_t statistics_level) {
  CommitProgress progress;
  progress.interval = interval_for(event_interval_ms);
  progress.enabled = statistics_level != 0;
  progress.verbose = statistics_level >= 2;
  return progress;
}

std::shared_ptr<CommitCounters> CommitCounters::new_operation_state() {
  return std::make_shared<CommitCounters>(CommitStatsSettings::from_context().has_value());
}

CommitCountData CommitCounters::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  CommitCountData out;
  out.directory_count = directory_count.load(relaxed);
  out.directory_total = directory_total.load(relaxed);
  out.file_count = file_count.load(relaxed);
  out.file_total = file_total.load(relaxed);
  out.directory_delete_count = directory_delete_count.load(relaxed);
  out.file_modify_count = file_modify_count.load(relaxed);
  out.file_delete_count = file_delete_count.load(relaxed);
  out.bytes_transferred = bytes_transferred.load(relaxed);
  out.bytes_total = bytes_total.load(relaxed);
  out.discovery_complete = discovery_complete.load(std::memory_order_acquire);
  return out;
}

void CommitCounters::count_change(std::uint16_t node_flags, std::uint64_t size) {
  if (!detailed) return;
  auto has = [node_flags](std::uint16_t mask) { return (node_flags & mask) == mask; };
  std::atomic<std::uint64_t>* counter = &modified;
  if (has(0x0090)) {
    counter = &modified;
  } else if (has(0x0050)) {
    counter = &added;
  } else if (has(0x0110)) {
    counter = &moved;
  } else if (has(0x0210)) {
    counter = &copied;
  }
  counter->fetch_add(1, std::memory_order_relaxed);
  file_bytes.fetch_add(size, std::memory_order_relaxed);
}

std::optional<CommitStatsSettings> CommitStatsSettings::from_context() {
  const CallAccess* call = access();
  if (call == nullptr) return std::nullopt;
  return call->settings();
}

CommitStatsScope::CommitStatsScope(CommitStatsSettings settings, std::shared_ptr<CommitCounters> counters,
                                   std::array<std::uint64_t, kFragmentCounters> start)
    : settings_(settings), counters_(std::move(counters)), start_(start) {}

CommitStatsScope CommitStatsScope::begin(CommitStatsSettings settings, std::shared_ptr<CommitCounters> counters) {
  std::array<std::uint64_t, kFragmentCounters> start{};
  if (const CallAccess* call = access()) {
    if (auto counts = call->write_counts()) start = *counts;
  }
  return CommitStatsScope(settings, std::move(counters), start);
}

CommitStatsScope::CommitStatsScope(CommitStatsScope&& other) noexcept
    : settings_(other.settings_), counters_(std::move(other.counters_)), start_(other.start_) {}

CommitStatsScope::~CommitStatsScope() { end(); }

void CommitStatsScope::end() {
  auto counters = std::move(counters_);
  if (!counters) return;
  const CallAccess* call = access();
  if (call == nullptr) return;
  const auto now = call->write_counts();
  if (!now) return;

  CommitReport report;
  auto& files = report.files;
  files.added = counters->added.load(std::memory_order_relaxed);
  files.modified = counters->modified.load(std::memory_order_relaxed);
  files.deleted = counters->deleted.load(std::memory_order_relaxed);
  files.moved = counters->moved.load(std::memory_order_relaxed);
  files.copied = counters->copied.load(std::memory_order_relaxed);
  files.directories_deleted = counters->directories_deleted.load(std::memory_order_relaxed);
  files.files_read = counters->files_read.load(std::memory_order_relaxed);
  files.bytes_transferred = counters->bytes_transferred.load(std::memory_order_relaxed);
  files.file_bytes = counters->file_bytes.load(std::memory_order_relaxed);
  files.files = files.added + files.modified + files.moved + files.copied;

  for (std::size_t i = 0; i < kFragmentCounters; ++i) {
    report.fragments[i] = (*now)[i] > start_[i] ? (*now)[i] - start_[i] : 0;
  }
  call->send(report);
}

}  // namespace brel_revision::commit_stats
