#pragma once

// Turning arbitrary text into one file or directory name.

#include <string>
#include <string_view>

namespace brel_revision::util::sanitize {

// `name` with each character that a file name on some system does not admit replaced by
// "_": the quotation mark, '*', '/', ':', '<', '>', '?', '\\', '|', every control character
// below U+0020 and U+007F. Every other character, non-ASCII included, stays, so the result
// has as many characters as `name`. A name that is exactly "." or ".." would name the
// directory itself or its parent; it becomes "_" or "__".
std::string sanitize_file_name(std::string_view name);

}  // namespace brel_revision::util::sanitize
