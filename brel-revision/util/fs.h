#pragma once

// File-system utilities of the working-tree code: names and path texts, directory
// entries, temporary files, the robust rename and the removals with their write-protection
// retry, and the check that turns a repository path into a working-tree path.
//
// Working-tree paths are joined from node names that come from stored and server-sent
// states, and then written, renamed and removed. Every component is therefore checked by
// the node-name rules, and no component above the last may be a symbolic link: a link
// placed in the working tree must never let a write, rename or removal land outside it.
// Links themselves are treated as files everywhere: renamed or removed, never entered.
//
// The blocking functions run on the I/O pool; the asynchronous forms put them there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-io/error.h"
#include "brel-io/metadata.h"
#include "brel-io/psync_job.h"
#include "brel-revision/util/path.h"
#include "brel-storage/fs_util.h"

namespace brel_revision::util::fs {

using brel_error_set::PathError;
using brel_io::IoError;
using brel_io::IoResult;
using brel_io::Metadata;
using util::path::SharedNodePath;

inline constexpr std::string_view kLogTarget = "brel_revision::util::fs";
inline constexpr std::string_view kTempSuffix = ".~breltemp";

// ---------------------------------------------------------------------------------------
// Names and path texts ("/" is the only separator; nothing is lower-cased)

// The name as UTF-8 text; InvalidPath with its lossy form when it is not.
brel_error_set::Result<std::string, PathError> path_to_string(
    std::string name, std::source_location loc = std::source_location::current());
// The name alone for an empty prefix, else "prefix/name".
std::string join_text(std::string_view prefix, std::string_view name);
// The text before the last '/'; empty without one.
std::string_view parent_text(std::string_view path);
// The number of '/' plus one.
std::size_t component_count(std::string_view path);
// Whether `path` is `prefix` or lies below it (case-sensitive, whole components).
bool is_same_or_below(std::string_view prefix, std::string_view path);

// A last-write time (100-nanosecond units since 1601) in milliseconds since 1970; 0 for
// a time before 1970.
std::uint64_t unix_millis(std::uint64_t filetime);
// (last-write time in milliseconds since 1970, size in bytes).
std::pair<std::uint64_t, std::uint64_t> file_time_and_size(const Metadata& metadata);

// A kept directory entry: its metadata, its name as text and the name's hash.
struct ListedEntry {
  Metadata metadata;
  std::string name;
  std::uint64_t name_hash = 0;
};
// One entry of a listing: kept, skipped (none: an error of the listing, a link, a link
// whose target could not be read), or the error of a name that is not text.
brel_error_set::Result<std::optional<ListedEntry>, PathError> read_dir_entry(brel_io::DirItem item);

// Makes a new, empty file "{prefix}-{16 letters or digits}.~breltemp" in `directory`,
// exclusively (never an existing name or a link), with `mode` less the process's umask:
// by default readable by the owner only.
IoResult<std::filesystem::path> create_temp_file(const std::filesystem::path& directory, std::string_view prefix,
                                                 unsigned mode = 0600);

// The temporary files this library makes beside working-tree files. Their names have one
// length whatever the target's, so a target of the longest name a directory allows can
// still be written: ".brel-{8 letters of this process}{10 random letters or digits}{6 check
// letters computed from the random ones}.~breltemp" (40 bytes).
inline constexpr std::size_t kTempNameLength = 40;
std::string temp_file_name();
// What a directory entry's name says: no temporary file of ours; one of this process
// (a running call may still be using it); or one an earlier process left behind (the
// names above with another process's letters and check letters that match), which no call
// will ever use again. A name without matching check letters is never ours: a user's file
// that only looks like a temporary one, or a temporary file of an earlier version, whose
// "{target}-{16 letters or digits}.~breltemp" cannot be told from a user's name.
enum class TempName : std::uint8_t { Other, Ours, Leftover };
TempName temp_name_kind(std::string_view name);
// Makes a new, empty file named by temp_file_name() in `directory`, exclusively, with
// `mode` less the process's umask.
IoResult<std::filesystem::path> create_working_temp_file(const std::filesystem::path& directory, unsigned mode);
// create_temp_file in the user's temporary directory, on the I/O pool.
asio::awaitable<IoResult<std::filesystem::path>> temp_file_path(std::string prefix);

// ---------------------------------------------------------------------------------------
// Working-tree paths

// Why a repository path cannot be used below a working-tree root.
enum class PathRefusal {
  InvalidName,  // a component breaks the node-name rules (or is empty)
  ThroughLink,  // a component above the last is a symbolic link
};
struct RefusedPath {
  PathRefusal reason;
  std::string detail;
};

// Blocking. `root` joined with `path`, checked as the top of this header says. A missing
// component ends the check: nothing below it exists yet, and creating it follows no link.
std::expected<std::filesystem::path, RefusedPath> working_tree_path(const std::filesystem::path& root,
                                                                    const SharedNodePath& path);

// A working-tree path held by the directory that contains it. The directory is opened
// below the root without passing any link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, one component at a time with O_NOFOLLOW
// otherwise) and stays open, and `path()` names the entry through that open directory
// ("/proc/self/fd/{descriptor}/{name}"): whatever replaces a directory above it afterwards
// (a link swapped in by another process), a call made on `path()` acts in the directory
// that was checked, never outside the working tree. The last component is never followed
// by the callers either (they create with O_EXCL or O_NOFOLLOW, rename and remove it).
//
// Where the parent does not exist (or is no directory) nothing is held and `path()` is
// the plain joined path: a call on it fails, or finds nothing. Where "/proc/self/fd" cannot
// be used, `path()` is the plain joined path after the component checks of
// working_tree_path.
class HeldPath {
 public:
  HeldPath() = default;
  HeldPath(int directory, std::string name, std::filesystem::path path);
  HeldPath(HeldPath&& other) noexcept;
  HeldPath& operator=(HeldPath&& other) noexcept;
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;
  ~HeldPath();

