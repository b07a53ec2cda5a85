#include "brel-revision/path_prefixes.h"

#include <algorithm>
#include <utility>

namespace brel_revision::path {

using util::path::NodePath;
using util::path::SharedNodePath;

namespace {
constexpr std::size_t kInsertionSortLimit = 20;

bool exhausted(const SharedNodePath& cursor) { return cursor.text_range().start >= cursor.text_range().end; }
}  // namespace

PathPrefixes::PathPrefixes(std::vector<SharedNodePath> paths) : paths_(std::move(paths)) {
  auto less = [](const SharedNodePath& a, const SharedNodePath& b) { return a.cmp(b) < 0; };
  if (paths_.size() <= 1) return;
  if (paths_.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < paths_.size(); ++i)
      for (std::size_t j = i; j > 0 && less(paths_[j], paths_[j - 1]); --j) std::swap(paths_[j], paths_[j - 1]);
  } else {
    std::stable_sort(paths_.begin(), paths_.end(), less);
  }
}

std::optional<SharedNodePath> PathPrefixes::next() {
  for (;;) {
    if (exhausted(cursor_)) {
      if (taken_ == paths_.size()) return std::nullopt;
      cursor_ = paths_[paths_.size() - 1 - taken_];
      current_ = NodePath();
      ++taken_;
    }
    current_.push(cursor_.next_component());
    const auto& now = current_.as_str();
    const auto& before = previous_.as_str();
    // Skip what the prefix yielded last already covers: itself and its ancestors.
    if (util::path::overlaps(before, now) && now.size() <= before.size()) continue;
    break;
  }
  previous_ = current_;
  return current_.to_shared();
}

}  // namespace brel_revision::path
