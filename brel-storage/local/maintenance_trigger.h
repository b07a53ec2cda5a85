// The local immutable store's maintenance record: the pack bytes and loaded entries that
// the pack stores and the bucket loader report, the limits they are compared with, and
// the requests that a first crossing of a limit raises for the store's maintenance.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace brel_storage {
class ImmutableStore;
}

namespace brel_storage::local {

class MaintenanceTrigger {
 public:
  // Starts the run a raised request asks for (compaction when for_compaction, else
  // eviction); the maintenance installs it (maintenance::notify_task) with the store.
  using RequestFn = void (*)(MaintenanceTrigger& trigger, bool for_compaction);

  // Adds pack bytes; true when this call first took the total above a non-zero size limit:
  // the compaction request is raised once and an on-demand compaction run started.
  bool add_bytes(uint64_t bytes) {
    uint64_t limit = max_size_.load();
    if (bytes == 0 || limit == 0) return false;
    uint64_t total = bytes_.fetch_add(bytes) + bytes;
    if (total <= limit) return false;
    bool expected = false;
    if (!compaction_requested_.compare_exchange_strong(expected, true)) return false;
    if (request != nullptr) request(*this, true);
    return true;
  }
  // Adds loaded entries; true when this call first took the total above a non-zero
  // capacity limit: the eviction request is raised once and an on-demand eviction started.
  bool add_entries(uint64_t entries) {
    uint64_t limit = max_capacity_.load();
    if (entries == 0 || limit == 0) return false;
    uint64_t total = entries_.fetch_add(entries) + entries;
    if (total <= limit) return false;
    bool expected = false;
    if (!eviction_requested_.compare_exchange_strong(expected, true)) return false;
    if (request != nullptr) request(*this, false);
    return true;
  }
  void set_limits(uint64_t max_size, uint64_t max_capacity, bool flag) {
    max_size_.store(max_size);
    max_capacity_.store(max_capacity);
    flag_.store(flag);
  }

  uint64_t bytes() const { return bytes_.load(); }
  uint64_t entries() const { return entries_.load(); }
  uint64_t max_size() const { return max_size_.load(); }
  uint64_t max_capacity() const { return max_capacity_.load(); }
  bool flag() const { return flag_.load(); }
  bool compaction_requested() const { return compaction_requested_.load(); }
  bool eviction_requested() const { return eviction_requested_.load(); }

  // The store the maintenance works on, where its on-demand runs go and what starts them,
  // set once right after the store is built (no request function: nothing is started).
  std::weak_ptr<ImmutableStore> store;
  asio::any_io_executor executor;
  RequestFn request = nullptr;

 private:
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> entries_{0};
  std::atomic<uint64_t> max_size_{0};
  std::atomic<uint64_t> max_capacity_{0};
  std::atomic<bool> flag_{false};
  std::atomic<bool> compaction_requested_{false};
  std::atomic<bool> eviction_requested_{false};
};

}  // namespace brel_storage::local
