// Background maintenance of a local immutable store: the store evictor and the store
// compactor, which run periodically while the store exists, and the on-demand run that
// the store's maintenance record starts once when a limit is first exceeded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "brel-storage/immutable_store.h"

namespace brel_storage::local {
class MaintenanceTrigger;
}

namespace brel_storage::maintenance {

// The maintenance settings of a store's configuration.
struct Settings {
  std::optional<uint64_t> max_capacity;  // index entries
  std::optional<uint64_t> max_size;      // pack file bytes
  std::optional<std::chrono::nanoseconds> eviction_delay;
  std::optional<std::chrono::nanoseconds> compaction_delay;
};

// The evictor never enforces a capacity below this.
inline constexpr uint64_t kMinimumCapacity = 1048576;

// Starts the evictor (when max_capacity is set and not 0) and the compactor (when
// max_size is set and not 0) on the executor; both hold the store weakly. A store whose
// maintenance already runs (one reused from a cache) gets no second pair; one whose
// maintenance was stopped gets a new pair.
void start(asio::any_io_executor executor, const std::shared_ptr<ImmutableStore>& store, const Settings& settings);

// Stops the maintenance of one store (a released repository's), or of every store (at
// shutdown): each task ends at its next wake-up without touching the store again.
void stop(const ImmutableStore& store);
void stop_all();

// `stopped`, when given, ends the task at its next wake-up once set.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;
asio::awaitable<void> run_evictor(std::weak_ptr<ImmutableStore> store, uint64_t max_capacity,
                                  std::optional<std::chrono::nanoseconds> delay, StopFlag stopped = nullptr);
asio::awaitable<void> run_compactor(std::weak_ptr<ImmutableStore> store, uint64_t max_size,
                                    std::optional<std::chrono::nanoseconds> delay, StopFlag stopped = nullptr);
// One on-demand run: compaction to max_size when not 0, then eviction to max_capacity
// when not 0.
asio::awaitable<void> run_once(std::shared_ptr<ImmutableStore> store, uint64_t max_size, uint64_t max_capacity,
                               bool flag, EvictionProgressRef progress);

// The process-wide source of the on-demand run's progress receiver (none by default).
void set_progress_hook(std::function<EvictionProgressRef()> hook);

// Starts the on-demand run that a maintenance record asks for, detached, on the record's
// executor; nothing when the record has no store or the store is gone.
void notify_task(local::MaintenanceTrigger& trigger, bool for_compaction);

}  // namespace brel_storage::maintenance
