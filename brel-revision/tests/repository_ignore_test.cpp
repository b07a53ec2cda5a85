// The path filter a repository is opened with: which ignore file is read, the built-in
// exclusions, the view rules, and what a rule the filter refuses does to the rest.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/repository/ignore.h"

namespace repository_ignore_test_cases {

namespace {

namespace rp = brel_revision::repository;
using brel_base::test_support::LogCapture;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::filter::FilterReason;
using brel_revision::filter::kBothLists;
using brel_revision::util::path::SharedNodePath;

FilterReason check(const rp::IgnoreMatcher& matcher, std::string_view path, bool is_dir = false) {
  return matcher.filter->check(SharedNodePath::from_text(path), is_dir, kBothLists, false);
}

constexpr auto Ignore = FilterReason::Ignore;
constexpr auto View = FilterReason::View;
constexpr auto Visible = FilterReason::NotExcluded;

// The built-in exclusions, which every working tree has whatever its files say.
void expect_builtins(const rp::IgnoreMatcher& matcher, const std::string& label) {
  for (const char* path : {".brel", ".yoz", "x~mine", "d/x~theirs", "x~base", "d/e/f.~breltemp"})
    EXPECT_EQ(check(matcher, path), Ignore) << label << ": " << path;
  EXPECT_EQ(check(matcher, ".brel", true), Ignore) << label;
  EXPECT_EQ(check(matcher, "lib/main.c"), Visible) << label;
}

TEST(RepositoryIgnore, WhichIgnoreFileIsRead) {
  struct Case {
    const char* label;
    const char* brelignore;  // null: no such file
    const char* yozignore;
    FilterReason a_log;
    FilterReason b_log;
  };
  const Case cases[] = {
      {"both: only .brelignore", "a.log\n", "b.log\n", Ignore, Visible},
      {"only .yozignore", nullptr, "b.log\n", Visible, Ignore},
      {"neither: built-ins only", nullptr, nullptr, Visible, Visible},
  };
  for (const Case& c : cases) {
    TempDir tree;
    if (c.brelignore) write_text(tree.path() / ".brelignore", c.brelignore);
    if (c.yozignore) write_text(tree.path() / ".yozignore", c.yozignore);
    auto matcher = rp::build_ignore_matcher(tree.path(), tree.path() / ".brel");
    ASSERT_TRUE(matcher.filter) << c.label;
    EXPECT_EQ(check(matcher, "a.log"), c.a_log) << c.label;
    EXPECT_EQ(check(matcher, "b.log"), c.b_log) << c.label;
    expect_builtins(matcher, c.label);
  }
}

TEST(RepositoryIgnore, ViewRulesFeedTheViewList) {
  TempDir tree;
  write_text(tree.path() / ".brel" / "view", "src\n");
  auto matcher = rp::build_ignore_matcher(tree.path(), tree.path() / ".brel");
  EXPECT_EQ(check(matcher, "src/a.c"), View);
  EXPECT_EQ(check(matcher, "docs/a.md"), Visible);
  EXPECT_EQ(check(matcher, "docs/a.md~mine"), Ignore);
}

// One refused rule used to drop the whole matcher, the built-in exclusions with it: the dot
// directory and temporary files then counted as working-tree files.
TEST(RepositoryIgnore, ARefusedRuleKeepsTheRestAndIsReported) {
  TempDir tree;
  write_text(tree.path() / ".brelignore", "*.log\n!**/keep/me.log\n");
  write_text(tree.path() / ".brel" / "view", "src\n!**/a/b\n");
  LogCapture logs(4);
  auto matcher = rp::build_ignore_matcher(tree.path(), tree.path() / ".brel");
  ASSERT_TRUE(matcher.filter);
  expect_builtins(matcher, "refused rules");
  EXPECT_EQ(check(matcher, "docs/x.log"), Ignore);
  EXPECT_EQ(check(matcher, "docs/x.txt"), Visible);
  EXPECT_EQ(check(matcher, "src/x.txt"), View);

  ASSERT_EQ(matcher.refused.size(), 2u);
  EXPECT_EQ(matcher.refused[0].file, tree.path() / ".brelignore");
  EXPECT_EQ(matcher.refused[0].line, 2u);
  EXPECT_EQ(matcher.refused[0].rule, "!**/keep/me.log");
  EXPECT_EQ(matcher.refused[1].file, tree.path() / ".brel" / "view");
  EXPECT_EQ(matcher.refused[1].line, 2u);
  auto warnings = logs.messages(4, "brel_revision::repository");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], testing::HasSubstr("!**/keep/me.log"));
}

// A line that is not UTF-8 used to end the file: every rule after it was lost.
TEST(RepositoryIgnore, ALineThatIsNotUtf8IsSkippedAndTheRestKept) {
  TempDir tree;
  write_text(tree.path() / ".brelignore", "a.log\nbad\xFF.log\nb.log\n");
  LogCapture logs(4);
  auto matcher = rp::build_ignore_matcher(tree.path(), tree.path() / ".brel");
  ASSERT_TRUE(matcher.filter);
  EXPECT_EQ(check(matcher, "a.log"), Ignore);
  EXPECT_EQ(check(matcher, "b.log"), Ignore);
  expect_builtins(matcher, "a line that is not UTF-8");
  const auto warnings = logs.messages(4, "brel_revision::filter");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], testing::HasSubstr("line 2 of " + (tree.path() / ".brelignore").native()));
}

}  // namespace

}  // namespace repository_ignore_test_cases
