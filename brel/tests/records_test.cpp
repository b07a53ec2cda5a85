// Debug texts of the C records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "brel/records.h"

namespace records_test_cases {

using namespace brel;

TEST(DebugNotation, RecordsOfTheCInterface) {
  std::string s;
  records::record(s, BrelStore{7});
  EXPECT_EQ(s, "BrelStore { handle_id: 7 }");
  s.clear();
  records::record(s, BrelRevisionTree{9});
  EXPECT_EQ(s, "BrelRevisionTree { handle_id: 9 }");
  s.clear();
  std::uint8_t buf[4];
  BrelStorageGetItem item{};
  item.id = 1;
  item.offset = 2;
  item.length = 3;
  item.streaming = 1;
  item.local_cache = 0;
  item.data_out = BrelBytesMut{buf, 4};
  records::record(s, item);
  EXPECT_EQ(s,
            "BrelStorageGetItem { id: 1, offset: 2, length: 3, streaming: 1, local_cache: 0, "
            "data_out: BrelBytesMut { supplied: true, len: 4 } }");
  struct Case {
    BrelBytesMut bytes;
    std::string text;
  };
  for (const Case& c : {Case{{nullptr, 4}, "BrelBytesMut { supplied: false, len: 4 }"},
                        Case{{buf, 0}, "BrelBytesMut { supplied: false, len: 0 }"},
                        Case{{buf, -1}, "BrelBytesMut { supplied: false, len: 18446744073709551615 }"}}) {
    s.clear();
    records::record(s, c.bytes);
    EXPECT_EQ(s, c.text);
  }
  s.clear();
  records::record(s, BrelNotificationSubscribeArgs{});
  EXPECT_EQ(s, "BrelNotificationSubscribeArgs");
}

}  // namespace records_test_cases
