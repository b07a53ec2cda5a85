// The local mutable store: small named records in bucket files under "<root>/mutable".
//
//   mutable/lock                       held exclusively while the store is open
//   mutable/version                    u32 layout version (1 old, needs upgrade; 2; 3 current)
//   mutable/index/<gg>/index_<bb>      bucket files (mutable_store_bucket.h)
//   mutable/index/<gg>/level           the group's committed bucket count
//   mutable/index/<gg>/level.pending   the bucket count of a commit in progress
//
// Group gg is key byte 0; within a group of n buckets key byte 1 selects the bucket.
// A group starts with one bucket and fans out to 32, 64, 128 or 256 buckets when a flush
// finds a changed bucket holding more than `bucket_threshold` records; the new layout is
// committed with ".new" bucket files and the level markers, so that a crash leaves either
// the old or the new layout (an interrupted switch completes at the next open).
//
// Changes stay in memory until `flush`. Every operation on one bucket is serialised by
// the bucket's reader-writer lock, so a compare-and-swap is atomic within the process;
// the lock file keeps other processes out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-base/fs/lock.h"
#include "brel-io/fs.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/mutable_store_bucket.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_storage::local {

struct MutableStoreSettings {
  // Seconds before a changed bucket is written behind the caller's back; 0: only on flush.
  uint64_t write_behind_delay = 0;
  // Buckets of a group that has neither a level marker nor bucket files.
  uint64_t default_bucket_count = 1;
  // Records per bucket above which a group fans out.
  uint64_t bucket_threshold = 1000;
  // Fail reads of corrupt bucket files instead of setting them aside.
  bool fail_on_corrupt = false;
  // The file system the store reaches its files through; none: the default one.
  brel_io::FsRef file_system;
};

namespace mutable_store {

// The records whose key byte 0 is the group's number.
struct MutableGroup {
  // Held exclusively by the group's flush task and the write-behind task.
  brel_base::sync::AsyncRwLock lock;
  std::atomic<uint64_t> bucket_count{1};
  uint64_t bucket_threshold = 1000;
  // The bucket count recorded by the group's "level" marker; 0 when there is none.
  std::atomic<uint64_t> committed_level{0};
  // Written into the header of every bucket file of the group (2 or 3).
  uint32_t layout_version = 3;
  // Set when a bucket's records changed since it was last written.
  std::array<std::atomic<uint8_t>, 256> dirty{};

  // The bucket, created empty and unloaded on first use.
  std::shared_ptr<BucketCell> slot(uint8_t bucket);
  // The bucket when it was ever created.
  std::shared_ptr<BucketCell> existing(uint8_t bucket) const;
  bool any_dirty() const;

 private:
  mutable std::mutex slots_mutex_;
  std::array<std::shared_ptr<BucketCell>, 256> slots_;
};

}  // namespace mutable_store

class LocalMutableStore final : public MutableStore, public std::enable_shared_from_this<LocalMutableStore> {
 public:
  // Opens the store under "<root>/mutable" (a purely in-memory store without a root).
  static asio::awaitable<MutableResult<std::shared_ptr<LocalMutableStore>>> open(
      std::optional<std::filesystem::path> root, MutableStoreSettings settings = {});
  // The same as a shared interface handle; failures gain "Failed to create data store for
  // repository".
  static asio::awaitable<MutableResult<MutableStoreRef>> open_shared(std::optional<std::filesystem::path> root,
                                                                     MutableStoreSettings settings = {});

  // True for a store whose files predate the version file: the repository open upgrades it.
  bool needs_upgrade() const { return needs_upgrade_; }
  // "<root>/mutable", or none for an in-memory store.
  const std::optional<std::filesystem::path>& directory() const { return dir_; }
  const mutable_store::MutableGroup& group(uint8_t g) const { return *groups_[g]; }

  asio::awaitable<MutableResult<std::optional<MutableValue>>> load(MutablePartition partition, MutableKey key,
                                                                   uint32_t key_class) override;
  asio::awaitable<MutableResult<void>> store(MutablePartition partition, MutableKey key, MutableValue value,
                                             uint32_t key_class) override;
  asio::awaitable<MutableResult<MutableValue>> compare_and_swap(MutablePartition partition, MutableKey key,
                                                                MutableValue expected, MutableValue new_value,
                                                                uint32_t key_class) override;
  MutableListReceiver list(MutablePartition partition, uint32_t key_class) override;
  asio::awaitable<MutableResult<void>> flush(bool through_temp) override;

  LocalMutableStore(const LocalMutableStore&) = delete;
  LocalMutableStore& operator=(const LocalMutableStore&) = delete;
  ~LocalMutableStore() override;

 private:
  struct Access;
  LocalMutableStore() = default;
  asio::awaitable<MutableResult<Access>> access(MutableKey& key, uint32_t key_class, bool for_write,
                                                const char* read_context);
  void mark_dirty(uint8_t group, uint8_t bucket, mutable_store::BucketCell& cell);
  static asio::awaitable<void> write_behind(std::weak_ptr<LocalMutableStore> weak, uint8_t group, uint8_t bucket,
                                            uint64_t delay_seconds);

  brel_base::fs::lock::FileHandle lock_;
  std::array<std::shared_ptr<mutable_store::MutableGroup>, 256> groups_;
  std::optional<std::filesystem::path> dir_;
  brel_io::FsRef fs_;
  uint64_t write_behind_delay_ = 0;
  bool fail_on_corrupt_ = false;
  bool needs_upgrade_ = false;
};

namespace mutable_store {

// Writes one changed bucket of a group to its file (nothing for an empty bucket or one
// that is not marked changed). The caller holds a read lock of the cell. A failed write
// marks the bucket changed again, so that the next flush retries it.
asio::awaitable<MutableResult<void>> flush_bucket(const std::filesystem::path& store_dir, uint8_t group_no,
                                                  uint8_t bucket_no, MutableGroup& group, BucketCell& cell,
                                                  bool through_temp, brel_io::FsRef fs);

// The flush of one group: fans it out when a changed bucket holds too many records, then
// commits a changed layout or writes the changed buckets. Runs under the group lock.
asio::awaitable<MutableResult<void>> flush_group(uint8_t group_no, std::shared_ptr<MutableGroup> group,
                                                 std::filesystem::path store_dir, bool through_temp,
                                                 bool fail_on_corrupt, brel_io::FsRef fs);

}  // namespace mutable_store

}  // namespace brel_storage::local
