#include "brel/revision_tree/metadata_set.h"

#include <fmt/core.h>

#include <unordered_set>

namespace brel::revision_tree::metadata_set {

namespace es = brel_error_set;

namespace {

std::vector<std::uint8_t> bytes(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + size};
}

}  // namespace

std::pair<std::vector<std::uint8_t>, std::uint8_t> stored_value(const BrelMetadataValue& value) {
  switch (value.type) {
    case 1:
      return {bytes(&value.data.address, sizeof(BrelAddress)), 1};
    case 2:
      return {{static_cast<std::uint8_t>(value.data.boolean != 0 ? 1 : 0)}, 2};
    case 3:
      return {bytes(value.data.context, 16), 3};
    case 4:
      return {bytes(value.data.hash, 32), 4};
    case 5: {
      std::vector<std::uint8_t> out(8);
      for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value.data.numeric >> (8 * i));
      return {out, 5};
    }
    case 6:
      return {bytes(value.data.string.ptr, value.data.string.len), 6};
    default:
      return {bytes(value.data.binary.payload, value.data.binary.length), kBinaryTag};
  }
}

std::expected<std::vector<CheckedEntry>, Refusal> check_entries(
    std::span<const BrelRevisionTreeMetadataSetEntry> entries) {
  std::vector<CheckedEntry> checked;
  std::unordered_set<std::uint64_t> seen;
  auto refuse = [](std::size_t index, std::uint64_t id, std::string_view why,
                   std::source_location loc = std::source_location::current()) {
    return std::unexpected(Refusal{
        id, es::Traced<es::HandleError>::make(es::InvalidArguments{fmt::format("entry {}: {}", index, why)}, loc)});
  };
  checked.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.entry_id != 0 && !seen.insert(entry.entry_id).second) {
      return refuse(i, entry.entry_id, "two entries share one caller id");
    }
    if (entry.key.len == 0) return refuse(i, entry.entry_id, "key must not be empty");
    auto [value, tag] = stored_value(entry.value);
    // Compare without wrap-around: a key length near 2^64 is refused like any other.
    if (entry.key.len >= kMetadataLimit + 1 || value.size() + 20 >= kMetadataLimit + 1 - entry.key.len) {
      return refuse(i, entry.entry_id,
                    fmt::format("entry does not fit in a revision's {} byte metadata", kMetadataLimit));
    }
    checked.push_back(CheckedEntry{i, entry.entry_id, std::string(entry.key.ptr, entry.key.len), std::move(value), tag});
  }
  return checked;
}

}  // namespace brel::revision_tree::metadata_set
