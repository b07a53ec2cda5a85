// Process-wide registries of the handles that outlive one call (storage and revision-tree
// handles): ids from 1, shared references, active-user counting and the close protocol.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/sync_event.h"

namespace brel::handles {

using HandleId = std::uint64_t;

// What every registered handle carries besides its own data.
class HandleBase {
 public:
  std::uint64_t active_users() const { return active_users_.load(); }
  bool closed() const { return closed_.load(); }

  // Raises the active-user count; false (count restored) when the handle is closed.
  bool begin_use() {
    active_users_.fetch_add(1);
    if (closed_.load()) {
      end_use();
      return false;
    }
    return true;
  }
  // Ends one active use; the last one wakes every closing waiter.
  void end_use() {
    if (active_users_.fetch_sub(1) != 1) return;
    std::shared_ptr<brel_base::sync::Event> woken;
    {
      std::lock_guard lock(wait_mutex_);
      woken = std::move(waiters_);
    }
    if (woken) woken->set();
  }
  // Sets the closed mark and completes once no active user is left. The wait suspends
  // the closing task; it never blocks a thread.
  asio::awaitable<void> close_and_wait() {
    closed_.store(true);
    while (active_users_.load() != 0) {
      std::shared_ptr<brel_base::sync::Event> waiting;
      {
        std::lock_guard lock(wait_mutex_);
        if (!waiters_) waiters_ = std::make_shared<brel_base::sync::Event>();
        waiting = waiters_;
      }
      // A release between the first look and registering has taken the notifier already.
      if (active_users_.load() == 0) break;
      co_await waiting->async_wait(asio::use_awaitable);
    }
  }

 private:
  std::atomic<std::uint64_t> active_users_{0};
  std::atomic<bool> closed_{false};
  std::mutex wait_mutex_;
  // Where closing calls wait: made by the first of them, set and dropped by the release
  // that brings the count to 0.
  std::shared_ptr<brel_base::sync::Event> waiters_;
};

template <typename T>
class Registry {
 public:
  using Ptr = std::shared_ptr<T>;

  // The handle with one active use counted, or none (id 0, unknown, or closed).
  Ptr lookup(HandleId id) {
    Ptr handle = get(id);
    if (!handle || !handle->begin_use()) return nullptr;
    return handle;
  }
  // A new reference without an active use, or none.
  Ptr get(HandleId id) {
    if (id == 0) return nullptr;
    auto& shard = shard_of(id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(id);
    return it == shard.map.end() ? nullptr : it->second;
  }
  // Ends an active use obtained from lookup.
  static void release(Ptr handle) {
    if (handle) handle->end_use();
  }
  HandleId insert(Ptr handle) {
    HandleId id = next_.fetch_add(1);
    while (id == 0) id = next_.fetch_add(1);
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mutex);
    shard.map.insert_or_assign(id, std::move(handle));
    return id;
  }
  Ptr remove(HandleId id) {
    if (id == 0) return nullptr;
    auto& shard = shard_of(id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(id);
    if (it == shard.map.end()) return nullptr;
    Ptr handle = std::move(it->second);
    shard.map.erase(it);
    return handle;
  }
  // Removes the handle, marks it closed and waits (asynchronously) for its active users;
  // none when the id names no registered handle (a second close of one id finds nothing).
  asio::awaitable<Ptr> close(HandleId id) {
    Ptr handle = remove(id);
    if (handle) co_await handle->close_and_wait();
    co_return handle;
  }
  std::vector<std::pair<HandleId, Ptr>> take_all() {
    std::vector<std::pair<HandleId, Ptr>> all;
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto& entry : shard.map) all.emplace_back(entry.first, std::move(entry.second));
      shard.map.clear();
    }
    return all;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<HandleId, Ptr> map;
  };
  Shard& shard_of(HandleId id) { return shards_[std::hash<HandleId>{}(id) % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<HandleId> next_{1};
};

// The process-wide registry of one kind, made on first use and never torn down.
template <typename T>
Registry<T>& registry() {
  static auto* instance = new Registry<T>();
  return *instance;
}

}  // namespace brel::handles
