#include "brel-base/env.h"

#include <cstdlib>

#include "brel-base/text.h"

namespace brel_base::env {

std::optional<std::string_view> raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string_view> text(const char* name) {
  auto value = raw(name);
  if (!value || !brel_base::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

bool is_true(std::string_view value) { return value == "1" || brel_base::text::ascii_lower(value) == "true"; }

bool flag(const char* name) {
  auto value = raw(name);
  return value && is_true(*value);
}

std::optional<std::uint64_t> unsigned_in(const char* name, std::uint64_t min, std::uint64_t max) {
  auto value = raw(name);
  if (!value) return std::nullopt;
  auto n = brel_base::text::parse_unsigned(*value);
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

}  // namespace brel_base::env
