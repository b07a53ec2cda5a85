#pragma once

// The library's one home for UTF-8 and small text helpers. Well-formed UTF-8 means: no
// overlong forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF and no
// sequence cut off at the end. NUL bytes are valid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brel_base::text {

// One decoded character, or the bytes one invalid sequence spans.
struct Utf8Step {
  char32_t code_point;  // U+FFFD for an invalid sequence
  std::size_t length;   // bytes taken, at least 1
  bool valid;
};

inline constexpr char32_t kReplacement = 0xFFFD;

// The character at the start of `bytes`, which must not be empty. An invalid sequence
// takes its maximal prefix that could still begin a well-formed one (at least one byte),
// so that one replacement character stands for it.
Utf8Step decode_utf8(std::string_view bytes);

// The character that ends `bytes`, which must not be empty: when the last one to four
// bytes are one well-formed sequence, that character; otherwise invalid, one byte long.
Utf8Step decode_utf8_last(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends a code point (at most U+10FFFF, not a surrogate) in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Whether byte offset i of s is the start or end of a character: 0, the size, or a byte
// that is not a continuation byte.
bool is_char_boundary(std::string_view s, std::size_t i);

// Length of the text in UTF-16 code units: two for a character above U+FFFF, one for any
// other character and one for every byte of an invalid sequence.
std::size_t utf16_length(std::string_view s);

// The White_Space property of Unicode.
bool is_white_space(char32_t c);

// The text without white space at either end; invalid bytes are never white space.
std::string_view trim(std::string_view text);

// The trimmed text; none when the text is absent or trims to nothing.
std::optional<std::string_view> non_empty_trimmed(const std::optional<std::string>& text);

// A decimal whole number: an optional leading '+', then the digits 0 to 9 only (no
// blanks, no '-'); none for anything else, for the empty text and above 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The text with A to Z made small; every other byte is kept.
std::string ascii_lower(std::string_view text);

}  // namespace brel_base::text
