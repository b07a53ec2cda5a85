#include "brel/commit_stats_call.h"

#include <cstring>

#include "brel-storage/store_types.h"
#include "brel/events.h"
#include "brel/execution_context.h"

namespace brel::commit_stats_call {

namespace cs = brel_revision::commit_stats;

namespace {

std::optional<cs::CommitStatsSettings> settings() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context || context->globals()->stats == 0) return std::nullopt;
  cs::CommitStatsSettings settings;
  settings.interval = std::chrono::milliseconds(context->globals().event_interval_ms());
  settings.detailed = context->globals()->stats > 1;
  return settings;
}

std::optional<std::array<std::uint64_t, cs::kFragmentCounters>> write_counts() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return std::nullopt;
  return context->write_counts()->snapshot();
}

void send(const cs::CommitReport& report) {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return;
  BrelEvent event = events::make(BREL_EVENT_REVISION_COMMIT_STATS);
  auto& files = event.data.revision_commit_stats.files;
  files.added = report.files.added;
  files.modified = report.files.modified;
  files.deleted = report.files.deleted;
  files.moved = report.files.moved;
  files.copied = report.files.copied;
  files.directories_deleted = report.files.directories_deleted;
  files.files_read = report.files.files_read;
  files.bytes_transferred = report.files.bytes_transferred;
  files.file_bytes = report.files.file_bytes;
  files.files = report.files.files;
  static_assert(sizeof(BrelFragmentWriteCountsData) == sizeof(report.fragments));
  static_assert(brel_storage::FragmentWriteCounts::kCount == cs::kFragmentCounters);
  std::memcpy(&event.data.revision_commit_stats.fragments, report.fragments.data(), sizeof report.fragments);
  context->send_event(event);
}

constexpr cs::CallAccess kAccess{&settings, &write_counts, &send};

}  // namespace

const cs::CallAccess* access() { return &kAccess; }

}  // namespace brel::commit_stats_call
