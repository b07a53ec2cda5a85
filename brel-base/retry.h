#pragma once

// Retrying with jittered exponential back-off.
//
// The retrying code owns a `Backoff` record and calls `wait` between attempts;
// each wait sleeps the current delay, moved at random by at most 100 ms (and by
// at most jitter x delay) so that processes retrying one resource drift apart,
// then doubles the delay up to its ceiling.

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

namespace brel_base::retry {

// The delay moved by a random shift: factor = 2 x clamp(r, 0, 1) - 1 scales a
// spread of min(jitter x delay, 100) milliseconds. Every conversion saturates,
// and so does the final sum (at 0 and at 2^64 - 1).
std::uint64_t apply_jitter(std::uint64_t delay, float jitter, float r);

// A uniformly distributed 32-bit word from the calling thread's generator,
// seeded from the system's random source.
std::uint32_t thread_random_word();

// (word >> 8) x 2^-24: a value in [0, 1) with 24 bits of precision.
float unit_from_word(std::uint32_t word);

// Sleeps the given time; returns false when the sleep was cancelled before it
// ended, true otherwise.
using SleepFn = std::function<asio::awaitable<bool>(std::chrono::nanoseconds)>;

// A sleep on the timer of the executor the calling coroutine runs on. A
// cancellation of the calling task ends it early with false.
asio::awaitable<bool> timer_sleep(std::chrono::nanoseconds duration);

struct Backoff {
  std::uint64_t delay_ms = 0;      // next nominal wait
  std::uint64_t max_delay_ms = 0;  // ceiling of delay_ms
  std::uint64_t attempt = 0;       // waits performed so far
  std::uint64_t max_attempts = 0;  // waits allowed
  float jitter = 0.0f;             // relative width of the random shift

  // Sleeps the jittered delay on the runtime's timer and returns true (try
  // again), or returns false at once, without sleeping and leaving the record
  // unchanged, once max_attempts waits have been made (give up). A wait whose
  // sleep is cancelled also returns false and leaves the record unchanged.
  asio::awaitable<bool> wait();

  // The same with the sleep and the source of random words supplied by the
  // caller.
  asio::awaitable<bool> wait(const SleepFn& sleep,
                             const std::function<std::uint32_t()>& random_word);
};

}  // namespace brel_base::retry
