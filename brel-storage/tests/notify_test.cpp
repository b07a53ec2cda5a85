// The wake-one notification behind write tracking and task sets, driven on a plain
// io_context: `settle` runs what is ready, so each step shows who got through.
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brel-storage/write_tracker.h"

namespace brel_storage {
namespace notify_test_cases {
namespace {

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Marks its flag when the waiting task's frame goes away.
struct FrameGone {
  std::shared_ptr<bool> gone;
  explicit FrameGone(std::shared_ptr<bool> g) : gone(std::move(g)) {}
  FrameGone(FrameGone&& o) noexcept : gone(std::move(o.gone)) {}
  ~FrameGone() {
    if (gone) *gone = true;
  }
};

asio::awaitable<void> wait_once(Notify& notify, bool& woke, [[maybe_unused]] FrameGone frame) {
  co_await notify.wait();
  woke = true;
}

TEST(Notify, KeepsOneSignalAndWakesTheWaiter) {
  asio::io_context io;
  Notify notify;
  auto gone = std::make_shared<bool>(false);

  // Signals given while nobody waits collapse into one.
  notify.notify_one();
  notify.notify_one();
  bool first = false;
  asio::co_spawn(io, wait_once(notify, first, FrameGone(gone)), asio::detached);
  settle(io);
  EXPECT_TRUE(first);

  bool second = false;
  asio::co_spawn(io, wait_once(notify, second, FrameGone(gone)), asio::detached);
  settle(io);
  EXPECT_FALSE(second) << "the second signal was not kept";
  notify.notify_one();
  EXPECT_FALSE(second) << "the waiter resumed on the signalling thread";
  settle(io);
  EXPECT_TRUE(second);
}

TEST(Notify, WaiterIsDestroyedWithItsRuntime) {
  Notify notify;
  auto gone = std::make_shared<bool>(false);
  bool woke = false;
  {
    asio::io_context io;
    asio::co_spawn(io, wait_once(notify, woke, FrameGone(gone)), asio::detached);
    settle(io);
    ASSERT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone) << "the waiting task outlived its runtime";
  // A late signal touches nothing of the gone runtime.
  if (*gone) notify.notify_one();
  EXPECT_FALSE(woke);
}

}  // namespace
}  // namespace notify_test_cases
}  // namespace brel_storage
