#include "brel-base/field_path.h"

#include <fmt/core.h>

namespace brel_base::field_path {

std::string with_index(std::string path, std::uint64_t index) {
  if (path.empty()) return fmt::format("[{}]", index);
  return fmt::format("[{}].{}", index, path);
}

std::string with_field(std::string path, std::string_view name) {
  if (path.empty()) return std::string(name);
  if (path.front() == '[') return fmt::format("{}{}", name, path);
  return fmt::format("{}.{}", name, path);
}

std::string not_utf8_message(std::string path) {
  path.append(" is not valid UTF-8");
  return path;
}

}  // namespace brel_base::field_path
