#pragma once

// Preparing shared byte buffers for being viewed as arrays of fixed-size values.
//
// The functions are generic over the buffer type: a shared buffer offers data(),
// size(), span() and a static copy_from(span) that copies into a fresh block
// from the general allocator (aligned for any fundamental type); a writable
// buffer is constructed with its length and offers data().

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace brel_base::types::typed_bytes {

template <class B>
concept SharedBuffer = requires(const B& b, std::span<const std::byte> s) {
  { b.data() } -> std::convertible_to<const std::byte*>;
  { b.size() } -> std::convertible_to<std::size_t>;
  { b.span() } -> std::convertible_to<std::span<const std::byte>>;
  { B::copy_from(s) } -> std::same_as<B>;
};

template <class W>
concept WritableBuffer = std::constructible_from<W, std::size_t> && requires(W& w) {
  { w.data() } -> std::convertible_to<std::byte*>;
};

namespace detail {
[[noreturn]] void misaligned_copy(std::size_t alignment);
[[noreturn]] void slice_range(std::size_t len, std::uint64_t capacity);
[[noreturn]] void capacity_overflow(std::uint64_t n);

inline bool is_aligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}
}  // namespace detail

// The buffer itself when it is empty or starts at a multiple of Alignment;
// otherwise a copy that does (the given buffer is released).
template <std::size_t Alignment, SharedBuffer B>
B ensure_aligned(B buffer) {
  static_assert(Alignment == 4 || Alignment == 8);
  if (buffer.size() == 0 || detail::is_aligned(buffer.data(), Alignment)) return buffer;
  B copy = B::copy_from(buffer.span());
  if (!detail::is_aligned(copy.data(), Alignment)) detail::misaligned_copy(Alignment);
  return copy;
}

template <SharedBuffer B>
B ensure_aligned4(B buffer) {
  return ensure_aligned<4>(std::move(buffer));
}
template <SharedBuffer B>
B ensure_aligned8(B buffer) {
  return ensure_aligned<8>(std::move(buffer));
}

// A new writable buffer of exactly n x 32 bytes: the given bytes followed by
// zero bytes. More bytes than fit is a fatal stop.
template <WritableBuffer W>
W zero_padded(std::span<const std::byte> bytes, std::uint64_t n) {
  constexpr std::uint64_t kMaxCapacity = (std::uint64_t{1} << 63) - 1;
  if (n > kMaxCapacity / 32) detail::capacity_overflow(n);
  const std::uint64_t capacity = n * 32;
  if (bytes.size() > capacity) detail::slice_range(bytes.size(), capacity);
  W out(static_cast<std::size_t>(capacity));
  std::byte* dst = out.data();
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  if (capacity > bytes.size()) std::memset(dst + bytes.size(), 0, capacity - bytes.size());
  return out;
}

}  // namespace brel_base::types::typed_bytes
