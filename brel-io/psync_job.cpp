#include "brel-io/psync_job.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace brel_io::psync {

IoError whole_file_limit_error(uint64_t size) {
  return IoError::with_text(
      ErrorKind::InvalidInput,
      fmt::format("{} bytes exceeds the {} byte whole-file limit; open the file and use "
                  "read_exact_at or write_all_at",
                  size, kWholeFileLimit));
}
IoError read_length_eof() {
  return IoError::with_text(ErrorKind::UnexpectedEof, "file ended before the requested read length");
}
IoError shrank_eof() {
  return IoError::with_text(ErrorKind::UnexpectedEof, "file shrank while reading");
}
IoError refused_writes() {
  return IoError::with_text(ErrorKind::WriteZero, "file refused further writes");
}

namespace job {

IoResult<size_t> positional_read(int fd, std::byte* dst, size_t len, uint64_t offset) {
  ssize_t n = ::pread(fd, dst, std::min(len, kMaxCallBytes), static_cast<off_t>(offset));
  if (n < 0) return fail_errno();
  return static_cast<size_t>(n);
}

IoResult<size_t> positional_write(int fd, const std::byte* src, size_t len, uint64_t offset) {
  ssize_t n = ::pwrite(fd, src, std::min(len, kMaxCallBytes), static_cast<off_t>(offset));
  if (n < 0) return fail_errno();
  return static_cast<size_t>(n);
}

IoResult<OwnedFd> open_once(const std::filesystem::path& path, const OpenRequest& req) {
  if ((req.create || req.create_new || req.truncate) && !req.write) {
    return fail(IoError::with_text(ErrorKind::InvalidInput,
                                   "creating or truncating a file requires write or append access"));
  }
  if (!req.read && !req.write) {
    return fail(IoError::with_text(ErrorKind::InvalidInput,
                                   "must specify at least one of read, write, or append access"));
  }
  int flags = O_CLOEXEC | (req.read && req.write ? O_RDWR : req.write ? O_WRONLY : O_RDONLY);
  if (req.create_new) {
    // Exclusive creation never follows a symbolic link at the final name.
    flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  } else if (req.create) {
    flags |= O_CREAT;
    if (req.truncate) flags |= O_TRUNC;
  } else if (req.truncate) {
    flags |= O_TRUNC;
  }
  if (req.no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail_errno();
  OwnedFd owned(fd);
  if (!req.write) {
    // Only files are opened: a directory read as a file would look like empty content.
    // (Opening one for writing fails in the system already.)
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno();
    if (S_ISDIR(st.st_mode)) return fail(IoError::os(EISDIR));
  }
  return owned;
}

IoResult<OwnedFd> open(const std::filesystem::path& path, const OpenRequest& req) {
  for (;;) {
    auto r = open_once(path, req);
    if (r || r.error().kind() != ErrorKind::Interrupted) return r;
  }
}

IoResult<Metadata> file_metadata(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return fail_errno();
  }
  return Metadata::from_statx(st, true);
}

IoResult<void> read_fully(int fd, std::span<std::byte> buf, uint64_t offset, IoError (*eof)()) {
  size_t done = 0;
  while (done < buf.size()) {
    auto k = positional_read(fd, buf.data() + done, buf.size() - done, offset + done);
    if (!k) return fail(std::move(k.error()));
    if (*k == 0) return fail(eof());
    done += *k;
  }
  return {};
}

IoResult<HeadRead> open_and_read_head(const std::filesystem::path& path, const OpenRequest& req,
                                      uint64_t head_len) {
  auto fd = open(path, req);
  if (!fd) return fail(std::move(fd.error()));
  auto meta = file_metadata(fd->get());
  if (!meta) return fail(std::move(meta.error()));
  uint64_t n = std::min(meta->size, head_len);
  ByteBuf buf(n);
  if (auto r = read_fully(fd->get(), buf.span(), 0, shrank_eof); !r) return fail(std::move(r.error()));
  return HeadRead{*meta, std::move(*fd), Bytes::freeze(std::move(buf))};
}

IoResult<Bytes> read_exact_at(int fd, uint64_t len, uint64_t offset) {
  if (len == 0) return Bytes();
  ByteBuf buf(len);
  if (auto r = read_fully(fd, buf.span(), offset, read_length_eof); !r) return fail(std::move(r.error()));
  return Bytes::freeze(std::move(buf));
}

IoResult<void> write_all_at(int fd, std::span<const std::byte> data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    auto k = positional_write(fd, data.data() + done, data.size() - done, offset + done);
    if (!k) return fail(std::move(k.error()));
    if (*k == 0) return fail(refused_writes());
    done += *k;
  }
  return {};
}

IoResult<uint64_t> read_at(int fd, std::span<const std::span<std::byte>> segments, uint64_t filled,
                           uint64_t pos) {
  uint64_t skip = filled;  // bytes of the buffer before the read position
  uint64_t count = 0;
  for (auto seg : segments) {
    if (skip >= seg.size()) {
      skip -= seg.size();
      continue;
    }
    size_t at = static_cast<size_t>(skip);
    skip = 0;
    while (at < seg.size()) {
      auto k = positional_read(fd, seg.data() + at, seg.size() - at, pos + count);
      if (!k) return fail(std::move(k.error()));
      if (*k == 0) return count;  // end of file: a short count, not an error
      at += *k;
      count += *k;
    }
  }
  return count;
}

