#include "brel-base/runtime.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brel-base/sync.h"

namespace brel_base::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::uint64_t threads, Flavor flavor = Flavor::MultiThread) {
  Runtime::Config config;
  config.flavor = flavor;
  config.worker_threads = threads;
  static std::atomic<int> counter{0};
  config.thread_name = [] { return "test-rt-" + std::to_string(counter.fetch_add(1)); };
  return Runtime::build(std::move(config));
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(ThreadBudget, WorkedExamples) {
  struct Case {
    ThreadCounts defaults;
    std::optional<std::uint64_t> limit;
    ThreadCounts expected;
  };
  const Case cases[] = {
      {{16, 3, 2, 16}, 12, {4, 2, 2, 4}},
      {{16, 3, 2, 16}, 30, {13, 2, 2, 13}},
      {{8, 3, 2, 16}, 5, {2, 2, 2, 2}},
      {{8, 3, 2, 16}, 7, {2, 2, 2, 2}},
      {{16, 3, 2, 16}, 37, {16, 3, 2, 16}},   // not smaller than the sum: unchanged
      {{16, 3, 2, 16}, 100, {16, 3, 2, 16}},
      {{16, 3, 2, 16}, std::nullopt, {16, 3, 2, 16}},
      {{16, 3, 2, 16}, 0, {16, 3, 2, 16}},
      {{2, 3, 2, 2}, 8, {2, 2, 2, 2}},        // floor of 2, then trimmed to the limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_thread_budget(c.defaults, c.limit), c.expected)
        << "limit " << c.limit.value_or(0);
  }
}

TEST(ThreadBudget, ReadUsizeEnv) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"+8", 8}, {"08", 8}, {"12", 12}, {" 8", std::nullopt}, {"-1", std::nullopt},
      {"8x", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"abc", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("BREL_TEST_USIZE", c.text, 1);
    EXPECT_EQ(read_usize_env("BREL_TEST_USIZE"), c.expected) << '"' << c.text << '"';
  }
  unsetenv("BREL_TEST_USIZE");
  EXPECT_EQ(read_usize_env("BREL_TEST_USIZE"), std::nullopt);
}

