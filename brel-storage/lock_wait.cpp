#include "brel-storage/lock_wait.h"

#include <random>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_storage::maintenance {

namespace {

bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

}  // namespace

ReadLockRace::ReadLockRace(brel_base::sync::AsyncRwLock& lock, Clock::duration limit)
    : lock_(&lock), deadline_(Clock::now() + limit) {}

ReadLockRace::~ReadLockRace() { withdraw(); }

void ReadLockRace::withdraw() {
  if (ticket_) lock_->withdraw_shared(std::exchange(ticket_, nullptr));
}

LockWait read_lock_or_timeout(ReadLockRace& race) {
  bool tried = false;
  bool lock_first = coin();
  for (int i = 0; i < 2; ++i) {
    bool lock_side = (i == 0) == lock_first;
    if (lock_side) {
      if (race.lock_done_) continue;
      tried = true;
      if (!race.ticket_) race.ticket_ = race.lock_->begin_shared();
      brel_base::sync::RwLockGuard guard = race.lock_->take_shared(*race.ticket_);
      if (guard.owns()) {
        race.ticket_.reset();
        // Decided: a later poll finds both sides done.
        race.lock_done_ = race.timer_done_ = true;
        return LockWait{LockWaitKind::Acquired, std::move(guard)};
      }
    } else {
      if (race.timer_done_) continue;
      tried = true;
      if (ReadLockRace::Clock::now() >= race.deadline_) {
        race.lock_done_ = race.timer_done_ = true;
        // Lost: give the place in the queue back at once so it holds up nobody.
        race.withdraw();
        return LockWait{LockWaitKind::Elapsed, {}};
      }
    }
  }
  return LockWait{tried ? LockWaitKind::Pending : LockWaitKind::Exhausted, {}};
}

asio::awaitable<LockWait> wait_read_lock_or_timeout(ReadLockRace& race) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    LockWait outcome = read_lock_or_timeout(race);
    if (outcome.kind != LockWaitKind::Pending) co_return outcome;
    // The grant may come from any thread; it cancels the timer on the timer's executor.
    // The timer is shared with the grant's callback, which may still run after this task
    // has moved on.
    auto timer = std::make_shared<asio::steady_timer>(executor, race.deadline_);
    {
      std::lock_guard g(race.ticket_->mutex);
      if (race.ticket_->granted) continue;
      race.ticket_->on_grant = [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); };
    }
    std::error_code ec;
    auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    std::lock_guard g(race.ticket_->mutex);
    race.ticket_->on_grant = nullptr;
  }
}

}  // namespace brel_storage::maintenance
