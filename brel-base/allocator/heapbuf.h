#pragma once

// HeapBuf: a growable byte buffer bound to an optional allocator handle (the
// process allocator when absent). It grows geometrically (at least doubling)
// into a fresh block each time and never reallocates in place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "brel-base/allocator/allocator.h"

namespace brel_base::allocator {

class HeapBuf {
 public:
  // Largest capacity a block may have.
  static constexpr std::uint64_t kMaxCapacity = (std::uint64_t{1} << 63) - 1;

  HeapBuf() = default;
  HeapBuf(HeapBuf&& o) noexcept;
  HeapBuf& operator=(HeapBuf&& o) noexcept;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf() { drop(); }

  // An empty buffer bound to the allocator; a capacity above 0 takes a block of
  // exactly that size at once.
  static HeapBuf with_capacity_in(std::uint64_t capacity, std::optional<AllocatorHandle> allocator);
  // A copy of the bytes, with capacity exactly their length.
  static HeapBuf from_slice_in(std::span<const std::byte> bytes,
                               std::optional<AllocatorHandle> allocator);

  // Appends, growing to max(len + k, 2 x capacity) when the block is too small.
  void extend_from_slice(std::span<const std::byte> bytes);
  void extend_from_slice(std::string_view text) {
    extend_from_slice(std::as_bytes(std::span(text.data(), text.size())));
  }
  // Moves the contents into a new block of exactly `capacity` bytes.
  void grow_to(std::uint64_t capacity);
  // Returns the block to its allocator; the buffer is left empty, capacity 0.
  void drop();

  const std::byte* data() const { return ptr_; }
  std::byte* data() { return ptr_; }
  std::uint64_t size() const { return len_; }
  std::uint64_t capacity() const { return capacity_; }
  std::span<const std::byte> span() const { return {ptr_, static_cast<std::size_t>(len_)}; }
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(ptr_), static_cast<std::size_t>(len_)};
  }

 private:
  static std::byte* placeholder() {
    // A non-null, never dereferenced address while there is no block.
    return reinterpret_cast<std::byte*>(alignof(std::max_align_t));
  }

  std::byte* ptr_ = placeholder();
  std::uint64_t len_ = 0;
  std::uint64_t capacity_ = 0;
  std::optional<AllocatorHandle> allocator_;
};

}  // namespace brel_base::allocator
