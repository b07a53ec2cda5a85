// Fuzz targets of texts: the TOML reader with every configuration record, ignore files and
// filter rules, and revision specifiers.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "brel-revision/filter.h"
#include "brel-revision/repository/ignore.h"
#include "brel-revision/revision_resolve.h"
#include "brel-revision/util/config.h"
#include "brel-revision/util/toml_doc.h"
#include "fuzz/fuzz_target.h"

namespace {

namespace config = brel_revision::util::config;

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A record that reads writes a text that reads back to the same record, whose text is
// the same again.
template <class Record>
void check_record(std::string_view text) {
  auto first = Record::deserialize_toml(text);
  if (!first) return;
  const std::string written = first->serialize_toml();
  auto again = Record::deserialize_toml(written);
  BREL_FUZZ_CHECK(again.has_value());
  BREL_FUZZ_CHECK(again->serialize_toml() == written);
}

// A scratch folder of this process for targets that read files.
const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("brel-fuzz-text-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

BREL_FUZZ_TARGET(toml) {
  const std::string_view text = text_of(data, size);
  (void)brel_revision::util::toml_doc::parse(text);
  check_record<config::RepositoryConfig>(text);
  check_record<config::GlobalConfig>(text);
  check_record<config::LayerConfig>(text);
  check_record<config::SharedStoreRegistry>(text);
  check_record<config::SharedStoreConfig>(text);
  return 0;
}

// The input is an ignore file; its rules are read the way a repository's open reads them,
// then every path of a fixed set and every line of the file taken as a path is checked.
// Each pattern's matching stays within its bound: the matcher's steps are at most the
// pattern's bytes times the text's, per alternative.
BREL_FUZZ_TARGET(filter) {
  namespace filter = brel_revision::filter;
  const std::filesystem::path file = scratch_dir() / ".brelignore";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<brel_revision::repository::RefusedRule> refused;
  filter::FilterRules rules = brel_revision::repository::read_rules_lenient(file, refused);
  std::vector<std::string> paths = {"a", "a/b", "a/b/c.txt", "build/out.o", "src/main.cpp", ".brel", "x/y/z/w"};
  std::string_view text = text_of(data, std::min<std::size_t>(size, 4096));
  while (!text.empty() && paths.size() < 24) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.size() < 256) paths.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  filter::Filter whole(rules, filter::FilterRules{});
  for (const std::string& path : paths) {
    (void)rules.evaluate(filter::FilterDecision{}, path, path.substr(path.rfind('/') + 1), false, 1);
    for (const filter::FilterRule& rule : rules.rules()) {
      if (rule.literal) continue;
      std::size_t steps = 0;
      (void)rule.glob.matches(path, &steps);
      std::size_t pattern_bytes = 0;
      for (const auto& alternative : rule.glob.alternatives) pattern_bytes += alternative.size() + 1;
      BREL_FUZZ_CHECK(steps <= 4 * (pattern_bytes + 1) * (path.size() + 2));
    }
  }
  return 0;
}

// A specifier that parses as a full signature gives that signature back as its text.
BREL_FUZZ_TARGET(revision_text) {
  namespace rs = brel_revision::revision;
  const std::string_view text = text_of(data, size);
  auto parts = rs::parse_specifier(text);
  if (!parts) return 0;
  BREL_FUZZ_CHECK(text.substr(0, parts->base.size()) == parts->base);
  if (parts->signature) {
    std::string lower(parts->base);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    BREL_FUZZ_CHECK(rs::signature_text(*parts->signature) == lower);
  }
  return 0;
}
