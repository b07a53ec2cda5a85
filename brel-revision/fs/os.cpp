#include "brel-revision/fs/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brel-base/log.h"
#include "brel-io/pool.h"
#include "brel-io/psync_job.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/fs_util.h"

namespace brel_revision::fs::os {

namespace es = brel_error_set;
namespace job = brel_io::psync::job;
using brel_io::ErrorKind;
using brel_io::IoError;
using brel_io::IoResult;

namespace {

template <class F>
auto on_pool(F f) {
  return brel_io::Pool::global()->spawn_syscall(std::move(f));
}

es::Traced<FilesystemProviderError> refused(const util::fs::RefusedPath& r,
                                            std::source_location loc = std::source_location::current()) {
  if (r.reason == util::fs::PathRefusal::InvalidName) {
    return es::Traced<FilesystemProviderError>::make(es::InvalidArguments{r.detail}, loc);
  }
  return from_io(IoError::with_text(ErrorKind::InvalidInput, r.detail), loc);
}

// The checked working-tree path, or the provider error.
ProviderResult<std::filesystem::path> checked(const std::filesystem::path& root, const SharedNodePath& path,
                                              std::source_location loc = std::source_location::current()) {
  auto p = util::fs::working_tree_path(root, path);
  if (!p) return std::unexpected(refused(p.error(), loc));
  return std::move(*p);
}

// The path held by its checked parent directory, for every call that writes, renames or
// removes: see util::fs::HeldPath.
ProviderResult<util::fs::HeldPath> held(const std::filesystem::path& root, const SharedNodePath& path,
                                        bool create_parents = false,
                                        std::source_location loc = std::source_location::current()) {
  auto p = util::fs::hold_working_tree_path(root, path, create_parents);
  if (!p) return std::unexpected(refused(p.error(), loc));
  return std::move(*p);
}

ProviderResult<void> io(IoResult<void> r, std::source_location loc = std::source_location::current()) {
  if (!r) return std::unexpected(from_io(r.error(), loc));
  return {};
}

// Sets the execute bits where the read bits are set, or clears them, on a regular file;
// anything else (a link included: it is never followed) is left alone. Blocking.
ProviderResult<void> apply_executable(const std::filesystem::path& p, bool executable,
                                      std::source_location loc = std::source_location::current()) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return {};
    if (errno != EACCES) return std::unexpected(from_io(IoError::last_os(), loc));
    // Not readable: the entry by its name, still never through a link.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(from_io(IoError::last_os(), loc));
    if (!S_ISREG(st.st_mode)) return {};
    mode_t mode = st.st_mode & 07777;
    mode = executable ? (mode | ((mode & 0444) >> 2)) : (mode & ~mode_t{0111});
    if (mode != (st.st_mode & 07777) && ::chmod(p.c_str(), mode) != 0)
      return std::unexpected(from_io(IoError::last_os(), loc));
    return {};
  }
  struct stat st {};
  ProviderResult<void> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(from_io(IoError::last_os(), loc));
  } else if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode = executable ? (mode | ((mode & 0444) >> 2)) : (mode & ~mode_t{0111});
    if (mode != (st.st_mode & 07777) && ::fchmod(fd, mode) != 0) result = std::unexpected(from_io(IoError::last_os(), loc));
  }
  ::close(fd);
  return result;
}

}  // namespace

asio::awaitable<ProviderResult<std::optional<std::pair<std::string, FileSystemEntry>>>>
DirectoryListing::next_entry() {
  using Next = std::optional<std::pair<std::string, FileSystemEntry>>;
  for (;;) {
    auto item = co_await listing_.next_entry();
    if (!item) co_return Next();
    auto listed = util::fs::read_dir_entry(std::move(*item));
    if (!listed) {
      co_return std::unexpected(es::convert<FilesystemProviderError>(
          std::move(listed.error()),
          es::Location::at(std::source_location::current(), "A directory entry names what is not text")));
    }
    if (!*listed) continue;
    auto entry = node_kind_from_attributes((*listed)->metadata);
    co_return Next(std::pair{std::move((*listed)->name), entry});
  }
}

