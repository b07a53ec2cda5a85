// The pack store of one group of the local immutable store: payloads appended back to
// back into pack files named 1, 2, ... (decimal, no extension) in a "pack" directory, read
// back by (pack file, offset, size), zeroed in place when obliterated, and emptied whole
// by the compactor. A pack store without directory keeps its pack files in memory. Pack
// files missing from a directory are not recreated; a new pack file takes the number
// after the highest.
//
// A pack file takes appends while it is below 3 GiB; `max_writeable` of them are kept
// open for appending. Locks, always in this order: the pack table, the writeable list,
// one pack file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-base/retry.h"
#include "brel-io/error.h"
#include "brel-io/fs.h"
#include "brel-io/handle.h"
#include "brel-storage/fragment.h"
#include "brel-base/rwlock.h"

namespace brel_storage::local {
class MaintenanceTrigger;
}

namespace brel_storage {

// A pack file accepts appends while its size is below this.
inline constexpr uint64_t kPackfileLimit = 3ull << 30;

template <class T>
using PackResult = brel_error_set::Result<T, brel_error_set::Internal>;

// A view of caller memory that a payload read fills.
struct DestinationBuffer {
  uint8_t* start = nullptr;
  size_t length = 0;
  // Shortens the view to its first `at` bytes and returns the rest as a new view.
  DestinationBuffer split_off(size_t at);
};

class Packstore {
 public:
  // `dir` is the directory that holds "pack" (none: kept in memory). `reference_limit`,
  // when given, tells the opening the highest pack file id the index refers to; it is
  // asked only when the listing has gaps, and bounds which listed ids are taken; when it
  // fails, the opening fails. The pack files are reached through `fs` (none: the default
  // file system).
  using ReferenceLimit = std::function<brel_io::IoResult<uint32_t>()>;
  static std::shared_ptr<Packstore> create(std::optional<std::filesystem::path> dir, uint64_t max_writeable,
                                           std::shared_ptr<local::MaintenanceTrigger> maintenance,
                                           ReferenceLimit reference_limit = {},
                                           brel_io::FsRef fs = {});
  ~Packstore();

  const std::optional<std::filesystem::path>& dir() const { return dir_; }

  // Loads the pack table from disk; does nothing when the store is open.
  asio::awaitable<PackResult<void>> open();
  // Appends a payload; returns (pack file id, offset).
  asio::awaitable<PackResult<std::pair<uint32_t, uint64_t>>> store(Bytes payload);
  // `transient`, when given, is set when the read failed for a passing cause (an
  // interrupted or busy call) that outlasted the retries: the payload may still be whole.
  asio::awaitable<PackResult<Bytes>> read(uint32_t id, uint32_t offset, uint32_t size, bool* transient = nullptr);
  asio::awaitable<PackResult<void>> read_into(uint32_t id, uint32_t offset, uint32_t size, DestinationBuffer dest);
  // Overwrites the range with zeros. A range larger than any payload or reaching past the
  // end of the pack file is refused and nothing is written.
  asio::awaitable<PackResult<void>> obliterate(uint32_t id, uint32_t offset, uint32_t size);
  // Total bytes of all pack files.
  asio::awaitable<PackResult<uint64_t>> size();
  // The lowest pack file id above `after`, or none when there is no such pack file. Ids
  // may have gaps: the compactor walks the pack files that exist with this.
  asio::awaitable<PackResult<std::optional<uint32_t>>> next_id(uint32_t after);
  // Retires the pack file from appends and returns its size.
  asio::awaitable<PackResult<uint64_t>> take_for_compaction(uint32_t id);
  // Empties a compacted pack file (or removes it when it is the last one). A file that
  // cannot be emptied is left retired and the failure returned.
  asio::awaitable<PackResult<void>> truncate(uint32_t id);
  // Syncs the pack file when it is dirty and `sync` is set (with `sync` clear nothing
  // happens and the file stays dirty). A failed sync leaves the file dirty and is returned.
  asio::awaitable<PackResult<void>> sync_packfile(uint32_t id, bool sync);
  // Syncs every dirty pack file; with `sync` clear nothing happens and the files stay
  // dirty. Every file is tried; one whose sync failed stays dirty, and the first failure
  // is returned, so nothing written is reported on disk that may not be.
  asio::awaitable<PackResult<void>> sync(bool sync);
  // Takes the id off the writeable list and opens new writeable pack files as needed.
  asio::awaitable<void> retire(uint32_t id);

  // For tests: the waits between retries of a file read or write.
  void set_backoff_for_testing(brel_base::retry::Backoff backoff) { backoff_ = backoff; }

  // Counts the pack files emptied or discarded so far. A reader that took a payload's
  // location from the index before an emptying may have read other bytes: it compares the
  // count from before its lookup with the count after its read.
  uint64_t truncations() const { return truncations_.load(std::memory_order_acquire); }

  // For tests and diagnostics.
  asio::awaitable<std::vector<uint32_t>> writeable_ids();
  asio::awaitable<size_t> packfile_count();

 private:
  struct Packfile {
    brel_base::sync::AsyncRwLock lock;  // the pack file's lock; guards buffer and size
    std::vector<uint8_t> buffer;
    uint64_t size = 0;
    brel_io::SharedHandle file;  // empty in memory
    uint32_t id = 0;
    std::atomic<bool> dirty{false};
    // A pack file created by this store whose name in the pack directory may not be on
    // disk yet: its first sync syncs the directory too.
    std::atomic<bool> new_entry{false};
  };

  Packstore() = default;
  // Creates pack files until the writeable list is full (both locks held exclusively).
  asio::awaitable<PackResult<void>> add_writeable();
  // Table shared, opening the store first when it is empty.
  asio::awaitable<PackResult<brel_base::sync::RwLockGuard>> table_shared();
  // The pack file of an id (the table held), or none. The table is sorted by id and may
  // have gaps: missing pack files are never created to fill them.
  Packfile* find(uint32_t id) const;

  std::optional<std::filesystem::path> dir_;
  uint64_t max_writeable_ = 1;
  brel_base::retry::Backoff backoff_{10, 10000, 0, 100, 0.5f};
  brel_io::FsRef fs_;
  std::shared_ptr<local::MaintenanceTrigger> maintenance_;
  ReferenceLimit reference_limit_;
  std::atomic<uint64_t> truncations_{0};
  brel_base::sync::AsyncRwLock table_lock_;
  std::vector<std::unique_ptr<Packfile>> table_;
  brel_base::sync::AsyncRwLock list_lock_;
  std::vector<uint32_t> writeable_;
};

namespace packstore {
// Parses a pack file name: one optional "+", decimal digits, 1 to 4,294,967,295.
std::optional<uint32_t> parse_id(std::string_view name);
}  // namespace packstore

}  // namespace brel_storage
