// Checking the entries of a revision-tree metadata-set batch before any of them is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "brel-error-set/traced.h"
#include "brel/include/brel.h"

namespace brel::revision_tree::metadata_set {

inline constexpr std::uint64_t kMetadataLimit = 1048576;
inline constexpr std::uint8_t kBinaryTag = 255;

struct CheckedEntry {
  std::size_t index = 0;
  std::uint64_t entry_id = 0;
  std::string key;
  std::vector<std::uint8_t> value;
  std::uint8_t type_tag = 0;
};

// The refusal of a batch: the refused entry's caller id (for its completion event with
// code 3) and the error the batch ends with.
struct Refusal {
  std::uint64_t entry_id = 0;
  brel_error_set::Traced<brel_error_set::HandleError> error;
};

// The stored bytes and type tag of a host value (types 1 to 6 as they are, any other
// type as binary with tag 255).
std::pair<std::vector<std::uint8_t>, std::uint8_t> stored_value(const BrelMetadataValue& value);

// Checks every entry in order; the first bad one refuses the whole batch.
std::expected<std::vector<CheckedEntry>, Refusal> check_entries(
    std::span<const BrelRevisionTreeMetadataSetEntry> entries);

}  // namespace brel::revision_tree::metadata_set
