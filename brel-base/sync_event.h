// Set-once events and one-shot values that asynchronous tasks and plain threads can wait
// on. Completions are posted to the waiter's own executor, never run inline by the setter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <system_error>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/waker.h"

namespace brel_base::sync {

namespace detail {
// Turns a completion handler into a callable that any thread may invoke once: it posts
// the handler to its associated executor, keeping that executor's work count raised
// until then so that the runtime does not consider itself idle. While it waits, the
// handler belongs to its execution context (see brel-base/waker.h): when the context
// shuts down first, the handler (with its coroutine) is destroyed there, and a later call
// or destruction of the callable touches nothing of the context.
template <typename... Args, typename Handler>
std::move_only_function<void(Args...)> make_waker(Handler handler) {
  auto args = std::make_shared<std::optional<std::tuple<Args...>>>();
  auto waker = waker::Waker::from_handler(std::move(handler), [args](Handler&& h) {
    std::apply(std::move(h), std::move(**args));
  });
  return [waker = std::move(waker), args](Args... values) mutable {
    args->emplace(std::move(values)...);
    std::move(waker).wake();
  };
}

// As make_waker, for a wait that a cancellation can end: before the handler runs (on its
// own executor, where cancellations are also delivered) the cancellation slot is cleared,
// so the canceller installed in it never outlives the wait.
template <typename... Args, typename Handler>
std::move_only_function<void(Args...)> make_cancellable_waker(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto args = std::make_shared<std::optional<std::tuple<Args...>>>();
  auto waker = waker::Waker::from_handler(std::move(handler), [args, slot](Handler&& h) mutable {
    if (slot.is_connected()) slot.clear();
    std::apply(std::move(h), std::move(**args));
  });
  return [waker = std::move(waker), args](Args... values) mutable {
    args->emplace(std::move(values)...);
    std::move(waker).wake();
  };
}

// Completes a handler whose wait was granted at once: posts it to its own executor with
// the outcome. This skips the waker a queued wait needs (a context registration, a work
// count and three allocations), which on a free lock or semaphore cost more than the
// operation it guarded. Posted handlers belong to the executor, which destroys them if it
// stops first, so they need no clean-up of their own.
template <typename Handler, typename... Args>
void complete_posted(Handler handler, Args... values) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [h = std::move(handler), ... values = std::move(values)]() mutable {
    std::move(h)(std::move(values)...);
  });
}

// Waiters of a wait queue, each with an id so that a cancellation can find its own.
template <typename... Args>
struct Waiters {
  struct Entry {
    std::uint64_t id;
    std::move_only_function<void(Args...)> wake;
  };
  std::uint64_t next_id = 0;
  std::deque<Entry> entries;

  // Removes the waiter; its waker, or nothing when it was woken already.
  std::move_only_function<void(Args...)> remove(std::uint64_t id) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->id == id) {
        auto wake = std::move(it->wake);
        entries.erase(it);
        return wake;
      }
    }
    return nullptr;
  }
};
}  // namespace detail

// A notification that is set once and stays set; any number of tasks and threads may
// wait for it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter. Returns false when it was already set.
  bool set() {
    std::deque<typename detail::Waiters<std::error_code>::Entry> woken;
    {
      std::lock_guard lock(mutex_);
      if (set_) return false;
      set_ = true;
      woken.swap(waiters_.entries);
    }
    cv_.notify_all();
    for (auto& waiter : woken) waiter.wake(std::error_code{});
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Completes once the event is set; the event must outlive the wait. A cancelled wait
  // completes with asio::error::operation_aborted (an awaiting coroutine then unwinds).
  template <typename Token = const asio::use_awaitable_t<>&>
  auto async_wait(Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waker = detail::make_cancellable_waker<std::error_code>(std::move(handler));
          {
            std::unique_lock lock(mutex_);
            if (!set_) {
              const std::uint64_t id = waiters_.next_id++;
              if (slot.is_connected()) {
                slot.assign([this, id](asio::cancellation_type) { cancel(id); });
              }
              waiters_.entries.push_back({id, std::move(waker)});
              return;
            }
          }
          waker(std::error_code{});
        },
        token);
  }

  // Blocks the calling (plain) thread until the event is set.
  void wait_blocking() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
  }

  // As wait_blocking, at most for the given time; true when the event was set.
  template <typename Rep, typename Period>
  bool wait_blocking_for(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  void cancel(std::uint64_t id) {
    std::move_only_function<void(std::error_code)> wake;
    {
      std::lock_guard lock(mutex_);
      wake = waiters_.remove(id);
    }
    if (wake) wake(asio::error::operation_aborted);
  }

  bool set_ = false;
  detail::Waiters<std::error_code> waiters_;
};

// A shared handle to an event that is fired once: firing wakes every task that waits on
// it, and waiting on a fired token returns at once. Copies refer to the same token.
class CompletionToken {
 public:
  CompletionToken() : event_(std::make_shared<Event>()) {}

  // Fires the token (only the first call counts) and wakes every waiter.
  void fire() const { event_->set(); }
  bool fired() const { return event_->is_set(); }

  // Completes once the token has fired; each waiter resumes on its own executor. The wait
  // keeps the token alive.
  asio::awaitable<void> wait() const { return wait_on(event_); }

  // Whether two handles refer to the same token.
  bool same_as(const CompletionToken& other) const { return event_ == other.event_; }

 private:
  static asio::awaitable<void> wait_on(std::shared_ptr<Event> event) {
    co_await event->async_wait(asio::use_awaitable);
  }

  std::shared_ptr<Event> event_;
};

// Waits for a number of tasks to report completion (`done`), on any thread; any number
// of tasks may wait.
class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {
    if (count_ == 0) finished_.set();
  }
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void done() {
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0 || --count_ != 0) return;
    }
    finished_.set();
  }
  // Completes once every task reported; the latch must outlive the wait.
  asio::awaitable<void> wait() { return finished_.async_wait(asio::use_awaitable); }

 private:
  std::mutex mutex_;
  std::size_t count_;
  Event finished_;
};

// A value delivered once from any thread to one receiver.
template <typename T>
class Oneshot {
 public:
  // Stores the value and wakes the receiver; false (value dropped) when a value was
  // delivered before.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (delivered_) return false;
      delivered_ = true;
      value_.emplace(std::move(value));
    }
    ready_.set();
    return true;
  }

  bool is_set() const { return ready_.is_set(); }

  // Waits for the value and takes it. Taking it twice is a programming error: the second
  // taker receives nothing.
  asio::awaitable<std::optional<T>> receive() {
    if (!ready_.is_set()) co_await ready_.async_wait(asio::use_awaitable);
    co_return take();
  }

  std::optional<T> receive_blocking() {
    ready_.wait_blocking();
    return take();
  }

  // The value when it has been set and not yet taken.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  bool delivered_ = false;
  std::optional<T> value_;
  Event ready_;
};

}  // namespace brel_base::sync
