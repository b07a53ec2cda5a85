#pragma once

// The include and exclude filter of a repository: which repository paths the operations
// that walk the working tree or a revision tree see.
//
// A filter holds two rule lists of one syntax: the ignore rules (the ignore file at the
// working-tree root, then six built-in exclusions) and the view rules (the file "view" in
// the repository's dot directory). A list mixes exclusions and inclusions ("!pattern") in
// file order; along one path the last rule that matches decides, and a directory's
// decision is carried into its children. A directory is pruned when it is excluded and no
// later inclusion can reach below it: a walk need not enter it.
//
// Patterns and paths are compared in lower case; reports carry the path as written.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brel-error-set/traced.h"
#include "brel-revision/util/path.h"

namespace brel_revision::filter {

using util::path::NodePath;
using util::path::SharedNodePath;

template <class T>
using Result = brel_error_set::Result<T, brel_error_set::Internal>;

enum class RuleKind : std::uint8_t { Exclusion = 0, Inclusion = 1 };

// A compiled glob pattern (brace alternatives expanded, leading "!" negation taken off).
// Bytes the brace alternatives of one pattern may hold at most.
inline constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;
// The alternatives of a whole rule list hold at most this many times the bytes of its
// patterns, plus the slack: a list's memory stays proportional to its file.
inline constexpr std::size_t kListExpansionFactor = 4;
inline constexpr std::size_t kListExpansionSlack = std::size_t{64} << 10;
// Bytes of a rule file that are read; the rules past them are left out with a warning.
inline constexpr std::size_t kMaxRuleFileBytes = std::size_t{64} << 10;

struct Glob {
  std::vector<std::string> alternatives;
  bool negated = false;
  // Brace groups too many or too deeply nested to expand: the pattern matches nothing,
  // negated or not.
  bool refused = false;

  // `byte_limit` bounds the bytes of the alternatives (never above kMaxExpandedBytes).
  static Glob compile(std::string_view pattern, std::size_t byte_limit = kMaxExpandedBytes);
  // Whether the whole text matches. The work is bounded by the pattern's length times
  // the text's, whatever the pattern; `steps`, when given, has the matcher's steps added.
  bool matches(std::string_view text, std::size_t* steps = nullptr) const;
};

// One compiled rule.
struct FilterRule {
  std::string pattern;  // trimmed of "/", lower-cased
  std::uint32_t min_depth = 1;
  RuleKind kind = RuleKind::Exclusion;
  bool dir_only = false;
  bool name_only = false;
  bool literal = false;  // no '*', '?', '[', ']', '\': compared bytewise
  Glob glob;             // for rules that are not literal
};

// A prefix tree of the literal leading components of the inclusions, marking the highest
// rule index that continues below a node with a literal component or a wildcard.
struct InclusionTreeNode {
  std::string name;
  std::vector<InclusionTreeNode> children;
  std::int64_t continuing = -1;
  std::int64_t wildcard = -1;

