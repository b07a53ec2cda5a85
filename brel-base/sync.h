// Synchronisation for asynchronous tasks: semaphores whose permits can be added while
// tasks wait, time limits and sleeps. Events, one-shot values and latches are in
// sync_event.h, reader-writer locks in rwlock.h, channels in channel.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "brel-base/runtime.h"
#include "brel-base/sync_event.h"

namespace brel_base::sync {

// ---------------------------------------------------------------------------------------
// Semaphore

// The error of an acquire on a closed semaphore.
struct SemaphoreClosed {
  // "semaphore closed"
  static constexpr const char* message() { return "semaphore closed"; }
};

class Semaphore;

// Permits held from a semaphore; they go back when the permit is destroyed. A permit keeps
// its semaphore alive, so it may move between tasks and outlive whoever made it.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  // Takes over `count` permits already taken from the semaphore.
  SemaphorePermit(std::shared_ptr<Semaphore> semaphore, std::size_t count)
      : semaphore_(std::move(semaphore)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  const std::shared_ptr<Semaphore>& semaphore() const { return semaphore_; }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    semaphore_.reset();
    count_ = 0;
  }
  // Moves n of this permit's permits (at most all) into a new permit.
  SemaphorePermit split(std::size_t n) {
    if (n > count_) n = count_;
    count_ -= n;
    return SemaphorePermit(semaphore_, n);
  }
  void release();

 private:
  std::shared_ptr<Semaphore> semaphore_;
  std::size_t count_ = 0;
};

