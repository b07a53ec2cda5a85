#pragma once

// GrowVec: a segmented vector of plain fixed-size records.
//
// Elements live in blocks of N records (N a power of two) taken from the block
// allocator (`allocator::block_allocator`). The vector grows one block at a time and never moves an element
// once written; all blocks but the last are full. The byte image of the
// elements is the same in memory and in bucket files, so a vector is read
// straight from file bytes and written back as a sequence of byte slices.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "brel-base/allocator/allocator.h"
#include "brel-base/fs/lock_error.h"

namespace brel_base::allocator {

namespace growvec_detail {
// A block from the block allocator; a null result is a fatal stop.
void* alloc_block(std::size_t size, std::size_t alignment, bool zeroed);
void free_block(void* block, std::size_t size, std::size_t alignment);
[[noreturn]] void insert_out_of_range(std::uint64_t index, std::uint64_t len);
[[noreturn]] void block_out_of_range(std::uint64_t block, std::uint64_t blocks);
[[noreturn]] void last_len_out_of_range(std::uint64_t last_len, std::uint64_t n);
}  // namespace growvec_detail

template <class T, std::size_t N>
class GrowVec {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as raw bytes");
  static_assert(N > 0 && (N & (N - 1)) == 0, "elements per block must be a power of two");

 public:
  static constexpr std::size_t kPerBlock = N;
  static constexpr std::size_t kBlockBytes = N * sizeof(T);
  static constexpr std::size_t kBlockAlign = alignof(T);

  GrowVec() = default;
  GrowVec(GrowVec&& o) noexcept
      : blocks_(std::move(o.blocks_)), last_len_(std::exchange(o.last_len_, 0)) {
    o.blocks_.clear();
  }
  GrowVec& operator=(GrowVec&& o) noexcept {
    if (this != &o) {
      release();
      blocks_ = std::move(o.blocks_);
      o.blocks_.clear();
      last_len_ = std::exchange(o.last_len_, 0);
    }
    return *this;
  }
  GrowVec(const GrowVec&) = delete;
  GrowVec& operator=(const GrowVec&) = delete;
  ~GrowVec() { release(); }

  // A vector of length n. The full blocks are not cleared: the caller writes
  // each of their elements before reading it. A partial last block is zeroed.
  static GrowVec with_len(std::size_t n) {
    GrowVec v;
    const std::size_t full = n / N, rest = n % N;
    v.blocks_.reserve(full + (rest ? 1 : 0));
    for (std::size_t i = 0; i < full; ++i) v.blocks_.push_back(new_block(false));
    if (rest) {
      v.blocks_.push_back(new_block(true));
      v.last_len_ = rest;
    } else if (full) {
      v.last_len_ = N;
    }
    return v;
  }

  // Reads n elements from the front of source, advancing it. When the source
  // ends early it is consumed to its end, nothing stays allocated, and the
  // result is the end-of-input error "failed to fill whole buffer".
  static fs::IoResult<GrowVec> read_from(std::span<const std::byte>& source, std::size_t n) {
    GrowVec v;
    // A count the source cannot hold (a damaged file) fails before anything is
    // allocated, with the same outcome as running out of bytes part-way.
    if (n > source.size() / sizeof(T)) {
      source = source.subspan(source.size());
      return std::unexpected(end_of_input());
    }
    const std::size_t full = n / N, rest = n % N;
    v.blocks_.reserve(full + (rest ? 1 : 0));
    auto fill = [&](T* block, std::size_t bytes) {
      std::memcpy(static_cast<void*>(block), source.data(), bytes);
      source = source.subspan(bytes);
    };
    for (std::size_t i = 0; i < full; ++i) {
      v.blocks_.push_back(new_block(false));
      v.last_len_ = N;
      fill(v.blocks_.back(), kBlockBytes);
    }
    if (rest) {
      v.blocks_.push_back(new_block(true));
      v.last_len_ = rest;
      fill(v.blocks_.back(), rest * sizeof(T));
    }
    return v;
  }

  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * N + last_len_; }
  bool empty() const { return size() == 0; }
  std::size_t block_count() const { return blocks_.size(); }
  std::size_t last_len() const { return last_len_; }

  void push(const T& value) {
    if (blocks_.empty() || last_len_ == N) {
      blocks_.push_back(new_block(true));
      last_len_ = 0;
    }
    blocks_.back()[last_len_] = value;
    ++last_len_;
  }

  // Puts value at index, moving every element at or after it one place on.
  void insert(std::size_t index, const T& value) {
    const std::size_t len = size();
    if (index > len) growvec_detail::insert_out_of_range(index, len);
    push(value);
    if (index == len) return;
    std::size_t b = index / N;
    T* block = blocks_[b];
    const std::size_t slot = index % N;
    T carry = block[N - 1];
    std::memmove(static_cast<void*>(block + slot + 1), block + slot, (N - 1 - slot) * sizeof(T));
    block[slot] = value;
    for (++b; b < blocks_.size(); ++b) {
      block = blocks_[b];
      const T next = block[N - 1];
      std::memmove(static_cast<void*>(block + 1), block, (N - 1) * sizeof(T));
      block[0] = carry;
      carry = next;
    }
  }

  // Slots of the last block beyond its length are not bounds-tested.
  T& operator[](std::size_t i) { return slot(i); }
  const T& operator[](std::size_t i) const { return const_cast<GrowVec*>(this)->slot(i); }

  // Each block as bytes, the last one up to its length.
  std::vector<std::span<const std::byte>> byte_slices() const {
    if (last_len_ > N) growvec_detail::last_len_out_of_range(last_len_, N);
    std::vector<std::span<const std::byte>> out;
    out.reserve(blocks_.size());
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t count = b + 1 == blocks_.size() ? last_len_ : N;
      out.emplace_back(reinterpret_cast<const std::byte*>(blocks_[b]), count * sizeof(T));
    }
    return out;
  }
  std::uint64_t byte_size() const { return std::uint64_t{size()} * sizeof(T); }

  // A contiguous copy of every element.
  std::vector<T> flatten() const {
    std::vector<T> out;
    out.reserve(size());
    for (const T& e : *this) out.push_back(e);
    return out;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const GrowVec* v, std::size_t i) : v_(v), i_(i) {}
    reference operator*() const { return v_->blocks_[i_ / N][i_ % N]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const GrowVec* v_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  static T* new_block(bool zeroed) {
    return static_cast<T*>(growvec_detail::alloc_block(kBlockBytes, kBlockAlign, zeroed));
  }
  static fs::IoError end_of_input() {
    return fs::IoError::with_text(fs::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }
  T& slot(std::size_t i) {
    const std::size_t b = i / N;
    if (b >= blocks_.size()) growvec_detail::block_out_of_range(b, blocks_.size());
    return blocks_[b][i % N];
  }
  void release() {
    for (T* block : blocks_) growvec_detail::free_block(block, kBlockBytes, kBlockAlign);
    blocks_.clear();
    blocks_.shrink_to_fit();
    last_len_ = 0;
  }

  std::vector<T*, Allocator<T*>> blocks_;
  std::size_t last_len_ = 0;
};

// start plus the bytes of both vectors: what a bucket file of a header, an
// index vector and an entries vector takes.
template <class I, std::size_t NI, class E, std::size_t NE>
std::uint64_t byte_len(std::uint64_t start, const GrowVec<I, NI>& index,
                       const GrowVec<E, NE>& entries) {
  return start + index.byte_size() + entries.byte_size();
}

}  // namespace brel_base::allocator