  const InclusionTreeNode* child(std::string_view name) const;
};

struct InclusionTree {
  static void insert(InclusionTreeNode& root, std::string_view text, std::int64_t index);
};

// The outcome of one rule list along a path. When excluded, `index` is the rule that
// excluded it (possibly at an ancestor); otherwise it carries no meaning.
struct FilterDecision {
  std::uint32_t index = 0;
  bool excluded = false;
  friend bool operator==(const FilterDecision&, const FilterDecision&) = default;
};

// Both decisions of a directory and its number of components (zero for the root).
struct FilterState {
  std::uint32_t depth = 0;
  FilterDecision ignore;
  FilterDecision view;
  friend bool operator==(const FilterState&, const FilterState&) = default;
};

struct FilterDecisions {
  FilterDecision ignore;
  FilterDecision view;
  friend bool operator==(const FilterDecisions&, const FilterDecisions&) = default;
};

// Which list excluded a path.
enum class FilterReason : std::uint8_t { Ignore = 0, View = 1, NotExcluded = 2 };

// Which lists apply: a set of these flags. A selected list without rules counts as not
// selected.
enum ListSet : std::uint8_t { kIgnoreRules = 1, kViewRules = 2, kBothLists = 3 };

// The compiled pattern text and its flags.
struct CompiledPattern {
  std::string text;
  bool name_only = false;
  bool dir_only = false;
};
CompiledPattern compile_pattern(std::string_view written);
std::uint32_t min_depth(std::string_view text, bool name_only);
// Number of components of a path text: its "/" count plus 1 (1 for the empty text).
std::uint32_t path_depth(std::string_view text);

// Walks the prefixes of a path text: "a", "a/b", "a/b/c" with their last components and
// numbers 1, 2, 3.
class PathComponentPrefixes {
 public:
  struct Prefix {
    std::string_view prefix;
    std::string_view name;
    std::uint32_t number = 0;
  };
  explicit PathComponentPrefixes(std::string_view text) : text_(text) {}
  std::optional<Prefix> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t number_ = 0;
  bool done_ = false;
};

// One rule line of a rule file (an ignore file or the view file).
struct RuleLine {
  std::size_t number = 0;    // from 1
  std::string_view text;     // the line trimmed
  std::string_view pattern;  // without its leading '!'s (and the '\' of a leading "\!")
  bool inclusion = false;    // an odd number of leading '!'
};

// The one reader of rule files: calls `each` for every rule line until it returns false. A
// trailing CR is dropped; blank lines and lines starting with '#' (after trimming) are
// skipped; a line that is not UTF-8 is skipped with a warning naming the file and the
// line, and the lines after it are read. A file that cannot be opened has no lines.
void for_each_rule_line(const std::filesystem::path& file, const std::function<bool(const RuleLine&)>& each);

// One ordered rule list.
class FilterRules {
 public:
  // The rules of a rule file (for_each_rule_line). A file that cannot be opened gives no
  // rules; a refused inclusion fails the file.
  static Result<FilterRules> read_file(const std::filesystem::path& file);

  // Appends an exclusion.
  void add_pattern(std::string_view pattern);
  // Appends an inclusion (and, for a path pattern not ending in '*', the inclusion of its
  // contents). Refuses a pattern starting with "**" that is not a plain name.
  Result<void> add_inclusion(std::string_view pattern);

  const std::vector<FilterRule>& rules() const { return rules_; }
  const InclusionTreeNode& inclusion_tree() const { return tree_; }
  std::size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }

  // The decision for a path (lower-case text, last component, is it a directory, number
  // of components), starting from the decision inherited from its parent.
  FilterDecision evaluate(FilterDecision inherited, std::string_view path, std::string_view name, bool is_dir,
                          std::uint32_t depth) const;
  // Whether a directory (lower-case text) with this decision is excluded with everything
  // below it.
  bool is_pruned(FilterDecision decision, std::string_view directory) const;
  bool may_descend(FilterDecision decision, const SharedNodePath& directory) const;
  // `evaluate`, then with `prune` whether the path is pruned, else whether it is excluded.
  bool evaluate_pruned(FilterDecision inherited, std::string_view path, std::string_view name, bool is_dir,
                       std::uint32_t depth, bool prune) const;
  // The decision for a path whose parent's decision is known; "" and "." keep it.
  FilterDecision evaluate_child(FilterDecision parent, const SharedNodePath& path, bool is_dir) const;
  FilterDecision evaluate_child_path(FilterDecision parent, const NodePath& path, bool is_dir) const;
  // Whether some directory on the way to `path` (or `path` itself) is pruned (uncached).
  bool path_pruned(const SharedNodePath& path) const;
  // `evaluate_child` on a lower-case text.
  FilterDecision evaluate_child_text(FilterDecision parent, std::string_view lower, bool is_dir) const;