TEST(ThreadBudget, IoPoolThreadsText) {
  struct Case {
    const char* text;
    std::expected<std::uint64_t, std::string> expected;
  };
  const Case cases[] = {
      {"0", std::unexpected("BREL_IO_POOL_THREADS must be at least 1; a pool of 0 threads runs nothing")},
      {"129", std::unexpected("BREL_IO_POOL_THREADS of 129 exceeds the 128-thread ceiling")},
      {"-3", std::unexpected("unsupported BREL_IO_POOL_THREADS \"-3\": invalid digit found in string "
                             "(expected a whole number of threads)")},
      {"4x", std::unexpected("unsupported BREL_IO_POOL_THREADS \"4x\": invalid digit found in string "
                             "(expected a whole number of threads)")},
      {"", std::unexpected("unsupported BREL_IO_POOL_THREADS \"\": cannot parse integer from empty "
                           "string (expected a whole number of threads)")},
      {"99999999999999999999", std::unexpected("unsupported BREL_IO_POOL_THREADS \"99999999999999999999\": "
                                               "number too large to fit in target type (expected a whole "
                                               "number of threads)")},
      {" 8 ", 8}, {"+8", 8}, {"128", 128}, {"1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parse_io_pool_threads(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Runtime, BlockOnRunsCoroutineOnRuntimeThreads) {
  auto rt = make_runtime(2);
  ASSERT_TRUE(rt);
  auto result = block_on(rt->handle(), []() -> asio::awaitable<std::string> {
    co_await sync::sleep_for(1ms);
    co_return thread_name();
  }());
  EXPECT_EQ(result.rfind("test-rt-", 0), 0u) << result;
  EXPECT_TRUE(rt->shutdown(5s));
}

TEST(Runtime, WorkerHandleInsideRuntimeIsThatRuntime) {
  auto rt = make_runtime(1);
  auto handle = rt->handle();
  EXPECT_FALSE(handle.is_current());
  bool same = block_on(handle, [handle]() -> asio::awaitable<bool> {
    co_return worker_handle() == handle && handle.is_current();
  }());
  EXPECT_TRUE(same);
  rt->shutdown(5s);
}

struct Marker {
  int id;
};

TEST(Runtime, SpawnedTaskSeesItsContextAfterEverySuspension) {
  auto rt = make_runtime(4);
  auto handle = rt->handle();
  // Many tasks with distinct contexts interleave on the same threads; each must see its
  // own context after every suspension, and the context must be inherited by children.
  auto body = [](int id) -> asio::awaitable<int> {
    int mismatches = 0;
    for (int i = 0; i < 20; ++i) {
      co_await sync::sleep_for(std::chrono::microseconds(100 * (id % 3)));
      auto marker = current_context().get<Marker>();
      if (!marker || marker->id != id) ++mismatches;
    }
    // A child spawned from the task carries the same context.
    auto child = spawn([]() -> asio::awaitable<int> {
      co_await sync::sleep_for(100us);
      co_return current_context().get<Marker>()->id;
    }());
    auto child_id = co_await child.join();
    if (!child_id || *child_id != id) ++mismatches;
    co_return mismatches;
  };
  std::vector<JoinHandle<int>> tasks;
  for (int id = 0; id < 16; ++id) {
    tasks.push_back(spawn_with_context(handle, TaskContext(std::make_shared<Marker>(Marker{id})), body(id)));
  }
  for (auto& task : tasks) {
    auto mismatches = task.join_blocking();
    ASSERT_TRUE(mismatches.has_value());
    EXPECT_EQ(*mismatches, 0);
  }
  // Outside any task there is no context; a task spawned from a plain thread has none.
  EXPECT_FALSE(try_current_context());
  auto none = block_on(handle, []() -> asio::awaitable<bool> {
    co_return !try_current_context();
  }(), TaskContext{});
  EXPECT_TRUE(none);
  rt->shutdown(5s);
}

TEST(Runtime, ContextTypeIsChecked) {
  TaskContext context(std::make_shared<Marker>(Marker{7}));
  EXPECT_EQ(context.get<Marker>()->id, 7);
  EXPECT_EQ(context.get<int>(), nullptr);
  EXPECT_EQ(TaskContext{}.get<Marker>(), nullptr);
}

TEST(Runtime, WithContextScopesTheChild) {
  auto rt = make_runtime(2);
  auto outer = TaskContext(std::make_shared<Marker>(Marker{1}));
  auto inner = TaskContext(std::make_shared<Marker>(Marker{2}));
  auto ids = block_on(rt->handle(), [](TaskContext inner) -> asio::awaitable<std::pair<int, int>> {
    int in = co_await with_context(inner, []() -> asio::awaitable<int> {
      co_await sync::sleep_for(100us);
      co_return current_context().get<Marker>()->id;
    }());
    co_return std::pair{in, current_context().get<Marker>()->id};
  }(inner), outer);
  EXPECT_EQ(ids, (std::pair{2, 1}));
  rt->shutdown(5s);
}

TEST(Runtime, JoinReportsPanicAndAbort) {
  auto rt = make_runtime(2);
  auto handle = rt->handle();
  auto failing = spawn_with_context(handle, {}, []() -> asio::awaitable<int> {
    co_await sync::sleep_for(100us);
    throw std::runtime_error("boom");
  }());
  auto failed = failing.join_blocking();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_panic());
  EXPECT_EQ(failed.error().to_string(), "task panicked: boom");

  auto sleeping = spawn_with_context(handle, {}, []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  }());
  sleeping.abort();
  auto aborted = sleeping.join_blocking();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is_cancelled());
  rt->shutdown(5s);
}

TEST(Runtime, StoppedRuntimeCancelsPendingAndNewTasks) {
  auto rt = make_runtime(1);
  auto handle = rt->handle();
  auto pending = spawn_with_context(handle, {}, []() -> asio::awaitable<void> {
    co_await sync::sleep_for(1h);
  }());
  EXPECT_TRUE(rt->shutdown(5s));
  auto result = pending.join_blocking();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  auto late = spawn_with_context(handle, {}, []() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_FALSE(late.join_blocking().has_value());
}

// Holds its thread until `count` tasks have started (false when that takes too long):
// only tasks running on different threads at the same time all get past it.
asio::awaitable<bool> wait_for_peers(std::atomic<int>* started, int count) {
  started->fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + 900ms;
  while (started->load() < count) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    std::this_thread::yield();
  }
  co_return true;
}

// Threads that ran out of work sleep: work posted from outside still runs, a burst of
// tasks that each hold their thread spreads over every thread (a sleeping thread is
// woken as soon as another starts a task, not after its sleep limit of one second), and
// shutting down wakes the sleepers.
TEST(Runtime, IdleThreadsWakeForBurstsAndShutdown) {
  constexpr int kThreads = 4;
  auto rt = make_runtime(kThreads);
  auto handle = rt->handle();
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // long enough for every thread to go to sleep
    std::atomic<int> started{0};
    std::vector<JoinHandle<bool>> tasks;
    for (int i = 0; i < kThreads; ++i) tasks.push_back(spawn(handle, wait_for_peers(&started, kThreads)));
    for (auto& task : tasks) {
      auto all_met = task.join_blocking();
      ASSERT_TRUE(all_met.has_value());
      EXPECT_TRUE(*all_met) << "round " << round << ": " << started.load() << " tasks ran at once";
    }
  }
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt->shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

