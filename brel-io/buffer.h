// Byte buffers: the shared immutable buffer that whole-file and exact reads return,
// positional writes take and the content stores pass around, the writable buffer reads
// are built in, and the segmented buffers that positional reads fill and file writes
// write in place.
//
// Their bytes (and the shared buffer's reference count) live in the process allocator,
// so that the host's allocator and allocation tracking see them.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "brel-base/allocator/allocator.h"

namespace brel_io {

namespace buffer_detail {
inline constexpr size_t kAlignment = 16;
// Frees a buffer's bytes with the length they were allocated with.
struct Release {
  size_t len = 0;
  void operator()(std::byte* p) const noexcept { brel_base::allocator::release(p, len == 0 ? 1 : len, kAlignment); }
};
}  // namespace buffer_detail

// A growable byte vector in the process allocator.
using ByteVector = std::vector<std::byte, brel_base::allocator::Allocator<std::byte>>;

// A writable byte buffer of fixed length, allocated once and not cleared; reads fill it
// and then freeze it into `Bytes` without copying.
class ByteBuf {
 public:
  ByteBuf() = default;
  explicit ByteBuf(size_t len)
      : data_(len ? static_cast<std::byte*>(brel_base::allocator::allocate(len, buffer_detail::kAlignment)) : nullptr,
              buffer_detail::Release{len}),
        len_(len) {}

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  size_t size() const { return len_; }
  std::span<std::byte> span() { return {data_.get(), len_}; }

 private:
  friend class Bytes;
  std::unique_ptr<std::byte[], buffer_detail::Release> data_;
  size_t len_ = 0;
};

// A reference-counted run of bytes: payloads travel between tasks, files and stores
// without being copied. A run is filled once by its maker (`allocate`, `mutable_data`)
// and read-only once shared. Copies share the same storage; a run may be shorter than its
// allocation (`slice`, `truncate`).
class Bytes {
 public:
  Bytes() = default;

  // A run of n bytes, not cleared, whose content the caller fills through `mutable_data`
  // before sharing it. Its data pointer is set even for n == 0.
  static Bytes allocate(size_t n) {
    ByteBuf buf(n == 0 ? 1 : n);
    Bytes b = freeze(std::move(buf));
    b.len_ = n;
    return b;
  }
  static Bytes copy_of(std::span<const uint8_t> src) {
    Bytes b = allocate(src.size());
    if (!src.empty()) std::memcpy(b.data_, src.data(), src.size());
    return b;
  }
  static Bytes copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Takes over the buffer without copying.
  static Bytes freeze(ByteBuf&& buf) {
    Bytes b;
    b.len_ = buf.len_;
    b.data_ = reinterpret_cast<uint8_t*>(buf.data_.get());
    if (buf.data_) {
      const buffer_detail::Release release = buf.data_.get_deleter();
      b.owner_ =
          std::shared_ptr<const void>(buf.data_.release(), release, brel_base::allocator::Allocator<std::byte>{});
    }
    buf.len_ = 0;
    return b;
  }
  // Takes over a vector without copying its bytes.
  static Bytes from_vector(ByteVector&& v) {
    auto holder = std::allocate_shared<ByteVector>(brel_base::allocator::Allocator<ByteVector>{}, std::move(v));
    Bytes b;
    b.data_ = reinterpret_cast<uint8_t*>(holder->data());
    b.len_ = holder->size();
    b.owner_ = std::shared_ptr<const void>(holder, holder->data());
    return b;
  }
  // The first n bytes of an existing allocation (at least n bytes long), shared; the
  // allocation is freed by `data`'s deleter.
  static Bytes adopt(std::shared_ptr<uint8_t[]> data, size_t n) {
    Bytes b;
    b.data_ = data.get();
    b.len_ = n;
    b.owner_ = std::shared_ptr<const void>(std::move(data), b.data_);
    return b;
  }

  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return data_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {data_, len_}; }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(data_), len_}; }
  // Whether the run has storage (an allocated empty run has; a default one has not).
  explicit operator bool() const { return data_ != nullptr; }

  // The bytes [offset, offset + len) of the same storage (offset + len no larger than the
  // size).
  Bytes slice(size_t offset, size_t len) const {
    Bytes b = *this;
    if (b.data_ != nullptr) b.data_ += offset;
    b.len_ = len;
    return b;
  }
  // Keeps the first n bytes (n no larger than the size); the storage stays shared.
  void truncate(size_t n) {
    if (n < len_) len_ = n;
  }
  void reset() { *this = Bytes(); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// Segmented buffers. A positional read or a file write treats the buffer as one run of
// bytes numbered from 0, made of ordered segments; one system call never crosses a
// segment boundary. A buffer is moved into the operation and handed back with its result.
//
// A buffer that reads fill offers its segments as writable spans...
template <class B>
concept ReadBuffer = std::movable<B> && requires(B& b, size_t i) {
  { b.segment_count() } -> std::convertible_to<size_t>;
  { b.segment(i) } -> std::convertible_to<std::span<std::byte>>;
};

// ...and a buffer that writes write offers them as read-only spans.
template <class B>
concept WriteBuffer = std::movable<B> && requires(const B& b, size_t i) {
  { b.segment_count() } -> std::convertible_to<size_t>;
  { b.segment(i) } -> std::convertible_to<std::span<const std::byte>>;
};

// A caller's byte slice: the caller owns the memory and keeps it valid until the
// operation has ended.
struct ByteSlice {
  std::span<std::byte> bytes;
  size_t segment_count() const { return 1; }
  std::span<std::byte> segment(size_t) const { return bytes; }
};

// An owned window [start, start + count) of a writable buffer.
struct BufWindow {
  ByteBuf buf;
  size_t start = 0;
  size_t count = 0;
  size_t segment_count() const { return 1; }
  std::span<std::byte> segment(size_t) { return buf.span().subspan(start, count); }
};

// Shared bytes written as one segment.
struct BytesSegments {
  Bytes bytes;
  size_t segment_count() const { return 1; }
  std::span<const std::byte> segment(size_t) const { return std::as_bytes(bytes.span()); }
};

// A small fixed array owned by the operation.
template <size_t N>
struct ArraySegments {
  std::array<std::byte, N> bytes{};
  size_t segment_count() const { return 1; }
  std::span<const std::byte> segment(size_t) const { return bytes; }
};

// Any ordered list of shared byte runs, written one after the other.
struct BytesList {
  std::vector<Bytes> parts;
  size_t segment_count() const { return parts.size(); }
  std::span<const std::byte> segment(size_t i) const { return std::as_bytes(parts[i].span()); }
};

// The region [filled, end of its segment) of a buffer, or empty when it is full.
template <ReadBuffer B>
std::span<std::byte> next_region(B& buf, uint64_t filled) {
  size_t n = buf.segment_count();
  for (size_t i = 0; i < n; ++i) {
    std::span<std::byte> seg = buf.segment(i);
    if (filled < seg.size()) return seg.subspan(static_cast<size_t>(filled));
    filled -= seg.size();
  }
  return {};
}

template <ReadBuffer B>
std::vector<std::span<std::byte>> read_segments(B& b) {
  std::vector<std::span<std::byte>> out;
  size_t n = b.segment_count();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(b.segment(i));
  return out;
}

template <WriteBuffer B>
std::vector<std::span<const std::byte>> write_segments(const B& b) {
  std::vector<std::span<const std::byte>> out;
  size_t n = b.segment_count();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(b.segment(i));
  return out;
}

}  // namespace brel_io
