#include "brel/commit_stats.h"

#include <cstring>

#include "brel-storage/store_types.h"
#include "brel/events.h"
#include "brel/execution_context.h"

namespace brel {

std::optional<CommitStatsSettings> CommitStatsSettings::from_context() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context || context->globals()->stats == 0) return std::nullopt;
  CommitStatsSettings settings;
  settings.interval = std::chrono::milliseconds(context->globals().event_interval_ms());
  settings.detailed = context->globals()->stats > 1;
  return settings;
}

CommitStatsScope::CommitStatsScope(CommitStatsSettings settings, std::shared_ptr<CommitCounters> counters,
                                   std::array<std::uint64_t, kFragmentCounters> start)
    : settings_(settings), counters_(std::move(counters)), start_(start) {}

CommitStatsScope CommitStatsScope::begin(CommitStatsSettings settings, std::shared_ptr<CommitCounters> counters) {
  std::array<std::uint64_t, kFragmentCounters> start{};
  if (auto context = runtime::ExecutionContext::try_current()) start = context->write_counts()->snapshot();
  return CommitStatsScope(settings, std::move(counters), start);
}

CommitStatsScope::CommitStatsScope(CommitStatsScope&& other) noexcept
    : settings_(other.settings_), counters_(std::move(other.counters_)), start_(other.start_) {}

CommitStatsScope::~CommitStatsScope() { end(); }

void CommitStatsScope::end() {
  auto counters = std::move(counters_);
  if (!counters) return;
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return;

  BrelEvent event = events::make(BREL_EVENT_REVISION_COMMIT_STATS);
  auto& files = event.data.revision_commit_stats.files;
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

  const auto now = context->write_counts()->snapshot();
  std::array<std::uint64_t, kFragmentCounters> growth{};
  for (std::size_t i = 0; i < kFragmentCounters; ++i) growth[i] = now[i] > start_[i] ? now[i] - start_[i] : 0;
  static_assert(sizeof(BrelFragmentWriteCountsData) == sizeof(growth));
  std::memcpy(&event.data.revision_commit_stats.fragments, growth.data(), sizeof growth);
  context->send_event(event);
}

}  // namespace brel
