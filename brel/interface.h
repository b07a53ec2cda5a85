#pragma once

// Texts and arrays that cross the C interface.
//
// A library-made text is one block of length + 1 bytes ending in NUL; an array is one
// block of exactly count * element-size bytes with the element's alignment. Both are
// made and released here only: the host never frees a library block and the library
// never frees a host block (except a text handed back through take_c_string).
//
// Copies of host input report a failure instead of ending the process: an element count
// whose block size cannot be represented is an invalid argument (3), exhausted memory an
// internal failure (-1).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brel-error-set/traced.h"
#include "brel/include/brel.h"

namespace brel::interface {

// Why a copy could not be made; status is the status the call reports (3 or -1).
struct CopyFailure {
  std::int32_t status;
  std::string message;
};

template <typename T>
using CopyResult = std::expected<T, CopyFailure>;

// Blocks of the process allocator. allocate returns null when memory is exhausted; a block
// is released with the size and alignment it was made with.
void* allocate(std::size_t size, std::size_t alignment);
void deallocate(void* block, std::size_t size, std::size_t alignment);

// Owned NUL-terminated copy of bytes. The empty input gives a one-byte block.
CopyResult<BrelText> try_to_c_string(std::string_view bytes);
// As above, ending the process when memory is exhausted; for texts the library makes
// of its own values (event data).
BrelText to_c_string(std::string_view bytes);
// The host form: a length of 0 gives a new empty text without reading the pointer.
CopyResult<BrelText> copy_host_text(const BrelText& host);
// The bytes of [start, end) of s; both must lie on character boundaries.
BrelText to_c_string(std::string_view s, std::size_t start, std::size_t end);

// Releases a library-made text and sets it to null, 0. An absent text releases nothing.
void release_text(BrelText& text);

// Adopts a library-made text: length 0 gives none (the one-byte block is released when
// the pointer is set); otherwise the bytes as a string with each invalid UTF-8 sequence
// replaced by U+FFFD, and the block is released.
std::optional<std::string> take_c_string(const char* ptr, std::uint64_t len);

// Exact copy of a byte run without terminator; length 0 gives null, 0.
CopyResult<BrelBinary> copy_bytes(const std::uint8_t* ptr, std::uint64_t len);
void release_bytes(BrelBinary& bytes);

// Element type of a C array type such as BrelTextArray.
template <typename A>
using ElementOf = std::remove_const_t<std::remove_pointer_t<decltype(A::ptr)>>;

// Per-element copy and release. The default copies by value and owns nothing; element
// types that hold texts or bytes specialise both.
template <typename E>
struct ElementOps {
  static CopyResult<E> copy(const E& host) { return host; }
  static void release(E&) {}
};

template <>
struct ElementOps<BrelText> {
  static CopyResult<BrelText> copy(const BrelText& host) { return copy_host_text(host); }
  static void release(BrelText& t) { release_text(t); }
};

template <>
struct ElementOps<BrelRevisionTreeMetadataSetEntry> {
  static CopyResult<BrelRevisionTreeMetadataSetEntry> copy(
      const BrelRevisionTreeMetadataSetEntry& host);
  static void release(BrelRevisionTreeMetadataSetEntry& e);
};

// Element types with one text field.
template <typename E, BrelText E::*Field>
struct OneTextOps {
  static CopyResult<E> copy(const E& host) {
    E out = host;
    out.*Field = BREL_TRY(copy_host_text(host.*Field));
    return out;
  }
  static void release(E& e) { release_text(e.*Field); }
};
template <>
struct ElementOps<BrelRevisionTreeAddEntry>
    : OneTextOps<BrelRevisionTreeAddEntry, &BrelRevisionTreeAddEntry::name> {};
template <>
struct ElementOps<BrelRevisionTreeMetadataClearEntry>
    : OneTextOps<BrelRevisionTreeMetadataClearEntry, &BrelRevisionTreeMetadataClearEntry::key> {};
template <>
struct ElementOps<BrelRevisionTreeMetadataGetEntry>
    : OneTextOps<BrelRevisionTreeMetadataGetEntry, &BrelRevisionTreeMetadataGetEntry::key> {};
template <>
struct ElementOps<BrelRevisionTreeMoveEntry>
    : OneTextOps<BrelRevisionTreeMoveEntry, &BrelRevisionTreeMoveEntry::dst_name> {};
template <>
struct ElementOps<BrelStoragePutFileItem>
    : OneTextOps<BrelStoragePutFileItem, &BrelStoragePutFileItem::path> {};
template <>
struct ElementOps<BrelStorageGetFileItem>
    : OneTextOps<BrelStorageGetFileItem, &BrelStorageGetFileItem::path> {};
template <>
struct ElementOps<BrelStorageGetFileResolvedItem>
    : OneTextOps<BrelStorageGetFileResolvedItem, &BrelStorageGetFileResolvedItem::path> {};
template <>
struct ElementOps<BrelStoragePutFileResolvedItem>
    : OneTextOps<BrelStoragePutFileResolvedItem, &BrelStoragePutFileResolvedItem::path> {};

namespace detail {
// The largest element count whose block size fits in a signed 64-bit number.
constexpr std::uint64_t max_count(std::size_t element_size) {
  return static_cast<std::uint64_t>(INT64_MAX) / element_size;
}
[[noreturn]] void fatal(std::string_view message);
CopyFailure layout_overflow();
CopyFailure alloc_failure();
}  // namespace detail

// Releases every element's owned parts, then the block; sets the array to null, 0 so a
// second release does nothing.
template <typename A>
void drop_array(A& array) {
  using E = ElementOf<A>;
  if (array.ptr == nullptr || array.len == 0) {
    array.ptr = nullptr;
    array.len = 0;
    return;
  }
  if (array.len > detail::max_count(sizeof(E))) detail::fatal("layout overflow in BrelArray<T>::drop");
  auto* elements = const_cast<E*>(array.ptr);
  for (std::uint64_t i = 0; i < array.len; ++i) ElementOps<E>::release(elements[i]);
  deallocate(elements, static_cast<std::size_t>(array.len * sizeof(E)), alignof(E));
  array.ptr = nullptr;
  array.len = 0;
}

// Owned copy of a host array, element by element in order. A null pointer or a count of
// 0 gives the empty array without reading the count or any element.
template <typename A>
CopyResult<A> copy_array(const A& host) {
  using E = ElementOf<A>;
  A out{nullptr, 0};
  if (host.ptr == nullptr || host.len == 0) return out;
  if (host.len > detail::max_count(sizeof(E))) return std::unexpected(detail::layout_overflow());
  const auto bytes = static_cast<std::size_t>(host.len * sizeof(E));
  auto* block = static_cast<E*>(allocate(bytes, alignof(E)));
  if (block == nullptr) return std::unexpected(detail::alloc_failure());
  for (std::uint64_t i = 0; i < host.len; ++i) {
    auto element = ElementOps<E>::copy(host.ptr[i]);
    if (!element) {
      for (std::uint64_t j = 0; j < i; ++j) ElementOps<E>::release(block[j]);
      deallocate(block, bytes, alignof(E));
      return std::unexpected(std::move(element.error()));
    }
    block[i] = *element;
  }
  out.ptr = block;
  out.len = host.len;
  return out;
}

// Moves the library's own elements into a new array; an empty list gives null, 0.
template <typename A>
CopyResult<A> new_array(std::vector<ElementOf<A>>&& elements) {
  using E = ElementOf<A>;
  std::vector<E> list = std::move(elements);
  A out{nullptr, 0};
  if (list.empty()) return out;
  if (list.size() > detail::max_count(sizeof(E))) return std::unexpected(detail::layout_overflow());
  const auto bytes = list.size() * sizeof(E);
  auto* block = static_cast<E*>(allocate(bytes, alignof(E)));
  if (block == nullptr) return std::unexpected(detail::alloc_failure());
  for (std::size_t i = 0; i < list.size(); ++i) block[i] = list[i];
  out.ptr = block;
  out.len = list.size();
  return out;
}

// Move-only owner of a library-made text or array; releases it when destroyed.
class OwnedText {
 public:
  OwnedText() = default;
  explicit OwnedText(BrelText text) : text_(text) {}
  OwnedText(OwnedText&& other) noexcept : text_(std::exchange(other.text_, BrelText{nullptr, 0})) {}
  OwnedText& operator=(OwnedText&& other) noexcept {
    if (this != &other) {
      release_text(text_);
      text_ = std::exchange(other.text_, BrelText{nullptr, 0});
    }
    return *this;
  }
  ~OwnedText() { release_text(text_); }

