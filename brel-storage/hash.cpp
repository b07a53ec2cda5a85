#include "brel-storage/hash.h"

#include <blake3.h>
#include <xxhash.h>

#include <initializer_list>
#include <string>

#include "brel-storage/compress.h"
#include "brel-storage/unicode_lower.h"

namespace brel_storage::hash {

namespace {

Digest blake3_parts(std::initializer_list<std::string_view> parts) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::string_view part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace

Digest blake3(std::span<const uint8_t> bytes) { return blake3_parts({as_text(bytes)}); }
Digest blake3(std::string_view text) { return blake3_parts({text}); }
Digest blake3_concat2(std::string_view a, std::string_view b) { return blake3_parts({a, b}); }
Digest blake3_concat3(std::string_view a, std::string_view b, std::string_view c) {
  return blake3_parts({a, b, c});
}
Digest blake3_concat4(std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d) {
  return blake3_parts({a, b, c, d});
}

Result<Digest> fragment_hash(const fragment::Fragment& fragment, std::span<const uint8_t> payload,
                             std::source_location loc) {
  if (payload.size() != fragment.size_payload) {
    return std::unexpected(internal_error("Invalid payload size for fragment hash", loc));
  }
  if (!fragment.is_compressed()) return blake3(payload);
  auto content = BREL_TRY(compress::decompress_fragment(fragment, payload, loc));
  if (content.content.size() != fragment.size_content) {
    return std::unexpected(
        internal_error("Invalid content size for fragment hash after decompression", loc));
  }
  return blake3(content.content.span());
}

}  // namespace brel_storage::hash

namespace brel_storage {

uint64_t name_hash(std::string_view name) {
  if (name.size() <= 64) {
    char buf[64];
    bool ascii = true;
    for (size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (ascii) return XXH3_64bits(buf, name.size());
  }
  const std::string lower = unicode::to_lower(name);
  return XXH3_64bits(lower.data(), lower.size());
}

}  // namespace brel_storage
