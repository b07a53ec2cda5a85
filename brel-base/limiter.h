#pragma once

// Shared work limiters of the runs that bring many files of a working tree to a
// target state (file reset, clone, realization, layer and link creation).
//
// Each run builds one work record and shares it with its walk, its file
// consumer and every file task. The record bounds the file tasks in flight
// with the semaphore `file_inflight` (100 permits at first, raised by a
// consumer with its backlog up to 10,000, never lowered), decides whether a
// subdirectory gets a walk task of its own, and holds the counters that the
// run's progress and end events report.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"

namespace brel_base::limiter {

inline constexpr std::size_t kInitialFilePermits = 100;
inline constexpr std::size_t kMaxFilePermits = 10'000;
// Capacity of a run's work channel between its walk and its file consumer.
inline constexpr std::size_t kWorkChannelCapacity = 200'000;
// Walks outstanding beyond which subdirectories are walked in place.
inline constexpr std::uint64_t kMaxWalkTasks = 10'000;

// A concurrent set of 64-bit values in shards: a lookup takes its shard's
// shared lock, an insertion its exclusive lock.
class DirectorySet {
 public:
  bool contains(std::uint64_t value) const;
  // True when the value was not in the set before.
  bool insert(std::uint64_t value);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_set<std::uint64_t> values;
  };
  static std::size_t shard_of(std::uint64_t value);
  std::array<Shard, kShards> shards_;
};

// The XXH3 64-bit hash (seed 0) of a directory path's text: what
// `created_directories` holds for each directory made sure to exist.
std::uint64_t directory_hash(std::string_view path_text);

// The work record of a file reset run.
struct ResetWork {
  ResetWork();

  std::shared_ptr<sync::Semaphore> file_inflight;
  std::atomic<std::uint64_t> directory_reset_count{0};
  std::atomic<std::uint64_t> directory_delete_count{0};
  std::atomic<std::uint64_t> file_reset_count{0};
  std::atomic<std::uint64_t> file_delete_count{0};
  std::atomic<std::uint64_t> files_in_flight{0};
  std::atomic<std::uint64_t> walks_outstanding{0};
};

// The work record of clone, realization and layer creation runs.
struct CloneWork {
  CloneWork();
  // The record already behind a shared reference.
  static std::shared_ptr<CloneWork> create_shared();

  std::shared_ptr<sync::Semaphore> file_inflight;
  DirectorySet created_directories;
  std::atomic<std::uint64_t> file_count{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<bool> discovery_complete{false};
  std::atomic<std::uint64_t> file_complete{0};
  std::atomic<std::uint64_t> file_retain{0};
  std::atomic<std::uint64_t> file_replace{0};
  std::atomic<std::uint64_t> files_started{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> files_in_flight{0};
  std::atomic<std::uint64_t> walks_outstanding{0};
};

// The bound a consumer wants for the item it has just taken: 10,000 once
// discovery is complete, else the waiting items plus 101, at most 10,000.
std::size_t permit_target(std::size_t queued, bool discovery_complete);

// A consumer's record of the permits it has made available in all. It starts
// at the semaphore's available permits and only ever grows.
class PermitGrant {
 public:
  explicit PermitGrant(const sync::Semaphore& file_inflight)
      : granted_(file_inflight.available_permits()) {}

  // Before acquiring the permit for one item: raises the bound to the target
  // for `queued` items still waiting after it.
  void grow(sync::Semaphore& file_inflight, std::size_t queued, bool discovery_complete);
  std::size_t granted() const { return granted_; }

 private:
  std::size_t granted_;
};

// Waits for one permit of a run's semaphore. The semaphore is never closed; if
// it were, that is a fatal stop.
asio::awaitable<sync::SemaphorePermit> acquire_file_permit(sync::Semaphore& file_inflight);

// A file task's share of the run: counts the task in flight (and, for a clone
// run, started) while it lives and holds its permit; ending the task, with
// success or failure, gives both back.
class FileTask {
 public:
  FileTask(ResetWork& work, sync::SemaphorePermit permit);
  FileTask(CloneWork& work, sync::SemaphorePermit permit);
  FileTask(FileTask&& o) noexcept;
  FileTask& operator=(FileTask&&) = delete;
  FileTask(const FileTask&) = delete;
  ~FileTask();

 private:
  std::atomic<std::uint64_t>* files_in_flight_;
  sync::SemaphorePermit permit_;
};

// One subdirectory walk counted in `walks_outstanding` from before it starts
// until it ends (when the slot is dropped).
class WalkSlot {
 public:
  static WalkSlot enter(std::atomic<std::uint64_t>& walks_outstanding);
  WalkSlot(WalkSlot&& o) noexcept;
  WalkSlot& operator=(WalkSlot&&) = delete;
  WalkSlot(const WalkSlot&) = delete;
  ~WalkSlot();

  // True when the walk gets a task of its own (at most 10,000 walks were
  // outstanding before this one); false when the current task walks it in place.
  bool spawn_task() const { return spawn_; }

 private:
  WalkSlot(std::atomic<std::uint64_t>* counter, bool spawn) : counter_(counter), spawn_(spawn) {}
  std::atomic<std::uint64_t>* counter_;
  bool spawn_;
};

}  // namespace brel_base::limiter
