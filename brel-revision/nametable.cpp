#include "brel-revision/nametable.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "brel-base/text.h"

namespace brel_revision::nametable {

namespace {

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

brel_storage::fragment::Address address_at(const std::uint8_t* p) {
  brel_storage::fragment::Address a;
  std::memcpy(a.hash.data(), p, a.hash.size());
  return a;
}

}  // namespace

std::shared_ptr<NameTable> NameTable::empty() {
  return from_buffers(brel_storage::Bytes::copy_of(std::span<const std::uint8_t>{}),
                      brel_storage::Bytes::copy_of(std::span<const std::uint8_t>{}));
}

std::shared_ptr<NameTable> NameTable::from_buffers(brel_storage::Bytes entries, brel_storage::Bytes data) {
  const std::uint64_t stored_slots = entries.size() / kSlotBytes;
  std::uint64_t slots = kSizeClasses.back();
  for (std::uint64_t c : kSizeClasses) {
    if (c >= stored_slots) {
      slots = c;
      break;
    }
  }
  if (stored_slots != slots || entries.size() != stored_slots * kSlotBytes) {
    const std::size_t bytes = static_cast<std::size_t>(std::max(slots, stored_slots) * kSlotBytes);
    brel_storage::Bytes widened = brel_storage::Bytes::allocate(bytes);
    std::memset(widened.mutable_data(), 0, bytes);
    std::memcpy(widened.mutable_data(), entries.data(), static_cast<std::size_t>(stored_slots * kSlotBytes));
    entries = std::move(widened);
    slots = std::max(slots, stored_slots);
  }
  return std::shared_ptr<NameTable>(new NameTable(std::move(entries), std::move(data), slots));
}

std::optional<std::string_view> NameTable::lookup(std::uint64_t key) const {
  std::shared_lock guard(lock_);
  const std::uint64_t n = slot_count_;
  if (n == 0 || key == 0) return std::nullopt;
  const std::uint64_t start = key % n;
  std::uint64_t at = start;
  do {
    const std::uint8_t* slot = entries_.data() + at * kSlotBytes;
    const std::uint64_t k = load_u64(slot);
    if (k == key) {
      const std::uint64_t offset = load_u64(slot + 8);
      const std::uint64_t size = data_.size();
      if (offset > size || size - offset < 4) return std::nullopt;
      std::uint32_t length;
      std::memcpy(&length, data_.data() + offset, 4);
      if (size - offset - 4 < length) return std::nullopt;
      std::string_view text(reinterpret_cast<const char*>(data_.data() + offset + 4), length);
      if (!brel_base::text::is_valid_utf8(text)) return std::nullopt;
      return text;
    }
    if (k == 0) return std::nullopt;
    at = at + 1 == n ? 0 : at + 1;
  } while (at != start);
  return std::nullopt;
}

asio::awaitable<StateResult<std::shared_ptr<NameTable>>> read(immutable::RepositoryRef repository,
                                                               immutable::ReadOptions options,
                                                               std::array<std::uint8_t, 32> root_hash) {
  std::array<std::uint8_t, kRootBytes> root{};
  brel_storage::fragment::Address root_address;
  root_address.hash = root_hash;
  auto root_task = immutable::read_exact(repository, root_address, std::nullopt, kRootBytes, options, root);
  BREL_CO_CHECK_CTX(co_await std::move(root_task), "deserializing name table");

  auto entries_task =
      immutable::read_data(repository, address_at(root.data() + 16), std::nullopt, kEntryBufferLimit, options);
  BREL_CO_TRY_CTX(auto entries, co_await std::move(entries_task), "reading name table entry buffer");
  auto data_task =
      immutable::read_data(repository, address_at(root.data() + 64), std::nullopt, kDataBufferLimit, options);
  BREL_CO_TRY_CTX(auto data, co_await std::move(data_task), "reading name table data buffer");
  co_return NameTable::from_buffers(std::move(entries), std::move(data));
}

}  // namespace brel_revision::nametable
