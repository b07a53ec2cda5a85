// Writing a group's changed buckets: the flush of one bucket, the fan-out of a group whose
// buckets grew too full, and the commit of a new layout through ".new" bucket files and
// the level markers.
#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-io/psync_job.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/mutable_store.h"

namespace brel_storage::local::mutable_store {

namespace stdfs = std::filesystem;
using brel_error_set::StorageError;
using brel_error_set::Traced;
namespace job = brel_io::psync::job;

namespace {

stdfs::path with_suffix(stdfs::path path, const char* suffix) {
  path += suffix;
  return path;
}

template <class F>
asio::awaitable<brel_io::IoResult<void>> run_io(F job) {
  co_return co_await brel_io::detail::run_blocking(std::move(job));
}

std::atomic<CommitObserver> commit_observer{nullptr};

void observe(uint8_t group_no, CommitStep step) {
  if (auto observer = commit_observer.load(std::memory_order_acquire)) observer(group_no, step);
}

// The bucket number of a ".new" bucket file name ("index_bb.new"), if it is one.
std::optional<uint8_t> new_file_bucket(const std::string& name) {
  if (name.size() != 12 || !name.starts_with("index_") || !name.ends_with(".new")) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = digit(name[6]), lo = digit(name[7]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Deletes the ".new" bucket files of the group directory that this commit did not write.
// They are left over from an earlier commit that stopped before its "level.pending" was
// written, and hold that commit's records; the recovery of an interrupted switch moves
// every ".new" file below the new count into place, so once "level.pending" exists they
// would replace buckets with records that were never confirmed or are out of date.
brel_io::IoResult<void> remove_stale_new_files(const stdfs::path& gdir, const std::array<bool, 256>& written) {
  auto batch = job::read_dir(gdir);
  if (!batch) return brel_io::fail(std::move(batch.error()));
  std::vector<stdfs::path> stale;
  for (;;) {
    for (auto& item : batch->entries) {
      if (!item) continue;
      auto bucket = new_file_bucket(item->name);
      if (bucket && !written[*bucket]) stale.push_back(gdir / item->name);
    }
    if (!batch->search) break;
    *batch = job::read_dir_batch(std::move(*batch->search));
  }
  for (const auto& path : stale) {
    auto removed = job::remove_file(path);
    if (!removed && removed.error().kind() != brel_io::ErrorKind::NotFound) return removed;
  }
  return {};
}

// Spreads the records of buckets 0 .. next-1 over `next` buckets. Every bucket is held
// for writing meanwhile, so no operation sees a half-moved group; operations that were
// waiting select their bucket again because the count changed.
asio::awaitable<MutableResult<void>> fan_out_group(uint8_t group_no, MutableGroup& group, const stdfs::path& dir,
                                                   uint64_t next, bool fail_on_corrupt) {
  std::vector<std::shared_ptr<BucketCell>> cells;
  std::vector<brel_base::sync::SemaphorePermit> held;
  cells.reserve(next);
  held.reserve(next);
  for (uint64_t b = 0; b < next; ++b) {
    cells.push_back(group.slot(static_cast<uint8_t>(b)));
    held.push_back(co_await cells.back()->rw.write());
  }
  for (uint64_t b = 0; b < next; ++b) {
    if (cells[b]->bucket.loaded) continue;
    auto loaded = co_await read_bucket(dir, group_no, static_cast<uint8_t>(b), cells[b], fail_on_corrupt);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  std::vector<std::vector<MutableEntry>> lists(next);
  for (uint64_t b = 0; b < next; ++b) {
    auto& bucket = cells[b]->bucket;
    for (const MutableEntry& e : bucket.entries) lists[bucket_number(e.key[1], next)].push_back(e);
    bucket.entries = EntryVec();
    bucket.index = IndexVec();
  }
  for (uint64_t b = 0; b < next; ++b) {
    auto& bucket = cells[b]->bucket;
    for (const MutableEntry& e : lists[b]) {
      auto found = bucket.find(e.partition, e.key);
      if (!found.found) bucket.insert(found.position, e);
    }
    bucket.loaded = true;
    if (!lists[b].empty()) group.dirty[b].store(1, std::memory_order_release);
  }
  BREL_LOG_DEBUG(kLogTarget, "Mutable store group {:02x} fans out from {} to {} buckets", group_no,
                 group.bucket_count.load(), next);
  group.bucket_count.store(next, std::memory_order_release);
  co_return MutableResult<void>{};
}

// Puts the group's bucket count on disk: the buckets go to ".new" files, "level.pending"
// marks the switch, the ".new" files replace the bucket files, "level" records the count
// and "level.pending" goes. Any failure marks the buckets written to ".new" as changed
// again, so the group's next flush commits them anew.
asio::awaitable<MutableResult<void>> commit_group(uint8_t group_no, MutableGroup& group, const stdfs::path& dir) {
  const uint64_t committed = group.committed_level.load();
  const uint64_t n = std::min<uint64_t>(group.bucket_count.load(), 256);
  const stdfs::path gdir = group_dir(dir, group_no);

  auto mkdir_job = [gdir] { return job::create_dir_all(gdir); };
  if (auto made = co_await run_io(std::move(mkdir_job)); !made)
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(made.error()), "Failed to create group directory for fan-out commit"));

  std::vector<uint8_t> written;
  std::optional<Traced<StorageError>> first;
  auto redirty = [&] {
    for (uint8_t b : written) group.dirty[b].store(1, std::memory_order_release);
  };

  for (uint64_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(i);
    if (!(i < committed || group.dirty[b].load(std::memory_order_acquire) != 0)) continue;
    auto cell = i < committed ? group.slot(b) : group.existing(b);
    if (!cell) continue;
    auto read_lock = co_await cell->rw.read();
    if (!(i < committed || !cell->bucket.entries.empty())) continue;
    auto file_lock = co_await cell->bucket.write_lock.lock();
    group.dirty[b].store(0, std::memory_order_release);
    // Always flushed to disk before "level.pending" can exist: the recovery of an
    // interrupted switch trusts every ".new" file, so an unflushed one could replace a
    // bucket with an empty or partial file after a power loss.
    auto wrote = co_await write_bucket(with_suffix(bucket_path(dir, group_no, b), ".new"), group.layout_version,
                                       cell->bucket, true);
    if (wrote) {
      written.push_back(b);
      observe(group_no, CommitStep::NewFileWritten);
    } else {
      group.dirty[b].store(1, std::memory_order_release);
      if (!first) first.emplace(std::move(wrote.error()));
    }
  }
  if (first) {
    redirty();
    co_return std::unexpected(std::move(*first));
  }

  const auto level = static_cast<uint32_t>(n);
  if (written.empty()) {
    auto marked = co_await fan_out::write_level_header(gdir / fan_out::kLevelFile, level, true);
    if (!marked)
      co_return std::unexpected(
          Traced<StorageError>::from_source(std::move(marked.error()), "Failed to write level marker for empty group"));
    observe(group_no, CommitStep::LevelWritten);
    group.committed_level.store(n);
    co_return MutableResult<void>{};
  }

  std::array<bool, 256> written_set{};
  for (uint8_t b : written) written_set[b] = true;
  auto cleanup_job = [gdir, written_set] { return remove_stale_new_files(gdir, written_set); };
  if (auto cleaned = co_await run_io(std::move(cleanup_job)); !cleaned) {
    redirty();
    co_return std::unexpected(Traced<StorageError>::from_source(
        std::move(cleaned.error()), "Failed to remove stale .new bucket files before fan-out commit"));
  }

  auto pending = co_await fan_out::write_level_header(gdir / fan_out::kPendingFile, level, true);
  if (!pending) {
    redirty();
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(pending.error()), "Failed to write level.pending"));
  }
  observe(group_no, CommitStep::PendingWritten);

