#include "brel-revision/filter.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <xxhash.h>

#include "brel-base/log.h"
#include "brel-base/text.h"

namespace brel_revision::filter {

namespace {

using brel_error_set::fail_message;

constexpr std::string_view kLogTarget = "brel_revision::filter";
constexpr std::string_view kDoubleStarInclusion =
    "filter inclusions cannot start with ** as that will force traversal of the entire revision tree";

std::atomic<ExcludeReporter> g_reporter{nullptr};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A character of the text: one well-formed sequence, or a single byte that starts none
// (it stands for itself).
std::size_t char_length(std::string_view text, std::size_t i) {
  const brel_base::text::Utf8Step step = brel_base::text::decode_utf8(text.substr(i));
  return step.valid ? step.length : 1;
}

char32_t char_at(std::string_view text, std::size_t i, std::size_t) {
  const brel_base::text::Utf8Step step = brel_base::text::decode_utf8(text.substr(i));
  return step.valid ? step.code_point : static_cast<unsigned char>(text[i]);
}

// ---------------------------------------------------------------------------------------
// Glob matching

// Position of the ']' that closes the bracket expression opening at `open`, or npos.
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t j = open + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  bool first = true;
  while (j < p.size()) {
    if (p[j] == ']' && !first) return j;
    if (p[j] == '\\' && j + 1 < p.size()) ++j;
    ++j;
    first = false;
  }
  return std::string_view::npos;
}

// Whether the character `c` is in the bracket expression p[open..end].
bool class_matches(std::string_view p, std::size_t open, std::size_t end, char32_t c) {
  std::size_t j = open + 1;
  bool negated = false;
  if (p[j] == '!' || p[j] == '^') {
    negated = true;
    ++j;
  }
  bool found = false;
  auto read_char = [&](std::size_t& k) {
    if (p[k] == '\\' && k + 1 < end) ++k;
    const std::size_t len = char_length(p, k);
    const char32_t cp = char_at(p, k, len);
    k += len;
    return cp;
  };
  while (j < end) {
    const char32_t lo = read_char(j);
    char32_t hi = lo;
    if (j + 1 < end && p[j] == '-') {
      ++j;
      hi = read_char(j);
    }
    if (c >= lo && c <= hi) found = true;
  }
  return found != negated;
}

bool is_double_star_component(std::string_view p, std::size_t i) {
  return i + 1 < p.size() && p[i] == '*' && p[i + 1] == '*' && (i == 0 || p[i - 1] == '/') &&
         (i + 2 == p.size() || p[i + 2] == '/');
}

// Whether the whole text matches the pattern (one brace alternative). The pattern is read
// token by token while the set of text offsets that the tokens read so far can end at is
// carried along (a table row of |t| + 1 marks); a '*' run or a "**" component widens the
// set in one pass over the text instead of trying each way of splitting it. The work is
// at most one pass over the text per token, whatever the pattern; `steps`, when given,
// counts the text offsets looked at.
bool glob_match(std::string_view p, std::string_view t, std::size_t* steps) {
  const std::size_t n = t.size();
  // The two rows are kept per thread: a rule list matches many alternatives per path.
  thread_local std::vector<char> cur;
  thread_local std::vector<char> next;
  cur.assign(n + 1, 0);
  next.assign(n + 1, 0);
  cur[0] = 1;
  std::size_t lo = 0;  // the set is within [lo, hi]
  std::size_t hi = 0;
  std::size_t count = 0;
  auto step_one = [&](auto&& advance) {
    // A token that reads one character or byte: from each offset of the set, the offset
    // after it when it matches.
    for (std::size_t j = lo; j <= hi && j < n; ++j) {
      ++count;
      if (!cur[j]) continue;
      if (const std::size_t len = advance(j); len != 0) next[j + len] = 1;
    }
  };
  std::size_t pi = 0;
  while (pi < p.size()) {
    std::fill(next.begin(), next.end(), 0);
    const char c = p[pi];
    if (c == '*' && is_double_star_component(p, pi)) {
      if (pi + 2 == p.size()) break;  // matches whatever follows an offset of the set
      // Zero or more whole components: each offset of the set, and every offset after a
      // separator that follows one.
      bool reached = false;
      for (std::size_t j = lo; j <= n; ++j) {
        ++count;
        reached = reached || cur[j] != 0;
        if (cur[j]) next[j] = 1;
        if (reached && j < n && is_separator(t[j])) next[j + 1] = 1;
      }
      pi += 3;
    } else if (c == '*') {
      // Any run of characters without a separator.
      while (pi < p.size() && p[pi] == '*') ++pi;
      std::size_t reach = hi;  // the furthest offset set so far
      for (std::size_t j = lo; j <= reach; ++j) {
        ++count;
        if (cur[j]) next[j] = 1;
        if (next[j] && j < n && !is_separator(t[j])) {
          next[j + char_length(t, j)] = 1;
          reach = std::max(reach, j + char_length(t, j));
        }
      }
    } else if (c == '?') {
      step_one([&](std::size_t j) -> std::size_t { return is_separator(t[j]) ? 0 : char_length(t, j); });
      ++pi;
    } else if (const std::size_t end = c == '[' ? class_end(p, pi) : std::string_view::npos;
               end != std::string_view::npos) {
      step_one([&](std::size_t j) -> std::size_t {
        if (is_separator(t[j])) return 0;
        const std::size_t len = char_length(t, j);
        return class_matches(p, pi, end, char_at(t, j, len)) ? len : 0;
      });
      pi = end + 1;
    } else if (c == '\\') {
      if (pi + 1 == p.size()) return false;  // a lone trailing backslash matches nothing
      char e = p[pi + 1];
      switch (e) {
        case 'b': e = '\b'; break;
        case 'n': e = '\n'; break;
        case 'r': e = '\r'; break;
        case 't': e = '\t'; break;
        default: break;
      }
      step_one([&](std::size_t j) -> std::size_t { return t[j] == e ? 1 : 0; });
      pi += 2;
    } else if (c == '/') {
      step_one([&](std::size_t j) -> std::size_t { return is_separator(t[j]) ? 1 : 0; });
      ++pi;
    } else {
      step_one([&](std::size_t j) -> std::size_t { return t[j] == c ? 1 : 0; });
      ++pi;
    }
    cur.swap(next);
    // The new set's bounds; an empty set matches nothing.
    count += n + 1 - lo;
    std::size_t first = lo;
    while (first <= n && !cur[first]) ++first;
    if (first > n) {
      if (steps != nullptr) *steps += count;
      return false;
    }
    std::size_t last = n;
    while (!cur[last]) --last;
    lo = first;
    hi = last;
  }
  if (steps != nullptr) *steps += count;
  if (pi < p.size()) return true;  // stopped at a trailing "**" with a non-empty set
  return cur[n] != 0;
}

// Brace groups multiply: "{a,b}" written n times gives 2^n alternatives. A pattern whose
// expansion would hold more than this many alternatives or bytes, or that needs more than
// this many groups expanded one inside or after another (the levels count over the whole
// pattern, not per group), is refused (it matches nothing) instead of being expanded, so
// one hostile line of a rule file cannot exhaust memory or time.
constexpr std::size_t kMaxAlternatives = 1024;
constexpr std::size_t kMaxBraceDepth = 10;

struct Expansion {
  std::vector<std::string>& out;
  std::size_t byte_limit;
  std::size_t bytes = 0;
  bool refused = false;
};

// The brace group that opens first among those that close: its opening and closing
// offsets and the offsets of its top-level commas. One pass, whatever the number of
// unmatched braces.
struct BraceGroup {
  std::size_t open = std::string::npos;
  std::size_t close = std::string::npos;
  std::vector<std::size_t> commas;
};

BraceGroup first_brace_group(std::string_view p) {
  BraceGroup g;
  std::vector<std::size_t> opened;
  for (std::size_t j = 0; j < p.size(); ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '{') {
      opened.push_back(j);
    } else if (p[j] == '}' && !opened.empty()) {
      if (opened.back() < g.open) {
        g.open = opened.back();
        g.close = j;
      }
      opened.pop_back();
    }
  }
  if (g.open == std::string::npos) return g;
  std::size_t depth = 0;
  for (std::size_t j = g.open; j < g.close; ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '{') {
      ++depth;
    } else if (p[j] == '}') {
      --depth;
    } else if (p[j] == ',' && depth == 1) {
      g.commas.push_back(j);
    }
  }
  return g;
}

