#pragma once

// Leaf checks of the texts a host hands in. Both only look: nothing is copied, kept or
// allocated; a failing check yields the empty field path, which the callers complete
// with the names of the enclosing fields on the way out.

#include <optional>
#include <string>
#include <string_view>

#include "brel/include/brel.h"

namespace brel::util {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut off at the end. NUL bytes are valid.
bool is_valid_utf8(std::string_view bytes);

// Valid (none) or the empty field path. A text of length 0 is valid and its pointer is
// not read.
std::optional<std::string> validate_utf8(const BrelText& text);

// Only a string value (type 6) is looked into; every other type is valid unread.
std::optional<std::string> validate_metadata_value(const BrelMetadataValue& value);

}  // namespace brel::util
