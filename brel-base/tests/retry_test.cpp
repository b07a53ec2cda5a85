#include "brel-base/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "brel-base/test_support/run.h"

using brel_base::retry::apply_jitter;
using brel_base::retry::Backoff;
using brel_base::test_support::run_here;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kLowest = 0;
constexpr std::uint32_t kHighest = 0xFFFFFFFFu;

// Records every sleep instead of sleeping.
struct FakeSleep {
  std::vector<std::uint64_t> slept;
  bool complete = true;
  brel_base::retry::SleepFn fn() {
    return [this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      EXPECT_EQ(d % 1ms, 0ns);
      slept.push_back(static_cast<std::uint64_t>(d / 1ms));
      co_return complete;
    };
  }
};

// Waits until the record gives up; returns the sleeps.
std::vector<std::uint64_t> drain(Backoff& b, std::uint32_t word) {
  FakeSleep sleep;
  auto fn = sleep.fn();
  std::function<std::uint32_t()> random = [word] { return word; };
  run_here([&]() -> asio::awaitable<int> {
    while (co_await b.wait(fn, random)) {
    }
    co_return 0;
  }());
  return sleep.slept;
}

}  // namespace

TEST(Retry, ApplyJitterTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t delay;
    float jitter, r;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {50, 0.5f, 0.0f, 25},     {50, 0.5f, 1.0f, 75},       {50, 0.5f, 0.5f, 50},
      {10000, 0.5f, 0.0f, 9900}, {10000, 0.5f, 1.0f, 10100}, {1000, 0.0f, 0.0f, 1000},
      {0, 0.5f, 0.0f, 0},        {0, 0.5f, 1.0f, 0},
      // r is clamped to [0, 1]; NaN counts as 0.
      {50, 0.5f, -3.0f, 25},     {50, 0.5f, 7.0f, 75},       {50, 0.5f, nan, 25},
      // Negative or NaN jitter gives no spread; infinite jitter is capped at 100.
      {50, -1.0f, 0.0f, 50},     {50, nan, 0.0f, 50},        {50, inf, 1.0f, 150},
      // The sum saturates at both ends.
      {30, 10.0f, 0.0f, 0},      {max, 1.0f, 1.0f, max},
      // 0.25 x 2 - 1 = -0.5; -0.5 x 7 = -3.5 truncates toward zero to -3.
      {14, 0.5f, 0.25f, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_jitter(c.delay, c.jitter, c.r), c.expected)
        << "delay " << c.delay << " jitter " << c.jitter << " r " << c.r;
  }
}

TEST(Retry, UnitFromWordHasTwentyFourBits) {
  EXPECT_EQ(brel_base::retry::unit_from_word(0), 0.0f);
  EXPECT_EQ(brel_base::retry::unit_from_word(0xFF), 0.0f);
  EXPECT_EQ(brel_base::retry::unit_from_word(0x80000000u), 0.5f);
  EXPECT_LT(brel_base::retry::unit_from_word(kHighest), 1.0f);
  EXPECT_EQ(brel_base::retry::unit_from_word(kHighest), 1.0f - std::ldexp(1.0f, -24));
}

TEST(Retry, BackoffSequenceAndJitterBounds) {
  // 50 ms doubling to a 1000 ms ceiling, six waits, jitter 0.5.
  const Backoff start{.delay_ms = 50, .max_delay_ms = 1000, .attempt = 0, .max_attempts = 6,
                      .jitter = 0.5f};
  Backoff low = start, high = start;
  EXPECT_EQ(drain(low, kLowest), (std::vector<std::uint64_t>{25, 50, 100, 300, 700, 900}));
  // The top word gives r just below 1, so the shift stays one below the spread
  // where the spread is large enough for the float product to show it.
  EXPECT_EQ(drain(high, kHighest), (std::vector<std::uint64_t>{74, 149, 299, 499, 899, 1099}));
  for (const Backoff* b : {&low, &high}) {
    EXPECT_EQ(b->attempt, 6u);
    EXPECT_EQ(b->delay_ms, 1000u);
  }

  Backoff exact = start;
  exact.jitter = 0.0f;
  EXPECT_EQ(drain(exact, 0x12345678u),
            (std::vector<std::uint64_t>{50, 100, 200, 400, 800, 1000}));

  Backoff zero{.delay_ms = 0, .max_delay_ms = 1000, .attempt = 0, .max_attempts = 3,
               .jitter = 0.5f};
  EXPECT_EQ(drain(zero, kHighest), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(zero.delay_ms, 0u);

  // Random words from the thread's generator stay within the bounds.
  for (int i = 0; i < 200; ++i) {
    const auto r = brel_base::retry::unit_from_word(brel_base::retry::thread_random_word());
    const auto ms = apply_jitter(10000, 0.5f, r);
    EXPECT_GE(ms, 9900u);
    EXPECT_LE(ms, 10100u);
  }
}

TEST(Retry, NoAttemptsLeftReturnsFalseWithoutSleeping) {
  Backoff b{.delay_ms = 50, .max_delay_ms = 1000, .attempt = 0, .max_attempts = 0,
            .jitter = 0.5f};
  EXPECT_TRUE(drain(b, kLowest).empty());
  EXPECT_EQ(b.attempt, 0u);
  EXPECT_EQ(b.delay_ms, 50u);
}

TEST(Retry, CancelledSleepLeavesRecordUnchanged) {
  Backoff b{.delay_ms = 50, .max_delay_ms = 1000, .attempt = 1, .max_attempts = 6,
            .jitter = 0.5f};
  FakeSleep sleep;
  sleep.complete = false;
  auto fn = sleep.fn();
  std::function<std::uint32_t()> random = [] { return 0u; };
  EXPECT_FALSE(run_here(b.wait(fn, random)));
  EXPECT_EQ(sleep.slept.size(), 1u);
  EXPECT_EQ(b.attempt, 1u);
  EXPECT_EQ(b.delay_ms, 50u);
}

TEST(Retry, TimerWaitSleepsAndCanBeCancelled) {
  // A short real wait completes and advances the record.
  Backoff quick{.delay_ms = 1, .max_delay_ms = 1, .attempt = 0, .max_attempts = 1,
                .jitter = 0.0f};
  EXPECT_TRUE(run_here(quick.wait()));
  EXPECT_EQ(quick.attempt, 1u);

  // A ten-minute wait is cancelled through the task's cancellation slot.
  Backoff slow{.delay_ms = 600000, .max_delay_ms = 600000, .attempt = 0, .max_attempts = 1,
               .jitter = 0.0f};
  asio::io_context io;
  asio::cancellation_signal signal;
  int outcome = -1;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, slow.wait(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool v) {
                   outcome = e ? 2 : int(v);
                 }));
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(outcome, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(slow.attempt, 0u);
  EXPECT_EQ(slow.delay_ms, 600000u);
}
