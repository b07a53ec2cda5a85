#include "brel/revision_tree/metadata_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace metadata_set_test_cases {

namespace ms = brel::revision_tree::metadata_set;

namespace {
BrelRevisionTreeMetadataSetEntry text_entry(std::uint64_t id, const std::string& key, const std::string& value) {
  BrelRevisionTreeMetadataSetEntry e{};
  e.entry_id = id;
  e.key = BrelText{key.data(), key.size()};
  e.value.type = 6;
  e.value.data.string = BrelText{value.data(), value.size()};
  return e;
}
}  // namespace

TEST(MetadataSetChecks, RefusalsNameTheEntry) {
  const std::string k = "k", v = "v", empty;
  // 1048576 - 20 - 1 byte key leaves 1048555 bytes of value: the largest that fits.
  const std::string fits(1048555, 'x'), too_big(1048556, 'x');
  struct Case {
    std::vector<BrelRevisionTreeMetadataSetEntry> entries;
    std::uint64_t refused_id;
    const char* message;
  };
  const Case cases[] = {
      {{text_entry(7, k, v), text_entry(0, k, v), text_entry(7, k, v)}, 7,
       "invalid arguments: entry 2: two entries share one caller id"},
      {{text_entry(1, k, v), text_entry(0, k, v), text_entry(2, empty, v)}, 2,
       "invalid arguments: entry 2: key must not be empty"},
      {{text_entry(1, k, fits), text_entry(3, k, too_big)}, 3,
       "invalid arguments: entry 1: entry does not fit in a revision's 1048576 byte metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = ms::check_entries(c.entries);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().entry_id, c.refused_id);
    EXPECT_EQ(result.error().error.code(), 3);
    EXPECT_EQ(result.error().error.to_string(), c.message);
  }
}

TEST(MetadataSetChecks, ValuesBecomeStoredBytesAndTags) {
  BrelMetadataValue boolean{};
  boolean.type = 2;
  boolean.data.boolean = 9;
  BrelMetadataValue number{};
  number.type = 5;
  number.data.numeric = 0x0102;
  const std::uint8_t raw[] = {1, 2, 3};
  BrelMetadataValue other{};
  other.type = 42;
  other.data.binary = BrelBinary{raw, 3};
  EXPECT_EQ(ms::stored_value(boolean), (std::pair<std::vector<std::uint8_t>, std::uint8_t>{{1}, 2}));
  EXPECT_EQ(ms::stored_value(number),
            (std::pair<std::vector<std::uint8_t>, std::uint8_t>{{2, 1, 0, 0, 0, 0, 0, 0}, 5}));
  EXPECT_EQ(ms::stored_value(other), (std::pair<std::vector<std::uint8_t>, std::uint8_t>{{1, 2, 3}, 255}));

  const std::string k = "k", v = "v";
  std::vector<BrelRevisionTreeMetadataSetEntry> entries{text_entry(0, k, v), text_entry(0, k, v)};
  auto checked = ms::check_entries(entries);
  ASSERT_TRUE(checked.has_value()) << "entries without a caller id are never compared";
  ASSERT_EQ(checked->size(), 2u);
  EXPECT_EQ((*checked)[1].index, 1u);
  EXPECT_EQ((*checked)[1].type_tag, 6);
}

}  // namespace metadata_set_test_cases
