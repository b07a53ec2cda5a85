// The debug notation shared by errors and records.
#include <gtest/gtest.h>

#include <array>

#include "brel-error-set/debug.h"
#include "brel-error-set/records.h"

using namespace brel_error_set;

namespace {
// A node's flag table.
constexpr std::array<debug::FlagName, 27> kNodeFlags{{
    {"NoFlags", 0x0},        {"File", 0x1},
    {"Link", 0x2},           {"ExternalNameDeprecated", 0x4},
    {"Dirty", 0x8},          {"Staged", 0x10},
    {"StagedModify", 0x30},  {"StagedAdd", 0x50},
    {"StagedDelete", 0x90},  {"StagedMove", 0x110},
    {"StagedCopy", 0x210},   {"StagedMerge", 0x410},
    {"StagedMergeConflict", 0xc10}, {"StagedMergeResolved", 0x1c10},
    {"StagedMergeMine", 0x2410},    {"StagedMergeTheirs", 0x4410},
    {"StagedBits", 0x7ff0},  {"StagedMergeBits", 0x7c10},
    {"ActionBits", 0x3e0},   {"MergeBits", 0x7c00},
    {"DirtyModify", 0x28},   {"DirtyAdd", 0x48},
    {"DirtyDelete", 0x88},   {"DirtyMove", 0x108},
    {"DirtyCopy", 0x208},    {"DirtyBits", 0x3e8},
    {"Discarded", 0x8000},
}};
}  // namespace

TEST(DebugNotation, FlagNames) {
  struct Case {
    std::uint64_t value;
    std::string text;
  };
  const Case cases[] = {
      {0x0, "0x0"},
      {0x1, "File"},
      {0x30, "Staged | StagedModify"},
      {0x9, "File | Dirty"},
      {0x10000, "0x10000"},
      {0x10001, "File | 0x10000"},
      {0x8000, "Discarded"},
  };
  for (const Case& c : cases) {
    std::string s;
    debug::flag_names(s, c.value, kNodeFlags);
    EXPECT_EQ(s, c.text) << c.value;
  }
}

TEST(DebugNotation, Shapes) {
  std::string s;
  debug::Record(s, false, "BrelStore").number("handle_id", 7).finish();
  EXPECT_EQ(s, "BrelStore { handle_id: 7 }");
  s.clear();
  debug::Record(s, false, "BrelNotificationSubscribeArgs").finish();
  EXPECT_EQ(s, "BrelNotificationSubscribeArgs");
  s.clear();
  debug::Record(s, true, "R")
      .field("list",
             [](std::string& o, bool alt) {
               debug::List l(o, alt);
               l.value([](std::string& oo, bool) { oo += "1"; });
               l.value([](std::string& oo, bool) { oo += "2"; });
               l.finish();
             })
      .boolean("ok", true)
      .finish();
  EXPECT_EQ(s, "R {\n    list: [\n        1,\n        2,\n    ],\n    ok: true,\n}");
  s.clear();
  const std::string_view names[] = {"Keep", "Add", "Delete", "Move", "Copy", "Graft"};
  debug::enum_name(s, 5, names);
  EXPECT_EQ(s, "Graft");
  s.clear();
  const std::uint64_t value = 3;
  debug::optional(s, false, &value, [](std::string& o, bool) { o += "3"; });
  debug::optional(s, false, static_cast<const std::uint64_t*>(nullptr), [](std::string&, bool) {});
  EXPECT_EQ(s, "Some(3)None");
}

TEST(DebugNotation, RecordsOfTheCInterface) {
  std::string s;
  debug::record(s, BrelStore{7});
  EXPECT_EQ(s, "BrelStore { handle_id: 7 }");
  s.clear();
  debug::record(s, BrelRevisionTree{9});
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
  debug::record(s, item);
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
    debug::record(s, c.bytes);
    EXPECT_EQ(s, c.text);
  }
  s.clear();
  debug::record(s, BrelNotificationSubscribeArgs{});
  EXPECT_EQ(s, "BrelNotificationSubscribeArgs");
}
