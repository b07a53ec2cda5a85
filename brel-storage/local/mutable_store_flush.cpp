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
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/mutable_store.h"

namespace brel_storage::local::mutable_store {

namespace stdfs = std::filesystem;
using brel_error_set::StorageError;
using brel_error_set::Traced;
using brel_io::FsRef;

namespace {

// Spreads the records of buckets 0 .. next-1 over `next` buckets. Every bucket is held
// for writing meanwhile, so no operation sees a half-moved group; operations that were
// waiting select their bucket again because the count changed.
asio::awaitable<MutableResult<void>> fan_out_group(uint8_t group_no, MutableGroup& group, const stdfs::path& dir,
                                                   uint64_t next, bool fail_on_corrupt, const FsRef& fs) {
  std::vector<std::shared_ptr<BucketCell>> cells;
  std::vector<brel_base::sync::RwLockGuard> held;
  cells.reserve(next);
  held.reserve(next);
  for (uint64_t b = 0; b < next; ++b) {
    cells.push_back(group.slot(static_cast<uint8_t>(b)));
    held.push_back(co_await cells.back()->rw.exclusive());
  }
  for (uint64_t b = 0; b < next; ++b) {
    if (cells[b]->bucket.loaded) continue;
    auto loaded = co_await read_bucket(dir, group_no, static_cast<uint8_t>(b), cells[b], fail_on_corrupt, fs);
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

// Puts the group's bucket count on disk through the level switch shared with the
// immutable store (fan_out::switch_level). Any failure marks the buckets written to
// ".new" files as changed again, so the group's next flush commits them anew.
asio::awaitable<MutableResult<void>> commit_group(uint8_t group_no, MutableGroup& group, const stdfs::path& dir,
                                                  const FsRef& fs) {
  const uint64_t n = std::min<uint64_t>(group.bucket_count.load(), 256);
  fan_out::NewBucketWriter<StorageError> write_new =
      [&group, fs](uint32_t bucket, stdfs::path new_file) -> asio::awaitable<MutableResult<bool>> {
    const auto b = static_cast<uint8_t>(bucket);
    auto cell = bucket < group.committed_level.load() ? group.slot(b) : group.existing(b);
    if (!cell) co_return false;
    auto read_lock = co_await cell->rw.shared();
    // A bucket the old layout has a file for is always rewritten (empty or not), so that
    // the rename replaces the old file; a new empty bucket gets no file.
    if (bucket >= group.committed_level.load() && cell->bucket.entries.empty()) co_return false;
    auto file_lock = co_await cell->bucket.write_lock.exclusive();
    group.dirty[b].store(0, std::memory_order_release);
    auto wrote = co_await write_bucket(std::move(new_file), group.layout_version, cell->bucket, false, fs);
    if (!wrote) {
      group.dirty[b].store(1, std::memory_order_release);
      co_return std::unexpected(std::move(wrote.error()));
    }
    co_return true;
  };
  auto switched = co_await fan_out::switch_level<StorageError>(group_dir(dir, group_no), group_no,
                                                               group.committed_level.load(), n, group.dirty,
                                                               std::move(write_new), fs);
  if (!switched) co_return switched;
  group.committed_level.store(n);
  co_return MutableResult<void>{};
}

}  // namespace

asio::awaitable<MutableResult<void>> flush_bucket(const stdfs::path& store_dir, uint8_t group_no, uint8_t bucket_no,
                                                  MutableGroup& group, BucketCell& cell, bool through_temp,
                                                  FsRef fs) {
  if (cell.bucket.entries.empty()) co_return MutableResult<void>{};
  auto file_lock = co_await cell.bucket.write_lock.exclusive();
  if (group.dirty[bucket_no].exchange(0, std::memory_order_acq_rel) == 0) co_return MutableResult<void>{};
  const stdfs::path path = bucket_path(store_dir, group_no, bucket_no);
  auto wrote = co_await write_bucket(path, group.layout_version, cell.bucket, through_temp, std::move(fs));
  // A failed write leaves the bucket changed, so that the next flush writes it again.
  if (!wrote) group.dirty[bucket_no].store(1, std::memory_order_release);
  co_return wrote;
}

asio::awaitable<MutableResult<void>> flush_group(uint8_t group_no, std::shared_ptr<MutableGroup> group,
                                                 stdfs::path store_dir, bool through_temp, bool fail_on_corrupt,
                                                 FsRef fs) {
  auto group_lock = co_await group->lock.exclusive();

  const uint64_t n = group->bucket_count.load();
  if (n <= 255) {
    uint64_t largest = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (group->dirty[b].load(std::memory_order_acquire) == 0) continue;
      auto cell = group->existing(static_cast<uint8_t>(b));
      if (!cell) continue;
      auto read_lock = co_await cell->rw.shared();
      largest = std::max<uint64_t>(largest, cell->bucket.entries.size());
    }
    const uint64_t next = fan_out::next_level(n, largest, group->bucket_threshold);
    if (next > n) {
      auto spread = co_await fan_out_group(group_no, *group, store_dir, next, fail_on_corrupt, fs);
      if (!spread) co_return spread;
    }
  }

  if (group->layout_version == 3 && group->committed_level.load() != group->bucket_count.load())
    co_return co_await commit_group(group_no, *group, store_dir, fs);

  std::optional<Traced<StorageError>> first;
  for (unsigned b = 0; b < 256; ++b) {
    if (group->dirty[b].load(std::memory_order_acquire) == 0) continue;
    auto cell = group->existing(static_cast<uint8_t>(b));
    if (!cell) continue;
    auto read_lock = co_await cell->rw.shared();
    auto wrote =
        co_await flush_bucket(store_dir, group_no, static_cast<uint8_t>(b), *group, *cell, through_temp, fs);
    if (!wrote && !first) first.emplace(std::move(wrote.error()));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return MutableResult<void>{};
}

}  // namespace brel_storage::local::mutable_store
