#include "brel-revision/fs/case_variation.h"

#include <vector>

#include "brel-base/log.h"
#include "brel-revision/util/fs.h"

namespace brel_revision::fs {

using brel_io::ErrorKind;
using brel_io::IoError;
using util::path::NodePath;
using util::path::SharedNodePath;

namespace {

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string join_components(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// The text below the first `count` components of `path`.
std::string_view skip_components(std::string_view path, std::size_t count) {
  for (; count > 0 && !path.empty(); --count) {
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return path;
}

}  // namespace

std::optional<std::pair<std::size_t, std::string>> nearest_known_ancestor(const KnownPaths& known,
                                                                          std::string_view path) {
  std::string_view p = path;
  for (;;) {
    if (auto it = known.find(std::string(p)); it != known.end()) {
      return std::pair{util::fs::component_count(p), it->second};
    }
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    p = p.substr(0, slash);
  }
}

void record_known_path(std::optional<std::pair<std::string, std::string>> resolved, KnownPaths& known) {
  if (!resolved) return;
  known.insert_or_assign(std::move(resolved->first), std::move(resolved->second));
}

void log_full_path_variation(std::string_view found, std::string_view find, std::string_view base) {
  if (found == find) return;
  BREL_LOG_DEBUG(util::fs::kLogTarget, "Found full path case variation {} for path {} in path {}", found, find,
                 base);
}

asio::awaitable<brel_io::IoResult<SharedNodePath>> find_case_variation(const FilesystemProvider& provider,
                                                                       std::string base, SharedNodePath find,
                                                                       const KnownPaths* known) {
  const std::string find_text(find.as_str());
  const std::size_t base_count = base.empty() ? 0 : util::fs::component_count(base);
  NodePath current = NodePath::with_capacity(base.size() + 1 + find_text.size());
  current.push(base);

  const auto parts = split_components(find_text);
  std::size_t next = 0;
  if (known != nullptr) {
    if (auto hit = nearest_known_ancestor(*known, find_text)) {
      current.push(hit->second);
      next = hit->first;
    }
  }

  for (; next < parts.size(); ++next) {
    const std::string_view c = parts[next];
    auto candidate = NodePath::from_parts(current.as_str(), c).into_shared();
    auto checking = provider.exists(std::move(candidate));
    if (co_await std::move(checking) == os::Exists::Present) {
      current.push(c);
      continue;
    }
    auto listing = provider.case_variations(current.to_shared(), std::string(c));
    auto listed = co_await std::move(listing);
    if (!listed) {
      co_return std::unexpected(
          IoError::with_text(ErrorKind::Other, "Failed to read the directory for case variations"));
    }
    auto& matches = *listed;
    if (matches.empty()) co_return std::unexpected(IoError::with_text(ErrorKind::NotFound, "Matching file not found"));
    if (matches.size() == 1) {
      current.push(matches.front());
      continue;
    }
    if (next + 1 == parts.size()) {
      BREL_LOG_DEBUG(util::fs::kLogTarget, "Found ambiguous path case variations for {}", find_text);
      co_return std::unexpected(
          IoError::with_text(ErrorKind::Other, "Ambiguous case variations for path " + find_text));
    }

    // Several spellings of a directory: each is tried for the rest of the path, one after
    // another, and every one is tried so that a second fit is noticed.
    const std::string rest = join_components(parts, next + 1);
    const std::string dir = current.as_str();  // every fork starts here, not below a found one
    bool found = false;
    for (const auto& m : matches) {
      NodePath fork_base = NodePath::from_parts(dir, m);
      BREL_LOG_DEBUG(util::fs::kLogTarget, "Fork case variation check for {} in {}", rest, fork_base.as_str());
      auto forking = find_case_variation(provider, fork_base.as_str(), SharedNodePath::from_text(rest));
      auto forked = co_await std::move(forking);
      if (!forked) {
        BREL_LOG_DEBUG(util::fs::kLogTarget, "Fork found NO case variation for {} in {}", rest, fork_base.as_str());
        continue;
      }
      if (found) {
        BREL_LOG_DEBUG(util::fs::kLogTarget, "Found ambiguous path case variations for {}", find_text);
        co_return std::unexpected(
            IoError::with_text(ErrorKind::Other, "Ambiguous case variations found for path " + find_text));
      }
      current.push(m);
      current.push(forked->as_str());
      BREL_LOG_DEBUG(util::fs::kLogTarget, "Fork found case variation {} for {} in {}", forked->as_str(), rest,
                     fork_base.as_str());
      found = true;
    }
    if (!found) co_return std::unexpected(IoError::with_text(ErrorKind::NotFound, "Matching file not found"));
    break;
  }

  auto result = SharedNodePath::from_text(skip_components(current.as_str(), base_count));
  log_full_path_variation(result.as_str(), find_text, base);
  co_return result;
}

}  // namespace brel_revision::fs
