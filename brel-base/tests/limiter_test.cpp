#include "brel-base/limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "brel-base/test_support/run.h"

using namespace brel_base::limiter;
using brel_base::sync::Semaphore;
using brel_base::sync::SemaphorePermit;

namespace {

SemaphorePermit take_permit(Semaphore& s) {
  return brel_base::test_support::run_here(acquire_file_permit(s));
}

}  // namespace

TEST(Limiter, NewRecordsStartAtHundredPermits) {
  ResetWork reset;
  auto clone = CloneWork::create_shared();
  EXPECT_EQ(reset.file_inflight->available_permits(), 100u);
  EXPECT_EQ(clone->file_inflight->available_permits(), 100u);
  EXPECT_FALSE(clone->discovery_complete.load());
  EXPECT_EQ(clone->created_directories.size(), 0u);
}

TEST(Limiter, PermitTargetTable) {
  struct Case {
    std::size_t queued;
    bool discovery;
    std::size_t target;
  };
  for (const Case c : {Case{0, false, 101}, Case{1, false, 102}, Case{9898, false, 9999},
                       Case{9899, false, 10000}, Case{9900, false, 10000},
                       Case{199999, false, 10000}, Case{SIZE_MAX, false, 10000},
                       Case{0, true, 10000}}) {
    EXPECT_EQ(permit_target(c.queued, c.discovery), c.target) << c.queued;
  }
}

TEST(Limiter, ConsumerPermitsGrowWithBacklogAndNeverFall) {
  auto work = CloneWork::create_shared();
  Semaphore& sem = *work->file_inflight;
  PermitGrant grant(sem);
  EXPECT_EQ(grant.granted(), 100u);

  // The first item leaves the channel empty: 100 -> 101 before its permit is taken.
  grant.grow(sem, 0, work->discovery_complete.load());
  EXPECT_EQ(sem.available_permits(), 101u);
  std::vector<SemaphorePermit> running;
  running.push_back(take_permit(sem));
  EXPECT_EQ(sem.available_permits(), 100u);

  // A backlog of 5,000 raises the bound to 5,101; later a drained channel keeps it.
  grant.grow(sem, 5000, false);
  EXPECT_EQ(grant.granted(), 5101u);
  EXPECT_EQ(sem.available_permits(), 5100u);
  grant.grow(sem, 0, false);
  EXPECT_EQ(grant.granted(), 5101u);
  // Never beyond 10,000, however large the backlog.
  grant.grow(sem, 150000, false);
  EXPECT_EQ(grant.granted(), 10000u);
  running.clear();
  EXPECT_EQ(sem.available_permits(), 10000u);

  // Once discovery is complete the bound jumps to 10,000 whatever the backlog.
  auto fresh = CloneWork::create_shared();
  PermitGrant g2(*fresh->file_inflight);
  fresh->discovery_complete.store(true);
  g2.grow(*fresh->file_inflight, 0, fresh->discovery_complete.load());
  EXPECT_EQ(fresh->file_inflight->available_permits(), 10000u);
}

TEST(Limiter, FileTasksCountAndReturnTheirPermits) {
  auto clone = CloneWork::create_shared();
  {
    FileTask a(*clone, take_permit(*clone->file_inflight));
    FileTask b(*clone, take_permit(*clone->file_inflight));
    FileTask moved(std::move(b));
    EXPECT_EQ(clone->files_in_flight.load(), 2u);
    EXPECT_EQ(clone->files_started.load(), 2u);
    EXPECT_EQ(clone->file_inflight->available_permits(), 98u);
  }  // both end (a failed task ends the same way)
  EXPECT_EQ(clone->files_in_flight.load(), 0u);
  EXPECT_EQ(clone->files_started.load(), 2u);
  EXPECT_EQ(clone->file_inflight->available_permits(), 100u);

  ResetWork reset;
  {
    FileTask t(reset, take_permit(*reset.file_inflight));
    EXPECT_EQ(reset.files_in_flight.load(), 1u);
    EXPECT_EQ(reset.file_inflight->available_permits(), 99u);
  }
  EXPECT_EQ(reset.files_in_flight.load(), 0u);
  EXPECT_EQ(reset.file_inflight->available_permits(), 100u);
}

TEST(Limiter, WalkSplitsAtTenThousandOutstanding) {
  std::atomic<std::uint64_t> outstanding{10000};
  {
    auto at_limit = WalkSlot::enter(outstanding);  // saw 10,000: still a task
    EXPECT_TRUE(at_limit.spawn_task());
    auto beyond = WalkSlot::enter(outstanding);  // saw 10,001: in place
    EXPECT_FALSE(beyond.spawn_task());
    EXPECT_EQ(outstanding.load(), 10002u);
    WalkSlot moved(std::move(beyond));
    EXPECT_FALSE(moved.spawn_task());
  }
  EXPECT_EQ(outstanding.load(), 10000u);
  std::atomic<std::uint64_t> none{0};
  EXPECT_TRUE(WalkSlot::enter(none).spawn_task());
  EXPECT_EQ(none.load(), 0u);
}

TEST(Limiter, CreatedDirectoriesHoldEachHashOnce) {
  // XXH3 64-bit, seed 0, of the empty text.
  EXPECT_EQ(directory_hash(""), 0x2D06800538D394C2ull);
  EXPECT_NE(directory_hash("/w/a"), directory_hash("/w/b"));

  CloneWork work;
  const auto h = directory_hash("/work/tree/src");
  EXPECT_FALSE(work.created_directories.contains(h));
  // Two file tasks with the same parent may both miss it and both insert.
  std::vector<std::thread> threads;
  std::atomic<int> first_inserts{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (work.created_directories.insert(directory_hash("dir" + std::to_string(i))) ) {
          first_inserts.fetch_add(1);
        }
        (void)work.created_directories.contains(h + static_cast<std::uint64_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(first_inserts.load(), 1000);
  EXPECT_EQ(work.created_directories.size(), 1000u);
  EXPECT_TRUE(work.created_directories.insert(h));
  EXPECT_FALSE(work.created_directories.insert(h));
  EXPECT_TRUE(work.created_directories.contains(h));
}

TEST(LimiterDeathTest, ClosedSemaphoreIsFatal) {
  ResetWork reset;
  reset.file_inflight->close();
  EXPECT_DEATH(take_permit(*reset.file_inflight), "file_inflight semaphore closed unexpectedly");
}
