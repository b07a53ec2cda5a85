#include "brel-revision/filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/temp_dir.h"

namespace filter_test_cases {

namespace {

using namespace brel_revision::filter;
using brel_base::test_support::LogCapture;
using brel_revision::util::path::SharedNodePath;

constexpr std::string_view kRefused =
    "filter inclusions cannot start with ** as that will force traversal of the entire revision tree";

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("brel-filter-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::string error_text(const brel_error_set::Traced<brel_error_set::Internal>& e) {
  std::string out;
  e.inner.display(out);
  return out;
}

// A view filter of the given rule lines, read through the rule-file reader.
std::shared_ptr<Filter> view_filter(const std::string& lines) {
  TempDir dir;
  auto filter = Filter::load_view(dir.write("view", lines));
  EXPECT_TRUE(filter.has_value()) << (filter ? "" : error_text(filter.error()));
  return filter ? *filter : nullptr;
}

struct Expect {
  std::string path;
  bool is_dir;
  FilterReason no_prune;  // check without prune
  FilterReason prune;     // check with prune (a directory only counts when pruned)
};

constexpr auto V = FilterReason::View;
constexpr auto N = FilterReason::NotExcluded;

TEST(Filter, RuleExamples) {
  struct Case {
    std::string rules;
    std::vector<Expect> expect;
  };
  const Case cases[] = {
      {"build\n",
       {{"build", true, V, V}, {"build", false, V, V}, {"src/build", false, V, V}, {"src/build/x.c", false, V, V},
        {"builder", false, N, N}}},
      {"build/\n", {{"build", true, V, V}, {"build", false, N, N}, {"a/build", true, V, V}, {"a/build/x", false, V, V}}},
      {"/build\n", {{"build", true, V, V}, {"a/build", true, N, N}}},
      {"src/build\n", {{"src/build", false, V, V}, {"build", false, N, N}, {"x/src/build", false, N, N}}},
      {"README\n", {{"readme", false, V, V}, {"ReadMe", false, V, V}}},
      // The contents rule "docs/**" re-includes everything below "docs".
      {"*\n!/docs\n",
       {{"docs", true, N, N}, {"docs/a/b.txt", false, N, N}, {"other", false, V, V}, {"other", true, V, V},
        {"other/x", false, V, V}}},
      // A name-only inclusion gets no contents rule.
      {"*\n!docs\n", {{"docs", true, N, N}, {"docs/x", false, V, V}}},
      // Excluded but reached into by a later inclusion: not pruned.
      {"tmp\n!tmp/keep\n",
       {{"tmp", true, V, N}, {"tmp/keep", true, N, N}, {"tmp/keep/x/y", false, N, N}, {"tmp/other", true, V, V},
        {"tmp/other", false, V, V}}},
      // A name-only inclusion does not re-include below an excluded directory.
      {"logs/\n!*.txt\n", {{"logs", true, V, V}, {"logs/a.txt", false, V, V}, {"a.txt", false, N, N}}},
      {"*\n!*.txt\n", {{"a.txt", false, N, N}, {"d", true, V, V}, {"d/a.txt", false, V, V}}},
      // A braced component is not a wildcard component for pruning.
      {"*\n!src/{a,b}/*.txt\n", {{"src", true, V, N}, {"src/a", true, V, V}}},
      {"\\!x\n", {{"!x", false, V, V}, {"x", false, N, N}}},
      {"!!x\n", {{"x", false, V, V}}},
      {"*\n!\\!x\n", {{"!x", false, N, N}, {"x", false, V, V}}},
      {"# note\n\n  a  \r\n", {{"a", false, V, V}, {"# note", false, N, N}}},
      {"*.o\n", {{"x/y.o", false, V, V}, {"x.oo", false, N, N}}},
      {"a/**/b\n", {{"a/b", false, V, V}, {"a/x/y/b", false, V, V}, {"b", false, N, N}}},
      {"f?o\n", {{"foo", false, V, V}, {"f/o", false, N, N}, {"f\xC3\xA4o", false, V, V}}},
      {"[a-c]x\n", {{"bx", false, V, V}, {"dx", false, N, N}}},
      {"[!a-c]x\n", {{"bx", false, N, N}, {"dx", false, V, V}}},
      {"{foo,ba{r,z}}*.c\n", {{"foo.c", false, V, V}, {"baz1.c", false, V, V}, {"ba.c", false, N, N}}},
      // Without a wildcard the pattern is literal: braces are plain characters.
      {"{a,b}\n", {{"{a,b}", false, V, V}, {"a", false, N, N}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    auto filter = view_filter(c.rules);
    ASSERT_NE(filter, nullptr);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(e.path + (e.is_dir ? " (dir)" : ""));
      auto path = SharedNodePath::from_text(e.path);
      EXPECT_EQ(filter->check(path, e.is_dir, kBothLists, false), e.no_prune);
      EXPECT_EQ(filter->check(path, e.is_dir, kBothLists, true), e.prune);
      // The same answer from a walk down from the root, one component at a time.
      FilterDecisions decisions;
      FilterReason walked = N;
      std::string prefix;
      std::string_view rest = e.path;
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        prefix += (prefix.empty() ? "" : "/") + std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        const bool last = rest.empty();
        auto step = filter->evaluate(decisions, SharedNodePath::from_text(prefix), last ? e.is_dir : true, kBothLists);
        decisions = step.first;
        walked = step.second;
        if (!last && walked != N) break;  // a pruned directory is not entered
      }
      EXPECT_EQ(walked, e.prune);
    }
  }
}

TEST(Filter, RefusedInclusions) {
  struct Case {
    std::string pattern;
    bool refused;
  };
  const Case cases[] = {
      {"**", true},     {"**/a/b", true}, {"**/", true},        {"**/a", false},
      {"**.txt", false}, {"/**/a", false}, {"a/**", false},     {"*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    FilterRules rules;
    auto added = rules.add_inclusion(c.pattern);
    EXPECT_EQ(!added.has_value(), c.refused);
    if (!added) {
      EXPECT_EQ(error_text(added.error()), kRefused);
      EXPECT_TRUE(rules.empty());
    }
  }
  // Read from a file, the refusal fails the file.
  TempDir dir;
  auto file = FilterRules::read_file(dir.write("view", "*\n!**\n"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(error_text(file.error()), kRefused);
  EXPECT_FALSE(Filter::load_view(dir.path() / "view").has_value());
}

TEST(Filter, PatternCompilation) {
  struct Case {
    std::string written, text;
    bool name_only, dir_only;
    std::uint32_t min_depth;
  };
  const Case cases[] = {
      {"build", "build", true, false, 1},     {"build/", "build", true, true, 1},
      {"/build", "build", false, false, 1},   {"Src/Build", "src/build", false, false, 2},
      {"**/a", "a", true, false, 1},          {"**/a/b", "**/a/b", false, false, 2},
      {"a/**", "a/**", false, false, 2},      {"a/**/b", "a/**/b", false, false, 2},
      {"**", "**", false, false, 1},          {"", "", true, false, 1},
      {"\xC3\x84/", "\xC3\xA4", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    auto compiled = compile_pattern(c.written);
    EXPECT_EQ(compiled.text, c.text);
    EXPECT_EQ(compiled.name_only, c.name_only);
    EXPECT_EQ(compiled.dir_only, c.dir_only);
    EXPECT_EQ(min_depth(compiled.text, compiled.name_only), c.min_depth);
  }
}

TEST(Filter, GlobSyntax) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"*.o", "main.o", true},          {"*.o", "src/main.o", false},   {"*", "", true},
      {"a*b*c", "axxbyyc", true},       {"a*b*c", "axxbyy", false},     {"a*", "a/b", false},
      {"?", "\xC3\xA4", true},          {"??", "\xC3\xA4", false},      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},           {"[!a-c]x", "bx", false},       {"[^a-c]x", "dx", true},
      {"[\xC3\xA4]", "\xC3\xA4", true}, {"[]]", "]", true},             {"[a", "[a", true},
      {"**", "a/b/c", true},            {"a/**", "a/b/c", true},        {"a/**", "a", false},
      {"**/c", "c", true},              {"**/c", "a/b/c", true},        {"**/c", "a/bc", false},
      {"a/**/c", "a/c", true},          {"a/**/c", "a/x/y/c", true},    {"a/**/c", "ab/c", false},
      {"a/**/*.txt", "a/b/x.txt", true}, {"**/**/c", "a/c", true},      {"a**b", "axxb", true},
      {"a**b", "ax/b", false},          {"a/b", "a\\b", true},          {"\\*", "*", true},
      {"\\*", "x", false},              {"a\\", "a", false},            {"\\t", "\t", true},
      {"{a,b}.c", "b.c", true},         {"{a,{b,c}}x", "cx", true},     {"!a", "b", true},
      {"!!a", "a", true},               {"!a", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    EXPECT_EQ(Glob::compile(c.pattern).matches(c.text), c.matches);
  }
}

// A rule file arrives with a cloned repository, so no pattern may make matching slow: the
// work stays within a pass over the text per pattern character, where trying every way to
// split the text among the stars would take longer than the age of the universe.
TEST(Filter, GlobWorkIsBoundedForHostilePatterns) {
  struct Case {
    std::string pattern, text;
  };
  const Case cases[] = {
      {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a')},
      {"**/**/**/**/**/**/**/**/**/**/x", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "a/";
         return t + "y";
       }()},
      {"a/**/" + std::string(20, '*') + "?*?*?*?*?*b", "a/" + std::string(300, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::size_t steps = 0;
    EXPECT_FALSE(Glob::compile(c.pattern).matches(c.text, &steps));
    EXPECT_LE(steps, 2 * (c.pattern.size() + 1) * (c.text.size() + 1));
  }
}

// Brace groups multiply ("{a,b}" forty times would be 2^40 alternatives), so expansion
// has a ceiling: up to 1024 alternatives and 10 levels of groups over the whole pattern
// (nested or one after another) are matched; beyond that the pattern matches nothing,
// negated or not, and compiling it stays cheap, however long the line.
TEST(Filter, BraceExpansionIsBounded) {
  auto repeat = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  auto nested = [](int depth) {
    std::string p = "x";
    for (int i = 0; i < depth; ++i) p = "{a," + p + "}";
    return p;
  };
  struct Case {
    std::string pattern, text;
    bool matches;
    std::size_t alternatives;
  };
  const Case cases[] = {
      {repeat("{a,b}", 10), repeat("ab", 5), true, 1024},
      {repeat("{a,b}", 11), repeat("a", 11), false, 0},
      {repeat("{a,b}", 40), repeat("a", 40), false, 0},
      {"!" + repeat("{a,b}", 40), "c", false, 0},
      {nested(10), "x", true, 11},
      {nested(11), "x", false, 0},
      {"*" + repeat("{" + std::string(2000, 'q') + ",r}", 10), "r", false, 0},
      // Groups of one choice count as levels too: a chain of them used to recurse and copy
      // the line once per group.
      {repeat("{a}", 10) + "b", repeat("a", 10) + "b", true, 1},
      {repeat("{a}", 11) + "b", repeat("a", 11) + "b", false, 0},
      {repeat("{a}", 70000) + "*", repeat("a", 20), false, 0},
      // Unmatched braces stay as they are, found in one pass however many there are.
      {repeat("{", 100000) + "{a}", repeat("{", 100000) + "a", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 60));
    const Glob g = Glob::compile(c.pattern);
    EXPECT_EQ(g.alternatives.size(), c.alternatives);
    EXPECT_EQ(g.matches(c.text), c.matches);
  }
}

// A rule list's alternatives hold at most four times the bytes of its patterns plus 64 KiB:
// patterns that would go past it are refused and match nothing, the ones before them keep
// matching.
TEST(Filter, RuleListExpansionIsProportionalToItsPatterns) {
  const std::string exploding = "{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}-*.bin";  // 1,024 alternatives
  FilterRules rules;
  for (int i = 0; i < 200; ++i) rules.add_pattern(exploding);
  std::size_t bytes = 0;
  std::size_t refused = 0;
  for (const FilterRule& rule : rules.rules()) {
    for (const auto& alternative : rule.glob.alternatives) bytes += alternative.size();
    refused += rule.glob.refused ? 1 : 0;
  }
  EXPECT_LE(bytes, 4 * 200 * exploding.size() + (std::size_t{64} << 10));
  EXPECT_GT(refused, 0u);
  EXPECT_FALSE(rules.rules().front().glob.refused);
  EXPECT_TRUE(rules.rules().front().glob.matches("ababababab-x.bin"));
  EXPECT_FALSE(rules.rules().back().glob.matches("ababababab-x.bin"));
}

// A rule file is read up to 64 KiB, cut after its last whole line; a pipe in its place
// gives no rules at once instead of waiting for a writer.
TEST(Filter, RuleFilesAreReadUpToTheirBound) {
  brel_base::test_support::TempDir dir("filter-bound");
  const std::string line = "pattern-" + std::string(55, 'x') + "\n";  // 64 bytes with the newline
  std::string text;
  while (text.size() < (std::size_t{64} << 10)) text += line;
  text += "late.txt\n";
  {
    std::ofstream out(dir / "rules", std::ios::binary);
    out << text;
  }
  const std::string read = read_rule_text(dir / "rules");
  EXPECT_EQ(read.size(), std::size_t{64} << 10);
  EXPECT_EQ(read, text.substr(0, read.size()));
  auto rules = FilterRules::read_file(dir / "rules");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), (std::size_t{64} << 10) / line.size());

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_rule_text(dir / "pipe"), "");
}

TEST(Filter, InclusionTreeMarks) {
  FilterRules rules;
  rules.add_pattern("*");
  ASSERT_TRUE(rules.add_inclusion("a/b").has_value());     // rules 1 and 2 ("a/b/**")
  ASSERT_TRUE(rules.add_inclusion("a/*").has_value());      // rule 3, ends in '*': no contents rule
  ASSERT_EQ(rules.size(), 4u);
  const InclusionTreeNode& root = rules.inclusion_tree();
  EXPECT_EQ(root.continuing, 3);
  EXPECT_EQ(root.wildcard, -1);
  const InclusionTreeNode* a = root.child("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->continuing, 2);
  EXPECT_EQ(a->wildcard, 3);
  const InclusionTreeNode* b = a->child("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->wildcard, 2);
}

TEST(Filter, EmptyPathsAndEmptyLists) {
  auto filter = view_filter("*\n");
  for (const char* p : {"", "."}) {
    EXPECT_EQ(filter->check(SharedNodePath::from_text(p), true, kBothLists, true), N);
    EXPECT_TRUE(filter->may_descend({}, SharedNodePath::from_text(p), kBothLists));
  }
  // Only the ignore list is selected, and it is empty.
  EXPECT_EQ(filter->check(SharedNodePath::from_text("a"), false, kIgnoreRules, true), N);

  Filter empty{FilterRules{}, FilterRules{}};
  EXPECT_EQ(empty.check(SharedNodePath::from_text("anything"), false, kBothLists, true), N);
  EXPECT_EQ(empty.directory_decision(SharedNodePath::from_text("a/b")), FilterDecisions{});
}

TEST(Filter, InclusionOnlyFileExcludesNothing) {
  auto filter = view_filter("!a\n!b/c\n");
  EXPECT_EQ(filter->check(SharedNodePath::from_text("x"), false, kBothLists, true), N);
  EXPECT_EQ(filter->check(SharedNodePath::from_text("b/c/d"), false, kBothLists, true), N);
}

TEST(Filter, LoadAddsBuiltInIgnoreRulesAfterTheUserRules) {
  TempDir root;
  std::filesystem::create_directories(root.path() / ".brel");
  root.write(".brelignore", "!.brel\n*.log\n");
  root.write(".brel/view", "secret/\n");
  auto filter = Filter::load(root.path(), root.path() / ".brel");
  ASSERT_NE(filter, nullptr);
  struct Case {
    std::string path;
    bool is_dir;
    FilterReason reason;
  };
  const Case cases[] = {
      {".brel", true, FilterReason::Ignore},  // the user's inclusion comes first and loses
      {"x.log", false, FilterReason::Ignore}, {"a/f.c~mine", false, FilterReason::Ignore},
      {"f.~breltemp", false, FilterReason::Ignore}, {".yoz", false, FilterReason::Ignore},
      {"secret", true, V},                     {"f.c", false, N},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter->check(SharedNodePath::from_text(c.path), c.is_dir, kBothLists, true), c.reason) << c.path;
  }
  EXPECT_EQ(filter->check(SharedNodePath::from_text("secret"), true, kViewRules, true), V);
  EXPECT_EQ(filter->check(SharedNodePath::from_text("x.log"), false, kViewRules, true), N);

  // Without a dot directory there is no filter; with only ".yozignore", that file is read.
  EXPECT_EQ(Filter::load(root.path(), std::nullopt), nullptr);
  TempDir legacy;
  legacy.write(".yozignore", "old\n");
  auto from_legacy = Filter::load(legacy.path(), legacy.path());
  ASSERT_NE(from_legacy, nullptr);
  EXPECT_EQ(from_legacy->check(SharedNodePath::from_text("old"), false, kIgnoreRules, true), FilterReason::Ignore);
}

TEST(Filter, ALineThatIsNotUtf8IsSkippedWithAWarning) {
  TempDir dir;
  LogCapture logs(4);
  const auto file = dir.write("view", "a\nb\xFF\nc\n");
  auto rules = FilterRules::read_file(file);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ(rules->rules()[0].pattern, "a");
  EXPECT_EQ(rules->rules()[1].pattern, "c");
  const auto warnings = logs.messages(4, "brel_revision::filter");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Skipping line 2 of " + file.native() + ": it is not valid UTF-8");
  auto missing = FilterRules::read_file(dir.path() / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(Filter, DirectoryStateIsCachedPerDirectory) {
  auto filter = view_filter("tmp\n!tmp/keep\n");
  const FilterState state = filter->directory_state("tmp/keep/x");
  EXPECT_EQ(state.depth, 3u);
  EXPECT_FALSE(state.view.excluded);
  EXPECT_EQ(filter->directory_state("tmp/keep/x"), state);
  const FilterState tmp = filter->directory_state("tmp");
  EXPECT_TRUE(tmp.view.excluded);
  EXPECT_EQ(tmp.view.index, 0u);
  EXPECT_EQ(filter->directory_state(""), FilterState{});
}

TEST(Filter, PrunedPathsAndReports) {
  auto filter = view_filter("tmp\n!tmp/keep\n");
  EXPECT_TRUE(filter->path_pruned(SharedNodePath::from_text("tmp/other/x"), kBothLists));
  EXPECT_FALSE(filter->path_pruned(SharedNodePath::from_text("tmp/keep/x"), kBothLists));
  EXPECT_FALSE(filter->path_pruned(SharedNodePath::from_text("tmp/keep/x"), kIgnoreRules));

  static std::vector<std::pair<FilterReason, std::string>> reported;
  set_exclude_reporter([](FilterReason reason, std::string_view path) { reported.emplace_back(reason, path); });
  EXPECT_TRUE(filter->check_and_report(SharedNodePath::from_text("Tmp/Other"), false, kBothLists));
  EXPECT_FALSE(filter->check_and_report(SharedNodePath::from_text("Tmp/Keep"), true, kBothLists));
  auto [decisions, excluded] = filter->evaluate_child_reported(true, {}, SharedNodePath::from_text("tmp"), true,
                                                               kBothLists);
  EXPECT_FALSE(excluded);
  set_exclude_reporter(nullptr);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, V);
  EXPECT_EQ(reported[0].second, "Tmp/Other");  // as written, not lower-cased
}

TEST(Filter, PathComponentPrefixes) {
  PathComponentPrefixes prefixes("a/b/c");
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> got;
  while (auto p = prefixes.next()) got.emplace_back(p->prefix, p->name, p->number);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::uint32_t>>{
                     {"a", "a", 1}, {"a/b", "b", 2}, {"a/b/c", "c", 3}}));
  EXPECT_EQ(path_depth(""), 1u);
  EXPECT_EQ(path_depth("a/b"), 2u);
}

}  // namespace

}  // namespace filter_test_cases
