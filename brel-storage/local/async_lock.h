// A reader-writer lock for asynchronous tasks: many shared holders or one exclusive
// holder; waiters are served in arrival order and resume on their own executor. A task
// waits without blocking its thread, so the lock may be held across suspensions.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_storage::local {

class AsyncRwLock;

// A held lock, released when dropped.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
  LockGuard(LockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
      exclusive_ = o.exclusive_;
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { release(); }

  bool owns() const { return lock_ != nullptr; }
  inline void release();

 private:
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
  asio::awaitable<LockGuard> shared() { return acquire(false); }
  // A free lock is taken for exclusive use without suspending: the suspension would cost a
  // trip through the executor's queue.
  asio::awaitable<LockGuard> exclusive() {
    if (LockGuard g = try_exclusive(); g.owns()) co_return g;
    co_return co_await acquire(true);
  }

  LockGuard try_shared() {
    std::lock_guard g(mutex_);
    if (writer_ || !waiters_.empty()) return {};
    ++readers_;
    return LockGuard(this, false);
  }
  LockGuard try_exclusive() {
    std::lock_guard g(mutex_);
    if (writer_ || readers_ != 0 || !waiters_.empty()) return {};
    writer_ = true;
    return LockGuard(this, true);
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
      waiters_.push_back(Waiter{false, {}, ticket});
    }
    return ticket;
  }

  // The held lock once the ticket was granted; an empty guard while it waits or after it
  // was taken already.
  LockGuard take_shared(SharedTicket& ticket) {
    std::lock_guard g(ticket.mutex);
    if (!ticket.granted || ticket.taken) return {};
    ticket.taken = true;
    return LockGuard(this, false);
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
  friend class LockGuard;
  struct Waiter {
    bool exclusive;
    std::move_only_function<void()> wake;
    std::shared_ptr<SharedTicket> ticket;  // set for a withdrawable acquisition
  };

  // Kept out of any coroutine frame: the initiation runs before the task suspends.
  asio::awaitable<LockGuard> acquire(bool exclusive) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(LockGuard)>(
        [this, exclusive](auto handler) {
          {
            std::unique_lock g(mutex_);
            bool free = exclusive ? (!writer_ && readers_ == 0 && waiters_.empty())
                                  : (!writer_ && waiters_.empty());
            if (!free) {
              auto home = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
              waiters_.push_back(Waiter{
                  exclusive,
                  [this, exclusive, handler = std::move(handler), home = std::move(home)]() mutable {
                    asio::post(home, [this, exclusive, handler = std::move(handler)]() mutable {
                      std::move(handler)(LockGuard(this, exclusive));
                    });
                  },
                  nullptr});
              return;
            }
            if (exclusive)
              writer_ = true;
            else
              ++readers_;
          }
          auto home = asio::get_associated_executor(handler);
          asio::post(home, [this, exclusive, handler = std::move(handler)]() mutable {
            std::move(handler)(LockGuard(this, exclusive));
          });
        },
        asio::use_awaitable);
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

  static void wake_all(std::deque<Waiter>& woken) {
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
        w.wake();
      }
    }
  }

  std::mutex mutex_;
  uint32_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

inline void LockGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(exclusive_);
}

}  // namespace brel_storage::local

namespace brel_storage::local {

// Waits for a number of tasks to report completion (`done`), on any thread.
class Latch {
 public:
  explicit Latch(size_t count) : count_(count) {}
  void done() {
    std::move_only_function<void()> wake;
    {
      std::lock_guard g(mutex_);
      if (count_ == 0 || --count_ != 0) return;
      wake = std::move(wake_);
    }
    if (wake) wake();
  }
  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto home = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
          std::unique_lock g(mutex_);
          if (count_ == 0) {
            g.unlock();
            asio::post(home, std::move(handler));
            return;
          }
          wake_ = [handler = std::move(handler), home = std::move(home)]() mutable {
            asio::post(home, std::move(handler));
          };
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  size_t count_;
  std::move_only_function<void()> wake_;
};

}  // namespace brel_storage::local
