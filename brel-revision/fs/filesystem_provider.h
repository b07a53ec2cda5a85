#pragma once

// The one door of every working-tree operation to the files of the working tree. A
// repository's factory makes a provider per operation (a sync, a merge, a reset, a staging
// run, a clone); the provider is shared by the operation's tasks and finalized exactly
// once at its end.
//
// Two kinds: the operating system's (an ordinary directory, the working-tree root) and the
// virtual file system's (a mount presenting a revision state; see zuvi.h). The invalid
// factory refuses every operation.
//
// The provider also carries the operation's file-mtime records (realize.h).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/fs/entry.h"
#include "brel-revision/fs/os.h"
#include "brel-revision/fs/realize.h"
#include "brel-revision/fs/zuvi.h"
#include "brel-revision/immutable.h"
#include "brel-revision/node.h"
#include "brel-storage/compare.h"
#include "brel-revision/util/path.h"

namespace brel_revision::fs {

using util::path::SharedNodePath;

class FilesystemProvider {
 public:
  struct OperatingSystem {
    std::filesystem::path root;
  };
  struct Zuvi {
    std::filesystem::path mount_path;
    std::filesystem::path root;
    zuvi::MountResourcesRef resources;
  };

  explicit FilesystemProvider(std::variant<OperatingSystem, Zuvi> kind) : kind_(std::move(kind)) {}
  FilesystemProvider(const FilesystemProvider&) = delete;
  FilesystemProvider& operator=(const FilesystemProvider&) = delete;

  bool is_operating_system() const { return std::holds_alternative<OperatingSystem>(kind_); }
  // The directory every operation joins repository paths to.
  const std::filesystem::path& root() const;
  // The root joined with the path's text as written; never fails, checks nothing.
  std::filesystem::path os_path(const SharedNodePath& path) const { return path.to_os_path(root()); }

  // Virtual file system: succeed at once and touch nothing.
  asio::awaitable<ProviderResult<void>> create_dir_all(SharedNodePath path) const;
  asio::awaitable<ProviderResult<void>> create_empty_file(SharedNodePath path) const;
  // Sets or clears the file's execute bits.
  asio::awaitable<ProviderResult<void>> set_executable(SharedNodePath path, bool executable) const;

  // Either kind: the entries under the root.
  asio::awaitable<ProviderResult<void>> rename(SharedNodePath from, SharedNodePath to) const;
  // Two spellings of one directory made one (os::unify_directories); never replaces an
  // entry.
  asio::awaitable<ProviderResult<void>> unify_directories(SharedNodePath from, SharedNodePath to) const;
  // A file, a link or an empty directory; a non-empty directory is refused.
  asio::awaitable<ProviderResult<void>> remove(SharedNodePath path) const;
  asio::awaitable<os::Exists> exists(SharedNodePath path) const;
  // A pipe, a socket or a device on disk (os::is_special_entry); never in a virtual tree.
  asio::awaitable<bool> is_special_entry(SharedNodePath path) const;
  // Either kind, under the root: os::case_variations.
  asio::awaitable<ProviderResult<std::vector<std::string>>> case_variations(SharedNodePath dir,
                                                                            std::string name) const;
  // By the disk under the root, for both kinds.
  asio::awaitable<ProviderResult<FileSystemEntry>> node_kind(SharedNodePath path) const;
  // The operating system: node_kind. The virtual file system: from the mounted state.
  asio::awaitable<ProviderResult<FileSystemEntry>> file_info(SharedNodePath path) const;
  asio::awaitable<ProviderResult<os::DirectoryListing>> read_dir(SharedNodePath path) const;
  asio::awaitable<ProviderResult<void>> copy(SharedNodePath from, SharedNodePath to) const;
  // Either kind, under the root: os::write_node_file.
  asio::awaitable<ProviderResult<FileSystemEntry>> write_node_file(immutable::RepositoryRef repository,
                                                                   node::Node node, SharedNodePath path) const;
  // Either kind, under the root: os::compare_file.
  asio::awaitable<ProviderResult<brel_storage::write::FileComparison>> compare_file(
      SharedNodePath path, std::uint64_t size, brel_storage::fragment::Address address,
      brel_storage::write::FileHashCacheRef cache, immutable::RepositoryRef repository) const;
  // A clone's write of one file node. The operating system: write_node_file, with the
  // written file's entry. The virtual file system writes no file: the node's whole content
  // is read into memory and handed to the mount (none is returned); a failure of either
  // step carries "Failed to cache file contents".
  asio::awaitable<ProviderResult<std::optional<FileSystemEntry>>> clone_file(immutable::RepositoryRef repository,
                                                                             node::Node node,
                                                                             SharedNodePath path) const;
  // SEAM: the three-way text merge of working-tree files and the text-or-binary decision
  // by content take the provider's root() (either kind) and repository paths; they belong
  // to the merge code, which does not exist yet. The provider adds nothing to them but
  // the root, so they are to be called with root() once that code is there.