asio::awaitable<ProviderResult<FileSystemEntry>> node_kind(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> ProviderResult<FileSystemEntry> {
    auto p = util::fs::working_tree_path(root, path);
    if (!p) {
      if (p.error().reason == util::fs::PathRefusal::ThroughLink) return FileSystemEntry::unknown();
      return std::unexpected(refused(p.error()));
    }
    auto meta = job::symlink_metadata(*p);
    if (!meta) {
      // A file where a directory above the path would be: nothing can be at the path.
      if (meta.error().os_code() == ENOTDIR) return FileSystemEntry::not_exist();
      switch (meta.error().kind()) {
        case ErrorKind::NotFound:
          return FileSystemEntry::not_exist();
        case ErrorKind::PermissionDenied:
          // Something may be there: absent would let a caller write over it.
          return FileSystemEntry::unknown();
        default:
          return std::unexpected(from_io(meta.error()));
      }
    }
    return node_kind_from_attributes(*meta);
  });
}

asio::awaitable<Exists> exists(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> Exists {
    auto p = util::fs::working_tree_path(root, path);
    if (!p) return p.error().reason == util::fs::PathRefusal::ThroughLink ? Exists::Undecided : Exists::Absent;
    auto answer = job::exact_name_exists(*p);
    if (!answer || !*answer) return Exists::Undecided;
    return **answer ? Exists::Present : Exists::Absent;
  });
}

asio::awaitable<bool> is_special_entry(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> bool {
    auto p = util::fs::working_tree_path(root, path);
    if (!p) return false;
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  });
}

asio::awaitable<ProviderResult<DirectoryListing>> read_dir(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> ProviderResult<DirectoryListing> {
    auto p = BREL_TRY(checked(root, path));
    // The directory itself must not be a link either.
    struct stat st {};
    if (!path.is_root() && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(from_io(IoError::os(ENOTDIR)));
    }
    auto first = job::read_dir(p);
    if (!first) return std::unexpected(from_io(first.error()));
    return DirectoryListing(brel_io::ReadDir(std::move(*first)));
  });
}

asio::awaitable<ProviderResult<std::vector<std::string>>> case_variations(std::filesystem::path root,
                                                                          SharedNodePath dir, std::string name) {
  return on_pool([root = std::move(root), dir = std::move(dir),
                  name = std::move(name)]() -> ProviderResult<std::vector<std::string>> {
    // Listed only inside the working tree, as read_dir does: never through a link.
    const auto p = BREL_TRY(checked(root, dir));
    struct stat st {};
    if (!dir.is_root() && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(from_io(IoError::os(ENOTDIR)));
    }
    std::string lower;
    util::path::append_lowercase(lower, name);
    auto batch = job::read_dir(p);
    if (!batch) return std::unexpected(from_io(batch.error()));
    std::vector<std::string> matches;
    for (;;) {
      for (auto& item : batch->entries) {
        if (!item) return std::unexpected(from_io(item.error()));
        auto text = util::fs::path_to_string(std::move(item->name));
        if (!text) {
          return std::unexpected(from_io(IoError::with_text(ErrorKind::Other, text.error().to_string())));
        }
        if (*text == name) return std::vector<std::string>{std::move(*text)};
        std::string entry_lower;
        util::path::append_lowercase(entry_lower, *text);
        if (entry_lower == lower) matches.push_back(std::move(*text));
      }
      if (!batch->search || batch->entries.empty()) break;
      *batch = job::read_dir_batch(std::move(*batch->search));
    }
    const auto shown = p.string();
    if (matches.empty()) {
      BREL_LOG_DEBUG(util::fs::kLogTarget, "Found NO case variation for file {} in path {}", name, shown);
    } else if (matches.size() == 1) {
      BREL_LOG_DEBUG(util::fs::kLogTarget, "Found case variations for file {} in path {}: {}", name, shown,
                     matches.front());
    } else {
      std::string lines;
      for (const auto& m : matches) lines += fmt::format("\n  {}", m);
      BREL_LOG_DEBUG(util::fs::kLogTarget, "Found case variations for file {} in path {}:{}", name, shown, lines);
    }
    return matches;
  });
}

