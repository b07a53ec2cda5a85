// The timed read-lock wait: the race between a shared acquisition and a timer, and the
// lock's queue after a race gave up its place (withdrawn, or granted but never taken).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "brel-base/runtime.h"
#include "brel-storage/lock_wait.h"

namespace lock_wait_test_cases {

namespace {

namespace rt = brel_base::runtime;
namespace maintenance = brel_storage::maintenance;
using brel_base::sync::AsyncRwLock;
using maintenance::LockWaitKind;
using maintenance::ReadLockRace;
using namespace std::chrono_literals;

maintenance::LockWait wait(ReadLockRace& race) {
  return rt::block_on(rt::worker_handle(), maintenance::wait_read_lock_or_timeout(race));
}

TEST(ReadLockOrTimeout, FreeLockIsAcquiredAtFirstPollAndHeldShared) {
  AsyncRwLock lock;
  ReadLockRace race(lock, 1h);
  auto outcome = maintenance::read_lock_or_timeout(race);
  ASSERT_EQ(outcome.kind, LockWaitKind::Acquired);
  EXPECT_TRUE(outcome.guard.owns());
  EXPECT_FALSE(lock.try_exclusive().owns());
  EXPECT_TRUE(lock.try_shared().owns());
  // Decided: polling again finds both sides done.
  EXPECT_EQ(maintenance::read_lock_or_timeout(race).kind, LockWaitKind::Exhausted);
  outcome.guard.release();
  EXPECT_TRUE(lock.try_exclusive().owns());
}

TEST(ReadLockOrTimeout, LockHeldByAWriterElapsesAndLeavesNothingQueued) {
  AsyncRwLock lock;
  auto writer = lock.try_exclusive();
  ASSERT_TRUE(writer.owns());
  {
    ReadLockRace race(lock, 20ms);
    EXPECT_EQ(maintenance::read_lock_or_timeout(race).kind, LockWaitKind::Pending);
    auto outcome = wait(race);
    EXPECT_EQ(outcome.kind, LockWaitKind::Elapsed);
    EXPECT_FALSE(outcome.guard.owns());
    EXPECT_EQ(maintenance::read_lock_or_timeout(race).kind, LockWaitKind::Exhausted);
    writer.release();
    // The lost race took no reader's place: the lock is free for a writer.
    EXPECT_TRUE(lock.try_exclusive().owns());
  }
  EXPECT_TRUE(lock.try_exclusive().owns());
}

TEST(ReadLockOrTimeout, WriterLettingGoBeforeTheLimitGivesTheLock) {
  AsyncRwLock lock;
  auto writer = lock.try_exclusive();
  ReadLockRace race(lock, 1h);
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    writer.release();
  });
  auto start = std::chrono::steady_clock::now();
  auto outcome = wait(race);
  releaser.join();
  ASSERT_EQ(outcome.kind, LockWaitKind::Acquired);
  EXPECT_TRUE(outcome.guard.owns());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(lock.try_exclusive().owns());
}

TEST(ReadLockOrTimeout, RaceGoingAwayWhileQueuedLetsTheWaitersBehindIt) {
  // The withdrawn acquisition sits between a writer holding the lock and a writer waiting
  // behind it; both of its exits (still waiting, granted but not taken) must hand the lock
  // on to the waiting writer.
  for (bool granted_before_drop : {false, true}) {
    SCOPED_TRACE(granted_before_drop ? "granted, never taken" : "still waiting");
    AsyncRwLock lock;
    auto first = lock.try_exclusive();
    auto race = std::make_unique<ReadLockRace>(lock, 1h);
    ASSERT_EQ(maintenance::read_lock_or_timeout(*race).kind, LockWaitKind::Pending);
    asio::io_context io;
    bool second = false;
    auto waiter = [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.exclusive();
      second = guard.owns();
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.poll();  // the second writer is queued behind the race
    ASSERT_FALSE(second);
    if (granted_before_drop) first.release();
    race.reset();
    if (!granted_before_drop) first.release();
    io.run();
    EXPECT_TRUE(second);
    EXPECT_TRUE(lock.try_shared().owns());
  }
}

}  // namespace

}  // namespace lock_wait_test_cases
