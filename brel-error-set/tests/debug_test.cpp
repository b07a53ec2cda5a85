// The debug notation shared by errors and records.
#include <gtest/gtest.h>

#include <array>

#include "brel-error-set/debug.h"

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

