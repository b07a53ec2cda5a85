#include "brel-base/field_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fp = brel_base::field_path;

TEST(FieldPath, BuildersTable) {
  struct Case {
    std::string path;
    std::optional<std::uint64_t> index;  // with_index when set, with_field otherwise
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 3, "", "[3]"},
      {"name", 3, "", "[3].name"},
      {"[1]", 0, "", "[0].[1]"},
      {"", 18446744073709551615ull, "", "[18446744073709551615]"},
      {"", std::nullopt, "resource", "resource"},
      {"[3]", std::nullopt, "paths", "paths[3]"},
      {"[2].inner", std::nullopt, "items", "items[2].inner"},
      {"repository_path", std::nullopt, "globals", "globals.repository_path"},
  };
  for (const auto& c : cases) {
    auto got = c.index ? fp::with_index(c.path, *c.index) : fp::with_field(c.path, c.name);
    EXPECT_EQ(got, c.expected) << "path '" << c.path << "'";
  }
}

TEST(FieldPath, NestedPathsComposeFromTheInsideOut) {
  // An invalid inner field of element 2 of the array field items, inside the
  // argument record (no prefix), and the same under the globals record.
  auto path = fp::with_field(fp::with_index(fp::with_field("", "inner"), 2), "items");
  EXPECT_EQ(path, "items[2].inner");
  EXPECT_EQ(fp::with_field(path, "globals"), "globals.items[2].inner");
  EXPECT_EQ(fp::with_field(fp::with_index("", 0), "paths"), "paths[0]");
}

TEST(FieldPath, NotUtf8Message) {
  EXPECT_EQ(fp::not_utf8_message("paths[3]"), "paths[3] is not valid UTF-8");
  EXPECT_EQ(fp::not_utf8_message(fp::with_field("repository_path", "globals")),
            "globals.repository_path is not valid UTF-8");
}
