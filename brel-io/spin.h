// Watching for work for a short while before sleeping.
//
// A thread that hands results to another one and then waits for its next piece of work
// (a pool thread, a reaper) keeps looking for a short time before it goes to sleep: work
// that arrives in that window starts without a wake-up, which on a busy stream of calls
// saves a system call and a scheduler round trip per call.
#pragma once

#include <chrono>

namespace brel_io::detail {

// How long a thread that ran out of work keeps looking before it sleeps.
inline constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(20);
// How long a reaper keeps looking while a call it will complete is in flight.
inline constexpr std::chrono::nanoseconds kSpinWhileDue = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready()` until it is true (then true) or `limit` has passed (then false).
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return ready();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace brel_io::detail
