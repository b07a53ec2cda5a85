// A first-in, first-out channel of values between tasks on any threads, bounded or not,
// whose ends know about each other: any number of senders (copies of one `Sender`) and
// one `Receiver`. The channel ends for the receiver once every sender is gone and the
// buffered values were taken; it closes for the senders when the receiver is gone, which
// drops what was still buffered (outside the channel's lock). A full bounded channel
// suspends the sender, an empty one the receiver. A `WeakSender` does not keep the channel
// open; it gives a sender only while another one exists.
//
// Waits are cancellable (an awaiting coroutine that was cancelled unwinds at the wait),
// and a task waiting when its runtime goes away is destroyed with the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/sync_event.h"

namespace brel_base::sync {

namespace channel_detail {

using Wake = std::move_only_function<void(std::error_code)>;

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::uint64_t next_id = 0;
  std::optional<std::uint64_t> receiver_waiter;  // id of the waiting receiver
  Wake receiver_wake;
  detail::Waiters<std::error_code> sender_waiters;

  // Under the lock: the waker of a waiting receiver, to be called after unlocking.
  Wake take_receiver_locked() {
    receiver_waiter.reset();
    return std::exchange(receiver_wake, nullptr);
  }
  // Under the lock: the wakers of every waiting sender.
  std::vector<Wake> take_senders_locked() {
    std::vector<Wake> out;
    for (auto& e : sender_waiters.entries) out.push_back(std::move(e.wake));
    sender_waiters.entries.clear();
    return out;
  }

  void cancel_receiver(std::uint64_t id) {
    Wake wake;
    {
      std::lock_guard lock(mutex);
      if (receiver_waiter != id) return;
      wake = take_receiver_locked();
    }
    if (wake) wake(asio::error::operation_aborted);
  }
  void cancel_sender(std::uint64_t id) {
    Wake wake;
    {
      std::lock_guard lock(mutex);
      wake = sender_waiters.remove(id);
    }
    if (wake) wake(asio::error::operation_aborted);
  }

  // Completes once a value is buffered or every sender is gone. (Kept out of any
  // coroutine: a lambda with captures inside a co_await expression is destroyed twice by
  // g++ 12.)
  static asio::awaitable<void> receiver_ready(std::shared_ptr<State> state) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state = std::move(state)](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waker = detail::make_cancellable_waker<std::error_code>(std::move(handler));
          {
            std::lock_guard lock(state->mutex);
            if (state->items.empty() && state->senders != 0) {
              const std::uint64_t id = state->next_id++;
              if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                  if (auto s = weak.lock()) s->cancel_receiver(id);
                });
              }
              state->receiver_waiter = id;
              state->receiver_wake = std::move(waker);
              return;
            }
          }
          waker(std::error_code{});
        },
        asio::use_awaitable);
  }

  // Completes once there is room or the receiver is gone.
  static asio::awaitable<void> sender_ready(std::shared_ptr<State> state) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state = std::move(state)](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waker = detail::make_cancellable_waker<std::error_code>(std::move(handler));
          {
            std::lock_guard lock(state->mutex);
            if (state->receiver_alive && state->items.size() >= state->capacity) {
              const std::uint64_t id = state->sender_waiters.next_id++;
              if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                  if (auto s = weak.lock()) s->cancel_sender(id);
                });
              }
              state->sender_waiters.entries.push_back({id, std::move(waker)});
              return;
            }
          }
          waker(std::error_code{});
        },
        asio::use_awaitable);
  }
};

}  // namespace channel_detail

template <class T>
class WeakSender;
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this end; the last sender gone ends the channel for the receiver.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    channel_detail::Wake wake;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) wake = state->take_receiver_locked();
    }
    if (wake) wake(std::error_code{});
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Whether the receiver is gone.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Sends when there is room now (an unbounded channel always has room); false, with the
  // value dropped, when the channel is full or the receiver is gone.
  bool try_send(T value) const {
    if (!state_) return false;
    channel_detail::Wake wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(value));
      wake = state_->take_receiver_locked();
    }
    if (wake) wake(std::error_code{});
    return true;
  }

  // Waits for room and sends; false (the value dropped) when the receiver is gone.
  asio::awaitable<bool> send(T value) const {
    auto state = state_;
    for (;;) {
      channel_detail::Wake wake;
      bool sent = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return false;
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          wake = state->take_receiver_locked();
          sent = true;
        }
      }
      if (sent) {
        if (wake) wake(std::error_code{});
        co_return true;
      }
      co_await channel_detail::State<T>::sender_ready(state);
    }
  }

  // A handle that does not keep the channel open.
  WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  friend class WeakSender<T>;

  // Adds a sender to the channel (the caller has checked that it may).
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  struct Adopt {};
  Sender(Adopt, std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  // A sender while another one keeps the channel open; none once every sender is gone.
  std::optional<Sender<T>> upgrade() const {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    {
      std::lock_guard lock(state->mutex);
      if (state->senders == 0) return std::nullopt;
      ++state->senders;
    }
    return Sender<T>(typename Sender<T>::Adopt{}, std::move(state));
  }

  // Whether some sender keeps the channel open.
  bool has_senders() const {
    auto state = state_.lock();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->senders != 0;
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<channel_detail::State<T>>& state) : state_(state) {}
  std::weak_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Drops this end: buffered values are dropped (outside the lock) and senders see the
  // channel closed.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    std::vector<channel_detail::Wake> woken;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->items);
      woken = state->take_senders_locked();
    }
    for (auto& wake : woken) wake(std::error_code{});
  }

  explicit operator bool() const { return state_ != nullptr; }

  // A buffered value without waiting; none when nothing is buffered right now.
  std::optional<T> try_recv() {
    std::optional<T> out;
    std::vector<channel_detail::Wake> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      woken = state_->take_senders_locked();
    }
    for (auto& wake : woken) wake(std::error_code{});
    return out;
  }

  // The next value, or none once every sender is gone and nothing is buffered.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->items.empty() && state->senders == 0) co_return std::nullopt;
      }
      if (auto value = try_recv()) co_return value;
      co_await channel_detail::State<T>::receiver_ready(state);
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity);
}

// A new channel without a bound: sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace brel_base::sync