asio::awaitable<ProviderResult<void>> rename(std::filesystem::path root, SharedNodePath from, SharedNodePath to) {
  return on_pool([root = std::move(root), from = std::move(from), to = std::move(to)]() -> ProviderResult<void> {
    auto f = BREL_TRY(held(root, from));
    auto t = BREL_TRY(held(root, to));
    return io(util::fs::rename(util::fs::native_rename_calls(), f.path(), t.path()));
  });
}

asio::awaitable<ProviderResult<void>> unify_directories(std::filesystem::path root, SharedNodePath from,
                                                        SharedNodePath to) {
  return on_pool([root = std::move(root), from = std::move(from), to = std::move(to)]() -> ProviderResult<void> {
    auto f = BREL_TRY(checked(root, from));
    auto t = BREL_TRY(checked(root, to));
    return io(util::fs::unify_directories(util::fs::native_rename_calls(), f, t));
  });
}

asio::awaitable<ProviderResult<void>> delete_entry(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> ProviderResult<void> {
    auto p = BREL_TRY(held(root, path));
    return io(util::fs::delete_with_write_permission(brel_storage::fs_util::native_remove_calls(), p.path()));
  });
}

asio::awaitable<ProviderResult<void>> remove_forced(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> ProviderResult<void> {
    if (path.is_root()) {
      return es::fail<FilesystemProviderError>(es::InvalidArguments{"the working-tree root cannot be removed"});
    }
    auto p = BREL_TRY(held(root, path));
    return io(util::fs::remove_forced(brel_storage::fs_util::native_remove_calls(), p.path()));
  });
}

