// Maintenance progress, commit statistics and push statistics events, as the host's
// callback receives them through a call's relay.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "brel-base/runtime.h"
#include "brel/error_detail.h"
#include "brel-storage/store_types.h"
#include "brel-storage/write_tracker.h"
#include "brel/call.h"
#include "brel-revision/commit_stats.h"
#include "brel/execution_context.h"
#include "brel/maintenance_observer.h"

namespace progress_events_test_cases {

namespace rt = brel_base::runtime;
using brel::runtime::ExecutionContext;

namespace {

// The events of one call, copied whole (these kinds own no memory).
struct Recorder {
  std::mutex mutex;
  std::vector<BrelEvent> events;
  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    self->events.push_back(*event);
  }
  std::vector<std::uint32_t> kinds() {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
};

// Runs `work` inside a call context with the given stats option, then finishes the call;
// returns once every event reached the recorder.
template <typename Work>
void run_call(Recorder& recorder, std::uint32_t stats, Work work) {
  BrelGlobals host{};
  host.stats = stats;
  auto context = brel::call::without_repository(std::move(*brel::runtime::Globals::copy_from(host)),
                                                brel::callback::box_callback(&recorder, &Recorder::record));
  auto task = [&]() -> asio::awaitable<BrelErrorDetail> {
    work();
    co_return brel::error_detail::success_error_detail();
  };
  rt::block_on(rt::worker_handle(), brel::call::run_local(context, task()), rt::TaskContext{});
}

}  // namespace

TEST(MaintenanceObserver, EachReportIsOneEventWithItsNumber) {
  Recorder recorder;
  run_call(recorder, 0, [] {
    auto observer = brel::make_maintenance_observer();
    ASSERT_NE(observer, nullptr);
    observer->eviction_progress(5);  // no order is checked
    observer->eviction_begin(10);
    observer->eviction_end(0);
    observer->compaction_begin(1 << 20);
    observer->compaction_progress(4096);
    observer->compaction_end(UINT64_MAX);
  });
  ASSERT_EQ(recorder.kinds(), (std::vector<std::uint32_t>{224, 223, 225, 226, 227, 228, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  const auto& e = recorder.events;
  EXPECT_EQ(e[0].data.eviction_progress.evicted, 5u);
  EXPECT_EQ(e[1].data.eviction_begin.target_fragments, 10u);
  EXPECT_EQ(e[2].data.eviction_end.total_evicted, 0u);
  EXPECT_EQ(e[3].data.compaction_begin.target_bytes, 1u << 20);
  EXPECT_EQ(e[4].data.compaction_progress.compacted_bytes, 4096u);
  EXPECT_EQ(e[5].data.compaction_end.total_compacted_bytes, UINT64_MAX);
  // The one field lies 8 bytes into the record.
  std::uint64_t raw = 0;
  std::memcpy(&raw, reinterpret_cast<const std::uint8_t*>(&e[1]) + 8, 8);
  EXPECT_EQ(raw, 10u);
}

TEST(MaintenanceObserver, NoneOutsideACallAndSilentAfterItEnded) {
  auto outside = [] () -> asio::awaitable<bool> { co_return brel::make_maintenance_observer() == nullptr; };
  EXPECT_TRUE(rt::block_on(rt::worker_handle(), outside(), rt::TaskContext{}));

  Recorder recorder;
  std::shared_ptr<brel::MaintenanceObserver> kept;
  run_call(recorder, 0, [&] { kept = brel::make_maintenance_observer(); });
  kept->eviction_begin(1);  // the call has ended: dropped
  kept.reset();
  EXPECT_EQ(recorder.kinds(), (std::vector<std::uint32_t>{BREL_EVENT_COMPLETE, BREL_EVENT_END}));
}

TEST(CommitStats, OneEventWithFileCountsAndTheGrowthOfTheCallsWrites) {
  Recorder recorder;
  bool off_has_settings = true;
  run_call(recorder, 0, [&] { off_has_settings = brel_revision::commit_stats::CommitStatsSettings::from_context().has_value(); });
  EXPECT_FALSE(off_has_settings);

  Recorder on;
  run_call(on, 2, [] {
    auto context = ExecutionContext::try_current();
    auto writes = context->write_counts();
    brel_storage::count(writes->fragmentsProduced, 7);  // before the commit: not reported
    auto settings = brel_revision::commit_stats::CommitStatsSettings::from_context();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->detailed);
    auto counters = std::make_shared<brel_revision::commit_stats::CommitCounters>();
    {
      auto scope = brel_revision::commit_stats::CommitStatsScope::begin(*settings, counters);
      counters->added = 2;
      counters->modified = 1;
      counters->moved = 1;
      counters->copied = 1;
      counters->deleted = 3;
      counters->file_bytes = 100;
      brel_storage::count(writes->fragmentsProduced, 4);
      brel_storage::count(writes->remoteUploadFailed, 2);
    }  // the scope ends here, as on every way out of a commit
  });
  ASSERT_EQ(on.kinds(), (std::vector<std::uint32_t>{231, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  const auto& stats = on.events[0].data.revision_commit_stats;
  EXPECT_EQ(stats.files.files, 5u);
  EXPECT_EQ(stats.files.deleted, 3u);
  EXPECT_EQ(stats.files.added, 2u);
  EXPECT_EQ(stats.files.file_bytes, 100u);
  EXPECT_EQ(stats.fragments.fragments_produced, 4u);
  EXPECT_EQ(stats.fragments.remote_upload_failed, 2u);
}

TEST(CommitStats, ScopeBegunOutsideACallReportsTheFullCounters) {
  auto counters = std::make_shared<brel_revision::commit_stats::CommitCounters>();
  auto begin = [&]() -> asio::awaitable<brel_revision::commit_stats::CommitStatsScope> {
    co_return brel_revision::commit_stats::CommitStatsScope::begin(brel_revision::commit_stats::CommitStatsSettings{}, counters);
  };
  auto scope = std::make_unique<brel_revision::commit_stats::CommitStatsScope>(rt::block_on(rt::worker_handle(), begin(), rt::TaskContext{}));
  Recorder recorder;
  run_call(recorder, 1, [&] {
    brel_storage::count(ExecutionContext::try_current()->write_counts()->localWrites, 3);
    scope.reset();
  });
  ASSERT_EQ(recorder.kinds().front(), 231u);
  EXPECT_EQ(recorder.events[0].data.revision_commit_stats.fragments.local_writes, 3u);

  // Ending with no call context sends nothing and does not fail.
  auto none = std::make_unique<brel_revision::commit_stats::CommitStatsScope>(rt::block_on(rt::worker_handle(), begin(), rt::TaskContext{}));
  none.reset();
}

TEST(PushStats, ExactlyOneEventPerPush) {
  // Statistics off: sent at the start, with the counts of that moment.
  Recorder off;
  bool off_on = true;
  run_call(off, 0, [&] { off_on = ExecutionContext::report_push_stats_early(); });
  EXPECT_FALSE(off_on);
  ASSERT_EQ(off.kinds(), (std::vector<std::uint32_t>{232, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  EXPECT_EQ(off.events[0].data.branch_push_stats.put, 0u);

  // Statistics on: the push sends it when it ends.
  Recorder on;
  run_call(on, 1, [&] {
    ASSERT_TRUE(ExecutionContext::report_push_stats_early());
    auto stats = ExecutionContext::try_current()->push_stats();
    EXPECT_TRUE(stats->counting);
    stats->deduplicated = 4;
    stats->copied = 5;
    stats->put = 6;
    ExecutionContext::emit_push_stats();
  });
  ASSERT_EQ(on.kinds(), (std::vector<std::uint32_t>{232, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  const auto& data = on.events[0].data.branch_push_stats;
  EXPECT_EQ(data.deduplicated, 4u);
  EXPECT_EQ(data.copied, 5u);
  EXPECT_EQ(data.put, 6u);

  // No context: nothing, and no stop.
  auto outside = []() -> asio::awaitable<void> {
    ExecutionContext::emit_push_stats();
    co_return;
  };
  rt::block_on(rt::worker_handle(), outside(), rt::TaskContext{});
}

// A tracker that reports fragments sends one fragmentWrite event per report, with the
// header and the flag as reported, also through a tracker sharing its observer; a plain
// tracker and a report outside any call send nothing.
TEST(FragmentWriteEvents, OnePerReportedFragment) {
  Recorder recorder;
  run_call(recorder, 0, [] {
    auto reporting = brel::runtime::new_write_tracker(true);
    ASSERT_TRUE(reporting->has_observer());
    reporting->report_fragment(brel_storage::Fragment{0x140001, 40, 300000}, false);
    auto second = brel_storage::WriteTracker::sharing_observer(*reporting);
    second.report_fragment(brel_storage::Fragment{0x40000, 7, UINT64_MAX}, true);
    auto plain = brel::runtime::new_write_tracker(false);
    EXPECT_FALSE(plain->has_observer());
    plain->report_fragment(brel_storage::Fragment{1, 2, 3}, true);
  });
  ASSERT_EQ(recorder.kinds(), (std::vector<std::uint32_t>{113, 113, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  const auto& first = recorder.events[0].data.fragment_write;
  EXPECT_EQ(first.fragment.flags, 0x140001u);
  EXPECT_EQ(first.fragment.size_payload, 40u);
  EXPECT_EQ(first.fragment.size_content, 300000u);
  EXPECT_EQ(first.deduplicated, 0);
  const auto& second = recorder.events[1].data.fragment_write;
  EXPECT_EQ(second.fragment.flags, 0x40000u);
  EXPECT_EQ(second.fragment.size_payload, 7u);
  EXPECT_EQ(second.fragment.size_content, UINT64_MAX);
  EXPECT_EQ(second.deduplicated, 1);

  auto outside = []() -> asio::awaitable<void> {
    brel::runtime::new_write_tracker(true)->report_fragment(brel_storage::Fragment{}, false);
    co_return;
  };
  rt::block_on(rt::worker_handle(), outside(), rt::TaskContext{});
}

}  // namespace progress_events_test_cases
