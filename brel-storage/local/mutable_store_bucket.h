// Buckets of the local mutable store: the in-memory bucket with its sorted index, the
// bucket file format, and the reader and writer of bucket files.
//
// Bucket file (little-endian):
//   0  u32 version (2 or 3; newer versions below 0xFFFF are refused)
//   4  u32 reserved (0)
//   8  u32 count
//   12 u32 reserved (0)
//   16 count x u32   sorted index: entry numbers in record order
//   .. count x 80    entries in insertion order: partition[16], key[32], value[32]
// Record order: key (bytes, unsigned), then partition.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/allocator/growvec.h"
#include "brel-base/runtime.h"
#include "brel-base/rwlock.h"
#include "brel-base/sync.h"
#include "brel-io/fs.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_storage::local::mutable_store {

inline constexpr const char* kLogTarget = "brel_storage::local::mutable_store";
inline constexpr uint64_t kHeaderSize = 16;
inline constexpr uint64_t kEntrySize = 80;
inline constexpr uint64_t kIndexSize = 4;
inline constexpr uint64_t kReadAhead = 262144;
inline constexpr uint32_t kNewestVersion = 3;

struct MutableEntry {
  MutablePartition partition{};
  MutableKey key{};
  MutableValue value{};
};
static_assert(sizeof(MutableEntry) == kEntrySize);

// Entries in chunks of 8 (640 bytes), index values in chunks of 32 (128 bytes).
using EntryVec = brel_base::allocator::GrowVec<MutableEntry, 8>;
using IndexVec = brel_base::allocator::GrowVec<uint32_t, 32>;

// Where a record is, or would be inserted, in a bucket's sorted index.
struct FindResult {
  bool found = false;
  MutableValue value{};
  std::size_t position = 0;
};

// Compares (key, partition) pairs in record order.
int compare_record(const MutableKey& key_a, const MutablePartition& part_a, const MutableKey& key_b,
                   const MutablePartition& part_b);

struct MutableBucket {
  EntryVec entries;
  IndexVec index;
  // Serialises the reading and writing of this bucket's file (held exclusively).
  brel_base::sync::AsyncRwLock write_lock;
  // The write-behind task of this bucket, if one was started.
  brel_base::runtime::JoinHandle<void> pending_write;
  bool loaded = false;

  const MutableEntry& entry_at(std::size_t position) const { return entries[index[position]]; }
  FindResult find(const MutablePartition& partition, const MutableKey& key) const;
  void insert(std::size_t position, const MutableEntry& entry);
  void set_value(std::size_t position, const MutableValue& value);
};

// A bucket behind its reader-writer lock, shared by the group slot and the operations.
struct BucketCell {
  brel_base::sync::AsyncRwLock rw;
  MutableBucket bucket;
};

// The bucket of a key byte 1 in a group of `bucket_count` buckets.
uint8_t bucket_number(uint8_t key_byte1, uint64_t bucket_count);

// "<store>/index/<gg>/index_<bb>" and the group directory "<store>/index/<gg>".
std::filesystem::path bucket_path(const std::filesystem::path& store_dir, uint8_t group, uint8_t bucket);
std::filesystem::path group_dir(const std::filesystem::path& store_dir, uint8_t group);

// The bytes of a bucket file holding the bucket.
MutableResult<std::vector<std::byte>> encode_bucket(uint32_t group_version, const MutableBucket& bucket);

// Fills an unloaded bucket from its file (an absent file gives an empty bucket) and marks
// it loaded. A corrupt file fails the read when `fail_on_corrupt` is set; otherwise it is
// moved aside with a warning, to "<file>.corrupt" or, when earlier copies exist, to the
// first free "<file>.<n>.corrupt" (n = 2, 3, ...), and the bucket loads empty. The caller
// holds the cell's lock for writing.
asio::awaitable<MutableResult<void>> read_bucket(std::filesystem::path store_dir, uint8_t group,
                                                 uint8_t bucket_no, std::shared_ptr<BucketCell> cell,
                                                 bool fail_on_corrupt,
                                                 brel_io::FsRef fs = brel_io::default_file_system());

// Saves the bucket to "<path>.tmp" and moves it over `path`, so that `path` holds the old
// bucket or the new one whatever happens; with `sync` the file and the move are flushed to
// disk. The caller holds the bucket's write_lock and a read lock of its cell.
asio::awaitable<MutableResult<void>> write_bucket(std::filesystem::path path, uint32_t group_version,
                                                  const MutableBucket& bucket, bool sync,
                                                  brel_io::FsRef fs = brel_io::default_file_system());

}  // namespace brel_storage::local::mutable_store
