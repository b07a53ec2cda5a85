// The index of the local immutable store: which entries the store holds and where their
// payloads lie, as 256 groups of bucket tables kept in memory and written to bucket files.
//
// Owns: per group (the first hash byte) its bucket slots (the entries and their sorted
// index), a dirty flag per bucket, the fan-out level in memory (`level`) and the level the
// group's files have on disk (`disk_level`, 0 without a "level" marker), the bucket-file
// version, and the group's files under root/"index"/<gg>: the bucket files (read and
// written through immutable_bucket) and the level markers (through fan_out).
//
// Invariants:
//  - An entry of address A lies in group A.hash[0], bucket fan_out::bucket_of(A.hash[1],
//    level). Slots at or above the level hold nothing.
//  - `level` only grows while the store is open, and changes only while every slot below
//    the new level is held exclusively: whoever picks a bucket by the level checks the
//    level again once the slot's lock is held, and picks anew when it moved.
//  - A bucket is loaded from its file at most once; `loaded` is read and set under the
//    slot's lock. A bucket that was never loaded is never written.
//  - A set dirty flag means memory holds changes the bucket file lacks. It is cleared
//    right before the file is written and set again when the write fails.
//  - A group's bucket files never refer to payloads that are not on disk: a commit syncs
//    the group's pack store before it writes a bucket file.
//
// Locks, always taken in this order: the group's `write_lock` (exclusive: every write of
// the group's bucket files and markers, and every level switch), bucket slot locks in
// ascending bucket order (shared to read entries, exclusive to change them or to load the
// bucket; all slots below the new level exclusively for a fan-out), then one bucket's
// `file_lock` (loading or writing its file). Entry fields that readers change under a
// shared slot lock (`last_access`) are accessed through std::atomic_ref.
//
// May call: immutable_bucket and fan_out; of the pack side only the group's pack store's
// sync, in a commit. Nothing here reads or writes payloads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/fragment.h"
#include "brel-base/rwlock.h"
#include "brel-storage/local/immutable_bucket.h"
#include "brel-storage/store_types.h"

namespace brel_storage {
class Packstore;
}

namespace brel_storage::local::immutable_store {

// One bucket of a group with the lock that guards it.
struct BucketSlot {
  brel_base::sync::AsyncRwLock lock;
  Bucket bucket;
};

// One group of the index.
struct Group {
  // The group's pack store. It belongs to the payload side; the index only syncs it
  // before writing bucket files.
  std::shared_ptr<Packstore> packstore;
  brel_base::sync::AsyncRwLock write_lock;
  std::array<std::atomic<BucketSlot*>, 256> slots{};
  std::array<std::atomic<uint8_t>, 256> dirty{};
  std::atomic<uint64_t> level{1};
  uint64_t threshold = 1000;
  std::atomic<uint64_t> disk_level{0};
  uint32_t bucket_version = 5;
  // The deferred write of the group: at most one is scheduled at a time.
  std::mutex writer_mutex;
  bool writer_running = false;

  // The slot of a bucket, made on first use (slots are never removed while the group lives).
  BucketSlot& slot(uint32_t bucket);
  BucketSlot* existing_slot(uint32_t bucket) const { return slots[bucket].load(std::memory_order_acquire); }
  bool any_dirty() const;
  ~Group();
};

// One result of a lookup.
struct LookupResult {
  uint32_t group = 0;
  ImmutableData data;
  uint32_t match = MatchNone;
  fragment::Partition partition{};
  fragment::Context context{};
};

// Keeps the entries of a bucket for which `keep` is true, in sorted order; returns the
// number removed. The caller holds the slot exclusively.
template <class Keep>
uint64_t rebuild_bucket(Bucket& bucket, Keep keep) {
  std::vector<ImmutableStoreEntry> entries;
  std::vector<uint32_t> index;
  entries.reserve(bucket.index.size());
  index.reserve(bucket.index.size());
  for (uint32_t pos = 0; pos < bucket.index.size(); ++pos) {
    const auto& e = bucket.at(pos);
    if (!keep(e)) continue;
    index.push_back(static_cast<uint32_t>(entries.size()));
    entries.push_back(e);
  }
  uint64_t removed = bucket.entries.size() - entries.size();
  bucket.entries = std::move(entries);
  bucket.index = std::move(index);
  return removed;
}

class Index {
 public:
  template <class T>
  using IRes = brel_error_set::Result<T, brel_error_set::Internal>;
  using Path = std::filesystem::path;