  std::optional<brel_io::IoError> rename_error;
  for (uint8_t b : written) {
    const stdfs::path target = bucket_path(dir, group_no, b);
    auto rename_job = [target] { return job::rename(with_suffix(target, ".new"), target); };
    auto moved = co_await run_io(std::move(rename_job));
    if (!moved && !rename_error) rename_error.emplace(std::move(moved.error()));
    if (moved) observe(group_no, CommitStep::FileMoved);
  }
  if (rename_error) {
    // "level.pending" stays: the next open completes the switch.
    redirty();
    co_return std::unexpected(Traced<StorageError>::from_source(
        std::move(*rename_error), "Failed to rename .new bucket file during fan-out commit"));
  }

  auto marked = co_await fan_out::write_level_header(gdir / fan_out::kLevelFile, level, true);
  if (!marked) {
    redirty();
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(marked.error()), "Failed to write level marker"));
  }
  observe(group_no, CommitStep::LevelWritten);
  auto removed = co_await fan_out::remove_pending_marker(gdir);
  if (!removed) {
    redirty();
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(removed.error()), "Failed to delete level.pending"));
  }
  observe(group_no, CommitStep::PendingRemoved);
  group.committed_level.store(n);
  co_return MutableResult<void>{};
}

}  // namespace

void set_commit_observer(CommitObserver observer) { commit_observer.store(observer, std::memory_order_release); }

