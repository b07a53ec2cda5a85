// Semaphores, reader-writer locks and channels driven on a plain io_context: `settle` runs
// what is ready, so each step shows exactly who got through.
#include "brel-base/sync.h"

#include "brel-base/channel.h"
#include "brel-base/rwlock.h"

#include <cstdint>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace brel_base::sync {
namespace {

// Runs every handler that is ready; tasks still waiting stay suspended.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

asio::awaitable<void> take(std::shared_ptr<Semaphore> sem, std::size_t n, const char* name,
                           std::vector<std::string>& order, std::vector<SemaphorePermit>& held) {
  auto permit = co_await sem->acquire(n);
  if (permit) {
    order.push_back(name);
    held.push_back(std::move(*permit));
  }
}

TEST(Semaphore, LargeRequestAtTheHeadHoldsBackSmallerOnes) {
  asio::io_context io;
  auto sem = Semaphore::create(10);
  std::vector<std::string> order;
  std::vector<SemaphorePermit> held;
  auto others = sem->try_acquire(8);
  ASSERT_TRUE(others);
  asio::co_spawn(io, take(sem, 5, "big", order, held), asio::detached);
  asio::co_spawn(io, take(sem, 1, "small", order, held), asio::detached);
  settle(io);
  EXPECT_TRUE(order.empty()) << "2 free permits must not let the later request pass";
  EXPECT_EQ(sem->waiting(), 2u);
  // An attempt in turn waits behind them; one that goes ahead takes what is free.
  EXPECT_FALSE(sem->try_acquire(2));
  EXPECT_TRUE(sem->try_acquire_now(2));
  others.reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(sem->available_permits(), 4u);
  held.clear();
  EXPECT_EQ(sem->available_permits(), 10u);
}

TEST(Semaphore, WithdrawnRequestLetsTheNextOneThrough) {
  auto sem = Semaphore::create(2);
  std::vector<int> done;
  auto all = sem->try_acquire(2);
  ASSERT_TRUE(all);
  all->forget();
  auto big = sem->enqueue(2, [&](bool granted) { done.push_back(granted ? 1 : -1); });
  auto small = sem->enqueue(1, [&](bool granted) { done.push_back(granted ? 2 : -2); });
  sem->add_permits(1);
  EXPECT_TRUE(done.empty());
  sem->withdraw(big);
  EXPECT_EQ(done, (std::vector<int>{-1, 2}));
  EXPECT_EQ(sem->available_permits(), 0u);
  sem->withdraw(small);  // already granted: no effect
  EXPECT_EQ(done.size(), 2u);
  // A closed semaphore refuses queued and later requests.
  sem->enqueue(5, [&](bool granted) { done.push_back(granted ? 3 : -3); });
  sem->close();
  sem->enqueue(1, [&](bool granted) { done.push_back(granted ? 4 : -4); });
  EXPECT_EQ(done, (std::vector<int>{-1, 2, -3, -4}));
}

TEST(Semaphore, SplitPartsReturnTheirOwnCounts) {
  auto sem = Semaphore::create(10);
  {
    auto whole = sem->try_acquire(6);
    ASSERT_TRUE(whole);
    SemaphorePermit part = whole->split(4);
    EXPECT_EQ(whole->count(), 2u);
    EXPECT_EQ(part.count(), 4u);
    EXPECT_EQ(part.semaphore(), sem);
    part.release();
    EXPECT_EQ(sem->available_permits(), 8u);
    EXPECT_EQ(whole->split(100).count(), 2u);  // at most all
    EXPECT_EQ(sem->available_permits(), 10u);
  }
  EXPECT_EQ(sem->available_permits(), 10u);
}


// Starts `task` on `io`, cancellable through `signal`; `ended` is set when it ends, by
// finishing or by being cancelled.
template <class Task>
void start(asio::io_context& io, asio::cancellation_signal& signal, Task task, bool& ended) {
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr) { ended = true; }));
}

TEST(Semaphore, CancelledWaitLeavesTheQueueAndLetsTheNextOneThrough) {
  asio::io_context io;
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire(1);
  std::vector<std::string> order;
  std::vector<SemaphorePermit> got;
  asio::cancellation_signal cancel_big;
  bool big_ended = false;
  start(io, cancel_big, take(sem, 2, "big", order, got), big_ended);
  asio::co_spawn(io, take(sem, 1, "small", order, got), asio::detached);
  settle(io);
  EXPECT_EQ(sem->waiting(), 2u);
  held.reset();
  settle(io);
  EXPECT_TRUE(order.empty()) << "the large request at the head holds the small one back";
  cancel_big.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(big_ended);
  EXPECT_EQ(order, (std::vector<std::string>{"small"}));
  EXPECT_EQ(sem->waiting(), 0u);
}