  const BrelText& get() const { return text_; }
  std::string_view view() const { return text_.len == 0 ? std::string_view() : std::string_view(text_.ptr, text_.len); }
  const char* c_str() const { return text_.ptr == nullptr ? "" : text_.ptr; }
  bool empty() const { return text_.len == 0; }
  BrelText release() { return std::exchange(text_, BrelText{nullptr, 0}); }

 private:
  BrelText text_{nullptr, 0};
};

template <typename A>
class OwnedArray {
 public:
  using Element = ElementOf<A>;
  OwnedArray() = default;
  explicit OwnedArray(A array) : array_(array) {}
  OwnedArray(OwnedArray&& other) noexcept : array_(std::exchange(other.array_, A{nullptr, 0})) {}
  OwnedArray& operator=(OwnedArray&& other) noexcept {
    if (this != &other) {
      drop_array(array_);
      array_ = std::exchange(other.array_, A{nullptr, 0});
    }
    return *this;
  }
  ~OwnedArray() { drop_array(array_); }

  const A& get() const { return array_; }
  std::uint64_t size() const { return array_.ptr == nullptr ? 0 : array_.len; }
  const Element& operator[](std::uint64_t i) const { return array_.ptr[i]; }
  A release() { return std::exchange(array_, A{nullptr, 0}); }

 private:
  A array_{nullptr, 0};
};

// The path's display text as a library-made text (invalid UTF-8 replaced by U+FFFD);
// the path is consumed. An empty path gives the one-byte text.
BrelText path_into_c_string(std::filesystem::path&& path);

// Three flags side by side; a copy holds each as exactly 0 or 1.
struct FlagTriple {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::uint8_t third = 0;

  FlagTriple copy() const { return FlagTriple{first != 0, second != 0, third != 0}; }
};

// Copies into owners.
CopyResult<OwnedText> copy_text(const BrelText& host);
template <typename A>
CopyResult<OwnedArray<A>> copy_owned_array(const A& host) {
  return OwnedArray<A>(BREL_TRY(copy_array(host)));
}

}  // namespace brel::interface