asio::awaitable<MutableResult<void>> flush_bucket(const stdfs::path& store_dir, uint8_t group_no, uint8_t bucket_no,
                                                  MutableGroup& group, BucketCell& cell, bool through_temp) {
  if (cell.bucket.entries.empty()) co_return MutableResult<void>{};
  auto file_lock = co_await cell.bucket.write_lock.lock();
  if (group.dirty[bucket_no].exchange(0, std::memory_order_acq_rel) == 0) co_return MutableResult<void>{};
  const stdfs::path path = bucket_path(store_dir, group_no, bucket_no);
  auto wrote = co_await write_bucket(path, group.layout_version, cell.bucket, through_temp);
  if (wrote) co_return wrote;
  // Whether written in place or through a temporary file, the bucket stays changed so
  // that the next flush writes it again.
  group.dirty[bucket_no].store(1, std::memory_order_release);
  if (through_temp) {
    const stdfs::path temp = with_suffix(path, ".tmp");
    auto remove_job = [temp] { return job::remove_file(temp); };
    auto removed = co_await run_io(std::move(remove_job));
    if (!removed && removed.error().kind() != brel_io::ErrorKind::NotFound)
      BREL_LOG_WARN("brel_storage::local::immutable_store", "Failed to remove temporary file {}: {}", temp.string(),
                    removed.error().message());
  }
  co_return wrote;
}

asio::awaitable<MutableResult<void>> flush_group(uint8_t group_no, std::shared_ptr<MutableGroup> group,
                                                 stdfs::path store_dir, bool through_temp, bool fail_on_corrupt) {
  auto group_lock = co_await group->lock.lock();

  const uint64_t n = group->bucket_count.load();
  if (n <= 255) {
    uint64_t largest = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (group->dirty[b].load(std::memory_order_acquire) == 0) continue;
      auto cell = group->existing(static_cast<uint8_t>(b));
      if (!cell) continue;
      auto read_lock = co_await cell->rw.read();
      largest = std::max<uint64_t>(largest, cell->bucket.entries.size());
    }
    const uint64_t next = fan_out::next_level(n, largest, group->bucket_threshold);
    if (next > n) {
      auto spread = co_await fan_out_group(group_no, *group, store_dir, next, fail_on_corrupt);
      if (!spread) co_return spread;
    }
  }

  if (group->layout_version == 3 && group->committed_level.load() != group->bucket_count.load())
    co_return co_await commit_group(group_no, *group, store_dir);

  std::optional<Traced<StorageError>> first;
  for (unsigned b = 0; b < 256; ++b) {
    if (group->dirty[b].load(std::memory_order_acquire) == 0) continue;
    auto cell = group->existing(static_cast<uint8_t>(b));
    if (!cell) continue;
    auto read_lock = co_await cell->rw.read();
    auto wrote = co_await flush_bucket(store_dir, group_no, static_cast<uint8_t>(b), *group, *cell, through_temp);
    if (!wrote && !first) first.emplace(std::move(wrote.error()));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return MutableResult<void>{};
}

}  // namespace brel_storage::local::mutable_store
