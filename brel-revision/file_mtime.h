#pragma once

// Working-tree change checks and the file-mtime records behind them.
//
// A file-mtime record holds, per working-tree path, the modification time the file had
// when its content was last known to equal the stored content. A file whose size equals
// its node's size and whose time equals the record is taken as unchanged without being
// read. Records are a local cache of one working tree: partition = the root repository
// id, key = fs::realize::file_mtime_key (instance id, path text as stored: "A" and "a"
// are two records), value = the time as u64 little-endian in bytes 0-7, bytes 8-31 zero.
// Times are milliseconds since 1970. A time of 0 reads the same as no record, so it never
// vouches for a file.
//
// Operations that write working-tree files queue records (fs/realize.h); at their end
// mtime_probe_task stores the queue and waits until the file system's clock has passed
// the newest stored time, so that an edit made afterwards never carries a recorded time.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"
#include "brel-revision/fs/entry.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/fs/realize.h"
#include "brel-revision/immutable.h"
#include "brel-revision/node.h"
#include "brel-revision/util/path.h"
#include "brel-storage/compare.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_revision::state {

// Where a working tree's records live.
struct FileMtimeRecords {
  brel_storage::MutableStoreRef store;
  brel_storage::MutablePartition partition{};  // the root repository id
  std::array<std::uint8_t, 16> instance{};     // the repository's instance id
  // False when the repository has no file-system provider: records are read, never written.
  bool writable = true;
  // The repository's dot directory (".brel"); none when it has none.
  std::optional<std::filesystem::path> dot_dir;
};

// ".brel/mtime-probe"; none without a dot directory.
std::optional<std::filesystem::path> mtime_probe_path(const FileMtimeRecords& records);

// The recorded time of the path; 0 when there is no record or it cannot be read.
asio::awaitable<std::uint64_t> load_file_mtime(const FileMtimeRecords& records, util::path::SharedNodePath path);

// The content of the file at `path` (of `size` bytes) against the node's content, through
// the provider: Equal, Differs (the sizes differ, or the content), or Unreadable. A failure
// carries "Failed to compare the file to the node".
asio::awaitable<fs::ProviderResult<brel_storage::write::FileComparison>> compare_file_to_node(
    std::uint64_t size, node::Node node, immutable::RepositoryRef repository, fs::FilesystemProviderRef provider,
    util::path::SharedNodePath path, brel_storage::write::FileHashCacheRef cache);

enum class FileChange : std::uint8_t {
  MtimeMatch = 0,      // the time equals the record: unchanged, not read
  ContentMatch = 1,    // read: the content equals the node's
  Unreadable = 2,      // the file could not be read: not known to be unchanged
  SizeDiffers = 3,     // changed, not read
  ContentDiffers = 4,  // read: changed
};

// One working-tree file against its node.
struct FileCheck {
  std::uint64_t mtime = 0;  // the file's modification time, milliseconds since 1970
  std::uint64_t size = 0;
  node::Node node;
  util::path::SharedNodePath path;
  brel_storage::write::FileHashCacheRef cache;  // may be null
};

// The file against its node: the size first, then (unless `force`) the record, then the
// content. A time of 0 is never taken as a match.
asio::awaitable<fs::ProviderResult<FileChange>> check_file_changed(const FileMtimeRecords& records,
                                                                   immutable::RepositoryRef repository,
                                                                   fs::FilesystemProviderRef provider,
                                                                   FileCheck file, bool force);

// check_file_changed, the record consulted only when `record` is set; with `record` set, a
// ContentMatch stores the file's time as the path's record unless `dry_run` or the records
// are not writable. A failed store is dropped.
asio::awaitable<fs::ProviderResult<FileChange>> check_file_and_record_mtime(const FileMtimeRecords& records,
                                                                            immutable::RepositoryRef repository,
                                                                            fs::FilesystemProviderRef provider,
                                                                            FileCheck file, bool record,
                                                                            bool dry_run);

// The calls of the clock probe.
class ProbeCalls {
 public:
  virtual ~ProbeCalls() = default;
  // Writes the probe file (one byte 0x00) and gives its modification time.
  virtual brel_io::IoResult<std::uint64_t> write_probe(const std::filesystem::path& path) const;
  virtual void remove_probe(const std::filesystem::path& path) const;
  virtual void sleep(std::chrono::milliseconds duration) const;
  virtual std::chrono::steady_clock::time_point now() const;
};
const ProbeCalls& native_probe_calls();

inline constexpr std::chrono::milliseconds kProbeRetry{1};
inline constexpr std::chrono::milliseconds kProbeLimit{10};

// Blocking. Writes the probe file until its time is later than `newest` (an equal time is
// not enough), every kProbeRetry, giving up after kProbeLimit; then removes it, whatever
// happened. Probes of one probe file run one at a time. Returns whether the clock passed.
bool probe_clock(const ProbeCalls& calls, const std::filesystem::path& probe, std::uint64_t newest);

// Stores every queued record (one task per first key byte, records of a task in order,
// failures dropped) and then probes the clock. An empty queue, a dry run or records that
// are not writable store nothing and leave the probe file alone.
asio::awaitable<void> mtime_probe_task(fs::realize::FileMtimeQueue queue, FileMtimeRecords records, bool dry_run,
                                       const ProbeCalls& calls = native_probe_calls());

// Whether `directory`/`child` holds a repository: its ".brel" is a directory, not a link
// to one. Any failure to look counts as no.
asio::awaitable<bool> has_repository_dir(const std::filesystem::path& directory, std::string_view child);

}  // namespace brel_revision::state
