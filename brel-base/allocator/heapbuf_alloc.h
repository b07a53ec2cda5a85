#pragma once

// Where HeapBuf blocks come from: an allocator handle (a data pointer and its
// four operations), or the process allocator when the buffer has none.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brel_base::allocator {

struct HeapAllocatorOps {
  void* (*alloc)(void* data, std::size_t alignment, std::size_t size);
  void (*dealloc)(void* data, void* block, std::size_t alignment, std::size_t size);
  void* (*alloc_zeroed)(void* data, std::size_t alignment, std::size_t size);
  void* (*realloc)(void* data, void* block, std::size_t alignment, std::size_t old_size,
                   std::size_t new_size);
};

struct HeapAllocatorRef {
  void* data;
  const HeapAllocatorOps* ops;
};

namespace heapbuf_detail {
// A block of `size` bytes, alignment 1; a null result is a fatal out-of-memory stop.
void* alloc(const std::optional<HeapAllocatorRef>& allocator, std::uint64_t size);
void dealloc(const std::optional<HeapAllocatorRef>& allocator, void* block, std::uint64_t size);
}  // namespace heapbuf_detail

}  // namespace brel_base::allocator