  // `root` is the store root (none: the index lives in memory and touches no file);
  // `groups` are the 256 groups in order. `maintenance`, when given, counts loaded entries.
  // Files are reached through `fs`.
  Index(std::optional<Path> root, std::vector<std::unique_ptr<Group>> groups, MaintenanceTrigger* maintenance,
        brel_io::FsRef fs);

  const std::optional<Path>& root() const { return root_; }
  const brel_io::FsRef& file_system() const { return fs_; }
  Group& group(uint32_t g) { return *groups_[g]; }
  uint32_t group_count() const { return static_cast<uint32_t>(groups_.size()); }

  // Seconds since 1970, from the test clock when one is set.
  uint64_t now() const;
  void set_clock(uint64_t (*clock)()) { clock_ = clock; }

  // The best entry for (partition, address), loading its bucket on first use. With
  // `track_access` the entry's last access is stamped (the bucket turns dirty once the
  // stamp moved by an hour or more). An obliterated entry is answered with zeroed data.
  asio::awaitable<IRes<LookupResult>> lookup(const fragment::Partition& partition, const fragment::Address& address,
                                             bool track_access);
  // Takes the slot of the second hash byte exclusively at the group's current level, with
  // the bucket loaded; returns the bucket number and the guard.
  asio::awaitable<IRes<std::pair<uint32_t, brel_base::sync::RwLockGuard>>> lock_bucket_for_change(uint32_t group, uint8_t second_byte);
  // Loads the buckets below the level of every group below `group_end` that are not
  // loaded yet, in parallel; the first failure is returned after all were tried.
  // `keep` holds the index's owner for as long as any of the bucket tasks lives.
  asio::awaitable<IRes<void>> load_buckets(uint32_t group_end, std::shared_ptr<const void> keep);

  // Writes a changed bucket to its file; false when the write failed (logged; the bucket
  // stays changed). Takes the group's write lock and the slot shared.
  asio::awaitable<bool> save_bucket(uint32_t group, uint32_t bucket, bool durable);
  // The group's "level" marker when it has none on disk (a failure is only logged).
  // Takes the group's write lock.
  asio::awaitable<void> ensure_level_marker(uint32_t group, bool sync);
  // The deferred write of a group: its changed buckets without flush, then its marker.
  asio::awaitable<void> write_back(uint32_t group);
  // Writes a group's changed buckets, switching it to a new fan-out level when a bucket
  // grew past the threshold; the group's pack store is synced first when `sync` is set.
  asio::awaitable<IRes<void>> commit_group(uint32_t group, bool sync);
  // Commits every group with changes, in parallel; the first failure.
  // `keep` holds the owner of this index for as long as any of the flush's group tasks
  // lives, also when the runtime discards them unfinished at shutdown.
  asio::awaitable<IRes<void>> flush(bool sync, std::shared_ptr<const void> keep);

  // Entries held in memory (obliterated ones included).
  asio::awaitable<uint64_t> entry_count();
  // Whether every bucket lock could be taken shared within `limit`, each given the full
  // limit anew. The sweep's tasks keep `keep` (the index's owner) alive.
  asio::awaitable<bool> wait_idle(std::chrono::steady_clock::duration limit, std::shared_ptr<const void> keep);

 private:
  // Loads a bucket (the caller holds its slot exclusively).
  asio::awaitable<IRes<void>> load_bucket(uint32_t group, uint32_t bucket);
  // Spreads the entries of buckets below `level` over `next` buckets (all slots below
  // `next` held exclusively); on a failed load nothing moved and the failure is returned.
  asio::awaitable<IRes<void>> fan_out_group(uint32_t group, uint64_t level, uint64_t next);

  std::optional<Path> root_;
  brel_io::FsRef fs_;
  std::vector<std::unique_ptr<Group>> groups_;
  MaintenanceTrigger* maintenance_ = nullptr;
  uint64_t (*clock_)() = nullptr;
};

}  // namespace brel_storage::local::immutable_store