// Expands the first brace group that closes, then the groups of each result, at most
// kMaxBraceDepth levels; unmatched braces stay.
void expand_braces(const std::string& p, Expansion& e, std::size_t level) {
  if (e.refused) return;
  BraceGroup g = first_brace_group(p);
  if (g.open != std::string::npos) {
    if (level == kMaxBraceDepth) {
      e.refused = true;
      return;
    }
    std::size_t from = g.open + 1;
    g.commas.push_back(g.close);
    for (std::size_t comma : g.commas) {
      std::string alternative;
      alternative.reserve(p.size());
      alternative.append(p, 0, g.open).append(p, from, comma - from).append(p, g.close + 1);
      expand_braces(alternative, e, level + 1);
      if (e.refused) return;
      from = comma + 1;
    }
    return;
  }
  if (e.out.size() == kMaxAlternatives || e.bytes + p.size() > e.byte_limit) {
    e.refused = true;
    return;
  }
  e.bytes += p.size();
  e.out.push_back(p);
}

// ---------------------------------------------------------------------------------------
// Rule files

std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Patterns

Glob Glob::compile(std::string_view pattern, std::size_t byte_limit) {
  Glob g;
  std::size_t bangs = 0;
  while (bangs < pattern.size() && pattern[bangs] == '!') ++bangs;
  g.negated = bangs % 2 == 1;
  Expansion expansion{g.alternatives, std::min(byte_limit, kMaxExpandedBytes)};
  expand_braces(std::string(pattern.substr(bangs)), expansion, 0);
  if (expansion.refused) {
    g.alternatives.clear();
    g.refused = true;
  }
  return g;
}

