// Full Unicode lower-case mapping of UTF-8 text, with the final-sigma rule.
#pragma once

#include <string>
#include <string_view>

namespace brel_storage::unicode {

// Lower-cases UTF-8 text character by character with the full lower-case mapping; a
// capital sigma that ends a word becomes final small sigma. Bytes that are not valid
// UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace brel_storage::unicode
