#include <gtest/gtest.h>

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "brel-base/test_support/log_capture.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/in_flight_uploads.h"

namespace permits_test_cases {

namespace {

namespace concurrency = brel_storage::concurrency;
using brel_base::sync::Semaphore;
using brel_storage::SemaphorePermit;

TEST(Permits, BytesToBudgetPermits) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 4},          {1, 4},       {4096, 4},       {4097, 5},
      {262144, 256},   {1ull << 30, 1048576}, {(1ull << 30) + 1, 1048576}, {1ull << 40, 1048576},
  };
  for (auto [bytes, permits] : cases) EXPECT_EQ(concurrency::permits_for_bytes(bytes), permits) << bytes;
}

// Runs every handler that is ready; tasks still waiting stay suspended.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// The file permits leave half of the process's open-file limit to the host and the
// stores, whatever limit is configured.
TEST(ProcessLimits, FilePermitsFitTheOpenFileLimit) {
  struct Case {
    std::uint64_t configured;
    std::optional<std::uint64_t> open_files;
    std::uint64_t permits;
  };
  const Case cases[] = {
      {0, std::nullopt, concurrency::kDefaultFileLimit},
      {0, 1048576, concurrency::kDefaultFileLimit},
      {0, 512, 256},
      {0, 256, 128},
      {100, 1024, 100},
      {1000, 1024, 512},
      {0, 3, concurrency::kMinFileLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.configured << " " << c.open_files.value_or(0));
    EXPECT_EQ(concurrency::file_permits(c.configured, c.open_files), c.permits);
  }
}

// The limits are process-wide and fixed at first use; one test walks through their life.
TEST(ProcessLimits, SizedOnceFromTheLimitsStoredBeforeFirstUse) {
  brel_base::test_support::LogCapture log(2);
  concurrency::set_limits(100, 0);
  concurrency::set_limits(4, 0);
  Semaphore& files = concurrency::file_limit();
  EXPECT_EQ(files.available_permits(), 4u);
  EXPECT_EQ(concurrency::compress_task_limit(), nullptr);
  concurrency::set_limits(100, 3);
  EXPECT_EQ(&concurrency::file_limit(), &files);
  EXPECT_EQ(files.available_permits(), 4u);
  EXPECT_EQ(concurrency::compress_task_limit(), nullptr);
  EXPECT_EQ(concurrency::global_budget()->available_permits(), 1048576u);
  std::vector<std::string> messages;
  for (const auto& r : log.take()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"File parallel count limit set to 4"}));

  // File permits: the fifth waits until one is dropped.
  asio::io_context io;
  std::vector<SemaphorePermit> permits;
  int got = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto p = co_await concurrency::acquire_file_permit();
      if (p) {
        ++got;
        permits.push_back(std::move(*p));
      }
    }, asio::detached);
  }
  settle(io);
  EXPECT_EQ(got, 4);
  permits.erase(permits.begin());
  settle(io);
  EXPECT_EQ(got, 5);
  permits.clear();
}

TEST(ChunkPermit, ReserveCarriesOneChunkWhenTheBudgetIsTaken) {
  asio::io_context io;
  auto budget = concurrency::global_budget();
  auto others = budget->try_acquire_now(budget->available_permits());  // others hold everything
  ASSERT_TRUE(others);
  auto reserve = Semaphore::create(1);

  std::vector<SemaphorePermit> held;
  auto chunk = [&]() -> asio::awaitable<void> {
    auto p = co_await concurrency::acquire_chunk_permit(262144, reserve);
    if (p) held.push_back(std::move(*p));
  };
  asio::co_spawn(io, chunk(), asio::detached);
  asio::co_spawn(io, chunk(), asio::detached);
  settle(io);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].semaphore(), reserve);
  // The first chunk's write ends: its reserve permit carries the second.
  held.clear();
  settle(io);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].semaphore(), reserve);
  EXPECT_EQ(budget->waiting(), 0u) << "the losing budget request must be withdrawn";

  // With the budget back, a chunk takes budget permits at once.
  held.clear();
  others.reset();
  asio::co_spawn(io, chunk(), asio::detached);
  settle(io);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].semaphore(), budget);
  EXPECT_EQ(held[0].count(), 256u);
  held.clear();
  EXPECT_EQ(budget->available_permits(), 1048576u);
  EXPECT_EQ(reserve->available_permits(), 1u);
}

TEST(ChunkPermit, BudgetGrantedWhileWaitingWinsAndNothingLeaks) {
  asio::io_context io;
  auto budget = concurrency::global_budget();
  const uint64_t all = budget->available_permits();
  auto others = budget->try_acquire_now(all);
  ASSERT_TRUE(others);
  auto reserve = Semaphore::create(1);
  auto busy = reserve->try_acquire(1);  // this writer's reserve is busy too
  ASSERT_TRUE(busy);
  std::optional<SemaphorePermit> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got = co_await concurrency::acquire_chunk_permit(8192, reserve);
  }, asio::detached);
  settle(io);
  EXPECT_FALSE(got.has_value());
  others.reset();
  settle(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->semaphore(), budget);
  busy.reset();  // the withdrawn reserve request must not take it
  EXPECT_EQ(reserve->available_permits(), 1u);
  EXPECT_EQ(reserve->waiting(), 0u);
  got.reset();
  EXPECT_EQ(budget->available_permits(), all);
}

TEST(InFlightUploads, OneLeaderPerKeyAndReleaseWakesEveryWaiter) {
  using brel_storage::InFlightKey;
  using brel_storage::InFlightUploads;
  InFlightKey key;
  key.address.hash[0] = 0x42;
  key.partition[0] = 1;
  InFlightKey other_partition = key;
  other_partition.partition[0] = 2;

  EXPECT_FALSE(InFlightUploads::lookup(key).has_value());
  auto first = InFlightUploads::enter(key);
  auto second = InFlightUploads::enter(key);
  EXPECT_TRUE(first.leader);
  EXPECT_FALSE(second.leader);
  EXPECT_TRUE(second.token.same_as(first.token));
  EXPECT_TRUE(InFlightUploads::enter(other_partition).leader);
  ASSERT_TRUE(InFlightUploads::lookup(key).has_value());

  asio::io_context io;
  int woken = 0;
  // Coroutine lambdas capture only by reference: the closure is gone once co_spawn returns.
  const brel_storage::CompletionToken& waited = second.token;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await waited.wait();
      ++woken;
    }, asio::detached);
  }
  settle(io);
  EXPECT_EQ(woken, 0);
  InFlightUploads::release(key);
  settle(io);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(first.token.fired());
  EXPECT_FALSE(InFlightUploads::lookup(key).has_value());
  InFlightUploads::release(key);  // nothing there: no effect
  EXPECT_TRUE(InFlightUploads::enter(key).leader);
  {
    brel_storage::InFlightGuard guard(key);  // a guard releases on drop
  }
  EXPECT_FALSE(InFlightUploads::lookup(key).has_value());
  InFlightUploads::release(other_partition);
  // Waiting on a fired token returns at once.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await first.token.wait();
    ++woken;
  }, asio::detached);
  settle(io);
  EXPECT_EQ(woken, 4);
}

}  // namespace

}  // namespace permits_test_cases
