#include "brel-io/fs.h"

#include <sys/uio.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace brel_io {

namespace {

namespace job = psync::job;

class NativeFileSystem final : public FileSystem {
 public:
  IoResult<OwnedFd> open(const std::filesystem::path& path, const OpenRequest& req) override {
    return job::open(path, req);
  }
  IoResult<size_t> read_at(int fd, std::span<std::byte> dst, uint64_t offset) override {
    return job::positional_read(fd, dst.data(), dst.size(), offset);
  }
  size_t read_cached(int fd, std::span<std::byte> dst, uint64_t offset) override {
    size_t done = 0;
    while (done < dst.size()) {
      iovec iov{dst.data() + done, dst.size() - done};
      ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  IoResult<void> write_all_at(int fd, std::span<const std::byte> data, uint64_t offset) override {
    return job::write_all_at(fd, data, offset);
  }
  IoResult<void> sync(int fd) override { return job::sync_all(fd); }
  IoResult<void> set_len(int fd, uint64_t len) override { return job::set_len(fd, len); }
  IoResult<Metadata> file_metadata(int fd) override { return job::file_metadata(fd); }
  IoResult<void> close_written(OwnedFd fd) override { return job::close_written(std::move(fd)); }

  IoResult<Metadata> metadata(const std::filesystem::path& path) override { return job::metadata(path); }
  IoResult<Metadata> symlink_metadata(const std::filesystem::path& path) override {
    return job::symlink_metadata(path);
  }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return job::rename(from, to);
  }
  IoResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return job::rename_noreplace(from, to);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override { return job::remove_file(path); }
  IoResult<void> remove_dir_all(const std::filesystem::path& path) override { return job::remove_dir_all(path); }
  IoResult<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    auto batch = job::read_dir(dir);
    if (!batch) return fail(std::move(batch.error()));
    std::vector<std::string> names;
    for (;;) {
      for (auto& item : batch->entries)
        if (item) names.push_back(std::move(item->name));
      if (!batch->search) break;
      *batch = job::read_dir_batch(std::move(*batch->search));
    }
    return names;
  }
  IoResult<void> create_dir_all(const std::filesystem::path& path) override { return job::create_dir_all(path); }
  IoResult<void> sync_dir(const std::filesystem::path& dir) override { return job::sync_dir(dir); }
};

}  // namespace

const FsRef& native_file_system() {
  // Never destroyed: stores may still flush while the process ends.
  static const FsRef* fs = new FsRef(std::make_shared<NativeFileSystem>());
  return *fs;
}

namespace {

struct DefaultFileSystem {
  std::mutex mutex;
  FsRef replaced;
};

DefaultFileSystem& default_slot() {
  static auto* slot = new DefaultFileSystem();
  return *slot;
}

}  // namespace

FsRef default_file_system() {
  auto& slot = default_slot();
  std::lock_guard lock(slot.mutex);
  return slot.replaced ? slot.replaced : native_file_system();
}

void set_default_file_system(FsRef fs) {
  auto& slot = default_slot();
  std::lock_guard lock(slot.mutex);
  slot.replaced = std::move(fs);
}

IoResult<void> read_fully(FileSystem& fs, int fd, std::span<std::byte> dst, uint64_t offset, IoError (*eof)()) {
  size_t done = 0;
  while (done < dst.size()) {
    auto n = fs.read_at(fd, dst.subspan(done), offset + done);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(eof());
    done += *n;
  }
  return {};
}

IoResult<HeadRead> open_and_read_head(FileSystem& fs, const std::filesystem::path& path, const OpenRequest& req,
                                      uint64_t head_len) {
  auto fd = fs.open(path, req);
  if (!fd) return fail(std::move(fd.error()));
  auto meta = fs.file_metadata(fd->get());
  if (!meta) return fail(std::move(meta.error()));
  const uint64_t n = std::min(meta->size, head_len);
  ByteBuf buf(n);
  if (auto r = read_fully(fs, fd->get(), buf.span(), 0, psync::shrank_eof); !r) return fail(std::move(r.error()));
  return HeadRead{*meta, std::move(*fd), Bytes::freeze(std::move(buf))};
}