  // Never blocks, never fails.
  void queue_file_mtime(const std::array<std::uint8_t, 16>& context, const SharedNodePath& path,
                        std::uint64_t mtime);
  // Every record queued so far; the provider's queue is left empty.
  realize::FileMtimeQueue take_file_mtimes() { return mtimes_.drain_into_set(); }

  // Once per provider: a second call fails with "Operation already finalized" and does
  // nothing else. The virtual file system is thawed here.
  asio::awaitable<ProviderResult<void>> finalize(bool thaw_argument);

  const std::variant<OperatingSystem, Zuvi>& kind() const { return kind_; }

 private:
  std::variant<OperatingSystem, Zuvi> kind_;
  realize::FileMtimeQueue mtimes_;
  std::atomic<bool> finalized_{false};
};

using FilesystemProviderRef = std::shared_ptr<FilesystemProvider>;

// A file, a link or a directory with everything below it, with the write-protection
// retry; any provider but the operating system's succeeds at once and removes nothing.
asio::awaitable<ProviderResult<void>> remove_forced(FilesystemProviderRef provider, SharedNodePath path);

class FilesystemProviderFactory {
 public:
  virtual ~FilesystemProviderFactory() = default;
  virtual asio::awaitable<ProviderResult<FilesystemProviderRef>> start_operation() const = 0;
};
using FilesystemProviderFactoryRef = std::shared_ptr<const FilesystemProviderFactory>;

FilesystemProviderFactoryRef operating_system_factory(std::filesystem::path root);
// Starting freezes the virtual file system (which fails here: "ZUVI feature not enabled").
FilesystemProviderFactoryRef zuvi_factory(std::filesystem::path mount_path, std::filesystem::path root,
                                          zuvi::MountResourcesRef resources);
// Refuses every start: "Attempting a filesystem operation on an invalid filesystem provider".
FilesystemProviderFactoryRef invalid_factory();

namespace filesystem_provider {

// Runs `work` (a callable taking the provider and returning an awaitable Result<T, E>)
// inside one operation of the factory: started first ("Failed to start filesystem
// operation"; the work does not run), finalized after the work whether it failed or not.
// The work's error wins over finalize's; finalize's alone gets "Failed to finish
// filesystem operation".
template <class E, class T, class Work>
asio::awaitable<brel_error_set::Result<T, E>> run_operation(FilesystemProviderFactoryRef factory, Work work) {
  namespace es = brel_error_set;
  auto start = factory->start_operation();
  auto started = co_await std::move(start);
  if (!started) {
    co_return std::unexpected(es::convert<E>(std::move(started.error()),
                                             es::Location::at(std::source_location::current(),
                                                              "Failed to start filesystem operation")));
  }
  FilesystemProviderRef provider = std::move(*started);
  auto task = work(provider);
  es::Result<T, E> result = co_await std::move(task);
  auto finish = provider->finalize(true);
  auto finished = co_await std::move(finish);
  if (!result) co_return result;
  if (!finished) {
    co_return std::unexpected(es::convert<E>(std::move(finished.error()),
                                             es::Location::at(std::source_location::current(),
                                                              "Failed to finish filesystem operation")));
  }
  co_return result;
}

// create_dir_all of the path, its failure in the caller's set with "Failed to create
// directory {path}".
template <class E>
asio::awaitable<brel_error_set::Result<void, E>> create_directory(FilesystemProviderRef provider,
                                                                  SharedNodePath path) {
  namespace es = brel_error_set;
  auto task = provider->create_dir_all(path);
  auto created = co_await std::move(task);
  if (!created) {
    co_return std::unexpected(es::convert<E>(
        std::move(created.error()),
        es::Location::at(std::source_location::current(),
                         fmt::format("Failed to create directory {}", path.as_str()))));
  }
  co_return brel_error_set::Result<void, E>{};
}

}  // namespace filesystem_provider
}  // namespace brel_revision::fs
