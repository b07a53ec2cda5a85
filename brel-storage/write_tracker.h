// Write tracking: an operation that stores many fragments lets their uploads (and the
// waits for other writers' uploads) run as background tasks registered with one tracker,
// and collects them at its end with `WriteTracker::await_all`, which returns the first
// failure. A tracker may carry an observer that hears of every fragment stored.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-base/sync_event.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"

namespace brel_storage {

// Told about every fragment the fragment store has stored or skipped. Must be callable from
// any worker thread.
class FragmentObserver {
 public:
  virtual ~FragmentObserver() = default;
  virtual void fragment_written(const fragment::Fragment& fragment, bool deduplicated) = 0;
};

// A wake-one notification that keeps one signal given while nobody waits. A signal
// wakes every task waiting at that moment (callers re-check their condition). A waiting
// task is resumed on its own executor and belongs to its runtime while it waits: when the
// runtime shuts down first, the task is destroyed there and a later signal touches
// nothing of it.
class Notify {
 public:
  void notify_one();
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<brel_base::sync::Event> waiting_;  // the event the current waiters wait on
};

struct TrackerState {
  Notify finished;
  std::atomic<uint64_t> pending{0};
  std::mutex lock;
  std::optional<Error> first_error;
};

class WriteTracker {
 public:
  using Body = asio::awaitable<Result<void>>;

  WriteTracker();
  explicit WriteTracker(std::shared_ptr<FragmentObserver> observer);

  static WriteTracker with_observer(std::shared_ptr<FragmentObserver> observer) {
    return WriteTracker(std::move(observer));
  }
  // A fresh tracker reporting to the other tracker's observer (if any).
  static WriteTracker sharing_observer(const WriteTracker& other) {
    return WriteTracker(other.observer_);
  }
  // A shared handle to a new tracker with the given observer (none: a plain tracker).
  static std::shared_ptr<WriteTracker> new_shared(
      std::shared_ptr<FragmentObserver> observer = nullptr) {
    return std::make_shared<WriteTracker>(std::move(observer));
  }

  // Registers the body and starts it as a background task on the runtime the caller runs in
  // (else the worker runtime), inside the caller's execution context. Its result is only
  // seen through await_all.
  void spawn(Body body) const;

  // Tells the observer, if any, about a stored fragment.
  void report_fragment(const fragment::Fragment& fragment, bool deduplicated) const {
    if (observer_) observer_->fragment_written(fragment, deduplicated);
  }

  bool has_observer() const { return observer_ != nullptr; }
  const std::shared_ptr<FragmentObserver>& observer() const { return observer_; }
  uint64_t pending() const { return state_->pending.load(); }

  // Waits for every registered write and returns the first failure. The handle must be the
  // last one to the tracker; otherwise it is released and an Internal error is returned at
  // once.
  static asio::awaitable<Result<void>> await_all(std::shared_ptr<WriteTracker> handle);

 private:
  std::shared_ptr<TrackerState> state_;
  std::shared_ptr<FragmentObserver> observer_;
};

using WriteTrackerRef = std::shared_ptr<WriteTracker>;

}  // namespace brel_storage
