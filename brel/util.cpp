#include "brel/util.h"

#include <string_view>

#include "brel-base/text.h"

namespace brel::util {

std::optional<std::string> validate_utf8(const BrelText& text) {
  if (text.len == 0) return std::nullopt;
  // A length with no bytes behind it cannot be read, so it cannot be valid.
  if (text.ptr == nullptr) return std::string();
  if (brel_base::text::is_valid_utf8(std::string_view(text.ptr, text.len))) return std::nullopt;
  return std::string();
}

std::optional<std::string> validate_metadata_value(const BrelMetadataValue& value) {
  if (value.type != BREL_METADATA_STRING) return std::nullopt;
  return validate_utf8(value.data.string);
}

}  // namespace brel::util
