// A task that waits for a pool job or a call in the ring when its execution context goes
// away: the context takes the waiting task down with it, and the completion that arrives
// later touches neither the context nor memory the task has released.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "brel-base/runtime.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-io/driver.h"
#include "brel-io/pool.h"

namespace brel_io {
namespace context_teardown_test_cases {
namespace {

using namespace std::chrono_literals;
namespace rt = brel_base::runtime;

template <typename P>
bool wait_until(P predicate) {
  for (int i = 0; i < 5000 && !predicate(); ++i) std::this_thread::sleep_for(1ms);
  return predicate();
}

// Sets its flag when the coroutine frame holding it is destroyed.
struct FrameProbe {
  std::atomic<bool>* destroyed;
  ~FrameProbe() { destroyed->store(true); }
};

// How the task's context ends while the task waits.
enum class Teardown { DestroyIoContext, ShutDownRuntime };

std::string teardown_name(const ::testing::TestParamInfo<Teardown>& info) {
  return info.param == Teardown::DestroyIoContext ? "io_context_destroyed" : "runtime_shut_down";
}

// Starts `task` on a context of the given kind, lets it run until `parked()` holds, and
// ends the context. Returns whether the task's frame was destroyed by the teardown.
bool start_then_tear_down(Teardown how, std::function<asio::awaitable<void>(std::atomic<bool>*)> task,
                          const std::function<bool()>& parked) {
  std::atomic<bool> destroyed{false};
  if (how == Teardown::DestroyIoContext) {
    auto ctx = std::make_unique<asio::io_context>();
    asio::co_spawn(*ctx, task(&destroyed), asio::detached);
    while (!parked()) ctx->run_for(1ms);
    ctx.reset();
  } else {
    rt::Runtime::Config config;
    config.worker_threads = 2;
    config.thread_name = [] { return std::string("teardown-test"); };
    auto runtime = rt::Runtime::build(std::move(config));
    {
      // (A join handle must not outlive its runtime: it holds one of the runtime's strands.)
      auto join = rt::spawn(runtime->handle(), task(&destroyed));
      EXPECT_TRUE(wait_until(parked));
      EXPECT_TRUE(runtime->shutdown(5s));
      EXPECT_TRUE(join.is_finished());  // reported as cancelled, not left hanging
    }
    runtime.reset();
  }
  return destroyed.load();
}

class ContextTeardownTest : public ::testing::TestWithParam<Teardown> {};

INSTANTIATE_TEST_SUITE_P(Ways, ContextTeardownTest,
                         ::testing::Values(Teardown::DestroyIoContext, Teardown::ShutDownRuntime), teardown_name);

// The job finishes after the context is gone: its outcome is dropped, nothing is posted.
TEST_P(ContextTeardownTest, PoolJobFinishingAfterItsContext) {
  auto pool = Pool::create(1);
  std::atomic<bool> started{false}, release{false}, resumed{false};
  auto task = [&](std::atomic<bool>* destroyed) -> asio::awaitable<void> {
    FrameProbe probe{destroyed};
    auto pending = pool->spawn_syscall([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return 7;
    });
    co_await std::move(pending);
    resumed = true;
  };
  EXPECT_TRUE(start_then_tear_down(GetParam(), task, [&] { return started.load(); }));
  release = true;
  // The one pool thread takes the next job only once it has handed over the first one.
  auto after = pool->submit([] { return 0; });
  EXPECT_EQ(std::get<0>(after->wait_blocking()), 0);
  EXPECT_FALSE(resumed);
}

// A read waiting in the ring when its task goes: the record keeps its buffer until the
// kernel is done, and a caller's slice is never written.
TEST_P(ContextTeardownTest, RingReadCompletingAfterItsContext) {
  auto made = iocp::Backend::create(1);
  if (!made) GTEST_SKIP() << made.error().message();
  iocp::Backend& backend = **made;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  OwnedFd wr(fds[1]);
  SharedHandle rd{OwnedFd(fds[0])};
  std::vector<std::byte> slice(8, std::byte{'z'});
  std::atomic<bool> resumed{false};
  auto task = [&](std::atomic<bool>* destroyed) -> asio::awaitable<void> {
    FrameProbe probe{destroyed};
    auto pending = backend.read_at(rd, ByteSlice{slice}, 0, 0);
    co_await std::move(pending);
    resumed = true;
  };
  const uint64_t reaped = backend.completed();
  EXPECT_TRUE(start_then_tear_down(GetParam(), task, [&] { return backend.in_flight() == 1; }));
  // (When the thread that submitted the read ends with its runtime, the kernel may cancel
  // the read before the data arrives: it completes either way.)
  ASSERT_EQ(::write(wr.get(), "ok", 2), 2);
  EXPECT_TRUE(wait_until([&] { return backend.completed() > reaped; }));
  EXPECT_EQ(backend.in_flight(), 0u);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.data()), slice.size()), "zzzzzzzz");
}

// A positional read into a caller's slice whose job runs only after the task is gone (all
// pool threads are busy until then): the job never writes into the slice.
TEST_P(ContextTeardownTest, PositionalReadIntoASliceAfterItsContext) {
  brel_base::test_support::TempDir dir;
  brel_base::test_support::write_text(dir / "f", "0123456789");
  auto driver = Driver::positional();
  driver->set_immediate_calls(false);  // the read goes to the pool
  auto file = brel_base::test_support::run_here(driver->open(dir / "f", {.read = true}));
  ASSERT_TRUE(file);

  auto pool = Pool::global();
  const uint64_t threads = pool->stats().max_threads;
  std::atomic<uint64_t> blocking{0};
  std::atomic<bool> release{false};
  std::vector<std::shared_ptr<SyscallTask<int>>> blockers;
  for (uint64_t i = 0; i < threads; ++i) {
    blockers.push_back(pool->submit([&] {
      blocking.fetch_add(1);
      while (!release) std::this_thread::sleep_for(1ms);
      return 0;
    }));
  }
  ASSERT_TRUE(wait_until([&] { return blocking.load() == threads; }));

  std::vector<std::byte> slice(4, std::byte{'z'});
  std::atomic<bool> queued{false}, resumed{false};
  auto task = [&](std::atomic<bool>* destroyed) -> asio::awaitable<void> {
    FrameProbe probe{destroyed};
    auto pending = file->read_exact_into(ByteSlice{slice}, 2);
    queued = true;
    co_await std::move(pending);
    resumed = true;
  };
  EXPECT_TRUE(start_then_tear_down(GetParam(), task, [&] { return queued && pool->stats().queued == 1; }));
  release = true;
  for (auto& b : blockers) b->wait_blocking();
  EXPECT_TRUE(wait_until([&] { return pool->stats().queued == 0 && pool->stats().idle == pool->stats().threads; }));
  EXPECT_FALSE(resumed);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.data()), slice.size()), "zzzz");
}

}  // namespace
}  // namespace context_teardown_test_cases
}  // namespace brel_io
