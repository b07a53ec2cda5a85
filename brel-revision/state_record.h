#pragma once

// The stored records at the root of a revision state, and their checks.
//
// State data record: 320 bytes, little-endian, the root of one stored state, addressed by
// its content hash (zero context). Versions 1 and 2 share one layout; 2 is written, and 1
// marks a state whose node blocks still need their name hashes rewritten.
//
//   0 magic u32 0xD37A208E | 4 version u32 | 8 flags u32 | 12 reserved u32 | 16 reserved u64
//   24 revision number u64 | 32 parent | 64 other parent | 96 tree address
//   128 metadata address | 160 link-list hash | 192 link-merge-state address | 224 reserved (96)
//
// Tree header: 288 bytes, the root of the node tree, named by the record's tree address.
//
//   0 magic u32 0x3C71BF05 | 4 version u32 1 | 8 flags u32 (bit 0: changed) | 12 block count
//   16 delta entry count | 20 free-block head | 24 root size u64 | 32 root hash | 64 node-block-list address
//   96 name-table hash | 128 file-metadata-list address | 160 delta-block address | 192 reserved (96)
//
// Block lists (node blocks, file-metadata blocks) are plain runs of 32-byte hashes in
// block-index order; trailing bytes that do not fill a hash are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "brel-error-set/traced.h"
#include "brel-storage/fragment.h"

