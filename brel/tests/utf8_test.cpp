#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brel/util.h"

namespace utf8_test_cases {

namespace {

BrelText text(const std::string& s) { return BrelText{s.data(), s.size()}; }

// The decoder's own table is in brel-base/tests/text_test.cpp; here only how a host
// text maps to the check's answer.
TEST(Utf8Check, HostTextGivesTheEmptyPathWhenInvalid) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abc", true},
      {std::string("a\0b", 3), true},  // NUL inside
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC0\xAF", false},             // overlong '/'
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"ab\xE2\x82", false},           // cut off at the end
  };
  for (const auto& c : cases) {
    auto path = brel::util::validate_utf8(text(c.bytes));
    EXPECT_EQ(!path.has_value(), c.valid) << testing::PrintToString(c.bytes);
    if (path) {
      EXPECT_EQ(*path, "");
    }
  }
}

TEST(Utf8Check, EmptyTextIsValidWithoutReadingThePointer) {
  EXPECT_FALSE(brel::util::validate_utf8(BrelText{nullptr, 0}));
  EXPECT_FALSE(brel::util::validate_utf8(BrelText{reinterpret_cast<const char*>(0x1), 0}));
}

TEST(Utf8Check, MetadataValueOnlyStringsAreRead) {
  const std::string bad = "\xFF\xFE";
  BrelMetadataValue v{};
  for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 255u}) {
    v.type = type;
    // The payload would be garbage as a text; it must not be read.
    v.data.string = BrelText{reinterpret_cast<const char*>(0x10), 1u << 30};
    EXPECT_FALSE(brel::util::validate_metadata_value(v)) << type;
  }
  v.type = BREL_METADATA_STRING;
  v.data.string = text(bad);
  EXPECT_EQ(brel::util::validate_metadata_value(v), std::optional<std::string>(""));
  v.data.string = BrelText{"ok", 2};
  EXPECT_FALSE(brel::util::validate_metadata_value(v));
}

}  // namespace

}  // namespace utf8_test_cases
