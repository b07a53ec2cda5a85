// Small utilities of the revision and interface code.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstring>
#include <string>
#include <vector>

#include "brel/dependency.h"
#include "brel/interface.h"
#include "brel-revision/permit_map.h"
#include "brel-revision/repository_context.h"

namespace revision_utilities_test_cases {

TEST(DependencyFilter, ByTags) {
  using brel::dependency::TaggedDependency;
  const std::vector<TaggedDependency> entries = {
      {"only-b", {"b"}}, {"upper-b", {"B"}}, {"untagged", {}}, {"a-and-c", {"c", "a"}}};
  auto names = [](const std::vector<const TaggedDependency*>& kept) {
    std::vector<std::string> out;
    for (auto* e : kept) out.push_back(e->dependency);
    return out;
  };
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> ab = {"a", "b"};
  EXPECT_EQ(names(brel::dependency::filter_by_tags<TaggedDependency>(entries, none)),
            (std::vector<std::string>{"only-b", "upper-b", "untagged", "a-and-c"}));
  EXPECT_EQ(names(brel::dependency::filter_by_tags<TaggedDependency>(entries, ab)),
            (std::vector<std::string>{"only-b", "a-and-c"}));
}

TEST(InterfaceUtilities, PathIntoCStringAndFlagTriple) {
  BrelText empty = brel::interface::path_into_c_string(std::filesystem::path());
  EXPECT_EQ(empty.len, 0u);
  ASSERT_NE(empty.ptr, nullptr);
  EXPECT_EQ(empty.ptr[0], '\0');
  brel::interface::release_text(empty);

  BrelText odd = brel::interface::path_into_c_string(std::filesystem::path("dir/\xff.bin"));
  EXPECT_EQ(std::string(odd.ptr, odd.len), "dir/\xEF\xBF\xBD.bin");
  brel::interface::release_text(odd);

  const brel::interface::FlagTriple flags{0, 2, 1};
  const auto copy = flags.copy();
  EXPECT_EQ(copy.first, 0);
  EXPECT_EQ(copy.second, 1);
  EXPECT_EQ(copy.third, 1);
}

TEST(RepositoryContext, DebugText) {
  brel_revision::repository_context::RepositoryContext zero;
  EXPECT_EQ(fmt::format("{}", zero), "RepositoryContext(00000000000000000000000000000000)");
  auto shared = std::make_shared<brel_revision::repository_context::RepositoryContext>();
  for (std::size_t i = 0; i < 16; ++i) shared->id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(fmt::format("{}", shared), "RepositoryContext(00112233445566778899aabbccddeeff)");
}

TEST(PermitMap, StartsWithHundredPermitsAndZeros) {
  auto map = brel_revision::permit_map::PermitMap::make();
  EXPECT_EQ(map->semaphore()->available_permits(), 100u);
  EXPECT_EQ(map->with_map([](auto& m) { return m.size(); }), 0u);
  EXPECT_EQ(map->first.load(), 0u);
  EXPECT_FALSE(map->flag.load());
  for (auto& c : map->counters) EXPECT_EQ(c.load(), 0u);
}

}  // namespace revision_utilities_test_cases
