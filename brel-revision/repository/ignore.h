#pragma once

// The path filter of a working tree: the ignore rules (the ignore file at the working-tree
// root, then the built-in exclusions) and the view rules (the dot directory's "view").
//
// The ignore file is ".brelignore"; ".yozignore" is read instead when only that exists.
// The built-in exclusions follow the file's rules, so that they win: the dot directories
// ".yoz" and ".brel", the merge side files "*~mine", "*~theirs", "*~base", and the
// temporary files "*.~breltemp".
//
// A rule the filter refuses (an inclusion beginning with "**" that is not a plain name)
// is left out and reported; the other rules of the file and the built-in exclusions stay,
// so that one bad line never exposes the dot directory or temporary files to staging.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brel-revision/filter.h"

namespace brel_revision::repository {

inline constexpr const char* kBuiltinIgnorePatterns[] = {".yoz", ".brel", "*~mine", "*~theirs", "*~base",
                                                         "*.~breltemp"};

// A rule left out, with its file and line (1-based).
struct RefusedRule {
  std::filesystem::path file;
  std::size_t line = 0;
  std::string rule;
  std::string reason;
};

struct IgnoreMatcher {
  std::shared_ptr<filter::Filter> filter;
  std::vector<RefusedRule> refused;
};

// The rules of one rule file, leaving out (and listing) the lines the filter refuses. A
// file that cannot be opened gives no rules; reading stops at a line that is not UTF-8.
filter::FilterRules read_rules_lenient(const std::filesystem::path& file, std::vector<RefusedRule>& refused);

// The filter of the working tree (never none). Every refused rule is logged as a warning.
IgnoreMatcher build_ignore_matcher(const std::filesystem::path& working_directory,
                                   const std::filesystem::path& dot_dir);

}  // namespace brel_revision::repository
