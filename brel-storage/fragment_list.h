// The payload of a fragment list: 40-byte entries back to back, no header or trailer.
// Each entry names a sub-fragment by hash and gives the position in the whole content at
// which that sub-fragment's content begins. Writers (fragment_engine) and readers
// (defragment, comparison) share these definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "brel-storage/fragment.h"

namespace brel_storage::fragment_list {

inline constexpr size_t ENTRY_SIZE = 40;
// The most entries one list fragment holds: 6553 × 40 = 262120 bytes.
inline constexpr size_t MAX_ENTRIES = FRAGMENT_SIZE_THRESHOLD / ENTRY_SIZE;
inline constexpr size_t MAX_PAYLOAD = MAX_ENTRIES * ENTRY_SIZE;

struct FragmentListEntry {
  fragment::Hash hash{};
  uint64_t offset_content = 0;  // little-endian on disk; x86-64 reads it in place
};
static_assert(sizeof(FragmentListEntry) == ENTRY_SIZE);
static_assert(alignof(FragmentListEntry) == 8);

// Entries in a payload; a remainder shorter than one entry is ignored.
inline size_t entry_count(size_t payload_size) { return payload_size / ENTRY_SIZE; }

// Reads entry i without any alignment requirement.
inline FragmentListEntry read_entry(std::span<const uint8_t> payload, size_t i) {
  FragmentListEntry e;
  std::memcpy(&e, payload.data() + i * ENTRY_SIZE, ENTRY_SIZE);
  return e;
}

// Writes entry i: 32 hash bytes, then the offset little-endian.
inline void write_entry(std::span<uint8_t> payload, size_t i, const fragment::Hash& hash,
                        uint64_t offset_content) {
  uint8_t* p = payload.data() + i * ENTRY_SIZE;
  std::memcpy(p, hash.data(), hash.size());
  std::memcpy(p + hash.size(), &offset_content, sizeof offset_content);
}

// Views a payload as entries in place when it is 8-aligned; callers copy otherwise.
inline bool is_entry_aligned(std::span<const uint8_t> payload) {
  return reinterpret_cast<uintptr_t>(payload.data()) % alignof(FragmentListEntry) == 0;
}
inline std::span<const FragmentListEntry> as_entries(std::span<const uint8_t> payload) {
  return {reinterpret_cast<const FragmentListEntry*>(payload.data()), entry_count(payload.size())};
}

}  // namespace brel_storage::fragment_list

namespace brel_storage {
using fragment_list::FragmentListEntry;
}  // namespace brel_storage