IoResult<void> sync_all(int fd) {
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

IoResult<void> close_written(OwnedFd fd) {
  // The descriptor is gone whatever close reports (also after EINTR), so it is not retried.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail_errno();
  return {};
}

IoResult<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  OwnedFd owned(fd);
  return sync_all(fd);
}

IoResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_errno();
  // A file system without the flag: a hard link refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return fail_errno();
  if (::unlink(from.c_str()) != 0) return fail_errno();
  return {};
}

IoResult<void> set_len(int fd, uint64_t len) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0) return {};
    if (errno != EINTR) return fail_errno();
  }
}

IoResult<Bytes> read(const std::filesystem::path& path) {
  auto fd = open_once(path, OpenRequest{.read = true});
  if (!fd) return fail(std::move(fd.error()));
  auto meta = file_metadata(fd->get());
  if (!meta) return fail(std::move(meta.error()));
  if (meta->size > kWholeFileLimit) return fail(whole_file_limit_error(meta->size));
  ByteBuf buf(meta->size);
  if (auto r = read_fully(fd->get(), buf.span(), 0, shrank_eof); !r) return fail(std::move(r.error()));
  return Bytes::freeze(std::move(buf));
}

IoResult<Metadata> write(const std::filesystem::path& path, std::span<const std::byte> data, bool flush) {
  // A link at the name is never written through: the file it names may be anywhere.
  auto fd = open_once(path, OpenRequest{.read = true, .write = true, .create = true, .truncate = true, .no_follow = true});
  if (!fd) return fail(std::move(fd.error()));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd->get(), data.data() + done, std::min(data.size() - done, kMaxCallBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return fail(IoError::with_text(ErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  if (flush) {
    if (auto r = sync_all(fd->get()); !r) return fail(std::move(r.error()));
  }
  auto meta = file_metadata(fd->get());
  if (!meta) return meta;
  if (auto r = close_written(std::move(*fd)); !r) return fail(std::move(r.error()));
  return meta;
}

namespace {

// Writes the segments from the start of the file; a pass that writes nothing at all is
// a failure, a pass stopped by a zero write after progress gets one more pass.
IoResult<void> write_segments(int fd, std::span<const std::span<const std::byte>> segments) {
  uint64_t total = 0;
  for (auto s : segments) total += s.size();
  uint64_t written = 0;
  while (written < total) {
    uint64_t pass = 0;
    uint64_t skip = written;
    bool stopped = false;
    for (auto seg : segments) {
      if (stopped) break;
      if (skip >= seg.size()) {
        skip -= seg.size();
        continue;
      }
      size_t at = static_cast<size_t>(skip);
      skip = 0;
      while (at < seg.size()) {
        auto k = positional_write(fd, seg.data() + at, seg.size() - at, written + pass);
        if (!k) return fail(std::move(k.error()));
        if (*k == 0) {
          stopped = true;
          break;
        }
        at += *k;
        pass += *k;
      }
    }
    if (pass == 0) return fail(refused_writes());
    written += pass;
  }
  return {};
}

}  // namespace

IoResult<void> write_file(const std::filesystem::path& path, const OpenRequest& req,
                          std::span<const std::span<const std::byte>> segments, bool flush) {
  auto fd = open_once(path, req);
  if (!fd) return fail(std::move(fd.error()));
  if (auto r = write_segments(fd->get(), segments); !r) return r;
  if (flush) {
    if (auto r = sync_all(fd->get()); !r) return r;
  }
  return close_written(std::move(*fd));
}

std::expected<void, ReplaceFailure> write_replace_keeping(const std::filesystem::path& temp,
                                                          const std::filesystem::path& final_path,
                                                          const OpenRequest& req,
                                                          std::span<const std::span<const std::byte>> segments,
                                                          bool flush) {
  {
    auto fd = open_once(temp, req);
    if (!fd) return std::unexpected(ReplaceFailure{ReplaceStep::Write, std::move(fd.error())});
    auto written = write_segments(fd->get(), segments);
    if (written && flush) written = sync_all(fd->get());
    if (written) written = close_written(std::move(*fd));  // closed before the rename
    if (!written) {
      // The partial temporary file is of no use to anyone.
      fd->reset();
      ::unlink(temp.c_str());
      return std::unexpected(ReplaceFailure{ReplaceStep::Write, std::move(written.error())});
    }
  }
  if (auto r = job::rename(temp, final_path); !r)
    return std::unexpected(ReplaceFailure{ReplaceStep::Rename, std::move(r.error())});
  if (!flush) return {};
  // The new content is on disk; the directory entry must be too, or a crash could bring
  // back the old file (or none).
  if (auto r = sync_dir(final_path.parent_path()); !r)
    return std::unexpected(ReplaceFailure{ReplaceStep::SyncDir, std::move(r.error())});
  return {};
}

IoResult<void> write_replace(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                             const OpenRequest& req,
                             std::span<const std::span<const std::byte>> segments, bool flush) {
  auto replaced = write_replace_keeping(temp, final_path, req, segments, flush);
  if (replaced) return {};
  // Nothing refers to the temporary file any more; do not leave it behind.
  if (replaced.error().step == ReplaceStep::Rename) ::unlink(temp.c_str());
  return fail(std::move(replaced.error().error));
}

}  // namespace job
}  // namespace brel_io::psync
