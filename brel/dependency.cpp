#include "brel/dependency.h"

#include <fmt/core.h>

namespace brel::dependency {

namespace es = brel_error_set;

namespace {

using Error = es::Traced<es::DependencyError>;

Error refuse(std::string reason, std::source_location loc = std::source_location::current()) {
  return Error::make(es::InvalidArguments{std::move(reason)}, loc);
}

std::uint64_t sum(std::span<const std::uint32_t> counts) {
  std::uint64_t total = 0;  // 2^32 counts of at most 2^32-1 cannot wrap 64 bits in practice
  for (auto c : counts) total += c;
  return total;
}

std::vector<std::string> copy_all(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

ExpandResult expand_dependency_lists(std::span<const std::string_view> paths,
                                     std::span<const std::string_view> dependencies,
                                     std::span<const std::string_view> tags,
                                     std::span<const std::uint32_t> dep_counts,
                                     std::span<const std::uint32_t> tag_counts) {
  std::vector<PathDependencies> result;
  if (dep_counts.empty()) {
    if (!tag_counts.empty()) {
      return std::unexpected(refuse("tag_counts cannot be populated when dep_counts is empty"));
    }
    result.reserve(paths.size());
    for (auto path : paths) {
      PathDependencies entry{std::string(path), {}};
      for (auto dep : dependencies) entry.dependencies.push_back({std::string(dep), copy_all(tags)});
      result.push_back(std::move(entry));
    }
    return result;
  }
  if (dep_counts.size() != paths.size()) {
    return std::unexpected(
        refuse(fmt::format("dep_counts length ({}) must match paths length ({})", dep_counts.size(), paths.size())));
  }
  if (auto total = sum(dep_counts); total != dependencies.size()) {
    return std::unexpected(
        refuse(fmt::format("dep_counts sum ({}) must match dependencies length ({})", total, dependencies.size())));
  }
  if (!tag_counts.empty()) {
    if (tag_counts.size() != dependencies.size()) {
      return std::unexpected(refuse(fmt::format("tag_counts length ({}) must match dependencies length ({})",
                                                tag_counts.size(), dependencies.size())));
    }
    if (auto total = sum(tag_counts); total != tags.size()) {
      return std::unexpected(
          refuse(fmt::format("tag_counts sum ({}) must match tags length ({})", total, tags.size())));
    }
  }
  std::size_t dep_pos = 0;
  std::size_t tag_pos = 0;
  result.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PathDependencies entry{std::string(paths[i]), {}};
    for (std::uint32_t k = 0; k < dep_counts[i]; ++k, ++dep_pos) {
      TaggedDependency dep{std::string(dependencies[dep_pos]), {}};
      if (tag_counts.empty()) {
        dep.tags = copy_all(tags);
      } else {
        dep.tags = copy_all(tags.subspan(tag_pos, tag_counts[dep_pos]));
        tag_pos += tag_counts[dep_pos];
      }
      entry.dependencies.push_back(std::move(dep));
    }
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace brel::dependency