namespace brel_revision::state {

using brel_error_set::StateError;
using brel_storage::fragment::Address;
template <class T>
using StateResult = brel_error_set::Result<T, StateError>;

using Hash = std::array<std::uint8_t, 32>;

inline bool is_zero(const Hash& h) {
  for (std::uint8_t b : h)
    if (b != 0) return false;
  return true;
}
// The address of a stored item named by its hash: the hash and a zero context.
inline Address address_of(const Hash& hash) {
  Address a;
  a.hash = hash;
  return a;
}

namespace detail {
template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store_le(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
inline Hash load_hash(const std::uint8_t* p) {
  Hash h;
  std::memcpy(h.data(), p, h.size());
  return h;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// State data record

inline constexpr std::uint32_t kStateMagic = 0xD37A208E;
inline constexpr std::uint32_t kStateVersion = 2;
inline constexpr std::size_t kStateRecordBytes = 320;

// Flag bits of the record.
inline constexpr std::uint32_t kModified = 0x01;
inline constexpr std::uint32_t kMergeInProgress = 0x02;
inline constexpr std::uint32_t kOtherParentSet = 0x04;
inline constexpr std::uint32_t kCherryPick = 0x08;
inline constexpr std::uint32_t kRevert = 0x10;
// The bits a stored record keeps when it is loaded or written.
inline constexpr std::uint32_t kStoredFlags = 0x1E;

struct StateRecord {
  static constexpr std::size_t kOffMagic = 0;
  static constexpr std::size_t kOffVersion = 4;
  static constexpr std::size_t kOffFlags = 8;
  static constexpr std::size_t kOffRevision = 24;
  static constexpr std::size_t kOffParent = 32;
  static constexpr std::size_t kOffOtherParent = 64;
  static constexpr std::size_t kOffTree = 96;
  static constexpr std::size_t kOffMetadata = 128;
  static constexpr std::size_t kOffLinkList = 160;
  static constexpr std::size_t kOffLinkMergeState = 192;

  std::array<std::uint8_t, kStateRecordBytes> bytes{};

  std::uint32_t magic() const { return u32(kOffMagic); }
  std::uint32_t version() const { return u32(kOffVersion); }
  std::uint32_t flags() const { return u32(kOffFlags); }
  void set_flags(std::uint32_t v) { set_u32(kOffFlags, v); }
  std::uint64_t revision_number() const { return detail::load_le<std::uint64_t>(bytes.data() + kOffRevision); }
  void set_revision_number(std::uint64_t v) { detail::store_le(bytes.data() + kOffRevision, v); }
  Hash hash_at(std::size_t offset) const { return detail::load_hash(bytes.data() + offset); }
  void set_hash_at(std::size_t offset, const Hash& h) { std::memcpy(bytes.data() + offset, h.data(), h.size()); }

  std::uint32_t u32(std::size_t offset) const { return detail::load_le<std::uint32_t>(bytes.data() + offset); }
  void set_u32(std::size_t offset, std::uint32_t v) { detail::store_le(bytes.data() + offset, v); }

  friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

// A stored record as it is taken into a state: Internal "Corrupt header" for a wrong
// magic (checked first), "Upgrade format: {}" for versions 3 to 4094, "Invalid format: {}"
// for 0 and from 4095. The flags keep bits 1 to 4.
StateResult<StateRecord> decode_state_record(std::span<const std::uint8_t> stored,
                                             std::source_location loc = std::source_location::current());

// ---------------------------------------------------------------------------------------
// Tree header

inline constexpr std::uint32_t kTreeMagic = 0x3C71BF05;
inline constexpr std::uint32_t kTreeVersion = 1;
inline constexpr std::size_t kTreeHeaderBytes = 288;
inline constexpr std::uint32_t kMaxBlockCount = 1'000'000;
inline constexpr std::uint32_t kTreeChanged = 0x1;
inline constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;

struct TreeHeader {
  static constexpr std::size_t kOffMagic = 0;
  static constexpr std::size_t kOffVersion = 4;
  static constexpr std::size_t kOffFlags = 8;
  static constexpr std::size_t kOffBlockCount = 12;
  static constexpr std::size_t kOffDeltaCount = 16;
  static constexpr std::size_t kOffFreeBlockHead = 20;
  // The whole tree's size and hash as the commit's rehash computed them, in the 40 bytes
  // that older headers leave zero.
  static constexpr std::size_t kOffRootSize = 24;
  static constexpr std::size_t kOffRootHash = 32;
  static constexpr std::size_t kOffNodeBlockList = 64;
  static constexpr std::size_t kOffNameTable = 96;
  static constexpr std::size_t kOffFileMetadataList = 128;
  static constexpr std::size_t kOffDeltaBlock = 160;

  std::array<std::uint8_t, kTreeHeaderBytes> bytes{};

  // The header of a tree never stored: one block (block 0 heads the free-block list).
  static TreeHeader fresh();
  // A stored header: Internal "Tree corrupt header" (wrong magic), "Tree invalid format: {}"
  // (version other than 1), Oversized "tree block count {} exceeds limit {}"; in that order.
  static StateResult<TreeHeader> decode(std::span<const std::uint8_t> stored,
                                        std::source_location loc = std::source_location::current());

  std::uint32_t magic() const { return u32(kOffMagic); }
  std::uint32_t version() const { return u32(kOffVersion); }
  std::uint32_t flags() const { return u32(kOffFlags); }
  bool changed() const { return (flags() & kTreeChanged) != 0; }
  void mark_changed() { set_u32(kOffFlags, flags() | kTreeChanged); }
  std::uint32_t block_count() const { return u32(kOffBlockCount); }
  void set_block_count(std::uint32_t v) { set_u32(kOffBlockCount, v); }
  std::uint32_t delta_entry_count() const { return u32(kOffDeltaCount); }
  std::uint32_t free_block_head() const { return u32(kOffFreeBlockHead); }
  void set_free_block_head(std::uint32_t v) { set_u32(kOffFreeBlockHead, v); }
  Hash node_block_list() const { return hash_at(kOffNodeBlockList); }
  Hash name_table() const { return hash_at(kOffNameTable); }
  Hash file_metadata_list() const { return hash_at(kOffFileMetadataList); }
  Hash delta_block() const { return hash_at(kOffDeltaBlock); }
  std::uint64_t root_size() const { return detail::load_le<std::uint64_t>(bytes.data() + kOffRootSize); }
  Hash root_hash() const { return hash_at(kOffRootHash); }
  void set_root(std::uint64_t size, const Hash& hash) {
    detail::store_le(bytes.data() + kOffRootSize, size);
    set_hash_at(kOffRootHash, hash);
  }
  void set_hash_at(std::size_t offset, const Hash& h) { std::memcpy(bytes.data() + offset, h.data(), h.size()); }
  void set_delta(const Hash& h, std::uint32_t count) {
    set_hash_at(kOffDeltaBlock, h);
    set_u32(kOffDeltaCount, count);
  }

  Hash hash_at(std::size_t offset) const { return detail::load_hash(bytes.data() + offset); }
  std::uint32_t u32(std::size_t offset) const { return detail::load_le<std::uint32_t>(bytes.data() + offset); }
  void set_u32(std::size_t offset, std::uint32_t v) { detail::store_le(bytes.data() + offset, v); }

  friend bool operator==(const TreeHeader&, const TreeHeader&) = default;
};

// ---------------------------------------------------------------------------------------
// Block lists

inline constexpr std::size_t kListEntryBytes = 32;

// One address per whole 32-byte entry, in order.
std::vector<Address> block_list_addresses(std::span<const std::uint8_t> list);

}  // namespace brel_revision::state
