// brel_shutdown while a blocking call is still delivering its events. Whatever the timing,
// the blocking call returns and the process goes on: a call that is under way when the
// shutdown starts runs on while the shutdown drains; one that cannot finish in time (its
// callback runs past the shutdown's limits, or the callback itself shuts the library down)
// returns once its callback has returned, with the status of the complete event the host
// was handed. Each case runs in a fresh child process,
// since shutdown cannot be undone; a child that aborts or hangs fails its case.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "brel.h"
#include "host.h"

namespace {

using namespace std::chrono_literals;

// What the host's callback does when the complete event arrives.
enum class OnComplete { Sleep, ShutDown };

struct Host {
  OnComplete on_complete = OnComplete::Sleep;
  std::chrono::milliseconds sleep{0};

  std::mutex mutex;
  std::vector<uint32_t> kinds;
  int32_t complete_status = -1000;
  std::atomic<int32_t> shutdown_in_callback{-1000};
  std::promise<void> completing;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Host*>(context);
    {
      std::lock_guard lock(self->mutex);
      self->kinds.push_back(event->kind);
      if (event->kind == BREL_EVENT_COMPLETE) self->complete_status = event->data.complete.status;
    }
    if (event->kind != BREL_EVENT_COMPLETE) return;
    self->completing.set_value();
    if (self->on_complete == OnComplete::ShutDown) {
      self->shutdown_in_callback = brel_shutdown();
    } else {
      std::this_thread::sleep_for(self->sleep);
    }
  }

  // A blocking call with a body that completes at once (status 0), on its own thread.
  std::future<int32_t> start_call() {
    return std::async(std::launch::async, [this] {
      BrelGlobals globals{};
      BrelServiceSetUseAutomaticallyArgs args{};
      return brel_service_set_use_automatically(&globals, &args, BrelCallback{this, &Host::record});
    });
  }

  bool saw_complete_then_end() {
    std::lock_guard lock(mutex);
    return kinds.size() >= 2 && kinds[kinds.size() - 2] == BREL_EVENT_COMPLETE && kinds.back() == BREL_EVENT_END;
  }
};

// Ends the child with a failure when it is still running after `limit` (a hung call).
void watchdog(std::chrono::seconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "still waiting after %llds\n", static_cast<long long>(limit.count()));
    std::_Exit(3);
  }).detach();
}

#define EXPECT_IN_CHILD(...)                                                                  \
  do {                                                                                        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                           \
    EXPECT_EXIT({ std::_Exit((__VA_ARGS__)() ? 0 : 1); }, ::testing::ExitedWithCode(0), ""); \
  } while (0)

#define CHILD_EXPECT(condition)                                        \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ok = false;                                                      \
    }                                                                  \
  } while (0)

TEST(ShutdownWithCallInFlight, CallRunsOnWhileShutdownDrains) {
  EXPECT_IN_CHILD([] {
    watchdog(30s);
    bool ok = true;
    Host host;
    host.sleep = 2s;
    auto call = host.start_call();
    host.completing.get_future().wait();
    std::this_thread::sleep_for(500ms);
    CHILD_EXPECT(brel_shutdown() == 0);
    const int32_t status = call.get();
    CHILD_EXPECT(status == 0);
    CHILD_EXPECT(host.complete_status == 0);
    CHILD_EXPECT(host.saw_complete_then_end());
    std::fprintf(stderr, "status %d\n", status);
    return ok;
  });
}

TEST(ShutdownWithCallInFlight, ShutdownFromInsideTheCallback) {
  EXPECT_IN_CHILD([] {
    watchdog(30s);
    bool ok = true;
    Host host;
    host.on_complete = OnComplete::ShutDown;
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = host.start_call().get();
    CHILD_EXPECT(host.shutdown_in_callback.load() == 0);
    CHILD_EXPECT(status == 0);
    CHILD_EXPECT(status == host.complete_status);
    CHILD_EXPECT(host.saw_complete_then_end());
    // The shutdown does not wait for the thread it runs on.
    CHILD_EXPECT(std::chrono::steady_clock::now() - start < 5s);
    CHILD_EXPECT(brel_shutdown() == 193);
    std::fprintf(stderr, "status %d, shutdown %d\n", status, host.shutdown_in_callback.load());
    return ok;
  });
}

// The limits are shortened to 200 ms for the test; the callback outlasts both the drain
// and the runtime stop.
TEST(ShutdownWithCallInFlight, CallbackOutlastsTheShutdownLimits) {
  EXPECT_IN_CHILD([] {
    ::setenv("BREL_TEST_SHUTDOWN_LIMIT_MS", "200", 1);
    watchdog(30s);
    bool ok = true;
    Host host;
    host.sleep = 2s;
    auto call = host.start_call();
    host.completing.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    CHILD_EXPECT(brel_shutdown() == 0);
    CHILD_EXPECT(std::chrono::steady_clock::now() - start < 1500ms);
    const int32_t status = call.get();
    CHILD_EXPECT(status == 0);
    CHILD_EXPECT(status == host.complete_status);
    CHILD_EXPECT(host.saw_complete_then_end());
    std::fprintf(stderr, "status %d\n", status);
    return ok;
  });
}

// A shutdown while a store's compaction has group tasks under way: the tasks the runtime
// discards unfinished must not outlive the store they work on (the sanitizers of the test
// build report a use after free as a failed child).
TEST(ShutdownWithCallInFlight, DuringStoreCompaction) {
  EXPECT_IN_CHILD([] {
    ::setenv("BREL_TEST_SHUTDOWN_LIMIT_MS", "50", 1);
    watchdog(30s);
    bool ok = true;
    const std::filesystem::path tree = host::Scratch::get().root / "shutdown-compaction";
    std::filesystem::create_directories(tree);
    const std::string tree_text = tree.string();
    BrelGlobals globals{};
    globals.repository_path = host::text(tree_text);
    globals.offline = 1;
    {
      host::Events events;
      BrelRepositoryCreateArgs args{};
      CHILD_EXPECT(brel_repository_create(&globals, &args, events.callback()) == 0);
    }
    // Every gc compacts: the limit is below what the new repository holds.
    {
      std::ifstream in(tree / ".brel" / "config.toml");
      std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto at = config.find("max_size = ");
      CHILD_EXPECT(at != std::string::npos);
      if (at != std::string::npos) config.replace(at, config.find('\n', at) - at, "max_size = 1");
      std::ofstream(tree / ".brel" / "config.toml") << config;
    }
    // The recorders live until the child ends: a call the shutdown discards may never end.
    for (int i = 0; i < 4; ++i) {
      auto* events = new host::Events();
      BrelRepositoryGcArgs args{};
      brel_repository_gc_async(&globals, &args, events->callback());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)brel_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ok;
  });
}

}  // namespace
