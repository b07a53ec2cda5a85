// Blocking path operations: metadata, exact-name checks, renames, removals, directory
// creation, copies, attributes and directory listings.
#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brel-base/text.h"
#include "brel-io/psync_job.h"

namespace brel_io {

DirSearch& DirSearch::operator=(DirSearch&& o) noexcept {
  if (this != &o) {
    close();
    dir_ = std::exchange(o.dir_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

void DirSearch::close() {
  if (dir_) {
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
}

namespace psync::job {

namespace {

IoResult<Metadata> stat_at(int dirfd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return fail_errno();
  }
  return Metadata::from_statx(st, false);
}

}  // namespace

IoResult<Metadata> metadata(const std::filesystem::path& path) {
  return stat_at(AT_FDCWD, path.c_str(), 0);
}

IoResult<Metadata> symlink_metadata(const std::filesystem::path& path) {
  return stat_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

IoResult<std::optional<bool>> exact_name_exists(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::optional<bool>(false);
  if (name.find_first_of("\"*<>?") != std::string::npos) return std::optional<bool>(false);
  // The same bounds as the system's short-path form: a path this long cannot be checked.
  size_t units = brel_base::text::utf16_length(text);
  if (units > 511 || units >= 260) return std::optional<bool>();
  if (text.find('\0') != std::string::npos) return std::optional<bool>(false);
  std::filesystem::path parent = path.parent_path();
  DIR* dir = ::opendir(parent.empty() ? "." : parent.c_str());
  if (!dir) return std::optional<bool>(false);
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (name == e->d_name) {  // byte for byte, letter case included
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return std::optional<bool>(found);
}

IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return fail_errno();
  return {};
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

IoResult<void> remove_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return fail_errno();
  return {};
}

namespace {

// Empties the directory open as `fd` (which this call owns) and everything below it.
// Entries that vanish meanwhile are not failures; links are removed, never entered.
IoResult<void> remove_contents(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    auto e = IoError::last_os();
    ::close(fd);
    return fail(std::move(e));
  }
  IoResult<void> result;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = fail_errno();
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        result = fail_errno();
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      int child = ::openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        result = fail_errno();
        break;
      }
      if (auto r = remove_contents(child); !r) {
        result = std::move(r);
        break;
      }
      if (::unlinkat(dirfd(dir), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = fail_errno();
        break;
      }
    } else if (::unlinkat(dirfd(dir), e->d_name, 0) != 0 && errno != ENOENT) {
      result = fail_errno();
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

IoResult<void> remove_dir_all(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) {
    // A link to a directory is removed itself; its target stays.
    if (S_ISLNK(st.st_mode)) return remove_file(path);
    return fail(IoError::os(ENOTDIR));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  if (auto r = remove_contents(fd); !r) return r;
  return remove_dir(path);
}

namespace {

bool names_directory(const std::filesystem::path& path) {
  auto m = metadata(path);
  return m && m->is_dir();
}

}  // namespace

IoResult<void> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (auto r = create_dir_all(parent); !r) return r;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Another creator may have won the race; all that matters is a directory at the end.
  if (names_directory(path)) return {};
  return fail(IoError::os(err));
}

IoResult<void> set_permissions(const std::filesystem::path& path, uint32_t attributes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & kAttrReadonly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return fail_errno();
  return {};
}

IoResult<uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail_errno();
  OwnedFd src(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail_errno();
  if (S_ISDIR(st.st_mode)) return fail(IoError::os(EISDIR));
  // The target is emptied only once it is known to be another file: truncating the source
  // itself (the same name, a symbolic link to it or another hard link) would lose it.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) return fail_errno();
  OwnedFd dst(out);
  struct stat target {};
  if (::fstat(out, &target) != 0) return fail_errno();
  if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
    return fail(IoError::with_text(ErrorKind::InvalidInput,
                                   "source and target are the same file: " + from.string() + " and " + to.string()));
  }
  if (::ftruncate(out, 0) != 0) return fail_errno();
  uint64_t copied = 0;
  bool kernel_copy = true;
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      n = ::sendfile(out, in, nullptr, 1u << 30);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
  }
  // The copy keeps the source's permission bits even when the target existed.
  ::fchmod(out, st.st_mode & 07777);
  return copied;
}

namespace {

// One entry of a listing, or nothing when it vanished after it was listed.
std::optional<DirItem> make_entry(DIR* dir, const std::filesystem::path& dir_path, const char* name) {
  auto own = stat_at(dirfd(dir), name, AT_SYMLINK_NOFOLLOW);
  if (!own) {
    if (own.error().kind() == ErrorKind::NotFound) return std::nullopt;
    return DirItem(std::unexpected(std::move(own.error())));
  }
  DirEntry entry{name, std::nullopt, false};
  if (own->is_symlink()) {
    entry.followed = true;
    if (auto target = metadata(dir_path / name)) entry.metadata = *target;
  } else {
    entry.metadata = *own;
  }
  return DirItem(std::move(entry));
}

}  // namespace

DirBatch read_dir_batch(DirSearch search) {
  DirBatch batch;
  DIR* dir = static_cast<DIR*>(search.dir());
  while (batch.entries.size() < kDirBatchSize) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        // A failing search would fail again; report it once and end the listing.
        batch.entries.emplace_back(fail_errno());
      }
      search.close();
      return batch;  // ended
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto item = make_entry(dir, search.path(), e->d_name)) batch.entries.push_back(std::move(*item));
  }
  batch.search.emplace(std::move(search));
  return batch;
}

IoResult<DirBatch> read_dir(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail_errno();
  return read_dir_batch(DirSearch(dir, std::make_shared<const std::filesystem::path>(path)));
}

}  // namespace psync::job
}  // namespace brel_io
