#include "brel/node_path.h"

#include <gtest/gtest.h>

using brel::node_path::NodePath;
using brel::node_path::SharedNodePath;

TEST(SharedNodePath, FromText) {
  struct Case {
    std::string text, lower;
    std::string file_name_lower;
  };
  const Case cases[] = {
      {"Dir/File.TXT", "dir/file.txt", "file.txt"},
      {"", "", ""},
      {"a//b/", "a//b/", ""},
      {"Docs/Readme.MD", "docs/readme.md", "readme.md"},
      {"Readme.MD", "readme.md", "readme.md"},
      // Non-ASCII: the whole text by the Unicode rule; "İ" lower-cases to two characters.
      {"Ä/\xC4\xB0X", "ä/i\xCC\x87x", "i\xCC\x87x"},
      {"ΟΔΟΣ", "οδος", "οδος"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = SharedNodePath::from_text(c.text);
    EXPECT_EQ(p.text(), c.text);
    EXPECT_EQ(p.lower(), c.lower);
    EXPECT_EQ(p.text_range().end, c.text.size());
    EXPECT_EQ(p.lower_range().end, c.lower.size());
    EXPECT_EQ(p.file_name_lower(), c.file_name_lower);
    EXPECT_EQ(NodePath(c.text).file_name_lower(), c.file_name_lower);
  }
  EXPECT_TRUE(SharedNodePath::from_text("").is_root());
}

TEST(NodePath, SharedCopyDoesNotFollowTheOwner) {
  NodePath path("Top");
  path.push("Sub");
  auto shared = path.to_shared();
  path.push("More.TXT");
  EXPECT_EQ(path.text(), "Top/Sub/More.TXT");
  EXPECT_EQ(path.lower(), "top/sub/more.txt");
  EXPECT_EQ(shared.text(), "Top/Sub");
  EXPECT_EQ(shared.lower(), "top/sub");
  EXPECT_EQ(shared.file_name_lower(), "sub");
}

TEST(SharedNodePath, RangeOfAParent) {
  auto whole = SharedNodePath::from_text("A/B/C.D");
  // The parent "A/B" as a range of the same record.
  SharedNodePath parent(std::make_shared<SharedNodePath::Texts>(SharedNodePath::Texts{"A/B/C.D", "a/b/c.d"}),
                        {0, 3}, {0, 3});
  EXPECT_EQ(parent.text(), "A/B");
  EXPECT_EQ(parent.file_name_lower(), "b");
  EXPECT_EQ(whole.file_name_lower(), "c.d");
}