asio::awaitable<void> wait_event(std::shared_ptr<sync::Event> event) {
  co_await event->async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_permit(std::shared_ptr<sync::Semaphore> semaphore) {
  (void)co_await semaphore->acquire();
}

// A task waiting on an event or a semaphore when its runtime goes away is destroyed with
// the runtime; setting the event and releasing the semaphore afterwards, and destroying
// them, touch nothing of the runtime (AddressSanitizer reports it otherwise).
TEST(Runtime, WaitsOutliveTheirRuntime) {
  auto event = std::make_shared<sync::Event>();
  auto semaphore = sync::Semaphore::create(0);
  auto rt = make_runtime(2);
  spawn(rt->handle(), wait_event(event)).detach();
  spawn(rt->handle(), wait_permit(semaphore)).detach();
  std::this_thread::sleep_for(20ms);  // both tasks are waiting
  EXPECT_TRUE(rt->shutdown(5s));
  rt.reset();
  event->set();
  semaphore->add_permits(1);
  event.reset();
  semaphore.reset();
}

// Join handles kept after their runtime is gone report the tasks as cancelled (or their
// results) and are destroyed without touching the runtime.
TEST(Runtime, JoinHandlesOutliveTheirRuntime) {
  auto event = std::make_shared<sync::Event>();
  auto rt = make_runtime(2);
  auto finished = spawn(rt->handle(), []() -> asio::awaitable<int> { co_return 7; }());
  auto waiting = spawn(rt->handle(), wait_event(event));
  EXPECT_EQ(finished.join_blocking().value_or(0), 7);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rt->shutdown(5s));
  rt.reset();
  auto result = waiting.join_blocking();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

// Processor time of the whole process so far (user and system, every thread).
std::chrono::microseconds process_cpu_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Processor time of the calling thread so far.
std::chrono::microseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(t.tv_sec) +
                                                               std::chrono::nanoseconds(t.tv_nsec));
}

// Keeps its thread busy for `busy`.
asio::awaitable<void> compute_for(std::chrono::microseconds busy) {
  const auto until = std::chrono::steady_clock::now() + busy;
  while (std::chrono::steady_clock::now() < until) {
  }
  co_return;
}

asio::awaitable<void> compute_burst(int tasks, std::chrono::microseconds each) {
  std::vector<JoinHandle<void>> running;
  for (int i = 0; i < tasks; ++i) running.push_back(spawn(compute_for(each)));
  for (auto& task : running) (void)co_await task.join();
}

// A runtime inside a host costs no processor time while it has nothing to do: after a
// call that kept every thread busy, the threads stop looking for work within moments.
TEST(Runtime, IdleRuntimeUsesNoProcessorTime) {
  const auto threads = static_cast<int>(std::max<std::uint64_t>(processor_count(), 2));
  auto rt = make_runtime(static_cast<std::uint64_t>(threads));
  block_on(rt->handle(), compute_burst(4 * threads, 2ms));
  std::this_thread::sleep_for(50ms);
  const auto cpu0 = process_cpu_time();
  std::this_thread::sleep_for(1s);
  const auto cpu = process_cpu_time() - cpu0;
  EXPECT_LT(cpu, 20ms) << "processor " << cpu.count() << " µs over 1 s";
  EXPECT_TRUE(rt->shutdown(5s));
}

// Waiting between small pieces of work that come apart (a host's calls one after the
// other, completions arriving now and then) costs a small part of the time waited: the
// threads do not keep cores busy looking for work that has not come for a while.
TEST(Runtime, WaitingBetweenSparseWorkCostsLittleProcessorTime) {
  const auto threads = static_cast<int>(std::max<std::uint64_t>(processor_count(), 2));
  auto rt = make_runtime(static_cast<std::uint64_t>(threads));
  auto handle = rt->handle();
  std::atomic<int> ran{0};
  constexpr int kPosts = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  const auto cpu0 = process_cpu_time();
  const auto poster0 = thread_cpu_time();
  for (int i = 0; i < kPosts; ++i) {
    asio::post(handle.executor(), [&ran] { ran.fetch_add(1); });
    std::this_thread::sleep_for(500us);
  }
  // The runtime's threads: the process without this thread.
  const auto cpu = process_cpu_time() - cpu0 - (thread_cpu_time() - poster0);
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(rt->shutdown(5s));
  EXPECT_EQ(ran.load(), kPosts);
  EXPECT_LT(cpu, wall / 4) << "processor " << cpu.count() << " µs over " << wall.count() << " µs";
}