 private:
  FilterRule make_rule(std::string text, bool name_only, bool dir_only, RuleKind kind);

  std::vector<FilterRule> rules_;
  InclusionTreeNode tree_;
  std::size_t pattern_bytes_ = 0;   // bytes of the patterns added
  std::size_t expanded_bytes_ = 0;  // bytes of their alternatives
};

// The text of a rule file up to kMaxRuleFileBytes, cut after the last whole line that fits
// (a warning names the file when it is cut); empty when it cannot be read.
std::string read_rule_text(const std::filesystem::path& file);

// Receives the paths the filter excluded during an operation (the interface layer turns
// them into "filterExclude" events). Installed once; without one nothing is reported.
using ExcludeReporter = void (*)(FilterReason reason, std::string_view path);
void set_exclude_reporter(ExcludeReporter reporter);
// Reports `path` (as written) for reasons 0 and 1; answers whether it was excluded.
bool report_excluded(std::string_view path, FilterReason reason);

// A repository's filter.
class Filter {
 public:
  Filter(FilterRules ignore, FilterRules view);

  // The filter of the repository whose working tree is `working_tree_root`: the ignore
  // file ".brelignore" there (".yozignore" when only that exists) and the file "view" in
  // `dot_directory`. None (every path visible) without a dot directory or when a file is
  // refused.
  static std::shared_ptr<Filter> load(const std::filesystem::path& working_tree_root,
                                      const std::optional<std::filesystem::path>& dot_directory);
  // A filter of one view file alone (no ignore rules); a refused inclusion is an error.
  static Result<std::shared_ptr<Filter>> load_view(const std::filesystem::path& view_file);

  const FilterRules& ignore_rules() const { return ignore_; }
  const FilterRules& view_rules() const { return view_; }

  // The cached evaluation of a directory (lower-case text).
  FilterState directory_state(std::string_view directory_lower) const;
  FilterDecisions directory_decision(const SharedNodePath& directory) const;

  // Which selected list, if any, excludes the path. With `prune`, a directory counts as
  // excluded only when it is pruned (so that a walk enters an excluded directory that a
  // later inclusion reaches into).
  FilterReason check(const SharedNodePath& path, bool is_dir, std::uint8_t lists, bool prune) const;
  // `check` with prune, then reported; answers whether the path is excluded.
  bool check_and_report(const SharedNodePath& path, bool is_dir, std::uint8_t lists) const;

  // One step of a tree walk: the child's decisions from its parent's, and the reason
  // (for a directory: the reason it is pruned).
  std::pair<FilterDecisions, FilterReason> evaluate(const FilterDecisions& parent, const SharedNodePath& child,
                                                    bool is_dir, std::uint8_t lists) const;
  std::pair<FilterDecisions, bool> evaluate_and_report(const FilterDecisions& parent, const NodePath& child,
                                                       bool is_dir, std::uint8_t lists) const;
  // As evaluate_and_report; an exempt child is never excluded (nor evaluated).
  std::pair<FilterDecisions, bool> evaluate_child_reported(bool exempt, const FilterDecisions& parent,
                                                           const SharedNodePath& child, bool is_dir,
                                                           std::uint8_t lists) const;

  bool may_descend(const FilterDecisions& decisions, const SharedNodePath& directory, std::uint8_t lists) const;
  bool path_pruned(const SharedNodePath& path, std::uint8_t lists) const;

 private:
  bool selected(std::uint8_t lists, ListSet list) const;
  std::pair<FilterDecisions, FilterReason> evaluate_text(const FilterDecisions& parent, std::string_view lower,
                                                         bool is_dir, std::uint8_t lists) const;

  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uint64_t, FilterState> states;
  };

  FilterRules ignore_;
  FilterRules view_;
  mutable std::array<Shard, kShards> cache_;
  mutable std::atomic<std::uint64_t> stamp_{0};
};

}  // namespace brel_revision::filter
