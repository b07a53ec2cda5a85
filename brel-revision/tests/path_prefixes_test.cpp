// The directory-prefix walk over a list of repository paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brel-revision/path_prefixes.h"

namespace path_prefixes_test_cases {

namespace {

using brel_revision::path::PathPrefixes;
using brel_revision::util::path::SharedNodePath;

std::vector<std::string> walk(const std::vector<std::string>& texts) {
  std::vector<SharedNodePath> paths;
  for (const auto& t : texts) paths.push_back(SharedNodePath::from_text(t));
  PathPrefixes prefixes(std::move(paths));
  std::vector<std::string> out;
  while (auto p = prefixes.next()) out.emplace_back(p->as_str());
  EXPECT_FALSE(prefixes.next());  // stays over
  return out;
}

TEST(PathPrefixes, YieldsEachDirectoryBeforeWhatLiesInIt) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> yielded;
  } cases[] = {
      {{"a/b", "a/c/d"}, {"a", "a/c", "a/c/d", "a/b"}},
      {{"a/c/d", "a/b"}, {"a", "a/c", "a/c/d", "a/b"}},
      {{"x", "x/y"}, {"x", "x/y"}},
      {{}, {}},
      {{""}, {}},
      {{"", "q"}, {"q"}},
      // Text order puts 'a-b' between 'a' and 'a/b': 'a' comes up twice.
      {{"a", "a-b", "a/b"}, {"a", "a/b", "a-b", "a"}},
      {{"A/b", "a/b"}, {"a", "a/b", "A", "A/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.paths));
    EXPECT_EQ(walk(c.paths), c.yielded);
  }

  // Longer lists are sorted the same way.
  std::vector<std::string> many;
  for (int i = 24; i >= 0; --i) many.push_back("d/" + std::to_string(i % 5) + "/f" + std::to_string(i));
  auto yielded = walk(many);
  ASSERT_EQ(yielded.size(), 1u + 5 + 25);
  EXPECT_EQ(yielded.front(), "d");
  EXPECT_EQ(yielded[1], "d/4");
  EXPECT_EQ(yielded[2], "d/4/f9");
  EXPECT_EQ(yielded.back(), "d/0/f0");
}

}  // namespace

}  // namespace path_prefixes_test_cases
