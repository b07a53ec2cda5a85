// The index records of the local immutable store and its bucket files.
//
// A bucket file is a 16-byte header {version, 0, count, 0} (little-endian u32), the
// sorted index (count u32 entry numbers in key order) and the entries, each the exact
// 96-byte image of an `ImmutableStoreEntry`. Versions 4 and 5 are written; versions 1 to
// 3 (88-byte entries without last access) are read and rewritten at the next write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-io/fs.h"
#include "brel-storage/fragment.h"
#include "brel-base/rwlock.h"

namespace brel_storage::local {
class MaintenanceTrigger;
}

namespace brel_storage::local::immutable_store {

// Flag bits the store interprets.
inline constexpr uint32_t kFlagObliterated = 0x100;
inline constexpr uint32_t kFlagEvictable = 0x40000;
inline constexpr uint32_t kFlagPayloadPresent = 0x100000;
inline constexpr uint32_t kFlagReduce = 0x200000;
inline constexpr uint32_t kStoreBits = 0x1C0000;
inline constexpr uint32_t kPayloadBits = 0x2303FF;

struct ImmutableData {
  uint32_t flags = 0;
  uint32_t size_payload = 0;
  uint64_t size_content = 0;
  uint32_t pack_offset = 0;
  uint32_t pack_file = 0;
  uint64_t last_access = 0;

  bool obliterated() const { return (flags & kFlagObliterated) != 0; }
  friend bool operator==(const ImmutableData&, const ImmutableData&) = default;
};
static_assert(sizeof(ImmutableData) == 32);

struct ImmutableStoreEntry {
  fragment::Hash hash{};
  fragment::Context context{};
  fragment::Partition partition{};
  ImmutableData data;

  fragment::Address address() const { return fragment::Address{hash, context}; }
};
static_assert(sizeof(ImmutableStoreEntry) == 96);

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kEntrySize = 96;
inline constexpr size_t kLegacyEntrySize = 88;

// One bucket in memory: entries in insertion order and the sorted index over them.
struct Bucket {
  std::vector<ImmutableStoreEntry> entries;
  std::vector<uint32_t> index;
  bool loaded = false;
  bool needs_pack_upgrade = false;
  brel_base::sync::AsyncRwLock file_lock;  // serialises loading and writing of the bucket's file

  const ImmutableStoreEntry& at(uint32_t position) const { return entries[index[position]]; }
  ImmutableStoreEntry& at(uint32_t position) { return entries[index[position]]; }
};

struct FindResult {
  uint32_t position = 0;  // sorted position of the best match
  uint32_t insert = 0;    // sorted position where the key keeps the order
  uint32_t level = 0;     // 0 none, 1 hash, 2 hash and partition, 3 full
  friend bool operator==(const FindResult&, const FindResult&) = default;
};

// Binary search for (hash, partition, context) up to the wanted level (1, 2 or 3).
FindResult find_entry(const Bucket& bucket, const fragment::Address& address, const fragment::Partition& partition,
                      uint32_t wanted);
// Appends the entry and inserts its number into the index at the position that keeps
// the order; returns that position.
uint32_t insert_entry(Bucket& bucket, const ImmutableStoreEntry& entry);

// The outcome of decoding a bucket file.
struct Decoded {
  std::vector<ImmutableStoreEntry> entries;
  std::vector<uint32_t> index;
  uint32_t version = 0;
};
struct Corrupt {
  std::string reason;
};
struct Incompatible {
  uint32_t version = 0;
};
using DecodeOutcome = std::variant<Decoded, Corrupt, Incompatible>;
// Decodes the whole bytes of a bucket file.
DecodeOutcome decode_bucket(std::span<const uint8_t> bytes, const std::filesystem::path& path);

// The bytes of a bucket file.
std::vector<uint8_t> encode_bucket(const Bucket& bucket, uint32_t version);

// Makes sure the bucket is loaded (a missing file is an empty bucket; a corrupt file is
// logged, deleted and the bucket starts empty; a newer version or a failed read fails the
// load). The file functions below reach the files through `fs`.
asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> read_bucket(
    std::filesystem::path root, uint32_t group, uint32_t bucket_number, Bucket& bucket,
    std::atomic<uint8_t>& dirty, MaintenanceTrigger* maintenance, brel_io::FsRef fs);

// Writes the bucket file through "<dest>.tmp", renamed over it (durable: synced before the
// rename, and the directory after). Releases the file lock it is handed. A failure sets
// the dirty flag again.
asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> write_bucket(
    std::filesystem::path dest, const Bucket& bucket, brel_base::sync::RwLockGuard file_lock, uint32_t version,
    std::atomic<uint8_t>& dirty, bool durable, brel_io::FsRef fs);

// Writes the bucket to its path when its dirty flag was set (the caller holds the bucket
// slot's lock shared).
asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> flush_bucket(
    std::filesystem::path root, uint32_t group, uint32_t bucket_number, const Bucket& bucket,
    std::atomic<uint8_t>& dirty, uint32_t version, bool durable, brel_io::FsRef fs);

// Whether any bucket file under root/"index" has a header version below 4. Only a file or
// directory that is not there counts as absent; any other failure to list, look at, open
// or read one is returned.
brel_io::IoResult<bool> has_legacy_buckets(const std::filesystem::path& root, brel_io::FileSystem& fs);
// The highest pack file id that the group's bucket files on disk refer to. Failures as
// for `has_legacy_buckets`: a bucket that could not be read could hold the highest id.
brel_io::IoResult<uint32_t> highest_referenced_pack(const std::filesystem::path& group_dir,
                                                    brel_io::FileSystem& fs);

}  // namespace brel_storage::local::immutable_store
