#pragma once

// The one reader of the process environment. Each setting keeps its own rules for what
// it accepts; these are the pieces they are made of.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brel_base::env {

// The variable's bytes as set; none when it is not set. The view ends where the value's
// terminating NUL stands, so data() is the value as a C string.
std::optional<std::string_view> raw(const char* name);

// The variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string_view> text(const char* name);

// Whether the variable is set, whatever its value.
bool is_set(const char* name);

// Exactly "1", or "true" in any letter case.
bool is_true(std::string_view value);
// The variable is set and is_true.
bool flag(const char* name);

// The variable as text::parse_unsigned reads it, when it lies in [min, max]; none
// otherwise.
std::optional<std::uint64_t> unsigned_in(const char* name, std::uint64_t min, std::uint64_t max);

}  // namespace brel_base::env
