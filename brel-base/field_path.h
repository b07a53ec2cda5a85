#pragma once

// Paths that name one field inside the argument records handed in by the host,
// e.g. "globals.repository_path", "paths[3]" or "items[2].inner".
//
// A path is built from the inside out: the check of a single text yields the
// empty path, and every enclosing array or record puts its index or field name
// in front on the way out. Only the first invalid field is ever reported, so a
// path is built at most once per call and only on failure.

#include <cstdint>
#include <string>
#include <string_view>

namespace brel_base::field_path {

// "[i]" for the empty path, "[i].path" otherwise.
std::string with_index(std::string path, std::uint64_t index);

// The name alone for the empty path, "name[i]..." when the path starts with an
// index, "name.path" otherwise.
std::string with_field(std::string path, std::string_view name);

// "{path} is not valid UTF-8".
std::string not_utf8_message(std::string path);

}  // namespace brel_base::field_path
