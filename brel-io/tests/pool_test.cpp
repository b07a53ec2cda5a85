#include "brel-io/pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brel-base/runtime.h"

namespace brel_io {
namespace pool_test_cases {
namespace {

using namespace std::chrono_literals;
namespace rt = brel_base::runtime;

std::unique_ptr<rt::Runtime> make_runtime() {
  rt::Runtime::Config config;
  config.worker_threads = 2;
  config.thread_name = [] { return std::string("pool-test"); };
  return rt::Runtime::build(std::move(config));
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

template <typename P>
void wait_until(P predicate) {
  for (int i = 0; i < 5000 && !predicate(); ++i) std::this_thread::sleep_for(1ms);
}

TEST(Pool, AwaitedJobsCompleteOnPoolThreads) {
  auto runtime = make_runtime();
  auto pool = Pool::create(4);
  const auto first_number = Pool::next_thread_number();
  // 100 jobs that all overlap: a limit of 4 starts 4 threads; the rest wait in the queue.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<rt::JoinHandle<std::string>> waiters;
  for (int i = 0; i < 100; ++i) {
    waiters.push_back(rt::spawn_with_context(runtime->handle(), {}, pool->spawn_syscall([&, i] {
      int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(200us);
      running.fetch_sub(1);
      return thread_name() + "#" + std::to_string(i);
    })));
  }
  for (int i = 0; i < 100; ++i) {
    auto result = waiters[i].join_blocking();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rfind("brel-io-", 0), 0u) << *result;
    EXPECT_TRUE(result->ends_with("#" + std::to_string(i)));
  }
  auto stats = pool->stats();
  EXPECT_EQ(stats.peak_threads, 4u);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(stats.peak_queue, 2u);
  EXPECT_EQ(Pool::next_thread_number() - first_number, 4u);
  runtime->shutdown(5s);
}

TEST(Pool, IdleThreadsEndAndNumbersAreNotReused) {
  auto pool = Pool::create(2, 20ms);
  auto task = pool->submit([] { return thread_name(); });
  auto first = std::get<0>(task->wait_blocking());
  wait_until([&] { return pool->stats().threads == 0; });
  EXPECT_EQ(pool->stats().threads, 0u);
  auto again = std::get<0>(pool->submit([] { return thread_name(); })->wait_blocking());
  EXPECT_NE(first, again);
  EXPECT_EQ(again.rfind("brel-io-", 0), 0u);
}

TEST(Pool, JobsQueuedWhileThreadsWatchOrSleepAllRun) {
  // Jobs queued right after the previous one ended find a thread still watching the
  // queue; jobs queued after a pause find it asleep; bursts find both. None may be lost
  // (a lost one would hang here) and a lone submitter keeps reusing one thread.
  auto pool = Pool::create(3, 50ms);
  for (int i = 0; i < 2000; ++i) {
    auto t = pool->submit([i] { return i; });
    ASSERT_EQ(std::get<0>(t->wait_blocking()), i);
    if (i % 500 == 499) std::this_thread::sleep_for(1ms);  // past the watching time
  }
  EXPECT_EQ(pool->stats().peak_threads, 1u);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::shared_ptr<SyscallTask<int>>> burst;
    for (int k = 0; k < 5; ++k) burst.push_back(pool->submit([k] { return k; }));
    for (int k = 0; k < 5; ++k) ASSERT_EQ(std::get<0>(burst[k]->wait_blocking()), k);
  }
  EXPECT_LE(pool->stats().peak_threads, 3u);
}

TEST(Pool, DroppedWaiterDoesNotStopTheJob) {
  auto pool = Pool::create(1);
  std::atomic<bool> ran{false};
  pool->submit([&] {
    std::this_thread::sleep_for(2ms);
    ran = true;
    return 0;
  }).reset();
  // A later job still runs, after the abandoned one.
  auto later = pool->submit([&] { return ran.load(); });
  EXPECT_EQ(std::get<0>(later->wait_blocking()), true);
}

TEST(Pool, FatalStopInJobIsRaisedInTheWaitingTask) {
  auto runtime = make_runtime();
  auto pool = Pool::create(1);
  auto handle = rt::spawn_with_context(runtime->handle(), {}, pool->spawn_syscall([]() -> int {
    throw std::logic_error("job failed");
  }));
  auto result = handle.join_blocking();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_panic());
  EXPECT_EQ(result.error().message, "job failed");
  runtime->shutdown(5s);
}

TEST(PoolDeathTest, WaitingTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = Pool::create(1);
  auto task = pool->submit([] { return 1; });
  EXPECT_EQ(std::get<0>(task->wait_blocking()), 1);
  EXPECT_DEATH(task->wait_blocking(), "a syscall task was polled after it completed");
}

}  // namespace
}  // namespace pool_test_cases
}  // namespace brel_io
