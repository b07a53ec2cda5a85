// The file system as the local stores see it: one object handed to a store when it opens,
// through which the store reaches every file it keeps. The native form calls the system
// (the positional jobs of psync_job.h) and is the default; tests wrap it to make chosen
// calls fail or to lose what was never flushed to disk (brel-io/testing/fault_fs.h).
//
// Every call blocks: the stores make them inside their I/O pool jobs, never on a runtime
// thread. Reads and writes move whole spans, so a wrapper costs one virtual call per file
// operation, never per byte. The longer sequences (writing a file beside its final name
// and moving it over it, reading a whole file) are built from the calls below by the free
// functions at the end, so that a wrapper sees each of their steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brel-io/buffer.h"
#include "brel-io/error.h"
#include "brel-io/handle.h"
#include "brel-io/metadata.h"
#include "brel-io/psync_job.h"

namespace brel_io {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens as the request says (retried while interrupted).
  virtual IoResult<OwnedFd> open(const std::filesystem::path& path, const OpenRequest& req) = 0;
  // One positional read of at most `dst.size()` bytes; 0 at the end of the file.
  virtual IoResult<size_t> read_at(int fd, std::span<std::byte> dst, uint64_t offset) = 0;
  // What the page cache gives at once from `offset` without waiting for the disk: the
  // count read, short (or 0) when the rest would block or anything fails. The caller reads
  // the rest with `read_at`. A wrapper that wants to see every read keeps the default.
  virtual size_t read_cached(int /*fd*/, std::span<std::byte> /*dst*/, uint64_t /*offset*/) { return 0; }
  // All of `data` at `offset`.
  virtual IoResult<void> write_all_at(int fd, std::span<const std::byte> data, uint64_t offset) = 0;
  // Flushes the file's content to disk.
  virtual IoResult<void> sync(int fd) = 0;
  virtual IoResult<void> set_len(int fd, uint64_t len) = 0;
  virtual IoResult<Metadata> file_metadata(int fd) = 0;
  // Closes a file that was written to and reports what the close reports.
  virtual IoResult<void> close_written(OwnedFd fd) = 0;

  virtual IoResult<Metadata> metadata(const std::filesystem::path& path) = 0;
  // The metadata of a symbolic link itself, not of its target.
  virtual IoResult<Metadata> symlink_metadata(const std::filesystem::path& path) = 0;
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames only when `to` does not exist (AlreadyExists otherwise).
  virtual IoResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes a directory with everything in it (a link to one: the link).
  virtual IoResult<void> remove_dir_all(const std::filesystem::path& path) = 0;
  // The names in a directory, in the system's order; entries that could not be read are
  // left out.
  virtual IoResult<std::vector<std::string>> list(const std::filesystem::path& dir) = 0;
  // Creates the directory and its missing parents; nothing is flushed to disk (see
  // `create_dirs` below).
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) = 0;
  // Flushes the entries of a directory (names created, renamed or removed in it) to disk.
  virtual IoResult<void> sync_dir(const std::filesystem::path& dir) = 0;
};

using FsRef = std::shared_ptr<FileSystem>;

// The system's file system, shared by everyone.
const FsRef& native_file_system();
// The file system of a store opened without one: the native one, unless a test replaced it.
FsRef default_file_system();
// Replaces what `default_file_system` gives for the stores opened from now on (none: the
// native one again). For tests that put a fault-injecting file system under every store
// the process opens.
void set_default_file_system(FsRef fs);

// Built from the calls above.

// Fills all of `dst` from `offset`; a read of 0 bytes first fails with `eof()`.
IoResult<void> read_fully(FileSystem& fs, int fd, std::span<std::byte> dst, uint64_t offset, IoError (*eof)());
// Opens and reads the first min(size, head_len) bytes.
IoResult<HeadRead> open_and_read_head(FileSystem& fs, const std::filesystem::path& path, const OpenRequest& req,
                                      uint64_t head_len);
// A whole file of at most psync::kWholeFileLimit bytes.
IoResult<Bytes> read_file(FileSystem& fs, const std::filesystem::path& path);
// Creates or truncates the file and writes `data`; flushed to disk with `flush`. A link
// at the name fails (ELOOP): it is never written through.
IoResult<void> write_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::byte> data,
                          bool flush);
// Creates the directory and its missing parents, and flushes the entry of each one made
// to disk (the directory that holds it is synced): files later synced inside it are not
// lost with a directory a power loss took back. An existing directory costs one
// `metadata` call; one this made whose entry could not be flushed is flushed at the next
// call that reaches it.
IoResult<void> create_dirs(FileSystem& fs, const std::filesystem::path& path);
// Writes the segments to `temp` and renames it over `final_path`: a process stopped part
// way leaves the old file or the new one, never a torn one. With `flush` the file is synced
// before the rename and the directory after it; without, nothing is forced to disk. A
// failure removes the temporary file.
IoResult<void> write_replace(FileSystem& fs, const std::filesystem::path& temp, const std::filesystem::path& final_path,
                             const OpenRequest& req, std::span<const std::span<const std::byte>> segments,
                             bool flush);

}  // namespace brel_io
