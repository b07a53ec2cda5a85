#include "brel-base/retry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_base::retry {
namespace {

// Saturating float -> u64: negative and NaN give 0, values at or beyond 2^64
// give the largest value.
std::uint64_t saturate_u64(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Saturating float -> i64 with truncation toward zero; NaN gives 0.
std::int64_t saturate_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::uint64_t apply_jitter(std::uint64_t delay, float jitter, float r) {
  const float product = jitter * static_cast<float>(delay);
  const std::uint64_t spread = std::min<std::uint64_t>(saturate_u64(product), 100);
  // NaN compares false, so a NaN r ends up as 0 like max(NaN, 0) would give.
  float clamped = r > 0.0f ? r : 0.0f;
  clamped = clamped < 1.0f ? clamped : 1.0f;
  const float factor = 2.0f * clamped - 1.0f;
  const std::int64_t shift = saturate_i64(factor * static_cast<float>(spread));
  if (shift < 0) {
    const auto down = static_cast<std::uint64_t>(-(shift + 1)) + 1;  // |shift| without overflow
    return delay >= down ? delay - down : 0;
  }
  const auto up = static_cast<std::uint64_t>(shift);
  return delay > std::numeric_limits<std::uint64_t>::max() - up
             ? std::numeric_limits<std::uint64_t>::max()
             : delay + up;
}

std::uint32_t thread_random_word() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

float unit_from_word(std::uint32_t word) {
  return static_cast<float>(word >> 8) * (1.0f / 16777216.0f);
}

asio::awaitable<bool> timer_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> Backoff::wait() {
  static const SleepFn sleep = [](std::chrono::nanoseconds d) { return timer_sleep(d); };
  static const std::function<std::uint32_t()> word = thread_random_word;
  co_return co_await wait(sleep, word);
}

asio::awaitable<bool> Backoff::wait(const SleepFn& sleep,
                                    const std::function<std::uint32_t()>& random_word) {
  if (attempt >= max_attempts) co_return false;
  const float r = unit_from_word(random_word());
  const std::uint64_t ms = apply_jitter(delay_ms, jitter, r);
  // Durations beyond what the clock can hold are clamped; such waits never end
  // in practice anyway.
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
  if (!co_await sleep(duration)) co_return false;
  delay_ms = std::min(delay_ms > std::numeric_limits<std::uint64_t>::max() / 2
                          ? std::numeric_limits<std::uint64_t>::max()
                          : 2 * delay_ms,
                      max_delay_ms);
  attempt += 1;
  co_return true;
}

}  // namespace brel_base::retry
