// Waiting for a read lock with a time limit: a race between one shared acquisition of an
// asynchronous reader-writer lock and a timer. The store's lock sweep uses it to wait, lock
// by lock, until the writers holding them let go, giving up once the limit has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "brel-base/rwlock.h"

namespace brel_storage::maintenance {

// The outcome of one poll of the race, in this order.
enum class LockWaitKind : uint8_t { Acquired, Elapsed, Exhausted, Pending };

struct LockWait {
  LockWaitKind kind = LockWaitKind::Pending;
  brel_base::sync::RwLockGuard guard;  // held for Acquired, empty otherwise
};

// The state of one race, kept by its caller between polls. The timer starts when the race
// is made. An acquisition still waiting when the race goes away is withdrawn (a grant that
// arrived meanwhile is released), so a lost race never takes the lock later.
class ReadLockRace {
 public:
  using Clock = std::chrono::steady_clock;

  ReadLockRace(brel_base::sync::AsyncRwLock& lock, Clock::duration limit);
  ~ReadLockRace();
  ReadLockRace(const ReadLockRace&) = delete;
  ReadLockRace& operator=(const ReadLockRace&) = delete;

 private:
  friend LockWait read_lock_or_timeout(ReadLockRace& race);
  friend asio::awaitable<LockWait> wait_read_lock_or_timeout(ReadLockRace& race);

  void withdraw();

  brel_base::sync::AsyncRwLock* lock_;
  Clock::time_point deadline_;
  std::shared_ptr<brel_base::sync::AsyncRwLock::SharedTicket> ticket_;  // the acquisition in progress
  bool lock_done_ = false;
  bool timer_done_ = false;
};

// One poll: tries the lock side and the timer side in a random order (each first with the
// same chance), skipping a side that is done. Acquired carries the read guard; Elapsed when
// the limit has passed; Pending when neither completed; Exhausted when polled again after
// the race was decided.
LockWait read_lock_or_timeout(ReadLockRace& race);

// Polls until the race is decided, sleeping in between until the lock is granted or the
// limit passes, whichever comes first.
asio::awaitable<LockWait> wait_read_lock_or_timeout(ReadLockRace& race);

}  // namespace brel_storage::maintenance
