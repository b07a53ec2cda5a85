#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brel-base/runtime.h"
#include "brel-base/shutdown.h"
#include "brel-base/sync.h"
#include "child.h"
#include "log_capture.h"

namespace brel_base::shutdown {
namespace {

using brel_test::ChildChecks;
using namespace std::chrono_literals;
namespace rt = brel_base::runtime;

const Bounds kShortBounds{50ms, 2s};

bool thread_exists(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

TEST(Shutdown, OnceThenRefused) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    brel_test::capture_logs();
    CHILD_CHECK(checks, !rt::is_shutting_down());
    CHILD_CHECK(checks, library_shutdown(kShortBounds));
    CHILD_CHECK(checks, rt::is_shutting_down());
    CHILD_CHECK(checks, !library_shutdown(kShortBounds));
    CHILD_CHECK_EQ(checks, brel_test::count_logs("Shutdown was already called"), 1);
    CHILD_CHECK_EQ(checks, brel_test::count_logs(
                               "Timed out draining during shutdown; in-flight edits or writes may be incomplete"),
                   0);
    // The runtimes are stopped: a task spawned now does not run.
    auto late = rt::spawn(rt::global_handle(), []() -> asio::awaitable<int> { co_return 1; }());
    CHILD_CHECK(checks, !late.join_blocking().has_value());
  });
}

TEST(Shutdown, DrainsTrackedTasksAndRunsStepsInOrder) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    static std::atomic<int> finished{0};
    static std::mutex steps_mutex;
    static std::vector<std::string> steps;
    auto step = [](std::string name) {
      std::lock_guard lock(steps_mutex);
      steps.push_back(std::move(name));
    };
    add_drain_wait("repositories", [step]() -> asio::awaitable<void> {
      co_await sync::sleep_for(5ms);
      step("drain");
    });
    set_connection_close([step] { step("connections"); });
    set_service_reaper([step] { step("services"); });
    auto worker = rt::global_handle();
    for (int i = 0; i < 8; ++i) {
      rt::block_on(worker, [](int i) -> asio::awaitable<void> {
        rt::spawn_tracked([](int i) -> asio::awaitable<void> {
          co_await sync::sleep_for(std::chrono::milliseconds(2 * i));
          finished.fetch_add(1);
        }(i));
        co_return;
      }(i));
    }
    CHILD_CHECK(checks, library_shutdown(kShortBounds));
    CHILD_CHECK_EQ(checks, finished.load(), 8);
    CHILD_CHECK_EQ(checks, steps, (std::vector<std::string>{"drain", "connections", "services"}));
    CHILD_CHECK(checks, worker.is_stopped());
  });
}

TEST(Shutdown, DrainIsBounded) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    brel_test::capture_logs();
    add_drain_wait("stuck handle", []() -> asio::awaitable<void> { co_await sync::sleep_for(1h); });
    const auto start = std::chrono::steady_clock::now();
    CHILD_CHECK(checks, library_shutdown(kShortBounds));
    CHILD_CHECK(checks, std::chrono::steady_clock::now() - start < 5s);
    CHILD_CHECK_EQ(checks, brel_test::count_logs(
                               "Timed out draining during shutdown; in-flight edits or writes may be incomplete"),
                   1);
  });
}

TEST(ShutdownWait, FromSingleThreadedRuntimeWaitsOnItsOwnThread) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    rt::Runtime::Config config;
    config.flavor = rt::Flavor::CurrentThread;
    config.thread_name = [] { return std::string("single"); };
    auto single = rt::Runtime::build(std::move(config));
    // While the operation runs, a thread named "brel-shutdown-wait" (15 characters kept)
    // is blocked on it; the single-threaded runtime's own thread is not.
    auto seen = rt::block_on(single->handle(), []() -> asio::awaitable<bool> {
      bool seen = false;
      const bool done = rt::shutdown_wait(
          [](bool* seen) -> asio::awaitable<void> {
            co_await sync::sleep_for(1ms);
            *seen = thread_exists("brel-shutdown-w");
          }(&seen),
          5s);
      co_return done && seen;
    }());
    CHILD_CHECK(checks, seen);
    // A wait that runs out of time reports false.
    CHILD_CHECK(checks, !rt::shutdown_wait(sync::sleep_for(1h), 5ms));
    single->shutdown(2s);
  });
}

}  // namespace
}  // namespace brel_base::shutdown
