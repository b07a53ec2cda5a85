// The hash functions shared by the whole program: BLAKE3 digests (fragment hashes and
// mutable-store keys) and the case-insensitive 64-bit name hash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "brel-storage/error.h"
#include "brel-storage/fragment.h"

namespace brel_storage::hash {

using Digest = fragment::Hash;

Digest blake3(std::span<const uint8_t> bytes);
Digest blake3(std::string_view text);
// BLAKE3 of the plain concatenation of the parts (no separators).
Digest blake3_concat2(std::string_view a, std::string_view b);
Digest blake3_concat3(std::string_view a, std::string_view b, std::string_view c);
Digest blake3_concat4(std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d);

// The fragment hash: BLAKE3 of the fragment's content (the payload, decompressed first when
// it is compressed; a fragment list is hashed over its list bytes).
Result<Digest> fragment_hash(const fragment::Fragment& fragment, std::span<const uint8_t> payload,
                             std::source_location loc = std::source_location::current());

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace brel_storage::hash

namespace brel_storage {

// Case-insensitive hash of a node name (UTF-8): XXH3-64, seed 0, of the full Unicode
// lower-case form. ASCII names of up to 64 bytes are hashed without allocating.
uint64_t name_hash(std::string_view name);

}  // namespace brel_storage
