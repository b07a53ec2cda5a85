#include "brel/state.h"

#include <cstring>

#include "brel-base/runtime_fatal.h"

namespace brel::state {

namespace alloc = brel_base::allocator;

BlockTable::BlockTable(std::uint8_t* buffer_, std::optional<alloc::AllocatorHandle> allocator_)
    : buffer(buffer_), allocator(allocator_) {}

BlockTable::~BlockTable() {
  if (allocator) {
    allocator->dealloc(buffer, kBlockTableAlignment, kBlockTableBytes);
  } else {
    alloc::release(buffer, kBlockTableBytes, kBlockTableAlignment);
  }
}

std::shared_ptr<BlockTable> new_block_table() {
  auto allocator = alloc::secondary_allocator();
  void* buffer = nullptr;
  if (allocator) {
    buffer = allocator->alloc_zeroed(kBlockTableAlignment, kBlockTableBytes);
    if (buffer == nullptr) brel_base::runtime::fatal_stop("unable to allocate a file-metadata block of 65568 bytes");
  } else {
    buffer = alloc::allocate_zeroed(kBlockTableBytes, kBlockTableAlignment);
  }
  const std::uint32_t header = 0;
  std::memcpy(buffer, &header, sizeof header);
  return std::make_shared<BlockTable>(static_cast<std::uint8_t*>(buffer), allocator);
}

}  // namespace brel::state
