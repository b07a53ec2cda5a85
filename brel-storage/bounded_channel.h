// A bounded channel between tasks with ends that know about each other: any number of
// senders (copies of one `ChannelSender`) and one `ChannelReceiver`. The channel ends for
// the receiver when the last sender is gone and its buffered values were taken; it closes
// for the senders when the receiver is gone, which drops what was still buffered. A full
// channel suspends the sender; an empty one the receiver. Waits are cancellable (an
// awaiting coroutine that was cancelled unwinds at the wait).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/sync_event.h"

namespace brel_storage::channel {

namespace detail {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  size_t capacity;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<brel_base::sync::Event> receiver_wake;
  std::vector<std::shared_ptr<brel_base::sync::Event>> sender_wakes;

  // Wakes under the caller's lock; the events post their waiters, never run them inline.
  void wake_receiver() {
    if (receiver_wake) std::exchange(receiver_wake, nullptr)->set();
  }
  void wake_senders() {
    for (auto& e : sender_wakes) e->set();
    sender_wakes.clear();
  }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Drops this end; the last sender gone ends the channel for the receiver.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->wake_receiver();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Whether the receiver is gone.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Waits for room and sends; false (the value dropped) when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto state = state_;
    for (;;) {
      std::shared_ptr<brel_base::sync::Event> wake;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return false;
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          state->wake_receiver();
          co_return true;
        }
        wake = std::make_shared<brel_base::sync::Event>();
        state->sender_wakes.push_back(wake);
      }
      co_await wake->async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  // Drops this end: buffered values are dropped (outside the lock) and senders see the
  // channel closed.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->items);
      state->wake_senders();
    }
  }

  explicit operator bool() const { return state_ != nullptr; }

  // A buffered value without waiting; none when nothing is buffered right now.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->wake_senders();
    return out;
  }

  // The next value, or none once every sender is gone and nothing is buffered.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      std::shared_ptr<brel_base::sync::Event> wake;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          std::optional<T> out(std::move(state->items.front()));
          state->items.pop_front();
          state->wake_senders();
          co_return out;
        }
        if (state->senders == 0) co_return std::nullopt;
        wake = std::make_shared<brel_base::sync::Event>();
        state->receiver_wake = wake;
      }
      co_await wake->async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

// A new channel holding at most `capacity` values.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded(size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  ChannelSender<T> tx(state);
  ChannelReceiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace brel_storage::channel
