#pragma once

// The two views of one working-tree directory that staging and the working-tree scan
// compare, and the lookup that pairs them:
//
// - the directory's entries read from disk (`DirectoryReader` one at a time,
//   `list_directory_entries` all of them, in listing order);
// - a snapshot of the directory node's children (`ChildIndex`), taken when the walk of the
//   directory starts;
// - `find_child`, which pairs an entry with the child node it stands for by the
//   case-insensitive name hash, confirmed by the name itself (two names may share a hash),
//   and consumes it, so each child is paired at most once.
//
// Skip rules of the listing: a record the listing failed to read, a symbolic link (never
// entered, whether its target can be read or not) and "." / ".." never appear. A name that
// is not UTF-8 (common on Linux) cannot be a node's name: the entry is passed over with a
// warning and a path-ignore report instead of failing the whole directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::os_listing {

using util::path::SharedNodePath;

inline constexpr std::string_view kLogTarget = "brel_revision::os_listing";

enum class EntryKind : std::uint8_t { Link = 0, Directory = 1, File = 2 };

// One working-tree entry.
struct DirectoryEntry {
  std::string name;  // as the file system spells it
  EntryKind kind = EntryKind::File;
  // Files: 1 executable, 0 not, 2 not known (the node keeps its bit).
  std::uint8_t mode_hint = 2;
  std::uint64_t size = 0;      // files only
  std::uint64_t mtime = 0;     // files only: milliseconds since 1970; 0 before 1970
  std::uint64_t name_hash = 0;
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// Receives the working-tree paths (lossy text) of entries passed over because their names
// are not text. The interface layer turns them into "pathIgnore" events; installed once,
// without one nothing is reported.
using PathIgnoreReporter = void (*)(std::string_view path);
void set_path_ignore_reporter(PathIgnoreReporter reporter);

// The entries of one listing, one at a time, with the skip rules above. With
// `keep_links`, a symbolic link is given as a Link entry instead of being passed over
// (the working-tree scan needs to see a link that replaced a tracked node).
class DirectoryReader {
 public:
  // Opens the listing of the directory (provider root + path). Failure: the frame
  // "Failed to list directory files in {}" with the directory's path.
  static asio::awaitable<fs::ProviderResult<DirectoryReader>> open(fs::FilesystemProviderRef provider,
                                                                   SharedNodePath directory,
                                                                   bool keep_links = false);
  // The next entry; none at the end.
  asio::awaitable<std::optional<DirectoryEntry>> next();
  // Entries passed over so far: names that are not text or that no node may carry, and
  // entries that are neither regular files, directories nor symbolic links.
  std::uint64_t unusable_names() const { return unusable_; }

 private:
  DirectoryReader(fs::os::DirectoryListing listing, SharedNodePath directory, bool keep_links)
      : listing_(std::move(listing)), directory_(std::move(directory)), keep_links_(keep_links) {}
  fs::os::DirectoryListing listing_;
  SharedNodePath directory_;
  bool keep_links_ = false;
  std::uint64_t unusable_ = 0;
};

// The directory's entries in listing order (symbolic links as Link entries with
// `keep_links`, else passed over).
asio::awaitable<fs::ProviderResult<std::vector<DirectoryEntry>>> list_directory_entries(
    fs::FilesystemProviderRef provider, SharedNodePath directory, bool keep_links = false);

// A snapshot of one directory node's children.
class ChildIndex {
 public:
  struct Record {
    std::uint64_t name_hash = 0;
    std::uint32_t position = 0;
    std::uint32_t node = 0;
  };

  // From (node id, name hash) pairs in chain order, as the state lists them.
  static ChildIndex make(std::vector<std::pair<std::uint32_t, std::uint64_t>> children);

  // The earliest child in chain order with this hash that is not consumed yet; it is
  // consumed.
  std::optional<std::uint32_t> take(std::uint64_t name_hash);
  // The earliest child in chain order with this hash, consumed or not; consumes nothing.
  std::optional<std::uint32_t> find_any(std::uint64_t name_hash) const;
  // The children with this hash in chain order (records of with_hash), and whether one is
  // consumed; consume_at consumes one.
  std::vector<Record> with_hash(std::uint64_t name_hash) const;
  bool consumed(const Record& record) const { return ids_[record.position] == node::kNoNode; }
  void consume_at(const Record& record) { ids_[record.position] = node::kNoNode; }

  bool has_children() const { return !ids_.empty(); }
  // The first child in chain order (meaningful only with children).
  std::uint32_t first_child() const { return ids_.empty() ? node::kNoNode : ids_.front(); }
  // Children never taken, in chain order (the nodes whose entries vanished).
  std::vector<std::uint32_t> untaken() const;

 private:
  std::vector<std::uint32_t> ids_;  // chain order; kNoNode once consumed
  std::vector<Record> records_;     // by (name hash, position, node)
};

// The child node the entry `name` (whose hash is `name_hash`) stands for; a child counts
// only when its stored name equals `name` ignoring letter case. Taken from the index; else
// a child added to the directory since the snapshot (searched from the current first child
// up to the snapshot's first child; not consumed); else any child of the index with the
// name, consumed or not. A file or link directory node: only the index is searched. A
// broken chain or an unreadable block: "Failed to search the directory node children".
asio::awaitable<state::StateResult<std::optional<std::uint32_t>>> find_child(state::StateRef state,
                                                                             state::Repository repository,
                                                                             ChildIndex& index,
                                                                             std::uint64_t name_hash,
                                                                             std::uint32_t directory,
                                                                             std::string_view name);

}  // namespace brel_revision::os_listing
