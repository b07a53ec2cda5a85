// A set of spawned tasks joined in completion order. Tasks run on the runtime the caller
// runs in (else the worker runtime) inside the caller's task context. Dropping the set
// aborts every task still running.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-base/sync_event.h"

namespace brel_base::runtime {

template <class T>
class TaskSet {
 public:
  TaskSet() : shared_(std::make_shared<Shared>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  size_t size() const { return outstanding_; }
  bool empty() const { return outstanding_ == 0; }

  void spawn(asio::awaitable<T> task) {
    auto handle = runtime::spawn(worker_handle(), std::move(task));
    const size_t index = handles_.size();
    auto core = handle.core();
    handles_.push_back(std::move(handle));
    ++outstanding_;
    auto shared = shared_;
    core->when_finished([shared, index](std::error_code) {
      std::shared_ptr<sync::Event> signal;
      {
        std::lock_guard lock(shared->mutex);
        shared->done.push_back(index);
        signal = shared->signal;
      }
      signal->set();
    });
  }

  // The result of a task that has finished, without waiting; none when no task has.
  asio::awaitable<std::optional<JoinResult<T>>> try_join_next() {
    std::optional<size_t> index;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->done.empty()) {
        index = shared_->done.front();
        shared_->done.pop_front();
      }
    }
    if (!index) co_return std::nullopt;
    co_return co_await take(*index);
  }

  // The result of the next task to finish; none when the set is empty.
  asio::awaitable<std::optional<JoinResult<T>>> join_next() {
    for (;;) {
      std::shared_ptr<sync::Event> signal;
      std::optional<size_t> index;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->done.empty()) {
          index = shared_->done.front();
          shared_->done.pop_front();
        } else if (outstanding_ == 0) {
          co_return std::nullopt;
        } else {
          if (shared_->signal->is_set()) shared_->signal = std::make_shared<sync::Event>();
          signal = shared_->signal;
        }
      }
      if (index) co_return co_await take(*index);
      co_await signal->async_wait(asio::use_awaitable);
    }
  }

  void abort_all() {
    for (auto& h : handles_) {
      if (h.valid() && !h.is_finished()) h.abort();
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<size_t> done;
    std::shared_ptr<sync::Event> signal = std::make_shared<sync::Event>();
  };

  asio::awaitable<JoinResult<T>> take(size_t index) {
    auto handle = std::move(handles_[index]);
    --outstanding_;
    co_return co_await handle.join();
  }

  std::shared_ptr<Shared> shared_;
  std::vector<JoinHandle<T>> handles_;
  size_t outstanding_ = 0;
};

}  // namespace brel_base::runtime
