#include "brel-revision/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace repository_path_test_cases {

namespace {

namespace path = brel_revision::path;
using brel_error_set::InvalidPath;

std::string display(const brel_error_set::Traced<brel_error_set::PathError>& error) {
  std::string out;
  error.inner.display_kind(out);
  return out;
}

TEST(RepositoryPath, NormalizeOsPath) {
  struct Case {
    std::string input, normalized;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Work\\a", "C:/Work/a"},
      {"\\\\.\\C:\\a", "C:/a"},
      {"C:\\a\\\\b\\.\\c\\", "C:/a/b/c/"},  // no "..": the trailing "/" stays
      {"C:/a/b/../c", "C:/a/c"},
      {"C:/a/b/../c/", "C:/a/c"},
      {"C:/../x", "C:/x"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"./././a", "a"},
      {"a/.", "a"},
      {"a/./.", "a"},
      {"\\", "/"},
      {"/work//repo/", "/work/repo/"},
      {"/work/a..b", "/work/a..b"},
      {".", "."},
  };
  for (const Case& c : cases) {
    std::string t = c.input;
    path::normalize_os_path(t);
    EXPECT_EQ(t, c.normalized) << c.input;
  }
}

TEST(RepositoryPath, ToRepositoryPath) {
  struct Case {
    std::string input;
    std::optional<std::string> path;  // none: InvalidPath carrying `invalid`
    std::string invalid;
  };
  const Case cases[] = {
      {"/a/b/", "a/b", ""},
      {"a//b", "a/b", ""},
      {"a\\b", "a/b", ""},
      {"a\\\\b", "a/b", ""},
      {"./a/b", "a/b", ""},
      {"././a", "a", ""},
      {"a/./b", "a/./b", ""},  // only leading "./" pairs go
      {"", "", ""},
      {"/", "", ""},
      {".", "", ""},
      {"./", "", ""},
      {"a..b", "a..b", ""},
      {"..a/b..", "..a/b..", ""},
      {":", ":", ""},
      {"\\a", "/a", ""},  // backslashes are converted after the "/" trim
      {"a/../b", std::nullopt, "a/../b"},
      {"..", std::nullopt, ".."},
      {"./../b", std::nullopt, "../b"},
      {"/a/..", std::nullopt, "a/.."},
      {"C:/a", std::nullopt, "C:/a"},
      {"C:\\a", std::nullopt, "C:\\a"},
      {"c:", std::nullopt, "c:"},
      {"1:x", std::nullopt, "1:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = path::to_repository_path(c.input);
    if (c.path) {
      ASSERT_TRUE(r.has_value()) << display(r.error());
      EXPECT_EQ(r->as_str(), *c.path);
    } else {
      ASSERT_FALSE(r.has_value()) << r->as_str();
      const InvalidPath* kind = r.error().inner.get_if<InvalidPath>();
      ASSERT_NE(kind, nullptr);
      EXPECT_EQ(kind->path, c.invalid);
      EXPECT_EQ(r.error().inner.code(), 4);
      EXPECT_EQ(display(r.error()), "invalid path: " + c.invalid);
    }
  }
}

TEST(RepositoryPath, RepositoryRelative) {
  struct Case {
    std::string root, input;
    std::optional<std::string> path, lower;  // none: InvalidPath carrying `invalid`
    std::string invalid;
  };
  const Case cases[] = {
      {"/work/Repo", "/work/Repo/Sub/File.txt", "Sub/File.txt", "sub/file.txt", ""},
      {"/work/Repo", "/work/Repo", "", "", ""},
      {"/work/Repo/", "/work/Repo/a/", "a", "a", ""},
      {"/work/Repo", "\\work\\Repo\\a\\b", "a/b", "a/b", ""},
      {"/work/Repo", "/work/Repo/x/../y", "y", "y", ""},
      {"anything", ".", "", "", ""},
      {"anything", "", "", "", ""},
      {"/work/Repo", "/work/Repository/a", std::nullopt, std::nullopt, "/work/Repository/a"},
      {"/work/Repo", "/work", std::nullopt, std::nullopt, "/work"},
      {"/work/Repo", "/work/Repo/../a", std::nullopt, std::nullopt, "/work/a"},
      // Linux file names are case-sensitive: another case is another directory.
      {"/work/Repo", "/work/repo/a", std::nullopt, std::nullopt, "/work/repo/a"},
      {"/work/Repo", "/WORK/Repo", std::nullopt, std::nullopt, "/WORK/Repo"},
      {"/", "/a/B", "a/B", "a/b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " : " + c.input);
    auto r = path::repository_relative(c.root, c.input);
    if (c.path) {
      ASSERT_TRUE(r.has_value()) << display(r.error());
      EXPECT_EQ(r->as_str(), *c.path);
      EXPECT_EQ(r->as_lower_str(), *c.lower);
      EXPECT_TRUE(path::is_repository_path(c.root, c.input));
    } else {
      ASSERT_FALSE(r.has_value()) << r->as_str();
      EXPECT_EQ(display(r.error()), "invalid path: " + c.invalid);
      EXPECT_FALSE(path::is_repository_path(c.root, c.input));
    }
  }
}

TEST(RepositoryPath, RelativePathsUseTheWorkingDirectory) {
  EXPECT_EQ(*path::absolute_normalized("sub/../x", "/work/Repo/docs"), "/work/Repo/docs/x");
  // The ".." that climbs out of the path is resolved after the join.
  EXPECT_EQ(*path::absolute_normalized("../x", "/work/Repo/docs"), "/work/Repo/x");
  EXPECT_EQ(*path::absolute_normalized("/abs/./y", "/ignored"), "/abs/y");
  auto r = path::repository_relative("/work/Repo", "../a", "/work/Repo/docs");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->as_str(), "a");
  // Without a working directory, the process's current directory.
  const std::string cwd = std::filesystem::current_path().native();
  EXPECT_EQ(*path::absolute_normalized("x"), cwd + "/x");

  // A path that is not UTF-8 is refused with one U+FFFD in place of each invalid part: two
  // stray bytes are two parts, a cut-off sequence is one.
  struct Bad {
    std::string path;
    std::string shown;
  } bad_paths[] = {
      {"/a/\xFF\xFE", "invalid path: /a/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/a/\xE2\x82/b", "invalid path: /a/\xEF\xBF\xBD/b"},
      {"rel/\xF0\x9F\x98", "invalid path: rel/\xEF\xBF\xBD"},
  };
  for (const auto& c : bad_paths) {
    SCOPED_TRACE(c.shown);
    auto bad = path::absolute_normalized(c.path);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(display(bad.error()), c.shown);
  }
}

TEST(RepositoryPath, HasParentComponent) {
  EXPECT_TRUE(path::has_parent_component(".."));
  EXPECT_TRUE(path::has_parent_component("a/../b"));
  EXPECT_TRUE(path::has_parent_component("a/.."));
  EXPECT_FALSE(path::has_parent_component("a..b"));
  EXPECT_FALSE(path::has_parent_component("a/.../b"));
}

TEST(RepositoryPath, UserPaths) {
  const std::vector<std::string> paths = {"/work/Repo/a", "/elsewhere/b", "/work/Repo/A/c", ".", "/work/Repo/a"};

  // The first path outside the working tree ends the conversion with its error.
  auto converted = path::convert_user_paths("/work/Repo", paths);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(display(converted.error()), "invalid path: /elsewhere/b");

  // Or it is reported and left out; order and duplicates stay.
  std::vector<std::string> ignored;
  auto resolved = path::resolve_user_paths("/work/Repo", paths, {},
                                           [&](std::string_view p) { ignored.emplace_back(p); });
  std::vector<std::string> got;
  for (const auto& p : resolved) got.emplace_back(p.as_str());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "A/c", "", "a"}));
  EXPECT_EQ(ignored, (std::vector<std::string>{"/elsewhere/b"}));

  auto all = path::convert_user_paths("/work/Repo", std::vector<std::string>{"/work/Repo/x", "y"}, "/work/Repo");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].as_str(), "y");
  EXPECT_TRUE(path::convert_user_paths("/work/Repo", {})->empty());
}

}  // namespace

}  // namespace repository_path_test_cases
