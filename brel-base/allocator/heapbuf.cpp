#include "brel-base/allocator/heapbuf.h"

#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "brel-base/runtime_fatal.h"

namespace brel_base::allocator {

namespace {
[[noreturn]] void capacity_overflow() {
  runtime::fatal_stop("node name buffer capacity overflows a layout");
}

// A block of `size` bytes, alignment 1, from the buffer's allocator or else the
// process allocator; running out of memory is a fatal stop naming the size.
void* alloc_block(const std::optional<AllocatorHandle>& allocator, std::uint64_t size) {
  if (!allocator) return allocate(size, 1);
  void* block = allocator->alloc(1, size);
  if (block == nullptr) runtime::fatal_stop(fmt::format("memory allocation of {} bytes failed", size));
  return block;
}

void dealloc_block(const std::optional<AllocatorHandle>& allocator, void* block,
                   std::uint64_t size) {
  if (allocator) {
    allocator->dealloc(block, 1, size);
  } else {
    release(block, size, 1);
  }
}
}  // namespace

HeapBuf::HeapBuf(HeapBuf&& o) noexcept
    : ptr_(std::exchange(o.ptr_, placeholder())),
      len_(std::exchange(o.len_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      allocator_(o.allocator_) {}

HeapBuf& HeapBuf::operator=(HeapBuf&& o) noexcept {
  if (this != &o) {
    drop();
    ptr_ = std::exchange(o.ptr_, placeholder());
    len_ = std::exchange(o.len_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    allocator_ = o.allocator_;
  }
  return *this;
}

HeapBuf HeapBuf::with_capacity_in(std::uint64_t capacity,
                                  std::optional<AllocatorHandle> allocator) {
  HeapBuf b;
  b.allocator_ = allocator;
  if (capacity > 0) b.grow_to(capacity);
  return b;
}

HeapBuf HeapBuf::from_slice_in(std::span<const std::byte> bytes,
                               std::optional<AllocatorHandle> allocator) {
  HeapBuf b = with_capacity_in(bytes.size(), allocator);
  if (!bytes.empty()) std::memcpy(b.ptr_, bytes.data(), bytes.size());
  b.len_ = bytes.size();
  return b;
}

void HeapBuf::extend_from_slice(std::span<const std::byte> bytes) {
  const std::uint64_t k = bytes.size();
  if (k == 0) return;
  const std::uint64_t needed = len_ > UINT64_MAX - k ? UINT64_MAX : len_ + k;
  if (capacity_ < needed) {
    const std::uint64_t doubled = capacity_ >= (std::uint64_t{1} << 63) ? UINT64_MAX : 2 * capacity_;
    grow_to(needed > doubled ? needed : doubled);
  }
  std::memcpy(ptr_ + len_, bytes.data(), k);
  len_ = needed;
}

void HeapBuf::grow_to(std::uint64_t capacity) {
  if (capacity > kMaxCapacity) capacity_overflow();
  // Shrinking below the bytes in use would lose them.
  if (capacity < len_) runtime::fatal_stop("node name buffer cannot shrink below its length");
  if (capacity == 0) {  // no block of size 0 is ever requested
    drop();
    return;
  }
  auto* block = static_cast<std::byte*>(alloc_block(allocator_, capacity));
  if (len_ > 0) std::memcpy(block, ptr_, len_);
  if (capacity_ > 0) dealloc_block(allocator_, ptr_, capacity_);
  ptr_ = block;
  capacity_ = capacity;
}

void HeapBuf::drop() {
  if (capacity_ > 0) {
    if (capacity_ > kMaxCapacity) capacity_overflow();
    dealloc_block(allocator_, ptr_, capacity_);
  }
  ptr_ = placeholder();
  len_ = 0;
  capacity_ = 0;
}

}  // namespace brel_base::allocator
