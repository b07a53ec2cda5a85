// The I/O pool: plain threads that run blocking file-system calls, so that no runtime
// thread ever blocks in the operating system.
//
// An asynchronous operation packs its inputs into a job (a callable), submits it, and
// awaits the returned syscall task; a pool thread runs the job, stores its result in the
// task and wakes the waiter. The pool is process-wide, created on first use, grows on
// demand up to its maximum number of threads ("brel-io-{n}"), and lets a thread end after
// 10 seconds without work.
//
//   auto bytes = co_await brel_io::Pool::global()->spawn_syscall([path] { return read(path); });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/runtime_fatal.h"
#include "brel-base/sync_event.h"
#include "brel-io/waker.h"

namespace brel_io {

// The outcome of a job: its result, or the exception that ended it (a fatal stop inside
// the job, raised again in the waiting task).
template <typename R>
using SyscallOutcome = std::variant<R, std::exception_ptr>;

// The meeting point of one pool job and the task that waits for it. Shared by the queued
// job and the waiter; dropping the waiter's reference cancels nothing.
template <typename R>
class SyscallTask : public std::enable_shared_from_this<SyscallTask<R>> {
 public:
  explicit SyscallTask(std::move_only_function<R()> inputs) : inputs_(std::move(inputs)) {}

  // Runs on a pool thread: takes the inputs (nothing when they were taken or the task is
  // no longer waiting) and performs the call without the lock. Returns the step that
  // hands the outcome to the waiter and wakes it, for the pool thread to run once it is
  // ready to take further work (the waiter may queue its next job at once).
  std::move_only_function<void()> run() {
    std::move_only_function<R()> job;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Waiting || !inputs_) return nullptr;
      job = std::move(inputs_);
      inputs_ = nullptr;
    }
    std::optional<SyscallOutcome<R>> outcome;
    try {
      outcome.emplace(std::in_place_index<0>, job());
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    {
      // Not visible to the waiter before publish().
      std::lock_guard lock(mutex_);
      outcome_.emplace(std::move(*outcome));
    }
    return [self = this->shared_from_this()] { self->publish(); };
  }

  bool is_ready() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Ready;
  }

  // Completes with the outcome once the job has run. Awaiting a task whose outcome was
  // taken already is a fatal stop. A waiting coroutine whose execution context shuts down
  // is destroyed with it; the job still runs and its outcome is dropped.
  asio::awaitable<SyscallOutcome<R>> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(SyscallOutcome<R>)>(
        [self = this->shared_from_this()](auto handler) {
          using Handler = decltype(handler);
          auto waker = detail::Waker::from_handler(std::move(handler),
                                                   [self](Handler&& h) { std::move(h)(self->take()); });
          std::unique_lock lock(self->mutex_);
          switch (self->state_) {
            case State::Waiting:
              // The latest waiter's waker is the one woken.
              self->waker_ = std::move(waker);
              return;
            case State::Taken:
              lock.unlock();
              brel_base::runtime::fatal_stop("a syscall task was polled after it completed");
            case State::Ready:
              break;
          }
          lock.unlock();
          std::move(waker).wake();
        },
        asio::use_awaitable);
  }

  // Blocks the calling (plain) thread until the job has run; takes the outcome.
  SyscallOutcome<R> wait_blocking() {
    brel_base::sync::Event done;
    {
      std::unique_lock lock(mutex_);
      if (state_ == State::Taken) {
        lock.unlock();
        brel_base::runtime::fatal_stop("a syscall task was polled after it completed");
      }
      if (state_ == State::Waiting) waker_ = detail::Waker::from_function([&done] { done.set(); });
      else done.set();
    }
    done.wait_blocking();
    return take();
  }

 private:
  enum class State { Waiting, Ready, Taken };

  // Makes the stored outcome the waiter's and wakes it, after unlocking.
  void publish() {
    detail::Waker waker;
    {
      std::lock_guard lock(mutex_);
      state_ = State::Ready;
      waker = std::move(waker_);
    }
    std::move(waker).wake();
  }

  SyscallOutcome<R> take() {
    std::lock_guard lock(mutex_);
    state_ = State::Taken;
    SyscallOutcome<R> out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

  mutable std::mutex mutex_;
  State state_ = State::Waiting;
  std::move_only_function<R()> inputs_;
  detail::Waker waker_;
  std::optional<SyscallOutcome<R>> outcome_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Stats {
    std::uint64_t threads = 0;       // alive now
    std::uint64_t idle = 0;          // waiting for work now (watching or asleep)
    std::uint64_t queued = 0;        // jobs waiting for a thread now
    std::uint64_t peak_threads = 0;  // most threads alive at once
    std::uint64_t peak_queue = 0;    // longest queue seen
    std::uint64_t max_threads = 0;
  };

  // The process-wide pool, created on first use with the stored thread count, else the
  // default size.
  static std::shared_ptr<Pool> global();
  // BREL_IO_POOL_THREADS when valid (1 to 128), else min(2 x available parallelism, 16).
  static std::uint64_t default_size();
  // Stores max(n, 1) as the global pool's thread count unless one was stored before;
  // read when the pool is created. True when this call stored it.
  static bool set_max_threads(std::uint64_t n);

  // A separate pool (tests and special uses). Threads end after `idle_timeout` without
  // work.
  static std::shared_ptr<Pool> create(std::uint64_t max_threads,
                                       std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10));


  // Queues one job and returns its task at once.
  template <typename F>
  std::shared_ptr<SyscallTask<std::invoke_result_t<F&>>> submit(F job) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<SyscallTask<R>>(std::move(job));
    enqueue([task] { return task->run(); });
    return task;
  }

  // Submits the job when first awaited and completes with its result. A fatal stop
  // inside the job is raised again in the awaiting task.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> spawn_syscall(F job) {
    auto task = submit(std::move(job));
    auto outcome = co_await task->wait();
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    co_return std::move(std::get<0>(outcome));
  }

  Stats stats() const;

  // The number given to the next pool thread's name (process-wide, never reused).
  static std::uint64_t next_thread_number();

 private:
  Pool(std::uint64_t max_threads, std::chrono::nanoseconds idle_timeout);
  // Watches the queue without the lock for a short while (detail::kSpin, at most the
  // idle time-out); true when a job showed up. A job queued in that time starts without
  // a wake-up.
  bool spin_for_work() const;
  // A queued job runs and returns the step that hands its outcome to the waiter (or
  // nothing).
  using Job = std::move_only_function<std::move_only_function<void()>()>;
  void enqueue(Job job);
  static void thread_loop(std::shared_ptr<Pool> pool);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::uint64_t idle_ = 0;
  std::uint64_t threads_ = 0;
  std::uint64_t peak_threads_ = 0;
  std::uint64_t peak_queue_ = 0;
  std::uint64_t pending_wakeups_ = 0;
  std::uint64_t spinning_ = 0;               // threads watching the queue now
  std::atomic<std::uint64_t> queued_{0};     // queue_.size(), read by watching threads
  const std::uint64_t max_threads_;
  const std::chrono::nanoseconds idle_timeout_;
};

// Runs a job on the process-wide pool and awaits its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> spawn_syscall(F job) {
  return Pool::global()->spawn_syscall(std::move(job));
}

}  // namespace brel_io
