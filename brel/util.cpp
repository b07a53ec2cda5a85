#include "brel/util.h"

#include <cstdint>

namespace brel::util {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const std::uint8_t b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte, overlong lead C0/C1, or F5..FF
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += need + 1;
  }
  return true;
}

std::optional<std::string> validate_utf8(const BrelText& text) {
  if (text.len == 0) return std::nullopt;
  if (is_valid_utf8(std::string_view(text.ptr, text.len))) return std::nullopt;
  return std::string();
}

std::optional<std::string> validate_metadata_value(const BrelMetadataValue& value) {
  if (value.type != BREL_METADATA_STRING) return std::nullopt;
  return validate_utf8(value.data.string);
}

}  // namespace brel::util
