#pragma once

// Fixed-size block buffers of the revision state, and the file-metadata block kept beside
// each node block.
//
// A file-metadata block is a 65,568-byte buffer (4-byte aligned): a 32-byte header whose
// first 32-bit word is a header word (0 in an empty or freshly shared block), then 512
// entries of 128 bytes, the entry of node slot s at byte 32 + 128 * s. Blocks written by
// older clients hold only 511 entries (65,440 bytes) and are widened when read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "brel-base/allocator/allocator.h"

namespace brel_revision::state {

// An owned, zero-filled buffer of fixed size that goes back to the allocator it came
// from: the revision state's allocator when one is selected, else the general allocator.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(BlockBuffer&& other) noexcept;
  BlockBuffer& operator=(BlockBuffer&& other) noexcept;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer() { reset(); }

  static BlockBuffer zeroed(std::size_t size, std::size_t alignment);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // The allocator the buffer returns to; none: the general allocator.
  const std::optional<brel_base::allocator::AllocatorHandle>& allocator() const { return allocator_; }
  void reset();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t alignment_ = 1;
  std::optional<brel_base::allocator::AllocatorHandle> allocator_;
};

inline constexpr std::size_t kBlockTableBytes = 65'568;
inline constexpr std::size_t kBlockTableAlignment = 4;
inline constexpr std::size_t kBlockTableHeaderBytes = 32;
inline constexpr std::size_t kBlockTableEntryBytes = 128;
inline constexpr std::size_t kBlockTableEntries = 512;
// The form written by older clients: the same header and entries 0 to 510.
inline constexpr std::size_t kLegacyBlockTableBytes = 65'440;

using FileMetadataEntry = std::array<std::uint8_t, kBlockTableEntryBytes>;

struct FileMetadataBlock {
  explicit FileMetadataBlock(BlockBuffer buffer);
  FileMetadataBlock(const FileMetadataBlock&) = delete;
  FileMetadataBlock& operator=(const FileMetadataBlock&) = delete;

  // An all-zero block.
  static std::shared_ptr<FileMetadataBlock> create();
  // A block as stored by this client (65,568 bytes) or by an older one (65,440 bytes:
  // header bytes 0 to 8 and entries 0 to 510 are kept, the rest stays zero). The header
  // word is cleared. None for any other size.
  static std::shared_ptr<FileMetadataBlock> from_stored(std::span<const std::uint8_t> stored);

  // A copy of the slot's entry (slot below 512), taken under the read side of the lock.
  FileMetadataEntry read_entry(std::uint32_t slot) const;

  // Under the write side of the lock, after changing the buffer: sets the mark and counts
  // the change. Answers whether the mark was set already (the block is on the state's
  // dirty list then).
  bool note_change() {
    ++changes;
    return std::exchange(flag, true);
  }

  mutable std::shared_mutex lock;
  BlockBuffer buffer;
  bool flag = false;  // changed since it was last written; kept by the state
  // Changes made so far (under the lock): one made while the block was being written
  // keeps the mark for the next write.
  std::uint64_t changes = 0;
};

// An empty block: zero-filled by the revision state's allocator when one is selected,
// else by the general allocator.
std::shared_ptr<FileMetadataBlock> new_block_table();

}  // namespace brel_revision::state
