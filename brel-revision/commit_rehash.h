#pragma once

// The tree rehash of a commit: after every staged file has its new content and the
// deletions are done, every staged directory gets a new merkle hash and size computed from
// its children, children before parents, and the root always. On the way it checks that
// the commit left no node unfinished.
//
// A directory's hash is BLAKE3 (plain, 32 bytes) over its children's 72-byte records,
// sorted by name hash (unsigned, ascending); a directory without children hashes empty
// input and has size 0. Record, little-endian:
//   0  u64  name hash          8  u32  mode (zero-extended)   12  48 bytes  address
//   60 u32  zero               64 u64  size
// Its size is the (wrapping) sum of the children's sizes.
//
// Child directories are rehashed in tasks of their own while one of the rehash's permits
// is free (RehashBound), inline otherwise, so the number of tasks stays bounded however
// wide the tree is.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"
#include "brel-revision/commit_change.h"
#include "brel-revision/node.h"
#include "brel-revision/state_object.h"

namespace brel_revision::commit {

inline constexpr std::size_t kChildHashRecordBytes = 72;
// Child-directory tasks of one rehash running at once.
inline constexpr std::size_t kRehashTaskPermits = 1'024;

using ChildHashRecord = std::array<std::uint8_t, kChildHashRecordBytes>;

// The record of a node from its entry.
ChildHashRecord child_hash_record(const node::Node& entry);
// The directory hash of the records (sorted here by name hash).
std::array<std::uint8_t, 32> directory_hash(std::span<ChildHashRecord> records);

// The task bound of one rehash, shared by all its levels.
class RehashBound {
 public:
  explicit RehashBound(std::size_t permits = kRehashTaskPermits)
      : permits_(brel_base::sync::Semaphore::create(permits)) {}
  const std::shared_ptr<brel_base::sync::Semaphore>& permits() const { return permits_; }
  // The most child tasks that ran at once (diagnostics).
  std::size_t peak_tasks() const { return peak_.load(std::memory_order_relaxed); }
  void task_started() {
    const std::size_t now = running_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void task_ended() { running_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<brel_base::sync::Semaphore> permits_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> peak_{0};
};

// Rehashes node `id` (the root whatever its flags, any other node only when staged) and
// the staged directories below it. Failures (Internal, each after a log record naming the
// node): "Deleted node remains after nodes were committed", "Dirty node remain after nodes
// were committed", "Staged node remain after nodes were committed", "Node with zero hash
// remain after nodes were committed"; "Failed deserializing state block"; "Recursion task
// failed" when a child task was cancelled. Tasks already started are awaited after a
// failure; the walk's error comes first, then the first task error.
asio::awaitable<CommitResult<void>> rehash_node(immutable::RepositoryRef repository, state::StateRef state,
                                                std::uint32_t id, std::shared_ptr<RehashBound> bound = nullptr);

}  // namespace brel_revision::commit
