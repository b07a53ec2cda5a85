#include <pthread.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "brel-base/runtime.h"
#include "child.h"
#include "log_capture.h"

namespace brel_base::runtime {
namespace {

using brel_test::ChildChecks;
using namespace std::chrono_literals;

constexpr ThreadCounts k16Processors{16, 3, 2, 16};

TEST(ThreadLimit, FromTheEnvironment) {
  struct Case {
    const char* value;
    ThreadCounts defaults;
    ThreadCounts expected;
  };
  const Case cases[] = {
      {"12", k16Processors, {4, 2, 2, 4}},
      {"30", k16Processors, {13, 2, 2, 13}},
      {"5", {8, 3, 2, 16}, {2, 2, 2, 2}},
      {"+37", k16Processors, k16Processors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_IN_CHILD([&](ChildChecks& checks) {
      setenv("BREL_MAX_THREADS", c.value, 1);
      CHILD_CHECK_EQ(checks, apply_thread_budget(c.defaults), c.expected);
    });
  }
}

TEST(ThreadLimit, FromTheExport) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    // Invalid environment values give no limit; the stored limit then applies.
    setenv("BREL_MAX_THREADS", "abc", 1);
    CHILD_CHECK(checks, set_thread_limit(12));
    CHILD_CHECK(checks, !set_thread_limit(30));  // the first value stays
    CHILD_CHECK_EQ(checks, apply_thread_budget(k16Processors), (ThreadCounts{4, 2, 2, 4}));
    for (const char* ignored : {"0", "-4", ""}) {
      setenv("BREL_MAX_THREADS", ignored, 1);
      CHILD_CHECK_EQ(checks, apply_thread_budget(k16Processors), (ThreadCounts{4, 2, 2, 4}));
    }
    // The environment wins over the stored limit.
    setenv("BREL_MAX_THREADS", "30", 1);
    CHILD_CHECK_EQ(checks, apply_thread_budget(k16Processors), (ThreadCounts{13, 2, 2, 13}));
  });
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    unsetenv("BREL_MAX_THREADS");
    // 0 is stored but sets no limit.
    CHILD_CHECK(checks, set_thread_limit(0));
    CHILD_CHECK(checks, !set_thread_limit(12));
    CHILD_CHECK_EQ(checks, apply_thread_budget(k16Processors), k16Processors);
  });
}

TEST(ThreadLimit, NetworkThreads) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    setenv("BREL_NET_THREADS", "0", 1);
    CHILD_CHECK_EQ(checks, default_thread_counts().net, 2u);
    setenv("BREL_NET_THREADS", "5", 1);
    CHILD_CHECK_EQ(checks, default_thread_counts().net, 5u);
  });
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    unsetenv("BREL_NET_THREADS");
    // Settings' network count is stored when the worker runtime is built by them.
    RuntimeSettings settings;
    settings.net_threads = 3;
    settings.worker_threads = 2;
    settings.blocking_threads = 2;
    auto handle = worker_handle_with_settings(settings);
    CHILD_CHECK_EQ(checks, handle.info().worker_threads, 2u);
    CHILD_CHECK_EQ(checks, handle.info().max_blocking_threads, 2u);
    CHILD_CHECK_EQ(checks, default_thread_counts().net, 3u);
    CHILD_CHECK_EQ(checks, net_handle().info().worker_threads, 3u);
  });
}

TEST(WorkerRuntime, DeprecatedVariablesWarnOnceAndChangeNothing) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    unsetenv("BREL_MAX_THREADS");
    setenv("BREL_WORKER_THREADS", "3", 1);
    brel_test::capture_logs();
    auto handle = global_handle();
    (void)global_handle();
    (void)worker_handle();
    CHILD_CHECK_EQ(checks, brel_test::count_logs(
                               "BREL_WORKER_THREADS: is no longer used, size the runtime with BREL_MAX_THREADS"),
                   1);
    CHILD_CHECK_EQ(checks, handle.info().worker_threads, default_thread_counts().worker);
    CHILD_CHECK_EQ(checks, handle.info().max_blocking_threads, 2u);  // blocking share 3
  });
}

TEST(WorkerRuntime, SizedByTheLimit) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    setenv("BREL_MAX_THREADS", "5", 1);
    auto handle = global_handle();
    CHILD_CHECK_EQ(checks, handle.info().worker_threads, 2u);
    CHILD_CHECK_EQ(checks, handle.info().max_blocking_threads, 1u);  // blocking share 2
    CHILD_CHECK_EQ(checks, io_pool_threads(), std::optional<std::uint64_t>(2));
    // Threads are named from the product word, "work" and a counter.
    auto name = block_on(handle, []() -> asio::awaitable<std::string> {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      co_return std::string(buf);
    }());
    CHILD_CHECK(checks, name == "brel-work-0" || name == "brel-work-1");
  });
}

TEST(WorkerRuntime, BlockingCallRunsCoroutineToCompletion) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    auto handle = worker_handle();
    const int value = block_on(handle, []() -> asio::awaitable<int> {
      int sum = 0;
      for (int i = 1; i <= 10; ++i) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        sum += i;
      }
      co_return sum;
    }());
    CHILD_CHECK_EQ(checks, value, 55);
  });
}

}  // namespace
}  // namespace brel_base::runtime
