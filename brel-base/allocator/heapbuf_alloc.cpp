#include "brel-base/allocator/heapbuf_alloc.h"

#include <new>

#include <fmt/core.h>

#include "brel-base/runtime_fatal.h"

namespace brel_base::allocator::heapbuf_detail {

void* alloc(const std::optional<HeapAllocatorRef>& allocator, std::uint64_t size) {
  void* block = allocator ? allocator->ops->alloc(allocator->data, 1, size)
                          : ::operator new(size, std::nothrow);
  if (block == nullptr) runtime::fatal_stop(fmt::format("memory allocation of {} bytes failed", size));
  return block;
}

void dealloc(const std::optional<HeapAllocatorRef>& allocator, void* block, std::uint64_t size) {
  if (allocator) {
    allocator->ops->dealloc(allocator->data, block, 1, size);
  } else {
    ::operator delete(block, size);
  }
}

}  // namespace brel_base::allocator::heapbuf_detail
