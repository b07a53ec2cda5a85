// Process-wide permits of the content store: the file limit, the optional compress-task
// limit and the memory budget (1 GiB counted in KiB). Each semaphore is created once, on
// first use, from the limits the calls stored before it; later limits do not resize it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "brel-base/sync.h"

namespace brel_storage {
// Permits of the content store's semaphores.
using brel_base::sync::SemaphorePermit;
}  // namespace brel_storage

namespace brel_storage::concurrency {

using brel_base::sync::Semaphore;

inline constexpr uint64_t kDefaultFileLimit = 10000;
inline constexpr uint64_t kBudgetPermits = 1048576;  // one permit per KiB

// Stores the call's "file_count_limit" and "compress_task_limit" (0: not set).
void set_limits(uint64_t file_count_limit, uint64_t compress_task_limit);

// The file permits: the configured "file_count_limit" (0: kDefaultFileLimit), lowered to
// half of the process's open-file limit when there is one (at least kMinFileLimit), so
// that the files the permits admit never exhaust the descriptors the host and the stores
// need.
inline constexpr uint64_t kMinFileLimit = 4;
uint64_t file_permits(uint64_t configured, std::optional<uint64_t> open_file_limit);
// The process's soft RLIMIT_NOFILE; none when unlimited or unknown.
std::optional<uint64_t> open_file_limit();

// The file-limit semaphore (created on first call, sized by file_permits).
Semaphore& file_limit();
// The compress-task semaphore, or null when compressions are not limited.
const std::shared_ptr<Semaphore>& compress_task_limit();
// The memory budget.
const std::shared_ptr<Semaphore>& global_budget();

// Budget permits for a byte count: ceil(bytes / 1024), at least 4, at most the whole budget.
uint64_t permits_for_bytes(uint64_t bytes);
inline uint64_t budget_permits_for(uint64_t bytes) { return permits_for_bytes(bytes); }

// Waits for one file permit. Empty only if the semaphore were closed (it never is); callers
// turn that into the error "Failed to acquire file limit permit".
asio::awaitable<std::optional<SemaphorePermit>> acquire_file_permit();

// Waits for the budget permits of a byte count, all at once. Empty only if the budget were
// closed (it never is); callers then go on without budget. A cancelled wait leaves the
// queue and ends the waiting task.
asio::awaitable<std::optional<SemaphorePermit>> reserve_memory(uint64_t bytes);
inline asio::awaitable<std::optional<SemaphorePermit>> acquire_budget(uint64_t bytes) {
  return reserve_memory(bytes);
}

// One chunk of a chunked write: the budget if it is free now, else the writer's private
// reserve (a slot of its own budget) if it is free now, else whichever of the two is granted first.
asio::awaitable<std::optional<SemaphorePermit>> acquire_chunk_permit(
    uint64_t bytes, const std::shared_ptr<Semaphore>& reserve);

// Waits for one compress-task permit when the limit exists; empty when there is none.
asio::awaitable<std::optional<SemaphorePermit>> acquire_compress_permit();

}  // namespace brel_storage::concurrency
