#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <string>

#include "brel-storage/fragment.h"
#include "brel-storage/hash.h"
#include "brel-storage/unicode_lower.h"

namespace fragment_hash_test_cases {

namespace {

using brel_storage::name_hash;
using brel_storage::fragment::Address;
using brel_storage::fragment::parse_address;
using brel_storage::fragment::to_string;
using Kind = brel_storage::fragment::AddressParseError::Kind;

const std::string kHash =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kContext = "000102030405060708090a0b0c0d0e0f";

TEST(Address, TextFormRoundTrips) {
  auto parsed = parse_address(kHash + "-" + kContext);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->hash[0], 0xaf);
  EXPECT_EQ(parsed->hash[31], 0x62);
  EXPECT_EQ(parsed->context[15], 0x0f);
  EXPECT_EQ(to_string(*parsed), kHash + "-" + kContext);
}

TEST(Address, HashAloneHasZeroContextAndPrintsIt) {
  std::string upper = kHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto parsed = parse_address(upper);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->context, Address{}.context);
  EXPECT_EQ(to_string(*parsed), kHash + "-" + std::string(32, '0'));
  EXPECT_EQ(Address::from_bytes(parsed->to_bytes()), *parsed);
}

// Every number in decimal, the largest ones included, in both forms.
TEST(Fragment, DebugText) {
  const brel_storage::fragment::Fragment f{0x40001, 40, UINT64_MAX};
  std::string line;
  f.debug(line, false);
  EXPECT_EQ(line, "Fragment { flags: 262145, size_payload: 40, size_content: 18446744073709551615 }");
  std::string lines;
  brel_storage::fragment::Fragment{}.debug(lines, true);
  EXPECT_EQ(lines, "Fragment {\n    flags: 0,\n    size_payload: 0,\n    size_content: 0,\n}");
}

TEST(Address, BadTextsAreRefusedWithTheReason) {
  struct Case {
    std::string text;
    Kind kind;
    size_t part;
    size_t index;
  };
  const Case cases[] = {
      {kHash.substr(1), Kind::WrongLength, 0, 0},
      {kHash + "-" + kContext + "-" + kContext, Kind::TooManyParts, 0, 0},
      {kHash + "-" + kContext.substr(2), Kind::WrongLength, 1, 0},
      {kHash + "-", Kind::WrongLength, 1, 0},
      {"-" + kContext, Kind::WrongLength, 0, 0},
      {kHash.substr(0, 10) + "g" + kHash.substr(11), Kind::InvalidCharacter, 0, 10},
      {kHash + "-" + kContext.substr(0, 31) + " ", Kind::InvalidCharacter, 1, 31},
      {"", Kind::WrongLength, 0, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_address(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
    EXPECT_EQ(parsed.error().part, c.part) << c.text;
    if (c.kind == Kind::InvalidCharacter) {
      EXPECT_EQ(parsed.error().index, c.index) << c.text;
      EXPECT_NE(parsed.error().message().find(std::to_string(c.index)), std::string::npos);
    }
  }
  EXPECT_NE(parse_address(kHash.substr(1)).error().message().find("wrong length 63"),
            std::string::npos);
}

TEST(Blake3, DigestsAndConcatenation) {
  // BLAKE3 of the empty input.
  EXPECT_EQ(brel_storage::fragment::to_hex(brel_storage::hash::blake3(std::string_view{})),
            kHash);
  EXPECT_EQ(brel_storage::hash::blake3_concat3("yoz", "id", "main"),
            brel_storage::hash::blake3("yozidmain"));
  EXPECT_EQ(brel_storage::hash::blake3_concat2("yoz", "merge-dirty-tracking"),
            brel_storage::hash::blake3("yozmerge-dirty-tracking"));
  EXPECT_EQ(brel_storage::hash::blake3_concat4("yoz", "branch-head", "ab", "cd"),
            brel_storage::hash::blake3("yozbranch-headabcd"));
}

uint64_t xxh3(const std::string& s) { return XXH3_64bits(s.data(), s.size()); }

TEST(NameHash, KnownAnswersAndCaseInsensitivity) {
  EXPECT_EQ(name_hash(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(name_hash("README.md"), name_hash("readme.md"));
  EXPECT_EQ(name_hash("ReadMe.MD"), xxh3("readme.md"));
  const std::string long_name(65, 'X');
  EXPECT_EQ(name_hash(long_name), xxh3(std::string(65, 'x')));
  const std::string exactly64 = std::string(63, 'Q') + "Z";
  EXPECT_EQ(name_hash(exactly64), xxh3(std::string(63, 'q') + "z"));
  // Non-ASCII: the fast path and the general path agree on the same lower-case text.
  EXPECT_EQ(name_hash("ÄRGER.txt"), xxh3("ärger.txt"));
  EXPECT_EQ(name_hash("ÄRGER.txt"), name_hash("äRGER.TXT"));
}

TEST(UnicodeLower, FullMappingAndFinalSigma) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος"},             // sigma ending a word: final form
      {"ΣΑΣ ΣΑΣ", "σας σας"},       // first sigma of a word is not final
      {"Σ", "σ"},                   // no cased letter before: not final
      {"ΑΣ.txt", "ασ.txt"},         // the dot is case-ignorable and a cased letter follows
      {"ΑΣ-1", "ας-1"},             // '-' ends the word
      {"İstanbul", "i̇stanbul"},     // maps to two characters
      {"ÅNGSTRÖM Ǆ", "ångström ǆ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"𐐀", "𐐨"},                   // outside the basic plane
      {std::string("\xff\xfe" "AB"), std::string("\xff\xfe" "ab")},  // invalid bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(brel_storage::unicode::to_lower(c.in), c.out) << c.in;
  EXPECT_NE(name_hash("ΟΔΟΣ"), name_hash("ΟΔΣΟ"));
  EXPECT_EQ(name_hash("ΟΔΟΣ"), xxh3("οδος"));
  EXPECT_EQ(name_hash("ΣΟΔΟ"), xxh3("σοδο"));
}

}  // namespace

}  // namespace fragment_hash_test_cases