asio::awaitable<void> hold(AsyncRwLock& lock, bool exclusive, const char* name, std::vector<std::string>& order,
                           std::vector<RwLockGuard>& held) {
  RwLockGuard guard;
  if (exclusive) {
    guard = co_await lock.exclusive();
  } else {
    guard = co_await lock.shared();
  }
  order.push_back(name);
  held.push_back(std::move(guard));
}

TEST(AsyncRwLock, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::vector<RwLockGuard> held;
  RwLockGuard reader = lock.try_shared();
  ASSERT_TRUE(reader.owns());
  asio::co_spawn(io, hold(lock, true, "writer", order, held), asio::detached);
  asio::co_spawn(io, hold(lock, false, "late reader", order, held), asio::detached);
  settle(io);
  EXPECT_TRUE(order.empty()) << "a reader arriving after a waiting writer must wait for it";
  EXPECT_FALSE(lock.try_shared().owns());
  reader.release();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"writer"}));
  held.clear();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
  held.clear();
  EXPECT_TRUE(lock.try_exclusive().owns());
}

// A cancelled wait must leave the queue: otherwise the aborted task waits on, and the
// ones queued behind it stay held back until the lock would have come to it.
TEST(AsyncRwLock, CancelledWaitLeavesTheQueue) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::vector<RwLockGuard> held;
  RwLockGuard reader = lock.try_shared();
  asio::cancellation_signal cancel_writer;
  bool writer_ended = false;
  start(io, cancel_writer, hold(lock, true, "writer", order, held), writer_ended);
  asio::co_spawn(io, hold(lock, false, "reader", order, held), asio::detached);
  settle(io);
  EXPECT_EQ(lock.waiting(), 2u);
  cancel_writer.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(writer_ended);
  EXPECT_EQ(order, (std::vector<std::string>{"reader"})) << "the reader behind the writer goes in";
  EXPECT_EQ(lock.waiting(), 0u);
  held.clear();
  reader.release();
  EXPECT_TRUE(lock.try_exclusive().owns());
}

TEST(Channel, BoundedSendWaitsForRoomAndEndsWithTheSenders) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(2);
  std::vector<int> sent;
  asio::co_spawn(io, [](Sender<int> tx, std::vector<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      if (co_await tx.send(i)) sent.push_back(i);
    }
  }(tx, sent), asio::detached);
  tx.reset();
  settle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1})) << "a full channel suspends the sender";
  EXPECT_EQ(rx.try_recv(), 0);
  settle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2}));
  std::vector<int> received;
  bool ended = false;
  asio::co_spawn(io, [](Receiver<int>& rx, std::vector<int>& received, bool& ended) -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) received.push_back(*v);
    ended = true;
  }(rx, received, ended), asio::detached);
  settle(io);
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ended) << "the channel ends once the last sender is gone and it is drained";
}

TEST(Channel, DroppedReceiverClosesAndDropsWhatWasBuffered) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  EXPECT_TRUE(tx.try_send(value));
  EXPECT_EQ(value.use_count(), 2);
  EXPECT_FALSE(tx.closed());
  rx.reset();
  EXPECT_EQ(value.use_count(), 1) << "buffered values are dropped with the receiver";
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.try_send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, WeakSenderGivesASenderOnlyWhileOneExists) {
  auto [tx, rx] = unbounded_channel<int>();
  WeakSender<int> weak = tx.downgrade();
  EXPECT_TRUE(weak.has_senders());
  auto strong = weak.upgrade();
  ASSERT_TRUE(strong);
  tx.reset();
  EXPECT_TRUE(weak.has_senders());
  EXPECT_TRUE(strong->try_send(1));
  strong.reset();
  EXPECT_FALSE(weak.has_senders());
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, CancelledReceiveUnwindsAndLeavesTheChannelUsable) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  asio::cancellation_signal cancel;
  bool ended = false;
  std::vector<int> received;
  auto receive = [](Receiver<int>& rx, std::vector<int>& received) -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) received.push_back(*v);
  };
  start(io, cancel, receive(rx, received), ended);
  settle(io);
  EXPECT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Latch, WaitersGoOnOnceEveryTaskReported) {
  asio::io_context io;
  Latch latch(2);
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [](Latch& latch, int& woken) -> asio::awaitable<void> {
      co_await latch.wait();
      ++woken;
    }(latch, woken), asio::detached);
  }
  settle(io);
  latch.done();
  settle(io);
  EXPECT_EQ(woken, 0);
  latch.done();
  latch.done();  // beyond the count: no effect
  settle(io);
  EXPECT_EQ(woken, 2);
  Latch none(0);
  asio::co_spawn(io, [](Latch& latch, int& woken) -> asio::awaitable<void> {
    co_await latch.wait();
    ++woken;
  }(none, woken), asio::detached);
  settle(io);
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace brel_base::sync
