#include "brel/dependency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dependency_test_cases {

namespace d = brel::dependency;

namespace {
using Texts = std::vector<std::string_view>;
using Counts = std::vector<std::uint32_t>;
}  // namespace

TEST(ExpandDependencyLists, RefusalsNameTheMismatch) {
  struct Case {
    Texts paths, deps, tags;
    Counts dep_counts, tag_counts;
    const char* message;
  };
  const Case cases[] = {
      {{"a"}, {"x"}, {"t"}, {}, {1}, "invalid arguments: tag_counts cannot be populated when dep_counts is empty"},
      {{"a", "b", "c"}, {"x"}, {}, {1, 0}, {}, "invalid arguments: dep_counts length (2) must match paths length (3)"},
      {{"a", "b"}, {"x", "y"}, {}, {2, 1}, {}, "invalid arguments: dep_counts sum (3) must match dependencies length (2)"},
      {{"a", "b"}, {"x", "y"}, {"t"}, {1, 1}, {1}, "invalid arguments: tag_counts length (1) must match dependencies length (2)"},
      {{"a"}, {"x", "y"}, {"t"}, {2}, {1, 1}, "invalid arguments: tag_counts sum (2) must match tags length (1)"},
      {{"a"}, {"x"}, {}, {4294967295u}, {}, "invalid arguments: dep_counts sum (4294967295) must match dependencies length (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = d::expand_dependency_lists(c.paths, c.deps, c.tags, c.dep_counts, c.tag_counts);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), 3);
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_EQ(result.error().trace.locations.size(), 1u);
  }
}

TEST(ExpandDependencyLists, BuildsEachLayout) {
  using PD = d::PathDependencies;
  using TD = d::TaggedDependency;
  // Shared: every path gets every dependency, every dependency every tag.
  auto shared = d::expand_dependency_lists(Texts{"a", "b"}, Texts{"x", "y", "z"}, Texts{"t", "u"}, {}, {});
  ASSERT_TRUE(shared.has_value());
  std::vector<TD> all{{"x", {"t", "u"}}, {"y", {"t", "u"}}, {"z", {"t", "u"}}};
  EXPECT_EQ(*shared, (std::vector<PD>{{"a", all}, {"b", all}}));

  // Counted dependencies, shared tags.
  auto counted = d::expand_dependency_lists(Texts{"a", "b"}, Texts{"x", "y"}, Texts{"t"}, Counts{0, 2}, {});
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, (std::vector<PD>{{"a", {}}, {"b", {{"x", {"t"}}, {"y", {"t"}}}}}));

  // Counted dependencies and tags.
  auto both = d::expand_dependency_lists(Texts{"a", "b"}, Texts{"x", "y", "z"}, Texts{"t", "u", "v"},
                                         Counts{1, 2}, Counts{2, 0, 1});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (std::vector<PD>{{"a", {{"x", {"t", "u"}}}}, {"b", {{"y", {}}, {"z", {"v"}}}}}));

  // No paths: nothing to give the dependencies to.
  auto none = d::expand_dependency_lists(Texts{}, Texts{"x"}, Texts{}, {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace dependency_test_cases
