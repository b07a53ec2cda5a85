#include "brel-base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace text = brel_base::text;

std::string shown(const std::string& bytes) { return testing::PrintToString(bytes); }

// The first character of each text: what it decodes to and how many bytes it takes.
TEST(Utf8, DecodeFirstCharacter) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t code_point;  // U+FFFD when invalid
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"a", true, 'a', 1},
      {std::string("\0", 1), true, 0, 1},
      {"\x7F", true, 0x7F, 1},
      {"\xC2\x80", true, 0x80, 2},              // smallest two-byte form
      {"\xC3\xA9", true, 0xE9, 2},
      {"\xDF\xBF", true, 0x7FF, 2},
      {"\xE0\xA0\x80", true, 0x800, 3},         // smallest three-byte form
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xED\x9F\xBF", true, 0xD7FF, 3},        // just below the surrogates
      {"\xEE\x80\x80", true, 0xE000, 3},        // just above them
      {"\xEF\xBF\xBF", true, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", true, 0x10000, 4},   // smallest four-byte form
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},  // the largest code point
      // Invalid: the length is the prefix that one replacement character stands for.
      {"\x80", false, 0xFFFD, 1},               // lone continuation byte
      {"\xBF\x80", false, 0xFFFD, 1},
      {"\xC0\xAF", false, 0xFFFD, 1},           // overlong lead: starts nothing
      {"\xC1\xBF", false, 0xFFFD, 1},
      {"\xE0\x80\xAF", false, 0xFFFD, 1},       // overlong three-byte form
      {"\xE0\x9F\xBF", false, 0xFFFD, 1},
      {"\xF0\x80\x80\xAF", false, 0xFFFD, 1},   // overlong four-byte form
      {"\xF0\x8F\xBF\xBF", false, 0xFFFD, 1},
      {"\xED\xA0\x80", false, 0xFFFD, 1},       // surrogate U+D800
      {"\xED\xBF\xBF", false, 0xFFFD, 1},       // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false, 0xFFFD, 1},   // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0xFFFD, 1},
      {"\xFF", false, 0xFFFD, 1},
      {"\xC3", false, 0xFFFD, 1},               // cut off at the end
      {"\xE2\x82", false, 0xFFFD, 2},
      {"\xF0\x9F\x98", false, 0xFFFD, 3},
      {"\xE2\x28\xA1", false, 0xFFFD, 1},       // bad continuation
      {"\xE2\x82\x28", false, 0xFFFD, 2},
      {"\xF0\x9F\x98\x28", false, 0xFFFD, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.bytes));
    const auto step = text::decode_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
    // Each text is one character or starts with an invalid sequence.
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
    // A valid character encodes back to its own bytes.
    if (c.valid) {
      std::string again;
      text::append_utf8(again, step.code_point);
      EXPECT_EQ(again, c.bytes.substr(0, c.length));
    }
  }
}

TEST(Utf8, WholeTextIsValid) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"abc", true},
      {std::string("a\0b", 3), true},  // NUL inside
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"ab\xE2\x82", false},           // cut off at the end
      {"\xE2\x82\xAC\x80", false},     // stray continuation after a whole character
      {"a\xC0\xAF", false},
      {"a\xED\xA0\x80z", false},
      {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << shown(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPrefix) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a\xE2\x82\xAC" "b", "a\xE2\x82\xAC" "b"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // one prefix, one replacement
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\xC0\xAF", r + r},              // C0 starts nothing
      {"\xED\xA0\x80", r + r + r},      // a surrogate is three bad bytes
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE2\x28\xA1", r + "(" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << shown(c.in);
  }
}

TEST(Utf8, DecodeLastCharacter) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t code_point;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"ab", true, 'b', 1},
      {"a\xC3\xA9", true, 0xE9, 2},
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"a\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"a\xE2\x82", false, 0xFFFD, 1},          // cut off
      {"\xE2\x82\xAC\x80", false, 0xFFFD, 1},   // one continuation too many
      {"\x80\x80\x80\x80", false, 0xFFFD, 1},
      {"a\xED\xA0\x80", false, 0xFFFD, 1},      // surrogate
      {"\xC0\xA0", false, 0xFFFD, 1},           // overlong blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.bytes));
    const auto step = text::decode_utf8_last(c.bytes);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
  }
}

TEST(Utf8, CharBoundaries) {
  const std::string s = "a\xC3\xA9" "b";
  const bool want[] = {true, true, false, true, true};
  for (std::size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(text::is_char_boundary(s, i), want[i]) << i;
  EXPECT_FALSE(text::is_char_boundary(s, s.size() + 1));
}

TEST(Utf8, Utf16Length) {
  struct Case {
    std::string bytes;
    std::size_t units;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9\xE2\x82\xAC", 2},
      {"\xF0\x9F\x98\x80", 2},       // a surrogate pair
      {"\xFF", 1},
      {"\xE2\x82", 2},               // every invalid byte is one unit
      {"\xF0" "aaa", 4},             // a four-byte lead before plain letters is one byte
      {"\xE2\x82" "a", 3},
      {"\xED\xA0\x80", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf16_length(c.bytes), c.units) << shown(c.bytes);
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000 word\u00a0\t", "word"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u3000", "x"},
      {"a b", "a b"},                   // inner blanks stay
      {"\u200b x \u200b", "\u200b x \u200b"},  // zero width space is not white space
      {"\xFF x", "\xFF x"},             // invalid bytes are kept and stop the trim
      {" x \xE2\x82", "x \xE2\x82"},
      // Overlong forms of a blank and of U+0085 are invalid, not white space.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"\xE0\x80\xA0x\xE0\x82\x85", "\xE0\x80\xA0x\xE0\x82\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.out) << shown(c.in);
  }
  EXPECT_EQ(text::non_empty_trimmed(std::string(" \u2003 ")), std::nullopt);
  EXPECT_EQ(text::non_empty_trimmed(std::nullopt), std::nullopt);
  EXPECT_EQ(text::non_empty_trimmed(std::string(" a b ")), "a b");
}

TEST(Text, ParseUnsigned) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"8", 8},
      {"+8", 8},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one above the largest
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 8", std::nullopt},                    // no blanks
      {"8 ", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},              // other digits are not digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_unsigned(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(Text, AsciiLower) {
  EXPECT_EQ(text::ascii_lower("IoCp-09_Z@[`{"), "iocp-09_z@[`{");
  // Only A to Z change: other letters and bytes stay as they are.
  EXPECT_EQ(text::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
}

}  // namespace