// A fair counting semaphore. Waiters are served first come, first served: a request for
// many permits at the head of the queue holds back later, smaller ones. Permits can be
// added at any time; closing it fails every waiter and every later acquire. A cancelled
// wait leaves the queue (letting the ones behind it through when it held them back), and
// a task waiting when its runtime goes away is destroyed with the runtime.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // The largest number of permits a semaphore is made with.
  static constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  std::size_t available_permits() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }
  // Number of acquires waiting for permits.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Adds permits and hands them to waiters in order.
  void add_permits(std::size_t count) {
    std::deque<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      permits_ += count;
      serve_locked(woken);
    }
    for (auto& waiter : woken) waiter.wake(std::error_code{}, true);
  }

  // Fails every waiter and every later acquire; held permits still return.
  void close() {
    std::deque<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) waiter.wake(std::error_code{}, false);
  }

  // Takes `count` permits when nobody waits and that many are free.
  std::optional<SemaphorePermit> try_acquire(std::size_t count = 1) {
    std::lock_guard lock(mutex_);
    if (closed_ || !waiters_.empty() || permits_ < count) return std::nullopt;
    permits_ -= count;
    return SemaphorePermit(shared_from_this(), count);
  }

  // Takes `count` permits when that many are free at this moment, even while others wait
  // (ahead of them).
  std::optional<SemaphorePermit> try_acquire_now(std::size_t count = 1) {
    std::lock_guard lock(mutex_);
    if (closed_ || permits_ < count) return std::nullopt;
    permits_ -= count;
    return SemaphorePermit(shared_from_this(), count);
  }

  // Waits until `count` permits are available (after earlier waiters) and takes them, all
  // at once. Permits free at once are taken without suspending: a suspension goes through
  // the executor's queue and may move the task to another thread.
  asio::awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> acquire(std::size_t count = 1) {
    if (auto permit = try_acquire(count)) co_return std::move(*permit);
    auto self = shared_from_this();
    const bool acquired = co_await wait_for_permits(count);
    if (!acquired) co_return std::unexpected(SemaphoreClosed{});
    co_return SemaphorePermit(std::move(self), count);
  }

  // A queued request for permits, for a caller that waits on more than one semaphore at
  // once: `granted(true)` runs once the permits were taken (at once, on the calling
  // thread, when nobody waits and enough are free; else on the thread that frees them),
  // `granted(false)` when the request is withdrawn or the semaphore closes. Either runs
  // outside the semaphore's lock. The permits then belong to the caller, who makes them a
  // SemaphorePermit or gives them back with add_permits.
  using RequestId = std::uint64_t;
  RequestId enqueue(std::size_t count, std::move_only_function<void(bool)> granted) {
    std::unique_lock lock(mutex_);
    const RequestId id = next_id_++;
    if (!closed_ && waiters_.empty() && permits_ >= count) {
      permits_ -= count;
      lock.unlock();
      granted(true);
      return id;
    }
    if (closed_) {
      lock.unlock();
      granted(false);
      return id;
    }
    waiters_.push_back(Waiter{id, count, [granted = std::move(granted)](std::error_code error, bool ok) mutable {
                                granted(ok && !error);
                              }});
    return id;
  }

  // Withdraws a queued request; it completes as not granted. A request that was granted
  // already is unaffected.
  void withdraw(RequestId id) { cancel(id); }

 private:
  struct Waiter {
    std::uint64_t id;
    std::size_t count;
    std::move_only_function<void(std::error_code, bool)> wake;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}

  void serve_locked(std::deque<Waiter>& woken) {
    while (!waiters_.empty() && waiters_.front().count <= permits_) {
      permits_ -= waiters_.front().count;
      woken.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }

  // Completes with true once the permits were taken, false when the semaphore is closed;
  // a cancelled wait leaves the queue and completes with operation_aborted. (Kept out of
  // the coroutine: a lambda with captures inside a co_await expression is destroyed twice
  // by g++ 12.)
  asio::awaitable<bool> wait_for_permits(std::size_t count) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
        [self = shared_from_this(), count](auto handler) {
          bool taken = false;
          {
            std::lock_guard lock(self->mutex_);
            if (!self->closed_ && self->waiters_.empty() && self->permits_ >= count) {
              self->permits_ -= count;
              taken = true;
            }
          }
          if (taken) {
            detail::complete_posted(std::move(handler), std::error_code{}, true);
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waker = detail::make_cancellable_waker<std::error_code, bool>(std::move(handler));
          bool granted = false;
          {
            std::lock_guard lock(self->mutex_);
            if (!self->closed_ && self->waiters_.empty() && self->permits_ >= count) {
              self->permits_ -= count;
              granted = true;
            } else if (!self->closed_) {
              const std::uint64_t id = self->next_id_++;
              if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Semaphore>(self), id](asio::cancellation_type) {
                  if (auto semaphore = weak.lock()) semaphore->cancel(id);
                });
              }
              self->waiters_.push_back(Waiter{id, count, std::move(waker)});
              return;
            }
          }
          waker(std::error_code{}, granted);
        },
        asio::use_awaitable);
  }

  void cancel(std::uint64_t id) {
    std::move_only_function<void(std::error_code, bool)> wake;
    std::deque<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          wake = std::move(it->wake);
          waiters_.erase(it);
          break;
        }
      }
      // A large request leaving the front may let the next ones through.
      serve_locked(woken);
    }
    if (wake) wake(asio::error::operation_aborted, false);
    for (auto& waiter : woken) waiter.wake(std::error_code{}, true);
  }

  friend class SemaphorePermit;
  void give_back(std::size_t count) { add_permits(count); }

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

inline void SemaphorePermit::release() {
  if (semaphore_ && count_ != 0) semaphore_->give_back(count_);
  semaphore_.reset();
  count_ = 0;
}

// ---------------------------------------------------------------------------------------
// Time

// Waits for the given time (cancellable; a cancelled sleep returns early).
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Runs `operation` for at most `limit`. Nothing when the time ran out first; the
// operation is then cancelled and abandoned. An operation that is finished when the limit
// expires counts as finished. A time limit too far away to represent waits without limit.
template <typename T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> timeout(
    std::chrono::steady_clock::duration limit, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  auto handle = runtime::spawn(runtime::worker_handle(), std::move(operation));
  auto race = std::make_shared<Event>();
  handle.core()->finished.async_wait(asio::bind_executor(executor, [race](std::error_code) { race->set(); }));
  asio::steady_timer timer(executor, limit);
  timer.async_wait([race](std::error_code) { race->set(); });
  co_await race->async_wait(asio::use_awaitable);
  timer.cancel();
  if (!handle.is_finished()) {
    handle.abort();
    co_return std::nullopt;
  }
  auto result = co_await handle.join();
  if (!result) {
    if (result.error().payload) std::rethrow_exception(result.error().payload);
    co_return std::nullopt;
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(*result);
  }
}

}  // namespace brel_base::sync
