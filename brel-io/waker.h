// Resuming an awaiting coroutine from another thread.
//
// An operation that completes elsewhere (a pool job, a completion-queue entry) holds a
// `Waker` for the coroutine that waits for it. `suspend` parks the calling coroutine and
// hands its waker to a registration function, which either keeps it or, when the result
// is already there, wakes it at once. Waking posts the coroutine's continuation to its
// own executor, so the coroutine never resumes on the completing thread.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace brel_io::detail {

class Waker {
 public:
  Waker() = default;

  template <class Handler>
  static Waker from_handler(Handler handler) {
    // The tracked executor keeps the waiting runtime from running out of work while the
    // operation is outstanding.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    Waker w;
    w.fn_ = [h = std::move(handler), work = std::move(work)]() mutable {
      asio::post(work, std::move(h));
    };
    return w;
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // Resumes the waiting coroutine (once).
  void wake() && {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    if (fn) fn();
  }

 private:
  std::move_only_function<void()> fn_;
};

// Suspends the calling coroutine; `reg(Waker)` decides when it resumes.
template <class Register>
auto suspend(Register reg) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [reg = std::move(reg)](auto handler) mutable { reg(Waker::from_handler(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace brel_io::detail
