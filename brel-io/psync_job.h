// The blocking bodies of the positional back-end's jobs and of the path operations.
// Each runs on an I/O pool thread (never on a runtime thread); the asynchronous
// operations in psync.h move their inputs into one of these and await it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brel-io/buffer.h"
#include "brel-io/error.h"
#include "brel-io/handle.h"
#include "brel-io/metadata.h"

namespace brel_io {

// How an open job opens a file. The share mode is kept for callers that state one; the
// system here has no share modes, so every open shares reading, writing and deleting.
struct OpenRequest {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;
  bool truncate = false;
  uint32_t share_mode = 7;
  // Fails (ELOOP) instead of following a symbolic link at the final name.
  bool no_follow = false;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  // For a symbolic link, the metadata of its target, or none when the target cannot be
  // read; for other entries the entry's own metadata (without the handle values).
  std::optional<Metadata> metadata;
  // True for a symbolic link whose target was looked up, whether or not that worked.
  bool followed = false;
};
using DirItem = IoResult<DirEntry>;

// An open directory search. Closing happens when it is destroyed.
class DirSearch {
 public:
  DirSearch(void* dir, std::shared_ptr<const std::filesystem::path> path)
      : dir_(dir), path_(std::move(path)) {}
  DirSearch(DirSearch&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)), path_(std::move(o.path_)) {}
  DirSearch& operator=(DirSearch&& o) noexcept;
  DirSearch(const DirSearch&) = delete;
  DirSearch& operator=(const DirSearch&) = delete;
  ~DirSearch() { close(); }

  void* dir() const { return dir_; }
  const std::filesystem::path& path() const { return *path_; }
  void close();

 private:
  void* dir_;  // DIR*
  std::shared_ptr<const std::filesystem::path> path_;
};

// A batch of a listing and the search to continue it with (none once it has ended).
struct DirBatch {
  std::optional<DirSearch> search;
  std::vector<DirItem> entries;
};

// The result of opening a file and reading its first bytes.
struct HeadRead {
  Metadata metadata;
  OwnedFd fd;
  Bytes head;
};

namespace psync {

// Whole-file reads and writes move at most this many bytes.
inline constexpr uint64_t kWholeFileLimit = 8388608;
// One read or write call moves at most this many bytes.
inline constexpr size_t kMaxCallBytes = 0xFFFFFFFFu;
// Entries a directory batch holds at most.
inline constexpr size_t kDirBatchSize = 256;

IoError whole_file_limit_error(uint64_t size);
IoError read_length_eof();   // "file ended before the requested read length"
IoError shrank_eof();        // "file shrank while reading"
IoError refused_writes();    // "file refused further writes"

namespace job {

// One positional call at the given offset; at most kMaxCallBytes move. 0 means the end
// of the file for a read. Never retried.
IoResult<size_t> positional_read(int fd, std::byte* dst, size_t len, uint64_t offset);
IoResult<size_t> positional_write(int fd, const std::byte* src, size_t len, uint64_t offset);

// Opens as the request says; the second form retries while the open is interrupted.
IoResult<OwnedFd> open_once(const std::filesystem::path& path, const OpenRequest& req);
IoResult<OwnedFd> open(const std::filesystem::path& path, const OpenRequest& req);
IoResult<HeadRead> open_and_read_head(const std::filesystem::path& path, const OpenRequest& req,
                                      uint64_t head_len);

// Operations on open files.
// Fills all of `dst` from `offset`; a read of 0 bytes first fails with `eof()`.
IoResult<void> read_fully(int fd, std::span<std::byte> dst, uint64_t offset, IoError (*eof)());
IoResult<Bytes> read_exact_at(int fd, uint64_t len, uint64_t offset);
IoResult<void> write_all_at(int fd, std::span<const std::byte> data, uint64_t offset);
// Fills segments from byte `filled` on, reading from file position `pos`; returns the
// bytes read, short only when the file ended.
IoResult<uint64_t> read_at(int fd, std::span<const std::span<std::byte>> segments,
                           uint64_t filled, uint64_t pos);
IoResult<void> sync_all(int fd);
// Closes a file that was written to and reports what the close reports: without a sync
// before it, the close is the last place where a failed write of cached data shows.
IoResult<void> close_written(OwnedFd fd);
// Flushes the entries of a directory (names created, renamed or removed in it) to disk.
IoResult<void> sync_dir(const std::filesystem::path& dir);
IoResult<void> set_len(int fd, uint64_t len);
IoResult<Metadata> file_metadata(int fd);

// Whole-file operations.
IoResult<Bytes> read(const std::filesystem::path& path);
// Creates or truncates the file and writes `data`; a link at the name fails (ELOOP).
IoResult<Metadata> write(const std::filesystem::path& path, std::span<const std::byte> data,
                         bool flush);
IoResult<void> write_file(const std::filesystem::path& path, const OpenRequest& req,
                          std::span<const std::span<const std::byte>> segments, bool flush);
// Writes the segments to `temp` and renames it over `final_path`: a process stopped part
// way leaves the old file or the new one, never a torn one. With `flush` the file is synced
// before the rename and the directory after it; without, nothing is forced to disk. A
// failure removes the temporary file.
IoResult<void> write_replace(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                             const OpenRequest& req,
                             std::span<const std::span<const std::byte>> segments, bool flush = true);

// The step of a replace that failed, with its error.
enum class ReplaceStep : uint8_t { Write, Rename, SyncDir };
struct ReplaceFailure {
  ReplaceStep step;
  IoError error;
};
// write_replace for a file whose new content must outlive a failed rename (a
// configuration file the user may want to recover): the temporary file then stays,
// complete and (with `flush`) synced, and the failure names its step. A failed write
// still removes the partial temporary file.
std::expected<void, ReplaceFailure> write_replace_keeping(const std::filesystem::path& temp,
                                                          const std::filesystem::path& final_path,
                                                          const OpenRequest& req,
                                                          std::span<const std::span<const std::byte>> segments,
                                                          bool flush = true);

// Path operations.
IoResult<Metadata> metadata(const std::filesystem::path& path);
IoResult<Metadata> symlink_metadata(const std::filesystem::path& path);
// Whether the last component exists spelled byte for byte as given; none when the
// path is too long to check.
IoResult<std::optional<bool>> exact_name_exists(const std::filesystem::path& path);
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when `to` does not exist (AlreadyExists otherwise).
IoResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
IoResult<void> remove_file(const std::filesystem::path& path);
IoResult<void> remove_dir(const std::filesystem::path& path);
IoResult<void> remove_dir_all(const std::filesystem::path& path);
IoResult<void> create_dir_all(const std::filesystem::path& path);
IoResult<void> set_permissions(const std::filesystem::path& path, uint32_t attributes);
IoResult<uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to);
IoResult<DirBatch> read_dir(const std::filesystem::path& path);
DirBatch read_dir_batch(DirSearch search);

}  // namespace job
}  // namespace psync
}  // namespace brel_io