IoResult<Bytes> read_file(FileSystem& fs, const std::filesystem::path& path) {
  auto fd = fs.open(path, OpenRequest{.read = true});
  if (!fd) return fail(std::move(fd.error()));
  auto meta = fs.file_metadata(fd->get());
  if (!meta) return fail(std::move(meta.error()));
  if (meta->size > psync::kWholeFileLimit) return fail(psync::whole_file_limit_error(meta->size));
  ByteBuf buf(meta->size);
  if (auto r = read_fully(fs, fd->get(), buf.span(), 0, psync::shrank_eof); !r) return fail(std::move(r.error()));
  return Bytes::freeze(std::move(buf));
}

IoResult<void> write_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::byte> data,
                          bool flush) {
  // A link at the name is never written through: the file it names may be anywhere.
  auto fd = fs.open(path, OpenRequest{.read = true, .write = true, .create = true, .truncate = true, .no_follow = true});
  if (!fd) return fail(std::move(fd.error()));
  if (auto r = fs.write_all_at(fd->get(), data, 0); !r) return r;
  if (flush) {
    if (auto r = fs.sync(fd->get()); !r) return r;
  }
  return fs.close_written(std::move(*fd));
}

namespace {
// Directories made by `create_dirs` whose entry could not be flushed to disk yet: the next
// call for them or for a path below them tries again, since it finds them in place.
std::mutex unsynced_dirs_mutex;
std::set<std::filesystem::path>& unsynced_dirs() {
  static auto* dirs = new std::set<std::filesystem::path>();  // never destroyed
  return *dirs;
}
}  // namespace

IoResult<void> create_dirs(FileSystem& fs, const std::filesystem::path& path) {
  // The directories to make, the deepest first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    auto meta = fs.metadata(p);
    if (meta) break;
    if (meta.error().kind() != ErrorKind::NotFound) return fail(std::move(meta.error()));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (!missing.empty())
    if (auto r = fs.create_dir_all(path); !r) return r;
  std::vector<std::filesystem::path> to_sync;
  {
    std::lock_guard lock(unsynced_dirs_mutex);
    auto& dirs = unsynced_dirs();
    for (const auto& made : missing) dirs.insert(made);
    if (dirs.empty()) return {};
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
      if (dirs.count(p) != 0) to_sync.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  for (const auto& made : to_sync) {
    const auto parent = made.parent_path();
    if (auto r = fs.sync_dir(parent.empty() ? std::filesystem::path(".") : parent); !r) return r;
    std::lock_guard lock(unsynced_dirs_mutex);
    unsynced_dirs().erase(made);
  }
  return {};
}

IoResult<void> write_replace(FileSystem& fs, const std::filesystem::path& temp, const std::filesystem::path& final_path,
                             const OpenRequest& req, std::span<const std::span<const std::byte>> segments,
                             bool flush) {
  {
    auto fd = fs.open(temp, req);
    if (!fd) return fail(std::move(fd.error()));
    IoResult<void> written;
    uint64_t at = 0;
    for (auto seg : segments) {
      if (!written) break;
      written = fs.write_all_at(fd->get(), seg, at);
      at += seg.size();
    }
    if (written && flush) written = fs.sync(fd->get());
    if (written) written = fs.close_written(std::move(*fd));  // closed before the rename
    if (!written) {
      // The partial temporary file is of no use to anyone.
      fd->reset();
      (void)fs.remove_file(temp);
      return written;
    }
  }
  if (auto r = fs.rename(temp, final_path); !r) {
    // Nothing refers to the temporary file any more; do not leave it behind.
    (void)fs.remove_file(temp);
    return r;
  }
  if (!flush) return {};
  // The new content is on disk; the directory entry must be too, or a crash could bring
  // back the old file (or none).
  return fs.sync_dir(final_path.parent_path());
}

}  // namespace brel_io
