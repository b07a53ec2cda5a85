#include "brel-storage/write_tracker.h"

#include <asio/use_awaitable.hpp>

#include "brel-base/runtime.h"

namespace brel_storage {

namespace rt = brel_base::runtime;

void Notify::notify_one() {
  std::shared_ptr<brel_base::sync::Event> wake;
  {
    std::lock_guard lock(mutex_);
    wake = std::move(waiting_);
    if (!wake) permit_ = true;
  }
  if (wake) wake->set();
}

asio::awaitable<void> Notify::wait() {
  std::shared_ptr<brel_base::sync::Event> event;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    if (!waiting_) waiting_ = std::make_shared<brel_base::sync::Event>();
    event = waiting_;
  }
  co_await event->async_wait(asio::use_awaitable);
}

namespace {

// Lowers the pending count when the tracked task ends or is dropped, whether or not it ever
// ran, and signals the waiter when it reaches zero.
struct CompletionGuard {
  std::shared_ptr<TrackerState> state;
  explicit CompletionGuard(std::shared_ptr<TrackerState> s) : state(std::move(s)) {}
  CompletionGuard(CompletionGuard&& o) noexcept : state(std::move(o.state)) {}
  CompletionGuard(const CompletionGuard&) = delete;
  ~CompletionGuard() {
    if (state && state->pending.fetch_sub(1) == 1) state->finished.notify_one();
  }
};

asio::awaitable<void> tracked(CompletionGuard guard, WriteTracker::Body body) {
  Result<void> result = co_await std::move(body);
  if (!result) {
    std::optional<Error> late;
    {
      std::lock_guard lock(guard.state->lock);
      if (!guard.state->first_error) {
        guard.state->first_error.emplace(std::move(result.error()));
      } else {
        late.emplace(std::move(result.error()));
      }
    }
    // A later failure is discarded outside the lock.
  }
}

}  // namespace

WriteTracker::WriteTracker() : state_(std::make_shared<TrackerState>()) {}

WriteTracker::WriteTracker(std::shared_ptr<FragmentObserver> observer)
    : state_(std::make_shared<TrackerState>()), observer_(std::move(observer)) {}

void WriteTracker::spawn(Body body) const {
  state_->pending.fetch_add(1);
  CompletionGuard guard(state_);
  auto handle = rt::spawn_with_context(rt::worker_handle(), rt::try_current_context(),
                                       tracked(std::move(guard), std::move(body)));
  handle.detach();
}

asio::awaitable<Result<void>> WriteTracker::await_all(std::shared_ptr<WriteTracker> handle) {
  if (handle.use_count() != 1) {
    handle.reset();
    co_return std::unexpected(
        internal_error("WriteTracker::await_all called while another Arc handle is live"));
  }
  std::shared_ptr<TrackerState> state = handle->state_;
  while (state->pending.load() != 0) co_await state->finished.wait();
  std::optional<Error> error;
  {
    std::lock_guard lock(state->lock);
    error.swap(state->first_error);
  }
  handle.reset();
  if (error) co_return std::unexpected(std::move(*error));
  co_return Result<void>{};
}

}  // namespace brel_storage
