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

}  // namespace brel::dependency
