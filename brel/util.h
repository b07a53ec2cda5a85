#pragma once

// Leaf checks of the texts a host hands in. Both only look: nothing is copied, kept or
// allocated; a failing check yields the empty field path, which the callers complete
// with the names of the enclosing fields on the way out. What well-formed UTF-8 is,
// brel-base/text.h says.

#include <optional>
#include <string>

#include "brel/include/brel.h"

namespace brel::util {

// Valid (none) or the empty field path. A text of length 0 is valid and its pointer is
// not read.
std::optional<std::string> validate_utf8(const BrelText& text);

// Only a string value (type 6) is looked into; every other type is valid unread.
std::optional<std::string> validate_metadata_value(const BrelMetadataValue& value);

}  // namespace brel::util
