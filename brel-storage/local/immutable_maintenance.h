// The whole-store upkeep of the local immutable store: eviction by capacity (dropping the
// least recently accessed entries), size eviction and pack compaction (cutting payloads
// loose and rewriting pack files), and verification with healing.
//
// Owns: the eviction and compaction locks, the stop count that pauses the work and the
// compactor's progress; through immutable_store_files, the resume point "compact".
// Invariants:
//  - At most one eviction and one compaction run at a time; verification holds both.
//  - While the stop count is above zero no eviction or compaction starts, and running ones
//    stop at their next bucket or pack file (`pause`).
//  - A bucket on disk stops pointing into a pack file before that file is emptied; a pack
//    file some of whose payloads could not be copied (or their copies not synced) is left
//    for a later run, and its entries keep pointing into it.
//  - Entries and payloads are only ever removed under the bucket slot's exclusive lock.
// Locks: eviction_lock, then compaction_lock (verification takes both, in this order);
// then the index's own order (group write lock, bucket slots, bucket file lock). No slot
// lock is held across a pack store call that waits for the disk, except where a slot is
// held exclusively to change the entries just read.
// May call: the Index (slots, bucket saves, level markers, flush), the group pack stores,
// immutable_payloads and immutable_store_files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/immutable_store.h"
#include "brel-base/rwlock.h"
#include "brel-storage/local/immutable_index.h"
#include "brel-storage/local/immutable_settings.h"
#include "brel-storage/local/store_metrics.h"

namespace brel_storage::local::immutable_store {

class Maintenance {
 public:
  template <class T>
  using IRes = brel_error_set::Result<T, brel_error_set::Internal>;
  // Loads the whole index and opens every pack store (a failure is ignored: the work runs
  // on what is loaded).
  using Loader = std::function<asio::awaitable<void>()>;

  Maintenance(Index& index, const StoreSettings& settings, StoreMetrics& metrics, Loader load_all)
      : index_(index), settings_(settings), metrics_(metrics), load_all_(std::move(load_all)) {}

  // Raises the stop count and waits for running work to end; `keep` leaves it raised.
  asio::awaitable<void> pause(bool keep);
  uint64_t stop_count() const { return stop_.load(); }

  // Drops the least recently accessed entries of every bucket above its share of the
  // capacity; returns the number removed.
  asio::awaitable<uint64_t> evict_oldest(uint64_t target_capacity, bool flag, EvictionProgressRef progress);
  // Cuts the least recently used payloads of a group loose until its referenced bytes
  // fall below the target; returns (payloads, bytes) cut loose.
  asio::awaitable<std::pair<uint64_t, uint64_t>> size_evict(uint32_t group, uint64_t target, bool evictable_only,
                                                            bool sync);
  // Size eviction and pack file rewriting of one group; false when stopped early.
  asio::awaitable<IRes<bool>> compact_group(uint32_t group, uint64_t target, bool sync, EvictionProgressRef progress);
  // One compaction step over `compaction_groups_per_step` groups from `resume`; the group
  // to resume at next, or none when the run is complete.
  // `keep` holds the store for as long as any of the step's group tasks lives.
  asio::awaitable<StoreResult<std::optional<uint64_t>>> compact(uint64_t max_size, std::optional<uint64_t> resume,
                                                                bool sync, EvictionProgressRef progress,
                                                                std::shared_ptr<const void> keep);
  asio::awaitable<std::optional<uint64_t>> compaction_resume_point();
  // Checks every payload against its entry's hash and sizes; with `heal` the entries of a
  // bad payload are removed and the index flushed.
  // `keep` holds the store for the flush that ends a healing run.
  asio::awaitable<StoreResult<void>> verify_heal(bool heal, std::shared_ptr<const void> keep);

 private:
  Index& index_;
  const StoreSettings& settings_;
  StoreMetrics& metrics_;
  Loader load_all_;
  brel_base::sync::AsyncRwLock eviction_lock_;
  brel_base::sync::AsyncRwLock compaction_lock_;
  std::atomic<uint64_t> stop_{0};
  std::atomic<uint64_t> compaction_progress_{0};
};

}  // namespace brel_storage::local::immutable_store
