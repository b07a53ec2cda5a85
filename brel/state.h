#pragma once

// The file-metadata block of a node block of the revision state: a 65,568-byte buffer
// (4-byte aligned) whose first 32-bit word is a header word, 0 in an empty block. The
// buffer goes back to the allocator that made it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "brel-base/allocator/allocator.h"

namespace brel::state {

inline constexpr std::size_t kBlockTableBytes = 65'568;
inline constexpr std::size_t kBlockTableAlignment = 4;

struct BlockTable {
  BlockTable(std::uint8_t* buffer, std::optional<brel_base::allocator::AllocatorHandle> allocator);
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;
  ~BlockTable();

  std::atomic<std::uint32_t> lock{0};  // 0: unlocked
  std::uint8_t* buffer;
  std::optional<brel_base::allocator::AllocatorHandle> allocator;  // none: the general allocator
  bool flag = false;
};

// An empty block: zero-filled by the revision state's allocator when one is selected,
// else by the general allocator.
std::shared_ptr<BlockTable> new_block_table();

}  // namespace brel::state
