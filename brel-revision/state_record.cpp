#include "brel-revision/state_record.h"

#include <bit>
#include <string>

#include <fmt/format.h>

namespace brel_revision::state {

namespace es = brel_error_set;

static_assert(std::endian::native == std::endian::little, "state records are read and written in place");

StateResult<StateRecord> decode_state_record(std::span<const std::uint8_t> stored, std::source_location loc) {
  if (stored.size() != kStateRecordBytes)
    return es::fail<StateError>(
        es::Internal::message(fmt::format("state data is {} bytes, expected {}", stored.size(), kStateRecordBytes)),
        loc);
  StateRecord record;
  std::memcpy(record.bytes.data(), stored.data(), kStateRecordBytes);
  if (record.magic() != kStateMagic) return es::fail<StateError>(es::Internal::message("Corrupt header"), loc);
  const std::uint32_t version = record.version();
  if (version != 1 && version != 2) {
    const bool newer = version >= 3 && version <= 4094;
    return es::fail<StateError>(
        es::Internal::message(newer ? fmt::format("Upgrade format: {}", version)
                                    : fmt::format("Invalid format: {}", version)),
        loc);
  }
  record.set_flags(record.flags() & kStoredFlags);
  return record;
}

TreeHeader TreeHeader::fresh() {
  TreeHeader h;
  h.set_u32(kOffMagic, kTreeMagic);
  h.set_u32(kOffVersion, kTreeVersion);
  h.set_block_count(1);
  return h;
}

StateResult<TreeHeader> TreeHeader::decode(std::span<const std::uint8_t> stored, std::source_location loc) {
  if (stored.size() != kTreeHeaderBytes)
    return es::fail<StateError>(
        es::Internal::message(fmt::format("tree header is {} bytes, expected {}", stored.size(), kTreeHeaderBytes)),
        loc);
  TreeHeader h;
  std::memcpy(h.bytes.data(), stored.data(), kTreeHeaderBytes);
  if (h.magic() != kTreeMagic) return es::fail<StateError>(es::Internal::message("Tree corrupt header"), loc);
  if (h.version() != kTreeVersion)
    return es::fail<StateError>(es::Internal::message(fmt::format("Tree invalid format: {}", h.version())), loc);
  if (h.block_count() > kMaxBlockCount)
    return es::fail<StateError>(
        es::Oversized{fmt::format("tree block count {} exceeds limit {}", h.block_count(), kMaxBlockCount)}, loc);
  return h;
}

std::vector<Address> block_list_addresses(std::span<const std::uint8_t> list) {
  std::vector<Address> out;
  out.reserve(list.size() / kListEntryBytes);
  for (std::size_t at = 0; at + kListEntryBytes <= list.size(); at += kListEntryBytes)
    out.push_back(address_of(detail::load_hash(list.data() + at)));
  return out;
}

}  // namespace brel_revision::state
