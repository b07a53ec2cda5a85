#include "brel-revision/util/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace path_test_cases {

namespace {

using brel_revision::util::path::NodePath;
using brel_revision::util::path::SharedNodePath;
namespace path = brel_revision::util::path;

std::vector<SharedNodePath> shared(const std::vector<std::string>& texts) {
  std::vector<SharedNodePath> out;
  for (const auto& t : texts) out.push_back(SharedNodePath::from_text(t));
  return out;
}

std::vector<std::string> texts(const std::vector<SharedNodePath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(p.as_str());
  return out;
}

TEST(NodePath, LowerCaseTwin) {
  struct Case {
    std::string text, lower;
  };
  const Case cases[] = {
      {"Dir/File.TXT", "dir/file.txt"},
      {"", ""},
      {"\xC3\x84" "B", "\xC3\xA4" "b"},                 // ÄB: the piece by the Unicode mapping
      {"\xC4\xB0", "i\xCC\x87"},                         // İ: two bytes become three
      {"\xE2\x84\xAA", "k"},                             // KELVIN SIGN: three bytes become one
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                          // Σ alone
      {"\xCE\x9F\xCE\xA3/\xCE\xA3", "\xCE\xBF\xCF\x82/\xCF\x83"},  // "/" ends the word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = SharedNodePath::from_text(c.text);
    EXPECT_EQ(p.as_str(), c.text);
    EXPECT_EQ(p.as_lower_str(), c.lower);
    // Built component by component, the twin is the same.
    NodePath built = NodePath::with_capacity(0);
    std::string_view rest = c.text;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      built.push(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    EXPECT_EQ(built.as_lower_str(), c.lower);
  }
}

TEST(NodePath, PushPopAndParts) {
  NodePath p;
  p.push("A").push("Bc").push("");
  EXPECT_EQ(p.as_str(), "A/Bc");
  EXPECT_EQ(p.as_lower_str(), "a/bc");
  EXPECT_EQ(NodePath::from_parts("a/", "x").as_str(), "a/x");
  NodePath slash = NodePath::with_capacity(0);
  slash.push("a/").push("x");  // no second "/"
  EXPECT_EQ(slash.as_str(), "a/x");

  NodePath deep = NodePath::from_parts("a/b", "c");
  EXPECT_EQ(deep.pop().as_str(), "a/b");
  EXPECT_EQ(deep.pop().as_str(), "a");
  EXPECT_TRUE(deep.pop().is_root());
  EXPECT_TRUE(deep.pop().is_root());
  // The twin is cut at its own "/", whatever the byte lengths.
  NodePath unicode = NodePath::from_parts("\xC4\xB0", "\xE2\x84\xAA");
  EXPECT_EQ(unicode.pop().as_lower_str(), "i\xCC\x87");

  struct PartsCase {
    std::string base, child, text;
  };
  for (const PartsCase& c : {PartsCase{"a/", "/b", "a/b"}, PartsCase{"a", "b", "a/b"}, PartsCase{"", "/b", "b"},
                             PartsCase{"a", "", "a"}, PartsCase{"", "", ""}}) {
    EXPECT_EQ(NodePath::from_parts(c.base, c.child).as_str(), c.text) << c.base << " + " << c.child;
  }
}

TEST(SharedNodePath, JoinAndSuffix) {
  struct Case {
    std::string base, child, text, lower;
  };
  const Case cases[] = {
      {"", "x", "x", "x"},
      {"a", "", "a", "a"},
      {"a", "B", "a/B", "a/b"},
      {"a/", "x", "a//x", "a//x"},  // join does not look at the end of the base
      {"Dir", "\xC4\xB0", "Dir/\xC4\xB0", "dir/i\xCC\x87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.child);
    auto joined = path::join(SharedNodePath::from_text(c.base), c.child);
    EXPECT_EQ(joined.as_str(), c.text);
    EXPECT_EQ(joined.as_lower_str(), c.lower);
    EXPECT_EQ(path::join_shared(SharedNodePath::from_text(c.base), c.child).as_lower_str(), c.lower);
  }
  auto with = NodePath::with_suffix(SharedNodePath::from_text("Dir/F"), ".TMP");
  EXPECT_EQ(with.as_str(), "Dir/F.TMP");
  EXPECT_EQ(with.as_lower_str(), "dir/f.tmp");
  // A parent view joins from its own range, not the whole record.
  auto parent = SharedNodePath::from_text("A/B/C").parent();
  EXPECT_EQ(path::join(parent, "X").as_str(), "A/B/X");
  EXPECT_EQ(path::join(parent, "X").as_lower_str(), "a/b/x");
}

TEST(SharedNodePath, ReadingViews) {
  struct Case {
    std::string text;
    std::string file_name;
    std::optional<std::string> parent;
    std::string split_parent, split_name;
  };
  const Case cases[] = {
      {"a/b", "b", "a", "a", "b"},
      {"A/B", "B", "A", "a", "b"},
      {"a", "a", std::nullopt, "", "a"},
      {"", "", std::nullopt, "", ""},
      {"/a", "a", "", "", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = SharedNodePath::from_text(c.text);
    EXPECT_EQ(p.file_name(), c.file_name);
    EXPECT_EQ(p.parent_str(), c.parent);
    EXPECT_EQ(p.split_lower().first, c.split_parent);
    EXPECT_EQ(p.split_lower().second, c.split_name);
  }
}

TEST(SharedNodePath, ParentAndComponentWalkShareTheRecord) {
  auto p = SharedNodePath::from_text("\xC4\xB0/B/c");  // İ/B/c: the twin is one byte longer
  auto parent = p.parent();
  EXPECT_EQ(parent.as_str(), "\xC4\xB0/B");
  EXPECT_EQ(parent.as_lower_str(), "i\xCC\x87/b");
  EXPECT_EQ(parent.parent().as_lower_str(), "i\xCC\x87");
  EXPECT_TRUE(parent.parent().parent().is_root());
  EXPECT_TRUE(SharedNodePath::root().parent().is_root());

  auto cursor = p;
  EXPECT_EQ(cursor.next_component(), "\xC4\xB0");
  EXPECT_EQ(cursor.as_lower_str(), "b/c");
  EXPECT_EQ(cursor.next_component(), "B");
  EXPECT_EQ(cursor.next_component(), "c");
  EXPECT_EQ(cursor.next_component(), "");
  EXPECT_TRUE(cursor.is_root());

  auto skipped = SharedNodePath::from_text("a/b/c");
  skipped.skip_components(2);
  EXPECT_EQ(skipped.as_str(), "c");
  skipped.skip_components(5);
  EXPECT_TRUE(skipped.is_root());
}

TEST(SharedNodePath, PrefixContainmentAndOverlap) {
  struct Case {
    std::string path, base;
    std::optional<std::string> stripped;  // path below base, case-sensitive
    bool base_contains_path;              // ignoring case
    bool overlap;
  };
  const Case cases[] = {
      {"a/b", "a", "b", true, true},
      {"a", "a", "", true, true},
      {"ab", "a", std::nullopt, false, false},
      {"A/b", "a", std::nullopt, true, true},
      {"a", "", "a", false, true},   // the root contains only the root
      {"", "", "", true, true},
      {"a", "a/b", std::nullopt, false, true},
      {"a-b", "a", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.base);
    auto p = SharedNodePath::from_text(c.path);
    auto b = SharedNodePath::from_text(c.base);
    auto stripped = p.strip_prefix(b);
    EXPECT_EQ(stripped ? std::optional<std::string>(*stripped) : std::nullopt, c.stripped);
    EXPECT_EQ(b.contains(p), c.base_contains_path);
    EXPECT_EQ(p.overlaps(b), c.overlap);
    EXPECT_EQ(b.overlaps(p), c.overlap);
  }
  // A multi-byte character that only starts like the shorter text.
  EXPECT_FALSE(path::overlaps("\xC3", "\xC3\xA4"));
}

TEST(SharedNodePath, CommonComponentCount) {
  EXPECT_EQ(path::common_component_count("a/b/c", "a/b/d"), 2u);
  EXPECT_EQ(path::common_component_count("a", "b"), 0u);
  EXPECT_EQ(path::common_component_count("", ""), 1u);
  EXPECT_EQ(path::common_component_count("A/b", "a/b"), 0u);
}

TEST(SharedNodePath, IntoOwnedCopiesOnlyWhenShared) {
  // Texts long enough to live outside the string object itself.
  auto alone = NodePath::from_parts("a-directory-name", "a-file-name").into_shared();
  const char* data = alone.as_str().data();
  NodePath taken = std::move(alone).into_owned();
  EXPECT_EQ(taken.as_str().data(), data);  // the same text, not a copy

  auto held = NodePath::from_parts("a", "b").into_shared();
  auto other = held;
  NodePath copied = std::move(held).into_owned();
  EXPECT_NE(copied.as_str().data(), other.as_str().data());
  EXPECT_EQ(copied.as_str(), "a/b");

  NodePath of_parent = other.parent().into_owned();
  EXPECT_EQ(of_parent.as_str(), "a");
  EXPECT_EQ(of_parent.as_lower_str(), "a");
}

TEST(SharedNodePath, RootValuesShareOneRecord) {
  auto a = SharedNodePath::root();
  auto b = SharedNodePath();
  EXPECT_EQ(a.as_str().data(), b.as_str().data());
  EXPECT_TRUE(a.is_root());
}

TEST(SharedNodePath, OsPath) {
  EXPECT_EQ(SharedNodePath::from_text("a/b").to_os_path("/work").native(), "/work/a/b");
  EXPECT_EQ(SharedNodePath::from_text("a").to_os_path("/work/").native(), "/work/a");
  EXPECT_EQ(SharedNodePath::from_text("a").to_os_path("").native(), "a");
}

// Tree order keeps subtrees together; text order is plain bytes.
TEST(PathOrder, TreeAndTextOrder) {
  struct Case {
    std::vector<std::string> input, tree, text;
  };
  const Case cases[] = {
      {{"ab", "a0", "a.b", "a-b", "a/c", "a/b/c", "a/b", "a", ""},
       {"", "a", "a/b", "a/b/c", "a/c", "a-b", "a.b", "a0", "ab"},
       {"", "a", "a-b", "a.b", "a/b", "a/b/c", "a/c", "a0", "ab"}},
      {{"b/x", "B", "a/c", "a", "A/b"}, {"a", "A/b", "a/c", "B", "b/x"}, {"A/b", "B", "a", "a/c", "b/x"}},
      {{"a-z", "A/y", "a/x", "a", "A"}, {"A", "a", "a/x", "A/y", "a-z"}, {"A", "A/y", "a", "a-z", "a/x"}},
      {{"readme", "ReadMe", "README"}, {"README", "ReadMe", "readme"}, {"README", "ReadMe", "readme"}},
      {{"x!y", "x y", "x\ty", "x/y"}, {"x/y", "x\ty", "x y", "x!y"}, {"x\ty", "x y", "x!y", "x/y"}},
      {{"\xC3\xA9", "\xC3\x89", "z", "Z"}, {"Z", "z", "\xC3\x89", "\xC3\xA9"}, {"Z", "z", "\xC3\x89", "\xC3\xA9"}},
      // 0xFF ranks above every byte in tree order, "/" below 0x00.
      {{"a\xFF", "a/b", std::string("a\0", 2)}, {"a/b", std::string("a\0", 2), "a\xFF"},
       {std::string("a\0", 2), "a/b", "a\xFF"}},
  };
  for (const Case& c : cases) {
    auto tree = shared(c.input);
    std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return path::compare(a, b) < 0; });
    EXPECT_EQ(texts(tree), c.tree);
    auto text = shared(c.input);
    std::sort(text.begin(), text.end());
    EXPECT_EQ(texts(text), c.text);
  }
  auto a = SharedNodePath::from_text("a");
  EXPECT_EQ(path::compare(a, a), std::strong_ordering::equal);
  EXPECT_EQ(path::compare(a, SharedNodePath::from_text("a/b")), std::strong_ordering::less);
  EXPECT_EQ(path::compare(SharedNodePath::from_text("a/b"), a), std::strong_ordering::greater);
  EXPECT_EQ(path::compare(SharedNodePath::from_text("A"), a), std::strong_ordering::less);
}

TEST(PathOrder, TopMostPaths) {
  struct Case {
    std::vector<std::string> input, expected;
  };
  const Case cases[] = {
      {{"a/b", "a", "c"}, {"a", "c"}},
      {{"A/x", "a/y"}, {"A/x", "A/y"}},
      {{"README", "readme"}, {"README"}},
      {{"b", "", "a"}, {}},
      {{}, {}},
      {{"a/b", "a/b"}, {"a/b"}},
      {{"a/b/c", "A/B", "x"}, {"A/B", "x"}},
      {{"ab", "a/b", "a"}, {"a", "ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(path::top_most_paths(shared(c.input))), c.expected);
  }
}

}  // namespace

}  // namespace path_test_cases
