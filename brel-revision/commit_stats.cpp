#include "brel-revision/commit_stats.h"

namespace brel_revision::commit_stats {

namespace {

std::atomic<const CallAccess*> g_access{nullptr};

const CallAccess* access() { return g_access.load(std::memory_order_acquire); }

}  // namespace

void install_call_access(const CallAccess* call_access) { g_access.store(call_access, std::memory_order_release); }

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
