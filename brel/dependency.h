// Turning the flat dependency arrays of the file-dependency operations into one list per
// path, after checking that the arrays agree.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brel-error-set/traced.h"

namespace brel::dependency {

struct TaggedDependency {
  std::string dependency;
  std::vector<std::string> tags;
  bool operator==(const TaggedDependency&) const = default;
};

struct PathDependencies {
  std::string path;
  std::vector<TaggedDependency> dependencies;
  bool operator==(const PathDependencies&) const = default;
};

using ExpandResult =
    std::expected<std::vector<PathDependencies>, brel_error_set::Traced<brel_error_set::DependencyError>>;

ExpandResult expand_dependency_lists(std::span<const std::string_view> paths,
                                     std::span<const std::string_view> dependencies,
                                     std::span<const std::string_view> tags,
                                     std::span<const std::uint32_t> dep_counts,
                                     std::span<const std::uint32_t> tag_counts);

// The entries that carry at least one of `tags` (equal bytes, no case folding), in input
// order; every entry when no tag is asked for. An entry without tags is kept only then.
template <typename Entry>
std::vector<const Entry*> filter_by_tags(std::span<const Entry> entries, std::span<const std::string_view> tags) {
  std::vector<const Entry*> kept;
  for (const Entry& entry : entries) {
    bool keep = tags.empty();
    for (std::size_t i = 0; !keep && i < entry.tags.size(); ++i) {
      for (std::string_view tag : tags) {
        if (std::string_view(entry.tags[i]) == tag) {
          keep = true;
          break;
        }
      }
    }
    if (keep) kept.push_back(&entry);
  }
  return kept;
}

}  // namespace brel::dependency
