#pragma once

// The walk over every directory prefix of a list of repository paths, used where files
// are written into the working tree: each directory is yielded before what lies in it.

#include <cstddef>
#include <optional>
#include <vector>

#include "brel-revision/util/path.h"

namespace brel_revision::path {

// Yields, for each path of the list (taken in reverse text order), its prefixes from the
// shortest to the path itself, leaving out those that the prefix yielded just before
// equals or lies below. The root yields nothing. Because text order puts 'a-b' and 'a.b'
// between 'a' and 'a/b', a directory can come up twice: 'a', 'a-b', 'a/b' yield 'a',
// 'a/b', 'a-b', 'a'.
class PathPrefixes {
 public:
  explicit PathPrefixes(std::vector<util::path::SharedNodePath> paths);

  // The next prefix; none when the walk is over (and on every later call).
  std::optional<util::path::SharedNodePath> next();

 private:
  std::vector<util::path::SharedNodePath> paths_;
  std::size_t taken_ = 0;
  util::path::SharedNodePath cursor_;
  util::path::NodePath current_;
  util::path::NodePath previous_;
};

}  // namespace brel_revision::path