asio::awaitable<ProviderResult<void>> copy(std::filesystem::path root, SharedNodePath from, SharedNodePath to) {
  return on_pool([root = std::move(root), from = std::move(from), to = std::move(to)]() -> ProviderResult<void> {
    auto f = BREL_TRY(held(root, from));
    auto t = BREL_TRY(held(root, to));
    struct stat st {};
    if (::lstat(t.path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(from_io(IoError::os(ELOOP)));
    auto copied = job::copy(f.path(), t.path());
    if (!copied) return std::unexpected(from_io(copied.error()));
    return {};
  });
}

asio::awaitable<ProviderResult<void>> create_dir_all(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> ProviderResult<void> {
    auto p = BREL_TRY(held(root, path, true));
    if (p.directory() < 0) return io(job::create_dir_all(p.path()));
    if (::mkdirat(p.directory(), p.name().c_str(), 0777) == 0) return {};
    if (errno != EEXIST) return std::unexpected(from_io(IoError::last_os()));
    struct stat st {};
    if (::fstatat(p.directory(), p.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(from_io(IoError::last_os()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(from_io(IoError::os(EEXIST)));
    return {};
  });
}

asio::awaitable<ProviderResult<void>> create_empty_file(std::filesystem::path root, SharedNodePath path) {
  return on_pool([root = std::move(root), path = std::move(path)]() -> ProviderResult<void> {
    auto p = BREL_TRY(held(root, path));
    const int fd = ::open(p.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(from_io(IoError::last_os()));
    ::close(fd);
    return {};
  });
}

asio::awaitable<ProviderResult<void>> set_executable(std::filesystem::path root, SharedNodePath path,
                                                     bool executable) {
  return on_pool([root = std::move(root), path = std::move(path), executable]() -> ProviderResult<void> {
    auto p = BREL_TRY(held(root, path));
    return apply_executable(p.path(), executable);
  });
}

asio::awaitable<ProviderResult<FileSystemEntry>> write_node_file(std::filesystem::path root,
                                                                 brel_revision::immutable::RepositoryRef repository,
                                                                 node::Node node, SharedNodePath path) {
  // The parent, held open from here to the rename, and the new file the content goes into:
  // every step acts in that directory, whatever is swapped in above it meanwhile.
  using Prepared = std::pair<std::shared_ptr<util::fs::HeldPath>, std::filesystem::path>;
  auto prepare = on_pool([root, path]() -> ProviderResult<Prepared> {
    if (path.is_root()) {
      return es::fail<FilesystemProviderError>(es::InvalidArguments{"the working-tree root is no file"});
    }
    auto target = std::make_shared<util::fs::HeldPath>(BREL_TRY(held(root, path, true)));
    auto parent = target->path().parent_path();
    if (target->directory() < 0) {
      if (auto made = io(job::create_dir_all(parent)); !made) return std::unexpected(std::move(made.error()));
    }
    // Readable and writable as an ordinary new file is (the umask applies).
    auto temp = util::fs::create_working_temp_file(parent, 0666);
    if (!temp) return std::unexpected(from_io(temp.error()));
    return Prepared{std::move(target), std::move(*temp)};
  });
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto [target, temp] = std::move(*prepared);

  if (node.size != 0) {
    auto options = brel_storage::read::ReadOptions::standard();
    options.write_in_place = true;  // into the new file; the target is replaced below
    auto read = brel_revision::immutable::read_to_file(repository, node.address, std::nullopt, options, temp);
    auto written = co_await std::move(read);
    if (!written) {
      auto drop = on_pool([target, temp] { return job::remove_file(temp); });
      (void)co_await std::move(drop);
      co_return std::unexpected(es::convert<FilesystemProviderError>(
          std::move(written.error()), es::Location::at(std::source_location::current(), "Failed to read file")));
    }
  }

  const bool executable = (node.mode & 1) != 0;
  auto finish = on_pool([target = std::move(target), temp = std::move(temp),
                         executable]() -> ProviderResult<FileSystemEntry> {
    auto fail = [&](es::Traced<FilesystemProviderError> e) -> ProviderResult<FileSystemEntry> {
      (void)job::remove_file(temp);
      return std::unexpected(std::move(e));
    };
    if (auto applied = apply_executable(temp, executable); !applied) return fail(std::move(applied.error()));
    if (target->directory() >= 0) {
      const std::string temp_name = temp.filename().string();
      if (::renameat(target->directory(), temp_name.c_str(), target->directory(), target->name().c_str()) != 0)
        return fail(from_io(IoError::last_os()));
    } else if (auto moved = job::rename(temp, target->path()); !moved) {
      return fail(from_io(moved.error()));
    }
    auto meta = job::symlink_metadata(target->path());
    if (!meta) return std::unexpected(from_io(meta.error()));
    return node_kind_from_attributes(*meta);
  });
  co_return co_await std::move(finish);
}

asio::awaitable<ProviderResult<brel_storage::write::FileComparison>> compare_file(
    std::filesystem::path root, brel_revision::immutable::RepositoryRef repository, SharedNodePath path,
    std::uint64_t size, brel_storage::fragment::Address address, brel_storage::write::FileHashCacheRef cache) {
  using brel_storage::write::FileComparison;
  auto check = on_pool([root, path]() -> ProviderResult<bool> {
    auto p = util::fs::working_tree_path(root, path);
    if (p) return true;
    if (p.error().reason == util::fs::PathRefusal::ThroughLink) return false;
    return std::unexpected(refused(p.error()));
  });
  auto usable = co_await std::move(check);
  if (!usable) co_return std::unexpected(std::move(usable.error()));
  if (!*usable) co_return FileComparison::Unreadable;

  brel_storage::write::CompareRequest request;
  request.root = std::move(root);
  request.path = std::string(path.as_str());
  request.store = repository->store();
  request.partition = repository->partition();
  request.remote = brel_revision::immutable::store_handle(*repository);
  request.cache = std::move(cache);
  request.address = address;
  request.size = size;
  request.retry_sleep = repository->retry_sleep;
  auto compare = brel_storage::write::compare_file_with_stored(std::move(request));
  auto compared = co_await std::move(compare);
  if (!compared) co_return std::unexpected(es::convert<FilesystemProviderError>(std::move(compared.error())));
  co_return *compared;
}

}  // namespace brel_revision::fs::os
