// A fair counting semaphore for asynchronous tasks: waiters are served in the order in
// which they asked, and a request for many permits at the head of the queue holds back
// later, smaller ones. Permits are returned by dropping the permit object that holds them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_storage {

class FairSemaphore;

// Permits borrowed from a semaphore that outlives them (a process-wide one).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(FairSemaphore* sem, uint64_t count) : sem_(sem), count_(count) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  uint64_t count() const { return count_; }
  void release();

 private:
  FairSemaphore* sem_ = nullptr;
  uint64_t count_ = 0;
};

// Permits that hold a reference to their semaphore, so they can move between tasks and be
// split.
class OwnedPermit {
 public:
  OwnedPermit() = default;
  OwnedPermit(std::shared_ptr<FairSemaphore> sem, uint64_t count)
      : sem_(std::move(sem)), count_(count) {}
  OwnedPermit(OwnedPermit&& o) noexcept
      : sem_(std::move(o.sem_)), count_(std::exchange(o.count_, 0)) {}
  OwnedPermit& operator=(OwnedPermit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::move(o.sem_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~OwnedPermit() { release(); }
  uint64_t count() const { return count_; }
  const std::shared_ptr<FairSemaphore>& semaphore() const { return sem_; }
  // Moves n of this permit's permits (at most all) into a new permit.
  OwnedPermit split(uint64_t n);
  void release();

 private:
  std::shared_ptr<FairSemaphore> sem_;
  uint64_t count_ = 0;
};

class FairSemaphore {
 public:
  static constexpr uint64_t kMaxPermits = (uint64_t{1} << 61) - 1;

  explicit FairSemaphore(uint64_t permits) : available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  uint64_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }
  size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Takes n permits if that many are free at this moment, even while others wait.
  bool try_acquire(uint64_t n) {
    std::lock_guard lock(mutex_);
    if (available_ < n) return false;
    available_ -= n;
    return true;
  }

  // A queued request: `complete` runs once, outside the semaphore's lock, with true when
  // the permits were granted and false when the request was cancelled.
  struct Waiter {
    uint64_t n = 0;
    std::function<void(bool)> complete;
    bool done = false;
  };

  // Queues a request for n permits behind the earlier ones (or grants it at once when
  // nobody waits and enough are free). The returned handle can cancel it.
  std::shared_ptr<Waiter> enqueue(uint64_t n, std::function<void(bool)> complete) {
    auto waiter = std::make_shared<Waiter>();
    waiter->n = n;
    waiter->complete = std::move(complete);
    std::unique_lock lock(mutex_);
    if (queue_.empty() && available_ >= n) {
      available_ -= n;
      waiter->done = true;
      lock.unlock();
      waiter->complete(true);
      return waiter;
    }
    queue_.push_back(waiter);
    return waiter;
  }

  // Withdraws a queued request; it completes with false. A granted request is unaffected.
  void cancel(const std::shared_ptr<Waiter>& waiter) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex_);
      if (waiter->done) return;
      waiter->done = true;
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == waiter) {
          queue_.erase(it);
          break;
        }
      }
      // Removing a large request at the head may let smaller ones through.
      grant_locked(granted);
    }
    waiter->complete(false);
    for (auto& w : granted) w->complete(true);
  }

  // Waits for n permits, all at once, in the order of asking. Completes with false only
  // when the wait was cancelled (nothing is taken then). Permits free at once are taken
  // without suspending: a suspension goes through the executor's queue and may move the
  // task to another thread.
  asio::awaitable<bool> acquire(uint64_t n) {
    if (try_acquire_in_turn(n)) co_return true;
    co_return co_await wait_for(n);
  }

  // Takes n permits if nobody waits and that many are free.
  bool try_acquire_in_turn(uint64_t n) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || available_ < n) return false;
    available_ -= n;
    return true;
  }

  void release(uint64_t n) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex_);
      available_ += n;
      grant_locked(granted);
    }
    for (auto& w : granted) w->complete(true);
  }

 private:
  // Not a coroutine itself: g++ 12 destroys a capturing lambda inside a co_await
  // expression twice, so the initiation is handed straight to the caller's co_await.
  asio::awaitable<bool> wait_for(uint64_t n) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, n](auto handler) { initiate(std::move(handler), n); }, asio::use_awaitable);
  }

  template <typename Handler>
  void initiate(Handler handler, uint64_t n) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto waiter = enqueue(n, [shared](bool granted) {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, granted]() mutable { std::move(*shared)(granted); });
    });
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = waiter;
      slot.assign([this, weak](asio::cancellation_type) {
        if (auto w = weak.lock()) cancel(w);
      });
    }
  }

  void grant_locked(std::vector<std::shared_ptr<Waiter>>& granted) {
    while (!queue_.empty() && queue_.front()->n <= available_) {
      std::shared_ptr<Waiter> w = std::move(queue_.front());
      queue_.pop_front();
      available_ -= w->n;
      w->done = true;
      granted.push_back(std::move(w));
    }
  }

  mutable std::mutex mutex_;
  uint64_t available_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

inline void SemaphorePermit::release() {
  if (sem_ != nullptr && count_ != 0) sem_->release(count_);
  sem_ = nullptr;
  count_ = 0;
}

inline void OwnedPermit::release() {
  if (sem_ && count_ != 0) sem_->release(count_);
  sem_.reset();
  count_ = 0;
}

inline OwnedPermit OwnedPermit::split(uint64_t n) {
  if (n > count_) n = count_;
  count_ -= n;
  return OwnedPermit(sem_, n);
}

}  // namespace brel_storage
