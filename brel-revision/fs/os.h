#pragma once

// The operating-system provider's file access: each operation joins the working-tree root
// with repository paths (checked as util/fs.h says: valid node names, no link above the
// last component), runs its system calls on the I/O pool and reports I/O failures as the
// provider's Internal errors. A path that breaks the name rules fails with
// InvalidArguments; one that would pass through a link fails with Internal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-io/driver.h"
#include "brel-revision/fs/entry.h"
#include "brel-revision/immutable.h"
#include "brel-revision/node.h"
#include "brel-revision/util/path.h"
#include "brel-storage/compare.h"

namespace brel_revision::fs::os {

using util::path::SharedNodePath;

// Whether an entry exists under exactly the final component's name (letter case included).
enum class Exists : std::uint8_t { Present, Absent, Undecided };

// A directory's entries as (name, entry): errors of single entries and links are passed
// over; a name that is not text fails that call ("A directory entry names what is not
// text").
class DirectoryListing {
 public:
  explicit DirectoryListing(brel_io::ReadDir listing) : listing_(std::move(listing)) {}
  asio::awaitable<ProviderResult<std::optional<std::pair<std::string, FileSystemEntry>>>> next_entry();
  // The next record as the listing gives it (errors, links and names that are not text
  // included), for callers with their own skip rules; none at the end.
  asio::awaitable<std::optional<brel_io::DirItem>> next_item() { return listing_.next_entry(); }

 private:
  brel_io::ReadDir listing_;
};

// What is at the path, by the entry's own metadata (a link is NotExist). Missing: NotExist.
// Access denied, or a path reached only through a link: Unknown.
asio::awaitable<ProviderResult<FileSystemEntry>> node_kind(std::filesystem::path root, SharedNodePath path);
asio::awaitable<Exists> exists(std::filesystem::path root, SharedNodePath path);
// Whether the entry itself (not followed) is a pipe, a socket or a device: something no
// node can stand for. Missing or unreadable: false.
asio::awaitable<bool> is_special_entry(std::filesystem::path root, SharedNodePath path);
asio::awaitable<ProviderResult<DirectoryListing>> read_dir(std::filesystem::path root, SharedNodePath path);
// The names in the directory `dir` that equal `name` when both are lower-cased (full
// Unicode mapping), in listing order; files, directories and links alike. An entry spelled
// exactly as `name` ends the listing and is the only answer. A name that is not text fails.
asio::awaitable<ProviderResult<std::vector<std::string>>> case_variations(std::filesystem::path root,
                                                                          SharedNodePath dir, std::string name);
asio::awaitable<ProviderResult<void>> rename(std::filesystem::path root, SharedNodePath from, SharedNodePath to);
// util::fs::unify_directories under the root: never replaces an entry.
asio::awaitable<ProviderResult<void>> unify_directories(std::filesystem::path root, SharedNodePath from,
                                                        SharedNodePath to);
// A file, a link or an empty directory, with the write-protection retry.
asio::awaitable<ProviderResult<void>> delete_entry(std::filesystem::path root, SharedNodePath path);
// A file, a link or a directory tree, with the write-protection retry. The root itself is
// refused.
asio::awaitable<ProviderResult<void>> remove_forced(std::filesystem::path root, SharedNodePath path);
// Copies a file; a link at the target is refused rather than written through.
asio::awaitable<ProviderResult<void>> copy(std::filesystem::path root, SharedNodePath from, SharedNodePath to);
asio::awaitable<ProviderResult<void>> create_dir_all(std::filesystem::path root, SharedNodePath path);
// Creates or truncates the file (not a link's target).
asio::awaitable<ProviderResult<void>> create_empty_file(std::filesystem::path root, SharedNodePath path);
// Sets or clears the execute bits of a regular file (where its read bits are set); a
// link or a directory is left alone.
asio::awaitable<ProviderResult<void>> set_executable(std::filesystem::path root, SharedNodePath path,
                                                     bool executable);

// Writes the node's content (its size and address) into the file at the path, creating
// missing parent directories, and gives the written file's entry. The content goes into a
// new, exclusive file beside the target that is renamed over it once complete: a failed
// read leaves the target as it was, and a link at the target is replaced, never written
// through. Bit 0 of the node's mode sets the execute bits (where the read bits are set)
// or clears them. A failed content read carries "Failed to read file".
asio::awaitable<ProviderResult<FileSystemEntry>> write_node_file(std::filesystem::path root,
                                                                 brel_revision::immutable::RepositoryRef repository,
                                                                 node::Node node, SharedNodePath path);

// Compares the file at the path with the content stored under `address` (of `size`
// bytes), storing nothing. A path reached only through a link is Unreadable: what lies
// behind the link is not the working tree's.
asio::awaitable<ProviderResult<brel_storage::write::FileComparison>> compare_file(
    std::filesystem::path root, brel_revision::immutable::RepositoryRef repository, SharedNodePath path,
    std::uint64_t size, brel_storage::fragment::Address address, brel_storage::write::FileHashCacheRef cache);

}  // namespace brel_revision::fs::os
