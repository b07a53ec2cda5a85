// A completion token: a shared handle that is fired once; firing wakes every task that
// waits on it, and waiting on a fired token returns at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_storage {

class CompletionToken {
 public:
  CompletionToken() : state_(std::make_shared<State>()) {}

  // Fires the token (only the first call counts) and wakes every waiter.
  void fire() const {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fired) return;
      state_->fired = true;
      waiters.swap(state_->waiters);
    }
    for (auto& wake : waiters) wake();
  }

  bool fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }

  // Completes once the token has fired; each waiter resumes on its own executor.
  // Not a coroutine itself: g++ 12 destroys a capturing lambda inside a co_await
  // expression twice, so the initiation is handed straight to the caller's co_await.
  asio::awaitable<void> wait() const {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [state = state_](auto handler) {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto wake = [shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, std::move(*shared));
          };
          std::unique_lock lock(state->mutex);
          if (state->fired) {
            lock.unlock();
            wake();
            return;
          }
          state->waiters.emplace_back(std::move(wake));
        },
        asio::use_awaitable);
  }

  // Whether two handles refer to the same token.
  bool same_as(const CompletionToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mutex;
    bool fired = false;
    std::vector<std::function<void()>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brel_storage
