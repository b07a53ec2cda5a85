#pragma once

// Small text helpers.

#include <optional>
#include <string>
#include <string_view>

namespace brel::text {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view text);

// The trimmed text; none when the text is absent or trims to nothing.
std::optional<std::string_view> non_empty_trimmed(const std::optional<std::string>& text);

}  // namespace brel::text