bool Glob::matches(std::string_view text, std::size_t* steps) const {
  if (refused) return false;
  const bool any = std::any_of(alternatives.begin(), alternatives.end(),
                               [&](const std::string& p) { return glob_match(p, text, steps); });
  return any != negated;
}

CompiledPattern compile_pattern(std::string_view written) {
  const bool anchored = written.starts_with('/');
  CompiledPattern out;
  out.dir_only = written.ends_with('/');
  while (written.starts_with('/')) written.remove_prefix(1);
  while (written.ends_with('/')) written.remove_suffix(1);
  util::path::append_lowercase(out.text, written);
  if (!anchored) {
    if (out.text.starts_with("**/") && out.text.find('/', 3) == std::string::npos) out.text.erase(0, 3);
    out.name_only = out.text.find('/') == std::string::npos && out.text != "**";
  }
  return out;
}

std::uint32_t min_depth(std::string_view text, bool name_only) {
  if (name_only) return 1;
  std::uint32_t n = 0;
  std::uint32_t double_stars = 0;
  while (true) {
    const auto slash = text.find('/');
    ++n;
    if (slash == std::string_view::npos) break;
    if (text.substr(0, slash) == "**") ++double_stars;
    text.remove_prefix(slash + 1);
  }
  return std::max<std::uint32_t>(n - double_stars, 1);
}

std::uint32_t path_depth(std::string_view text) {
  return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

std::optional<PathComponentPrefixes::Prefix> PathComponentPrefixes::next() {
  if (done_ || text_.empty()) return std::nullopt;
  const auto slash = text_.find('/', pos_);
  ++number_;
  if (slash == std::string_view::npos) {
    done_ = true;
    return Prefix{text_, text_.substr(pos_), number_};
  }
  Prefix out{text_.substr(0, slash), text_.substr(pos_, slash - pos_), number_};
  pos_ = slash + 1;
  return out;
}

// ---------------------------------------------------------------------------------------
// Inclusion tree

const InclusionTreeNode* InclusionTreeNode::child(std::string_view wanted) const {
  for (const auto& c : children) {
    if (c.name == wanted) return &c;
  }
  return nullptr;
}

void InclusionTree::insert(InclusionTreeNode& root, std::string_view text, std::int64_t index) {
  InclusionTreeNode* node = &root;
  while (true) {
    const auto slash = text.find('/');
    const std::string_view component = text.substr(0, slash);
    if (component.find_first_of("*?[") != std::string_view::npos) {
      node->wildcard = std::max(node->wildcard, index);
      return;
    }
    node->continuing = std::max(node->continuing, index);
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const InclusionTreeNode& c) { return c.name == component; });
    if (it == node->children.end()) {
      node->children.push_back(InclusionTreeNode{std::string(component), {}, -1, -1});
      node = &node->children.back();
    } else {
      node = &*it;
    }
    if (slash == std::string_view::npos) return;
    text.remove_prefix(slash + 1);
  }
}

