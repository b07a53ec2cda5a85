// A reader-writer lock for asynchronous tasks: many shared holders or one exclusive
// holder; waiters are served in arrival order, so a waiting writer is not overtaken by
// later readers. A task waits without blocking its thread, so the lock may be held across
// suspensions. A cancelled wait leaves the queue (letting the ones behind it through when
// it held them back), and a task waiting when its runtime goes away is destroyed with the
// runtime; a grant that arrives for it then is released at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/sync_event.h"

namespace brel_base::sync {

class AsyncRwLock;

// A held lock, released when dropped. The lock must outlive it.
class RwLockGuard {
 public:
  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
  RwLockGuard& operator=(RwLockGuard&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
      exclusive_ = o.exclusive_;
    }
    return *this;
  }
  RwLockGuard(const RwLockGuard&) = delete;
  RwLockGuard& operator=(const RwLockGuard&) = delete;
  ~RwLockGuard() { release(); }

  bool owns() const { return lock_ != nullptr; }
  inline void release();

 private:
  friend class AsyncRwLock;
  RwLockGuard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}

  AsyncRwLock* lock_ = nullptr;
  bool exclusive_ = false;
};

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // A shared acquisition always completes through the executor's queue. Taking a free
  // lock for shared use without suspending was measured to slow down reads badly: the
  // many short read tasks then keep fewer threads busy, and the runtime's threads go to
  // sleep and must be woken for every new task.
  asio::awaitable<RwLockGuard> shared() { return acquire(false); }
  // A free lock is taken for exclusive use without suspending: the suspension would cost a
  // trip through the executor's queue.
  asio::awaitable<RwLockGuard> exclusive() {
    if (RwLockGuard g = try_exclusive(); g.owns()) co_return g;
    co_return co_await acquire(true);
  }

  RwLockGuard try_shared() {
    std::lock_guard g(mutex_);
    if (writer_ || !waiters_.empty()) return {};
    ++readers_;
    return RwLockGuard(this, false);
  }
  RwLockGuard try_exclusive() {
    std::lock_guard g(mutex_);
    if (writer_ || readers_ != 0 || !waiters_.empty()) return {};
    writer_ = true;
    return RwLockGuard(this, true);
  }

  // Number of acquisitions waiting.
  std::size_t waiting() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
  }

  // A shared acquisition that its owner can give up while it waits. It is granted in
  // arrival order like any other waiter; `on_grant` (set under `mutex`) runs on the thread
  // that grants it. The owner takes the grant with `take_shared` or gives the ticket back
  // with `withdraw_shared`, which also releases a grant that arrived but was not taken.
  struct SharedTicket {
    std::mutex mutex;
    bool granted = false;
    bool taken = false;
    std::move_only_function<void()> on_grant;
  };

  std::shared_ptr<SharedTicket> begin_shared() {
    auto ticket = std::make_shared<SharedTicket>();
    std::lock_guard g(mutex_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      ticket->granted = true;
    } else {
      waiters_.push_back(Waiter{next_id_++, false, {}, ticket});
    }
    return ticket;
  }

  // The held lock once the ticket was granted; an empty guard while it waits or after it
  // was taken already.
  RwLockGuard take_shared(SharedTicket& ticket) {
    std::lock_guard g(ticket.mutex);
    if (!ticket.granted || ticket.taken) return {};
    ticket.taken = true;
    return RwLockGuard(this, false);
  }

  void withdraw_shared(const std::shared_ptr<SharedTicket>& ticket) {
    std::deque<Waiter> woken;
    {
      std::lock_guard g(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->ticket == ticket) {
          waiters_.erase(it);
          // A waiter that left the front may have held back the ones behind it.
          grant_waiting(woken);
          break;
        }
      }
    }
    wake_all(woken);
    // Granted before it could be withdrawn: the lock is held on the ticket's behalf.
    take_shared(*ticket).release();
  }

 private:
  friend class RwLockGuard;
  struct Waiter {
    std::uint64_t id;
    bool exclusive;
    std::move_only_function<void(std::error_code, RwLockGuard)> wake;
    std::shared_ptr<SharedTicket> ticket;  // set for a withdrawable acquisition
  };

  // Kept out of any coroutine frame: the initiation runs before the task suspends.
  asio::awaitable<RwLockGuard> acquire(bool exclusive) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, RwLockGuard)>(
        [this, exclusive](auto handler) {
          auto take_if_free = [this, exclusive] {
            const bool free = exclusive ? (!writer_ && readers_ == 0 && waiters_.empty())
                                        : (!writer_ && waiters_.empty());
            if (free) {
              if (exclusive)
                writer_ = true;
              else
                ++readers_;
            }
            return free;
          };
          bool taken = false;
          {
            std::lock_guard g(mutex_);
            taken = take_if_free();
          }
          if (taken) {
            // Still through the executor's queue (see `shared`), but without a waker.
            detail::complete_posted(std::move(handler), std::error_code{}, RwLockGuard(this, exclusive));
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waker = detail::make_cancellable_waker<std::error_code, RwLockGuard>(std::move(handler));
          {
            std::lock_guard g(mutex_);
            if (!take_if_free()) {
              const std::uint64_t id = next_id_++;
              if (slot.is_connected()) {
                slot.assign([this, id](asio::cancellation_type) { cancel(id); });
              }
              waiters_.push_back(Waiter{id, exclusive, std::move(waker), nullptr});
              return;
            }
          }
          waker(std::error_code{}, RwLockGuard(this, exclusive));
        },
        asio::use_awaitable);
  }

  void cancel(std::uint64_t id) {
    std::move_only_function<void(std::error_code, RwLockGuard)> wake;
    std::deque<Waiter> woken;
    {
      std::lock_guard g(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          wake = std::move(it->wake);
          waiters_.erase(it);
          grant_waiting(woken);
          break;
        }
      }
    }
    if (wake) wake(asio::error::operation_aborted, RwLockGuard());
    wake_all(woken);
  }

  void release(bool exclusive) {
    std::deque<Waiter> woken;
    {
      std::lock_guard g(mutex_);
      if (exclusive)
        writer_ = false;
      else
        --readers_;
      grant_waiting(woken);
    }
    wake_all(woken);
  }

  // Grants the lock to waiters in arrival order as far as it goes; called under mutex_.
  void grant_waiting(std::deque<Waiter>& woken) {
    while (!waiters_.empty() && !writer_) {
      Waiter& front = waiters_.front();
      if (front.exclusive) {
        if (readers_ != 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      woken.push_back(std::move(front));
      waiters_.pop_front();
    }
  }

  void wake_all(std::deque<Waiter>& woken) {
    for (auto& w : woken) {
      if (w.ticket) {
        std::move_only_function<void()> on_grant;
        {
          std::lock_guard g(w.ticket->mutex);
          w.ticket->granted = true;
          on_grant = std::move(w.ticket->on_grant);
        }
        if (on_grant) on_grant();
      } else {
        w.wake(std::error_code{}, RwLockGuard(this, w.exclusive));
      }
    }
  }

  mutable std::mutex mutex_;
  std::uint32_t readers_ = 0;
  bool writer_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

inline void RwLockGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(exclusive_);
}

}  // namespace brel_base::sync
