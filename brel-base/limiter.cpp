#include "brel-base/limiter.h"

#include <algorithm>
#include <mutex>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "brel-base/runtime_fatal.h"

namespace brel_base::limiter {

std::size_t DirectorySet::shard_of(std::uint64_t value) {
  // The values are hashes already; their top bits spread them evenly.
  return static_cast<std::size_t>(value >> 58) % kShards;
}

bool DirectorySet::contains(std::uint64_t value) const {
  const Shard& shard = shards_[shard_of(value)];
  std::shared_lock lock(shard.lock);
  return shard.values.contains(value);
}

bool DirectorySet::insert(std::uint64_t value) {
  Shard& shard = shards_[shard_of(value)];
  std::unique_lock lock(shard.lock);
  return shard.values.insert(value).second;
}

std::size_t DirectorySet::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    n += shard.values.size();
  }
  return n;
}

std::uint64_t directory_hash(std::string_view path_text) {
  return XXH3_64bits(path_text.data(), path_text.size());
}

ResetWork::ResetWork() : file_inflight(sync::Semaphore::create(kInitialFilePermits)) {}

CloneWork::CloneWork() : file_inflight(sync::Semaphore::create(kInitialFilePermits)) {}

std::shared_ptr<CloneWork> CloneWork::create_shared() { return std::make_shared<CloneWork>(); }

std::size_t permit_target(std::size_t queued, bool discovery_complete) {
  if (discovery_complete) return kMaxFilePermits;
  return queued >= kMaxFilePermits - 101 ? kMaxFilePermits : queued + 101;
}

void PermitGrant::grow(sync::Semaphore& file_inflight, std::size_t queued,
                       bool discovery_complete) {
  const std::size_t target = permit_target(queued, discovery_complete);
  if (target > granted_) {
    file_inflight.add_permits(target - granted_);
    granted_ = target;
  }
}

asio::awaitable<sync::SemaphorePermit> acquire_file_permit(sync::Semaphore& file_inflight) {
  auto permit = co_await file_inflight.acquire();
  if (!permit) runtime::fatal_stop("file_inflight semaphore closed unexpectedly");
  co_return std::move(*permit);
}

FileTask::FileTask(ResetWork& work, sync::SemaphorePermit permit)
    : files_in_flight_(&work.files_in_flight), permit_(std::move(permit)) {
  files_in_flight_->fetch_add(1, std::memory_order_relaxed);
}

FileTask::FileTask(CloneWork& work, sync::SemaphorePermit permit)
    : files_in_flight_(&work.files_in_flight), permit_(std::move(permit)) {
  files_in_flight_->fetch_add(1, std::memory_order_relaxed);
  work.files_started.fetch_add(1, std::memory_order_relaxed);
}

FileTask::FileTask(FileTask&& o) noexcept
    : files_in_flight_(std::exchange(o.files_in_flight_, nullptr)),
      permit_(std::move(o.permit_)) {}

FileTask::~FileTask() {
  if (files_in_flight_) files_in_flight_->fetch_sub(1, std::memory_order_relaxed);
  permit_.release();
}

WalkSlot WalkSlot::enter(std::atomic<std::uint64_t>& walks_outstanding) {
  const std::uint64_t before = walks_outstanding.fetch_add(1, std::memory_order_relaxed);
  return WalkSlot(&walks_outstanding, before <= kMaxWalkTasks);
}

WalkSlot::WalkSlot(WalkSlot&& o) noexcept
    : counter_(std::exchange(o.counter_, nullptr)), spawn_(o.spawn_) {}

WalkSlot::~WalkSlot() {
  if (counter_) counter_->fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace brel_base::limiter
