#pragma once

// Operating-system paths and the repository paths made from them.
//
// An operating-system path names a file as the host gives it: absolute, or relative to
// the operation's working directory (else the process's current directory), with either
// separator. A repository path is relative to the working-tree root, "/"-separated, the
// empty text being the root (util/path.h).
//
// The working directory of the running operation belongs to the interface layer; the
// functions that may resolve a relative path take it as `working_directory` (empty: use
// the process's current directory).

#include <compare>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brel-error-set/traced.h"
#include "brel-revision/util/path.h"

namespace brel_revision::path {

using brel_error_set::PathError;
using util::path::NodePath;
using util::path::SharedNodePath;

template <class T>
using Result = brel_error_set::Result<T, PathError>;

// Normal form of an operating-system path: "/" separators only, no "\\?\" or "\\.\"
// prefixes, no repeated "/", no "." components, ".." resolved where the path has any.
void normalize_os_path(std::string& text);
std::string normalize_os_path(std::string&& text);
// Replaces every run of "/" by one "/".
void collapse_separators(std::string& text);
// Whether one of the "/"-separated pieces of `text` is exactly "..".
bool has_parent_component(std::string_view text);

// `text` normalised and, when relative, joined onto `working_directory` (or, when that is
// empty, the process's current directory).
Result<std::filesystem::path> absolute(std::string_view text, std::string_view working_directory = {});
// As `absolute`, normalised again after the join; InvalidPath for text that is not UTF-8.
Result<std::string> absolute_normalized(std::string_view text, std::string_view working_directory = {});

// The repository path of `path` below the repository root `root`; InvalidPath (with the
// absolute normalised path) when it does not lie there. The empty text and "." are the
// root. The root comparison is by whole components, case-sensitive on case-sensitive file
// systems, and the result keeps the letter case of `path`.
Result<NodePath> repository_relative(std::string_view root, std::string_view path,
                                     std::string_view working_directory = {});
Result<SharedNodePath> repository_relative_shared(std::string_view root, std::string_view path,
                                                  std::string_view working_directory = {});
// Whether `path` lies in the repository below `root` (also true when the current directory
// cannot be read).
bool is_repository_path(std::string_view root, std::string_view path, std::string_view working_directory = {});

// A path the host gives relative to the repository, as a repository path: surrounding "/"
// and leading "./" removed, "\" and "//" made "/". InvalidPath for a drive-letter form
// (second byte ':') or a ".." component.
Result<SharedNodePath> to_repository_path(std::string_view text);

// Text order of two paths (their texts as written, byte by byte).
inline std::strong_ordering compare_text(const SharedNodePath& a, const SharedNodePath& b) { return a.cmp(b); }

// The user paths of a file operation as repository paths below the working-tree root
// `root`, in the order given. The first path that does not lie there ends the conversion
// with its error.
Result<std::vector<SharedNodePath>> convert_user_paths(std::string_view root, std::span<const std::string> paths,
                                                       std::string_view working_directory = {});
// The same, but a path that does not lie below the root is left out: `ignored` is called
// with it (the caller reports it to the host) and the conversion goes on.
std::vector<SharedNodePath> resolve_user_paths(std::string_view root, std::span<const std::string> paths,
                                               std::string_view working_directory,
                                               const std::function<void(std::string_view user_path)>& ignored);

}  // namespace brel_revision::path
