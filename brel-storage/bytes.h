// Reference-counted, immutable byte buffers: payloads travel between tasks and stores
// without being copied; a buffer may be shorter than its allocation.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace brel_storage {

class Bytes {
 public:
  Bytes() = default;

  // A buffer of n bytes whose content the caller fills through `mutable_data` before
  // sharing it.
  static Bytes allocate(size_t n) {
    Bytes b;
    b.data_ = std::make_shared_for_overwrite<uint8_t[]>(n == 0 ? 1 : n);
    b.size_ = n;
    return b;
  }
  static Bytes copy_of(std::span<const uint8_t> src) {
    Bytes b = allocate(src.size());
    if (!src.empty()) std::memcpy(b.data_.get(), src.data(), src.size());
    return b;
  }
  static Bytes copy_of(std::string_view src) {
    return copy_of(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
  }

  const uint8_t* data() const { return data_.get(); }
  uint8_t* mutable_data() { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  explicit operator bool() const { return data_ != nullptr; }

  // The first n bytes of an existing allocation (at least n bytes long), shared.
  static Bytes adopt(std::shared_ptr<uint8_t[]> data, size_t n) {
    Bytes b;
    b.data_ = std::move(data);
    b.size_ = n;
    return b;
  }

  // The bytes [offset, offset + n) sharing this allocation (offset + n no larger than the
  // size).
  Bytes slice(size_t offset, size_t n) const {
    Bytes b;
    if (data_) b.data_ = std::shared_ptr<uint8_t[]>(data_, data_.get() + offset);
    b.size_ = n;
    return b;
  }

  // Keeps the first n bytes (n no larger than the size); the allocation is shared.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  void reset() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::shared_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace brel_storage
