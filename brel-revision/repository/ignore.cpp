#include "brel-revision/repository/ignore.h"

#include <sstream>
#include <system_error>
#include <utility>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-revision/repository/config.h"

namespace brel_revision::repository {

filter::FilterRules read_rules_lenient(const std::filesystem::path& file, std::vector<RefusedRule>& refused) {
  filter::FilterRules rules;
  std::istringstream in(filter::read_rule_text(file));
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.ends_with('\r')) line.pop_back();
    if (!brel_base::text::is_valid_utf8(line)) break;
    std::string_view text = brel_base::text::trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::size_t bangs = 0;
    while (bangs < text.size() && text[bangs] == '!') ++bangs;
    const bool inclusion = bangs % 2 == 1;
    std::string_view pattern = text.substr(bangs);
    if (pattern.starts_with("\\!")) pattern.remove_prefix(1);
    if (!inclusion) {
      rules.add_pattern(pattern);
      continue;
    }
    if (auto added = rules.add_inclusion(pattern); !added) {
      refused.push_back(RefusedRule{file, number, std::string(text), added.error().to_string()});
    }
  }
  return rules;
}

IgnoreMatcher build_ignore_matcher(const std::filesystem::path& working_directory,
                                   const std::filesystem::path& dot_dir) {
  std::filesystem::path ignore_file = working_directory / ".brelignore";
  std::error_code ec;
  if (!std::filesystem::exists(ignore_file, ec)) {
    std::filesystem::path legacy = working_directory / ".yozignore";
    if (std::filesystem::exists(legacy, ec)) ignore_file = std::move(legacy);
  }
  IgnoreMatcher matcher;
  filter::FilterRules ignore = read_rules_lenient(ignore_file, matcher.refused);
  for (const char* builtin : kBuiltinIgnorePatterns) ignore.add_pattern(builtin);
  filter::FilterRules view = read_rules_lenient(dot_dir / "view", matcher.refused);
  for (const RefusedRule& r : matcher.refused) {
    BREL_LOG_WARN(kLogTarget, "Ignoring rule \"{}\" on line {} of {}: {}", r.rule, r.line, r.file.native(), r.reason);
  }
  matcher.filter = std::make_shared<filter::Filter>(std::move(ignore), std::move(view));
  return matcher;
}

}  // namespace brel_revision::repository
