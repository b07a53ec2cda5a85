#pragma once

// Keys of the repository-level records of the mutable store: a 32-byte key hash and a
// kind. The key hash is BLAKE3 over the name, the category and the id (32 lower-case
// hexadecimal digits) or a given text, one after the other without separators.

#include <array>
#include <cstdint>
#include <string_view>

namespace brel_revision::metadata {

struct MetadataKey {
  std::array<std::uint8_t, 32> key{};
  std::uint32_t kind = 0;

  // Kind by the category alone: 5 for "id", 4 for "repository-metadata", else 0.
  static MetadataKey make(std::string_view name, std::string_view category, const std::array<std::uint8_t, 16>& id);
  // The same with `text` in place of the hexadecimal id.
  static MetadataKey from_text(std::string_view name, std::string_view category, std::string_view text);
  // The key hash of `make` with kind 0 whatever the category.
  static MetadataKey plain(std::string_view name, std::string_view category, const std::array<std::uint8_t, 16>& id);
  // Category "instance-metadata", kind 6.
  static MetadataKey instance(std::string_view name, const std::array<std::uint8_t, 16>& id);
  // The record holding the hash of a repository's metadata block: ("yoz",
  // "repository-metadata", repository id), kind 4.
  static MetadataKey repository_metadata(const std::array<std::uint8_t, 16>& repository_id);

  friend bool operator==(const MetadataKey&, const MetadataKey&) = default;
};

}  // namespace brel_revision::metadata