TEST(Sync, TimeoutFinishesOrAbandons) {
  auto rt = make_runtime(2);
  auto fast = block_on(rt->handle(), sync::timeout(1s, []() -> asio::awaitable<int> {
    co_return 5;
  }()));
  EXPECT_EQ(fast, 5);
  auto slow = block_on(rt->handle(), sync::timeout(2ms, []() -> asio::awaitable<int> {
    co_await sync::sleep_for(1h);
    co_return 5;
  }()));
  EXPECT_EQ(slow, std::nullopt);
  // A limit too far away to represent.
  auto far = block_on(rt->handle(), sync::timeout(std::chrono::steady_clock::duration::max(),
                                                  []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_TRUE(far.has_value());
  rt->shutdown(5s);
}

TEST(Sync, SemaphoreServesWaitersInOrderAndCloses) {
  auto rt = make_runtime(2);
  auto semaphore = sync::Semaphore::create(0);
  auto order = std::make_shared<std::vector<int>>();
  auto order_mutex = std::make_shared<std::mutex>();
  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn_with_context(rt->handle(), {}, [](auto semaphore, int i, auto order, auto m) -> asio::awaitable<bool> {
      auto permit = co_await semaphore->acquire(1);
      if (!permit) co_return false;
      std::lock_guard lock(*m);
      order->push_back(i);
      permit->forget();
      co_return true;
    }(semaphore, i, order, order_mutex)));
    // Let each waiter queue before the next.
    while (semaphore->waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(100us);
  }
  // Grant one permit at a time: the first grant must go to the first waiter. Two
  // waiters granted together may run in either order on two threads, so the order of
  // grants is observed one by one.
  auto recorded = [&] {
    std::lock_guard lock(*order_mutex);
    return *order;
  };
  for (int i = 0; i < 2; ++i) {
    semaphore->add_permits(1);
    while (semaphore->waiting() != static_cast<std::size_t>(2 - i)) std::this_thread::sleep_for(100us);
    EXPECT_EQ(waiters[i].join_blocking(), true);
    std::vector<int> expected;
    for (int k = 0; k <= i; ++k) expected.push_back(k);
    EXPECT_EQ(recorded(), expected);
  }
  semaphore->close();
  EXPECT_EQ(waiters[2].join_blocking(), false);
  EXPECT_EQ(recorded(), (std::vector<int>{0, 1}));

  auto open = sync::Semaphore::create(1);
  {
    auto permit = open->try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_FALSE(open->try_acquire());
  }
  EXPECT_EQ(open->available_permits(), 1u);
  rt->shutdown(5s);
}

TEST(Sync, AbortEndsWaitsOnSemaphoresAndJoins) {
  auto rt = make_runtime(2);
  auto semaphore = sync::Semaphore::create(0);
  auto acquiring = spawn_with_context(rt->handle(), {}, [](auto semaphore) -> asio::awaitable<void> {
    (void)co_await semaphore->acquire(1);
  }(semaphore));
  auto never = spawn_with_context(rt->handle(), {}, sync::sleep_for(1h));
  auto joining = spawn_with_context(rt->handle(), {}, [](JoinHandle<void> other) -> asio::awaitable<void> {
    (void)co_await other.join();
  }(never));
  while (semaphore->waiting() != 1) std::this_thread::sleep_for(100us);
  acquiring.abort();
  joining.abort();
  auto acquired = acquiring.join_blocking();
  ASSERT_FALSE(acquired.has_value());
  EXPECT_TRUE(acquired.error().is_cancelled());
  EXPECT_EQ(semaphore->waiting(), 0u);
  // Permits added later stay available: the cancelled waiter took none.
  semaphore->add_permits(1);
  EXPECT_EQ(semaphore->available_permits(), 1u);
  auto joined = joining.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  never.abort();
  rt->shutdown(5s);
}

TEST(Tracked, DrainWaitsForTrackedTasks) {
  auto rt = make_runtime(2);
  // Nothing tracked: completes at once.
  block_on(rt->handle(), drain_tracked());
  auto done = std::make_shared<std::atomic<int>>(0);
  block_on(rt->handle(), [](auto done) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      spawn_tracked([](auto done, int i) -> asio::awaitable<void> {
        co_await sync::sleep_for(std::chrono::milliseconds(i));
        done->fetch_add(1);
      }(done, i));
    }
    co_return;
  }(done));
  block_on(rt->handle(), drain_tracked());
  EXPECT_EQ(done->load(), 5);
  rt->shutdown(5s);
}

}  // namespace
}  // namespace brel_base::runtime