  const std::filesystem::path& path() const { return path_; }
  // The open parent directory, -1 when nothing is held.
  int directory() const { return directory_; }
  const std::string& name() const { return name_; }
  // Another entry of the same held directory.
  std::filesystem::path sibling(std::string_view name) const;

 private:
  int directory_ = -1;
  std::string name_;
  std::filesystem::path path_;
};

// Blocking. Holds the parent of `path` below `root`, creating missing directories on the
// way when `create_parents` is set (each created with mkdirat in the directory held before
// it, never through a link). A link on the way is refused as ThroughLink. The root itself
// is never held: its path is `root`.
std::expected<HeldPath, RefusedPath> hold_working_tree_path(const std::filesystem::path& root,
                                                            const SharedNodePath& path, bool create_parents);

// ---------------------------------------------------------------------------------------
// Rename and removals on operating-system paths (blocking forms take their calls)

// The calls of a rename, beyond those of a removal.
class RenameCalls : public brel_storage::fs_util::RemoveCalls {
 public:
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // The names in a directory, complete, in listing order.
  virtual IoResult<std::vector<std::string>> list_names(const std::filesystem::path& dir) const;
  // Makes a new, exclusive file beside `near` for a copy.
  virtual IoResult<std::filesystem::path> create_temp_beside(const std::filesystem::path& near) const;
  // Copies the content and permission bits of `from` into the existing file `to`.
  virtual IoResult<void> copy(const std::filesystem::path& from, const std::filesystem::path& to) const;
};
const RenameCalls& native_rename_calls();

// Moves `from` to `to`. A plain rename first; when that fails: a file and a directory
// refuse ("Unable to rename, file/directory mismatch"); two directories are unified entry
// by entry (subdirectories recursively, files replaced), then the emptied source goes; a
// file replaces a file through a copy beside the target that is renamed over it, so the
// target stays as it was until the copy is complete. A link counts as a file.
IoResult<void> rename(const RenameCalls& calls, const std::filesystem::path& from, const std::filesystem::path& to);
asio::awaitable<IoResult<void>> rename(std::filesystem::path from, std::filesystem::path to);

// Unifies the directory `from` into `to` (two spellings of one name): a missing `to` is a
// plain rename; otherwise every entry of `from` moves into `to` and the emptied `from`
// goes, directories held by both being unified the same way. Nothing is ever replaced: when
// a name below both is held by both and either holder is not a directory, nothing is moved
// and the call fails ("the target exists: {}" with the target's path).
IoResult<void> unify_directories(const RenameCalls& calls, const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Removes a file, a link or an empty directory, retrying once after clearing the write
// protection; a missing path counts as removed. A non-empty directory is refused.
IoResult<void> delete_with_write_permission(const brel_storage::fs_util::RemoveCalls& calls,
                                            const std::filesystem::path& path);
asio::awaitable<IoResult<void>> delete_with_write_permission(std::filesystem::path path);

// Removes a file, a link or a directory with everything below it, retrying once after
// clearing the write protection; a path that cannot be queried counts as removed.
IoResult<void> remove_forced(const brel_storage::fs_util::RemoveCalls& calls, const std::filesystem::path& path);

}  // namespace brel_revision::util::fs