// ---------------------------------------------------------------------------------------
// Rule lists

FilterRule FilterRules::make_rule(std::string text, bool name_only, bool dir_only, RuleKind kind) {
  FilterRule rule;
  rule.min_depth = min_depth(text, name_only);
  rule.kind = kind;
  rule.dir_only = dir_only;
  rule.name_only = name_only;
  rule.literal = text.find_first_of("*?[]\\") == std::string::npos;
  pattern_bytes_ += text.size();
  if (!rule.literal) {
    const std::size_t allowed = kListExpansionFactor * pattern_bytes_ + kListExpansionSlack;
    rule.glob = Glob::compile(text, allowed > expanded_bytes_ ? allowed - expanded_bytes_ : 0);
    for (const std::string& alternative : rule.glob.alternatives) expanded_bytes_ += alternative.size();
    if (rule.glob.refused) {
      brel_base::log::log(brel_base::log::LogLevel::Warn, kLogTarget,
                          "Ignoring rule \"{}\": its brace groups expand too far", text);
    }
  }
  rule.pattern = std::move(text);
  return rule;
}

void FilterRules::add_pattern(std::string_view pattern) {
  CompiledPattern c = compile_pattern(pattern);
  rules_.push_back(make_rule(std::move(c.text), c.name_only, c.dir_only, RuleKind::Exclusion));
}

Result<void> FilterRules::add_inclusion(std::string_view pattern) {
  const auto index = static_cast<std::int64_t>(rules_.size());
  CompiledPattern c = compile_pattern(pattern);
  if (pattern.size() >= 2 && pattern.starts_with("**") && !c.name_only) {
    return fail_message(std::string(kDoubleStarInclusion));
  }
  std::optional<std::string> contents;
  if (!c.name_only) {
    InclusionTree::insert(tree_, c.text, index);
    if (!c.text.ends_with('*')) contents = c.text + "/**";
  }
  rules_.push_back(make_rule(std::move(c.text), c.name_only, c.dir_only, RuleKind::Inclusion));
  if (contents) {
    InclusionTree::insert(tree_, *contents, index + 1);
    rules_.push_back(make_rule(std::move(*contents), false, false, RuleKind::Inclusion));
  }
  return {};
}

std::string read_rule_text(const std::filesystem::path& file) {
  // Opened without waiting, and read only when it is a regular file: a pipe or a device in
  // its place holds no rules and must not hold the caller.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(kMaxRuleFileBytes + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (text.size() <= kMaxRuleFileBytes) return text;
  // Past the bound: the last line that is cut is left out with the rest.
  const auto last_newline = text.rfind('\n', kMaxRuleFileBytes - 1);
  text.resize(last_newline == std::string::npos ? 0 : last_newline + 1);
  brel_base::log::log(brel_base::log::LogLevel::Warn, kLogTarget,
                      "Rule file {} is larger than {} bytes; the rules past that are ignored", file.string(),
                      kMaxRuleFileBytes);
  return text;
}

void for_each_rule_line(const std::filesystem::path& file, const std::function<bool(const RuleLine&)>& each) {
  std::istringstream in(read_rule_text(file));
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.ends_with('\r')) line.pop_back();
    if (!brel_base::text::is_valid_utf8(line)) {
      BREL_LOG_WARN(kLogTarget, "Skipping line {} of {}: it is not valid UTF-8", number, file.native());
      continue;
    }
    std::string_view text = brel_base::text::trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::size_t bangs = 0;
    while (bangs < text.size() && text[bangs] == '!') ++bangs;
    std::string_view pattern = text.substr(bangs);
    if (pattern.starts_with("\\!")) pattern.remove_prefix(1);
    if (!each(RuleLine{number, text, pattern, bangs % 2 == 1})) return;
  }
}

