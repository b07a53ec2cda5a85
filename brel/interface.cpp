#include "brel/interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "brel-base/allocator/allocator.h"
#include "brel-base/text.h"
#include "brel/error_detail.h"

namespace brel::interface {

void* allocate(std::size_t size, std::size_t alignment) {
  return brel_base::allocator::try_allocate(size == 0 ? 1 : size, alignment);
}

void deallocate(void* block, std::size_t size, std::size_t alignment) {
  if (block != nullptr) brel_base::allocator::release(block, size == 0 ? 1 : size, alignment);
}

namespace {
// The error details handed to the host are built below this layer; they come from the
// process allocator like every other block the host gets. Set at load: only two pointers
// are stored, the allocator itself is still chosen at the first allocation.
[[maybe_unused]] const bool kErrorDetailsRouted =
    (brel::error_detail::set_c_allocator(&brel_base::allocator::try_allocate, &brel_base::allocator::release), true);
}  // namespace

namespace detail {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

CopyFailure layout_overflow() { return CopyFailure{3, "layout overflow in BrelArray<T>::new"}; }

CopyFailure alloc_failure() { return CopyFailure{-1, "unable to alloc for BrelArray<T>::new"}; }

}  // namespace detail

CopyResult<BrelText> try_to_c_string(std::string_view bytes) {
  auto* block = static_cast<char*>(allocate(bytes.size() + 1, 1));
  if (block == nullptr) return std::unexpected(CopyFailure{-1, "unable to alloc for a text"});
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  block[bytes.size()] = '\0';
  return BrelText{block, bytes.size()};
}

BrelText to_c_string(std::string_view bytes) {
  auto text = try_to_c_string(bytes);
  if (!text) detail::fatal("unable to allocate memory for a text");
  return *text;
}

CopyResult<BrelText> copy_host_text(const BrelText& host) {
  // A length without bytes behind it is refused by the argument checks; the globals of
  // the refused call are still copied for its report, and copy as empty.
  if (host.len == 0 || host.ptr == nullptr) return try_to_c_string({});
  return try_to_c_string(std::string_view(host.ptr, host.len));
}

BrelText to_c_string(std::string_view s, std::size_t start, std::size_t end) {
  if (start > end || end > s.size() || !brel_base::text::is_char_boundary(s, start) ||
      !brel_base::text::is_char_boundary(s, end)) {
    detail::fatal("text range does not lie on character boundaries");
  }
  return to_c_string(s.substr(start, end - start));
}

void release_text(BrelText& text) {
  if (text.ptr != nullptr) deallocate(const_cast<char*>(text.ptr), text.len + 1, 1);
  text.ptr = nullptr;
  text.len = 0;
}

std::optional<std::string> take_c_string(const char* ptr, std::uint64_t len) {
  if (len == 0) {
    if (ptr != nullptr) deallocate(const_cast<char*>(ptr), 1, 1);
    return std::nullopt;
  }
  std::string out = brel_base::text::lossy_utf8(std::string_view(ptr, len));
  deallocate(const_cast<char*>(ptr), len + 1, 1);
  return out;
}

CopyResult<BrelBinary> copy_bytes(const std::uint8_t* ptr, std::uint64_t len) {
  if (len == 0) return BrelBinary{nullptr, 0};
  if (len > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(detail::layout_overflow());
  auto* block = static_cast<std::uint8_t*>(allocate(len, 1));
  if (block == nullptr) return std::unexpected(detail::alloc_failure());
  std::memcpy(block, ptr, len);
  return BrelBinary{block, len};
}

void release_bytes(BrelBinary& bytes) {
  if (bytes.payload != nullptr && bytes.length != 0) {
    deallocate(const_cast<std::uint8_t*>(bytes.payload), bytes.length, 1);
  }
  bytes.payload = nullptr;
  bytes.length = 0;
}

CopyResult<BrelRevisionTreeMetadataSetEntry> ElementOps<BrelRevisionTreeMetadataSetEntry>::copy(
    const BrelRevisionTreeMetadataSetEntry& host) {
  BrelRevisionTreeMetadataSetEntry out = host;
  out.key = BREL_TRY(copy_host_text(host.key));
  const auto type = host.value.type;
  if (type == BREL_METADATA_STRING) {
    auto text = copy_host_text(host.value.data.string);
    if (!text) {
      release_text(out.key);
      return std::unexpected(std::move(text.error()));
    }
    out.value.data.string = *text;
  } else if (type < BREL_METADATA_ADDRESS || type > BREL_METADATA_STRING) {
    const auto& bin = host.value.data.binary;
    auto bytes = copy_bytes(bin.payload, bin.payload == nullptr ? 0 : bin.length);
    if (!bytes) {
      release_text(out.key);
      return std::unexpected(std::move(bytes.error()));
    }
    std::memset(&out.value.data, 0, sizeof out.value.data);
    out.value.type = BREL_METADATA_BINARY;
    out.value.data.binary = *bytes;
  }
  return out;
}

void ElementOps<BrelRevisionTreeMetadataSetEntry>::release(BrelRevisionTreeMetadataSetEntry& e) {
  release_text(e.key);
  const auto type = e.value.type;
  if (type == BREL_METADATA_STRING) {
    release_text(e.value.data.string);
  } else if (type < BREL_METADATA_ADDRESS || type > BREL_METADATA_STRING) {
    release_bytes(e.value.data.binary);
  }
}

CopyResult<OwnedText> copy_text(const BrelText& host) {
  return OwnedText(BREL_TRY(copy_host_text(host)));
}

BrelText path_into_c_string(std::filesystem::path&& path) {
  std::filesystem::path owned = std::move(path);
  return to_c_string(brel_base::text::lossy_utf8(owned.native()));
}

}  // namespace brel::interface
