#include "brel-io/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "brel-base/runtime.h"
#include "brel-io/spin.h"

namespace brel_io {

namespace {
std::atomic<std::uint64_t> g_thread_numbers{0};
}  // namespace

std::uint64_t Pool::default_size() { return brel_base::runtime::io_pool_default_size(); }

bool Pool::set_max_threads(std::uint64_t n) { return brel_base::runtime::set_io_pool_threads(n); }

std::uint64_t Pool::next_thread_number() { return g_thread_numbers.load(); }

std::shared_ptr<Pool> Pool::global() {
  static std::shared_ptr<Pool>* pool = [] {
    std::uint64_t size = brel_base::runtime::io_pool_threads().value_or(0);
    if (size == 0) size = default_size();
    return new std::shared_ptr<Pool>(create(size));
  }();
  return *pool;
}

std::shared_ptr<Pool> Pool::create(std::uint64_t max_threads, std::chrono::nanoseconds idle_timeout) {
  return std::shared_ptr<Pool>(new Pool(std::max<std::uint64_t>(max_threads, 1), idle_timeout));
}

Pool::Pool(std::uint64_t max_threads, std::chrono::nanoseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{threads_, idle_ + spinning_, queue_.size(), peak_threads_, peak_queue_, max_threads_};
}

void Pool::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  queued_.store(queue_.size(), std::memory_order_release);
  peak_queue_ = std::max<std::uint64_t>(peak_queue_, queue_.size());
  // Each watching thread takes one job once it sees the queue grow, and looks at the
  // queue under the lock before it sleeps: the jobs it covers need no wake-up.
  if (queue_.size() <= spinning_) return;
  if (idle_ > pending_wakeups_) {
    // Wake one idle thread; the counter keeps two submissions from waking the same one.
    ++pending_wakeups_;
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // the job waits for a busy thread
  ++threads_;
  peak_threads_ = std::max(peak_threads_, threads_);
  lock.unlock();

  const std::uint64_t number = g_thread_numbers.fetch_add(1);
  try {
    std::thread([pool = shared_from_this(), number] {
      const std::string name = fmt::format("brel-io-{}", number).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      thread_loop(pool);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: when none exists at all, run the oldest job here so the queue cannot
    // stall for good.
    Job oldest;
    {
      std::lock_guard relock(mutex_);
      --threads_;
      if (threads_ == 0 && !queue_.empty()) {
        oldest = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
      }
    }
    if (oldest) {
      if (auto wake = oldest()) wake();
    }
  }
}

bool Pool::spin_for_work() const {
  return detail::spin_until([this] { return queued_.load(std::memory_order_acquire) > 0; },
                            std::min(detail::kSpin, idle_timeout_));
}

void Pool::thread_loop(std::shared_ptr<Pool> pool) {
  std::unique_lock lock(pool->mutex_);
  for (;;) {
    while (pool->queue_.empty()) {
      ++pool->idle_;
      const bool woken = pool->wake_.wait_for(lock, pool->idle_timeout_, [&] {
        return pool->pending_wakeups_ > 0;
      });
      --pool->idle_;
      if (woken) {
        --pool->pending_wakeups_;
        continue;
      }
      if (pool->queue_.empty()) {
        --pool->threads_;
        return;
      }
    }
    auto job = std::move(pool->queue_.front());
    pool->queue_.pop_front();
    pool->queued_.store(pool->queue_.size(), std::memory_order_release);
    lock.unlock();
    std::move_only_function<void()> wake = job();
    job = nullptr;  // releases the thread's reference to the task
    // This thread watches the queue from before its waiter can see the outcome: a task
    // that queues its next job as soon as it resumes finds the thread ready, without a
    // wake-up.
    lock.lock();
    const bool watch = pool->queue_.empty();
    if (watch) ++pool->spinning_;
    lock.unlock();
    if (wake) wake();
    wake = nullptr;
    if (watch && pool->spin_for_work()) {
      // The submitter may still hold the lock: wait for it here rather than sleep in
      // the kernel for a few instructions' worth of locking.
      detail::spin_until([&] { return lock.try_lock(); }, detail::kSpin);
    }
    if (!lock.owns_lock()) lock.lock();
    if (watch) --pool->spinning_;
  }
}

}  // namespace brel_io
