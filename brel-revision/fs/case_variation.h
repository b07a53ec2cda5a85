#pragma once

// Finding the spelling a path has on disk when the caller's letter case may differ from
// it (a repository path "Docs/Readme.md" stored on disk as "docs/README.md").
//
// Each component is tried exactly as given first; only when no entry has that exact name
// is the directory listed for names equal to it ignoring case. So on a file system that
// tells case apart, an exact match always wins and only real case variants are looked at.
// When two spellings fit, the lookup refuses to guess.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/util/path.h"

namespace brel_revision::fs {

// Paths a batch has already resolved: the path as a caller named it → its spelling on
// disk. Keys compare byte for byte.
using KnownPaths = std::unordered_map<std::string, std::string>;

// The on-disk spelling of `find` (a path below `base`, whose spelling is taken as right),
// relative to `base`. Components already resolved in `known` (the longest known prefix of
// `find`) are not looked up again; the map is only read. Errors (I/O errors):
//   NotFound "Matching file not found"                  no entry fits a component
//   Other    "Failed to read the directory for case variations"
//   Other    "Ambiguous case variations for path {find}" two spellings of the last component
//   Other    "Ambiguous case variations found for path {find}" two spellings of a directory
//            both hold the rest of the path
asio::awaitable<brel_io::IoResult<util::path::SharedNodePath>> find_case_variation(
    const FilesystemProvider& provider, std::string base, util::path::SharedNodePath find,
    const KnownPaths* known = nullptr);

// The longest key of `known` that is `path` or one of its ancestors: (its component count,
// its on-disk text). The empty text is looked up only for an empty path.
std::optional<std::pair<std::size_t, std::string>> nearest_known_ancestor(const KnownPaths& known,
                                                                          std::string_view path);

// Enters one finished resolution (path as named, on-disk text) into the map, replacing an
// older value; none (no result or a failed task) changes nothing.
void record_known_path(std::optional<std::pair<std::string, std::string>> resolved, KnownPaths& known);

// A debug record when the found spelling differs from the asked one.
void log_full_path_variation(std::string_view found, std::string_view find, std::string_view base);

}  // namespace brel_revision::fs
