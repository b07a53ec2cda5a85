#include "brel-revision/metadata_key.h"

#include <string>

#include "brel-storage/fragment.h"
#include "brel-storage/hash.h"

namespace brel_revision::metadata {

namespace {
std::uint32_t kind_of(std::string_view category) {
  if (category == "id") return 5;
  if (category == "repository-metadata") return 4;
  return 0;
}
}  // namespace

MetadataKey MetadataKey::from_text(std::string_view name, std::string_view category, std::string_view text) {
  return MetadataKey{brel_storage::hash::blake3_concat3(name, category, text), kind_of(category)};
}

MetadataKey MetadataKey::make(std::string_view name, std::string_view category,
                              const std::array<std::uint8_t, 16>& id) {
  return from_text(name, category, brel_storage::fragment::to_hex(id));
}

MetadataKey MetadataKey::plain(std::string_view name, std::string_view category,
                               const std::array<std::uint8_t, 16>& id) {
  MetadataKey key = make(name, category, id);
  key.kind = 0;
  return key;
}

MetadataKey MetadataKey::instance(std::string_view name, const std::array<std::uint8_t, 16>& id) {
  MetadataKey key = make(name, "instance-metadata", id);
  key.kind = 6;
  return key;
}

MetadataKey MetadataKey::repository_metadata(const std::array<std::uint8_t, 16>& repository_id) {
  return make("yoz", "repository-metadata", repository_id);
}

}  // namespace brel_revision::metadata
