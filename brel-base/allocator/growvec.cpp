#include "brel-base/allocator/growvec.h"

#include <string>

#include <fmt/core.h>

#include "brel-base/allocator/allocator.h"
#include "brel-base/runtime_fatal.h"

namespace brel_base::allocator::growvec_detail {

namespace {
[[noreturn]] void stop(const std::string& message) { runtime::fatal_stop(message); }
}  // namespace

void* alloc_block(std::size_t size, std::size_t alignment, bool zeroed) {
  const AllocatorHandle blocks = block_allocator();
  void* p = zeroed ? blocks.alloc_zeroed(alignment, size) : blocks.alloc(alignment, size);
  if (p == nullptr) stop("Unable to allocate memory for heap boxed item");
  return p;
}

void free_block(void* block, std::size_t size, std::size_t alignment) {
  block_allocator().dealloc(block, alignment, size);
}

void insert_out_of_range(std::uint64_t index, std::uint64_t len) {
  stop(fmt::format("insertion index (is {}) should be <= len (is {})", index, len));
}

void block_out_of_range(std::uint64_t block, std::uint64_t blocks) {
  stop(fmt::format("index out of bounds: the len is {} but the index is {}", blocks, block));
}

void last_len_out_of_range(std::uint64_t last_len, std::uint64_t n) {
  stop(fmt::format("range end index {} out of range for slice of length {}", last_len, n));
}

}  // namespace brel_base::allocator::growvec_detail