Result<FilterRules> FilterRules::read_file(const std::filesystem::path& file) {
  FilterRules rules;
  std::size_t inclusions = 0;
  std::size_t exclusions = 0;
  std::optional<brel_error_set::Traced<brel_error_set::Internal>> refused;
  for_each_rule_line(file, [&](const RuleLine& rule) {
    if (!rule.inclusion) {
      ++exclusions;
      rules.add_pattern(rule.pattern);
      return true;
    }
    ++inclusions;
    if (auto added = rules.add_inclusion(rule.pattern); !added) {
      refused.emplace(std::move(added.error()));
      return false;
    }
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (inclusions > 0 && exclusions == 0) {
    brel_base::log::log(brel_base::log::LogLevel::Warn, kLogTarget,
                        "Filter only has inclusions but no exclusions, this will not have any effect - did you "
                        "forget to exclude all?");
  }
  return rules;
}

FilterDecision FilterRules::evaluate(FilterDecision inherited, std::string_view path, std::string_view name,
                                     bool is_dir, std::uint32_t depth) const {
  FilterDecision running = inherited;
  const std::size_t start = inherited.excluded ? inherited.index : 0;
  for (std::size_t i = start; i < rules_.size(); ++i) {
    const FilterRule& rule = rules_[i];
    if (rule.kind != (running.excluded ? RuleKind::Inclusion : RuleKind::Exclusion)) continue;
    if (rule.min_depth > depth) continue;
    if (rule.dir_only && !is_dir) continue;
    // Below an excluded directory only a path inclusion can bring a path back.
    if (inherited.excluded && rule.kind == RuleKind::Inclusion && rule.name_only) continue;
    const std::string_view subject = rule.name_only ? name : path;
    const bool matched = rule.literal ? subject == rule.pattern : rule.glob.matches(subject);
    if (matched) {
      running.excluded = !running.excluded;
      running.index = static_cast<std::uint32_t>(i);
    }
  }
  return running;
}

bool FilterRules::is_pruned(FilterDecision decision, std::string_view directory) const {
  if (!decision.excluded) return false;
  const auto p = static_cast<std::int64_t>(decision.index);
  if (tree_.wildcard >= p) return false;
  if (tree_.continuing < p) return true;
  const InclusionTreeNode* node = &tree_;
  PathComponentPrefixes prefixes(directory);
  while (auto prefix = prefixes.next()) {
    if (node->wildcard >= p) return false;
    node = node->child(prefix->name);
    if (node == nullptr) return true;
  }
  return !(node->continuing >= p || node->wildcard >= p);
}

bool FilterRules::may_descend(FilterDecision decision, const SharedNodePath& directory) const {
  const std::string_view lower = directory.as_lower_str();
  if (lower.empty() || lower == ".") return true;
  return !is_pruned(decision, lower);
}

bool FilterRules::evaluate_pruned(FilterDecision inherited, std::string_view path, std::string_view name,
                                  bool is_dir, std::uint32_t depth, bool prune) const {
  const FilterDecision d = evaluate(inherited, path, name, is_dir, depth);
  return prune ? is_pruned(d, path) : d.excluded;
}

FilterDecision FilterRules::evaluate_child_text(FilterDecision parent, std::string_view lower, bool is_dir) const {
  if (lower.empty() || lower == ".") return parent;
  return evaluate(parent, lower, after_last_slash(lower), is_dir, path_depth(lower));
}

FilterDecision FilterRules::evaluate_child(FilterDecision parent, const SharedNodePath& path, bool is_dir) const {
  return evaluate_child_text(parent, path.as_lower_str(), is_dir);
}

FilterDecision FilterRules::evaluate_child_path(FilterDecision parent, const NodePath& path, bool is_dir) const {
  return evaluate_child_text(parent, path.as_lower_str(), is_dir);
}

bool FilterRules::path_pruned(const SharedNodePath& path) const {
  const std::string_view lower = path.as_lower_str();
  if (lower.empty() || lower == ".") return false;
  FilterDecision d;
  PathComponentPrefixes prefixes(lower);
  while (auto prefix = prefixes.next()) {
    d = evaluate(d, prefix->prefix, prefix->name, true, prefix->number);
    if (is_pruned(d, prefix->prefix)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Reporting

void set_exclude_reporter(ExcludeReporter reporter) { g_reporter.store(reporter, std::memory_order_release); }

bool report_excluded(std::string_view path, FilterReason reason) {
  if (reason == FilterReason::NotExcluded) return false;
  if (ExcludeReporter reporter = g_reporter.load(std::memory_order_acquire)) reporter(reason, path);
  return true;
}

// ---------------------------------------------------------------------------------------
// Filter

Filter::Filter(FilterRules ignore, FilterRules view) : ignore_(std::move(ignore)), view_(std::move(view)) {}

std::shared_ptr<Filter> Filter::load(const std::filesystem::path& working_tree_root,
                                     const std::optional<std::filesystem::path>& dot_directory) {
  std::filesystem::path ignore_file = working_tree_root / ".brelignore";
  std::error_code ec;
  if (!std::filesystem::exists(ignore_file, ec)) {
    std::filesystem::path legacy = working_tree_root / ".yozignore";
    if (std::filesystem::exists(legacy, ec)) ignore_file = std::move(legacy);
  }
  if (!dot_directory) return nullptr;
  auto ignore = FilterRules::read_file(ignore_file);
  if (!ignore) return nullptr;
  // The built-in exclusions follow the user's rules, so that they win.
  for (std::string_view builtin : {".yoz", ".brel", "*~mine", "*~theirs", "*~base", "*.~breltemp"}) {
    ignore->add_pattern(builtin);
  }
  auto view = FilterRules::read_file(*dot_directory / "view");
  if (!view) return nullptr;
  return std::make_shared<Filter>(std::move(*ignore), std::move(*view));
}

Result<std::shared_ptr<Filter>> Filter::load_view(const std::filesystem::path& view_file) {
  FilterRules view = BREL_TRY(FilterRules::read_file(view_file));
  return std::make_shared<Filter>(FilterRules{}, std::move(view));
}

bool Filter::selected(std::uint8_t lists, ListSet list) const {
  if ((lists & list) == 0) return false;
  return !(list == kIgnoreRules ? ignore_ : view_).empty();
}

FilterState Filter::directory_state(std::string_view directory_lower) const {
  if (directory_lower.empty()) return {};
  const std::uint64_t stamp = (static_cast<std::uint64_t>(ignore_.size()) << 32) | (view_.size() & 0xFFFFFFFFu);
  if (stamp_.load(std::memory_order_relaxed) != stamp) {
    stamp_.store(stamp, std::memory_order_relaxed);
    for (Shard& shard : cache_) {
      std::unique_lock lock(shard.lock);
      shard.states.clear();
    }
  }
  const std::uint64_t key = XXH3_64bits(directory_lower.data(), directory_lower.size());
  Shard& shard = cache_[key % kShards];
  {
    std::shared_lock lock(shard.lock);
    if (auto it = shard.states.find(key); it != shard.states.end()) return it->second;
  }
  FilterState state;
  PathComponentPrefixes prefixes(directory_lower);
  while (auto prefix = prefixes.next()) {
    state.ignore = ignore_.evaluate(state.ignore, prefix->prefix, prefix->name, true, prefix->number);
    state.view = view_.evaluate(state.view, prefix->prefix, prefix->name, true, prefix->number);
    state.depth = prefix->number;
  }
  std::unique_lock lock(shard.lock);
  shard.states.emplace(key, state);
  return state;
}

FilterDecisions Filter::directory_decision(const SharedNodePath& directory) const {
  if (ignore_.empty() && view_.empty()) return {};
  const FilterState state = directory_state(directory.as_lower_str());
  return {state.ignore, state.view};
}

FilterReason Filter::check(const SharedNodePath& path, bool is_dir, std::uint8_t lists, bool prune) const {
  const bool ignore = selected(lists, kIgnoreRules);
  const bool view = selected(lists, kViewRules);
  const std::string_view lower = path.as_lower_str();
  if ((!ignore && !view) || lower.empty() || lower == ".") return FilterReason::NotExcluded;
  const auto slash = lower.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : lower.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? lower : lower.substr(slash + 1);
  const FilterState state = directory_state(parent);
  const std::uint32_t depth = state.depth + 1;
  if (ignore && ignore_.is_pruned(state.ignore, parent)) return FilterReason::Ignore;
  if (view && view_.is_pruned(state.view, parent)) return FilterReason::View;
  auto excludes = [&](const FilterRules& rules, FilterDecision inherited) {
    const FilterDecision d = rules.evaluate(inherited, lower, name, is_dir, depth);
    return prune && is_dir ? rules.is_pruned(d, lower) : d.excluded;
  };
  if (ignore && excludes(ignore_, state.ignore)) return FilterReason::Ignore;
  if (view && excludes(view_, state.view)) return FilterReason::View;
  return FilterReason::NotExcluded;
}

bool Filter::check_and_report(const SharedNodePath& path, bool is_dir, std::uint8_t lists) const {
  return report_excluded(path.as_str(), check(path, is_dir, lists, true));
}

std::pair<FilterDecisions, FilterReason> Filter::evaluate_text(const FilterDecisions& parent, std::string_view lower,
                                                               bool is_dir, std::uint8_t lists) const {
  const bool ignore = selected(lists, kIgnoreRules);
  const bool view = selected(lists, kViewRules);
  FilterDecisions d = parent;
  if (ignore) d.ignore = ignore_.evaluate_child_text(parent.ignore, lower, is_dir);
  if (view) d.view = view_.evaluate_child_text(parent.view, lower, is_dir);
  if (lower.empty() || lower == ".") return {d, FilterReason::NotExcluded};
  FilterReason reason = FilterReason::NotExcluded;
  if (is_dir) {
    if (ignore && ignore_.is_pruned(d.ignore, lower)) {
      reason = FilterReason::Ignore;
    } else if (view && view_.is_pruned(d.view, lower)) {
      reason = FilterReason::View;
    }
  } else if (ignore && d.ignore.excluded) {
    reason = FilterReason::Ignore;
  } else if (view && d.view.excluded) {
    reason = FilterReason::View;
  }
  return {d, reason};
}

std::pair<FilterDecisions, FilterReason> Filter::evaluate(const FilterDecisions& parent, const SharedNodePath& child,
                                                          bool is_dir, std::uint8_t lists) const {
  return evaluate_text(parent, child.as_lower_str(), is_dir, lists);
}

std::pair<FilterDecisions, bool> Filter::evaluate_and_report(const FilterDecisions& parent, const NodePath& child,
                                                             bool is_dir, std::uint8_t lists) const {
  auto [decisions, reason] = evaluate_text(parent, child.as_lower_str(), is_dir, lists);
  return {decisions, report_excluded(child.as_str(), reason)};
}

std::pair<FilterDecisions, bool> Filter::evaluate_child_reported(bool exempt, const FilterDecisions& parent,
                                                                 const SharedNodePath& child, bool is_dir,
                                                                 std::uint8_t lists) const {
  if (exempt) return {FilterDecisions{}, false};
  auto [decisions, reason] = evaluate_text(parent, child.as_lower_str(), is_dir, lists);
  return {decisions, report_excluded(child.as_str(), reason)};
}

bool Filter::may_descend(const FilterDecisions& decisions, const SharedNodePath& directory,
                         std::uint8_t lists) const {
  const std::string_view lower = directory.as_lower_str();
  if (lower.empty() || lower == ".") return true;
  if (selected(lists, kIgnoreRules) && ignore_.is_pruned(decisions.ignore, lower)) return false;
  if (selected(lists, kViewRules) && view_.is_pruned(decisions.view, lower)) return false;
  return true;
}

bool Filter::path_pruned(const SharedNodePath& path, std::uint8_t lists) const {
  return (selected(lists, kIgnoreRules) && ignore_.path_pruned(path)) ||
         (selected(lists, kViewRules) && view_.path_pruned(path));
}

}  // namespace brel_revision::filter
