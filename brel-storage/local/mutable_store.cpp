#include "brel-storage/local/mutable_store.h"

#include <chrono>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-storage/local/fan_out.h"

namespace brel_storage::local {

namespace stdfs = std::filesystem;
using brel_error_set::StorageError;
using brel_error_set::Traced;
using mutable_store::BucketCell;
using mutable_store::MutableGroup;

namespace mutable_store {

std::shared_ptr<BucketCell> MutableGroup::slot(uint8_t bucket) {
  std::lock_guard lock(slots_mutex_);
  auto& cell = slots_[bucket];
  if (!cell) cell = std::make_shared<BucketCell>();
  return cell;
}

std::shared_ptr<BucketCell> MutableGroup::existing(uint8_t bucket) const {
  std::lock_guard lock(slots_mutex_);
  return slots_[bucket];
}

bool MutableGroup::any_dirty() const {
  for (const auto& flag : dirty)
    if (flag.load(std::memory_order_acquire) != 0) return true;
  return false;
}

}  // namespace mutable_store

struct LocalMutableStore::Access {
  std::shared_ptr<BucketCell> cell;
  brel_base::sync::RwLockGuard permit;
  uint8_t bucket = 0;
};

LocalMutableStore::~LocalMutableStore() = default;

asio::awaitable<MutableResult<LocalMutableStore::Access>> LocalMutableStore::access(MutableKey& key,
                                                                                  uint32_t key_class,
                                                                                  bool for_write,
                                                                                  const char* read_context) {
  key[2] = static_cast<uint8_t>(key_class & 0xFF);
  const uint8_t group_no = key[0];
  MutableGroup& group = *groups_[group_no];
  for (;;) {
    const uint64_t n = group.bucket_count.load(std::memory_order_acquire);
    const uint8_t bucket_no = mutable_store::bucket_number(key[1], n);
    auto cell = group.slot(bucket_no);
    brel_base::sync::RwLockGuard permit;
    if (for_write)
      permit = co_await cell->rw.exclusive();
    else
      permit = co_await cell->rw.shared();
    // A fan-out moved the records meanwhile: select the bucket again.
    if (group.bucket_count.load(std::memory_order_acquire) != n) continue;
    if (!cell->bucket.loaded && dir_) {
      if (!for_write) {
        // Loading needs the lock for writing; look again afterwards.
        permit.release();
        permit = co_await cell->rw.exclusive();
        if (group.bucket_count.load(std::memory_order_acquire) == n && !cell->bucket.loaded) {
          auto loaded =
              co_await mutable_store::read_bucket(*dir_, group_no, bucket_no, cell, fail_on_corrupt_, fs_);
          if (!loaded) {
            loaded.error().push_context(read_context);
            co_return std::unexpected(std::move(loaded.error()));
          }
        }
        continue;
      }
      auto loaded = co_await mutable_store::read_bucket(*dir_, group_no, bucket_no, cell, fail_on_corrupt_, fs_);
      if (!loaded) {
        loaded.error().push_context(read_context);
        co_return std::unexpected(std::move(loaded.error()));
      }
    }
    co_return Access{std::move(cell), std::move(permit), bucket_no};
  }
}

asio::awaitable<MutableResult<std::optional<MutableValue>>> LocalMutableStore::load(MutablePartition partition,
                                                                                    MutableKey key,
                                                                                    uint32_t key_class) {
  auto access_result = co_await access(key, key_class, false, "Failed to deserialize mutable store bucket for get");
  if (!access_result) co_return std::unexpected(std::move(access_result.error()));
  const auto found = access_result->cell->bucket.find(partition, key);
  if (!found.found || is_zero_value(found.value)) co_return std::optional<MutableValue>{};
  co_return std::optional<MutableValue>(found.value);
}

asio::awaitable<MutableResult<void>> LocalMutableStore::store(MutablePartition partition, MutableKey key,
                                                              MutableValue value, uint32_t key_class) {
  auto access_result = co_await access(key, key_class, true, "Failed to deserialize mutable store bucket for store");
  if (!access_result) co_return std::unexpected(std::move(access_result.error()));
  auto& bucket = access_result->cell->bucket;
  const auto found = bucket.find(partition, key);
  if (found.found) {
    if (found.value == value) co_return MutableResult<void>{};
    bucket.set_value(found.position, value);
  } else {
    if (is_zero_value(value)) co_return MutableResult<void>{};
    bucket.insert(found.position, mutable_store::MutableEntry{partition, key, value});
  }
  mark_dirty(key[0], access_result->bucket, *access_result->cell);
  co_return MutableResult<void>{};
}

asio::awaitable<MutableResult<MutableValue>> LocalMutableStore::compare_and_swap(MutablePartition partition,
                                                                                 MutableKey key,
                                                                                 MutableValue expected,
                                                                                 MutableValue new_value,
                                                                                 uint32_t key_class) {
  auto access_result =
      co_await access(key, key_class, true, "Failed to deserialize mutable store bucket for compare-and-swap");
  if (!access_result) co_return std::unexpected(std::move(access_result.error()));
  auto& bucket = access_result->cell->bucket;
  const auto found = bucket.find(partition, key);
  if (found.found) {
    if (found.value != expected) co_return found.value;
    bucket.set_value(found.position, new_value);
  } else {
    if (!is_zero_value(expected)) co_return MutableValue{};
    bucket.insert(found.position, mutable_store::MutableEntry{partition, key, new_value});
  }
  mark_dirty(key[0], access_result->bucket, *access_result->cell);
  co_return found.value;
}

// The caller holds the cell's lock for writing.
void LocalMutableStore::mark_dirty(uint8_t group_no, uint8_t bucket_no, BucketCell& cell) {
  MutableGroup& group = *groups_[group_no];
  if (group.dirty[bucket_no].exchange(1, std::memory_order_acq_rel) != 0) return;
  auto& pending = cell.bucket.pending_write;
  if (pending.valid()) {
    if (!pending.is_finished()) return;
    pending = {};
  }
  if (write_behind_delay_ == 0) return;
  pending = brel_base::runtime::spawn(write_behind(weak_from_this(), group_no, bucket_no, write_behind_delay_));
}

asio::awaitable<void> LocalMutableStore::write_behind(std::weak_ptr<LocalMutableStore> weak, uint8_t group_no,
                                                      uint8_t bucket_no, uint64_t delay_seconds) {
  co_await brel_base::sync::sleep_for(std::chrono::seconds(delay_seconds));
  auto self = weak.lock();
  if (!self || !self->dir_) co_return;
  auto group = self->groups_[group_no];
  auto cell = group->existing(bucket_no);
  if (!cell) co_return;
  auto group_lock = co_await group->lock.exclusive();
  auto read_lock = co_await cell->rw.shared();
  // The marker goes first: a bucket file in a group directory without a marker makes the
  // group one of 256 buckets at the next open, which would hide the records of a smaller
  // group's bucket if the process stopped between the two writes. Without the marker the
  // bucket stays for the next flush, which commits the group properly.
  const uint64_t count = group->bucket_count.load();
  co_await fan_out::ensure_level_marker(*self->dir_, group_no, group->committed_level, count, true, self->fs_);
  if (group->committed_level.load() == 0 && count < 256) co_return;
  // The outcome is nobody's to report: a failed write leaves the bucket for the next flush.
  (void)co_await mutable_store::flush_bucket(*self->dir_, group_no, bucket_no, *group, *cell, false, self->fs_);
}

namespace {

// Walks one group's buckets and sends every record of the class byte (of the partition,
// or of every partition when it is all zeros).
asio::awaitable<void> list_group(std::shared_ptr<MutableGroup> group, std::optional<stdfs::path> dir,
                                 brel_io::FsRef fs, bool fail_on_corrupt, uint8_t group_no, MutablePartition partition,
                                 uint8_t class_byte, MutableListStream::Sender sender) {
  const bool any_partition = MutablePartition{} == partition;
  uint64_t n = group->bucket_count.load(std::memory_order_acquire);
  if (n == 0) n = 1;
  if (n > 256) n = 256;
  const uint64_t per_bucket = 256 / n;
  for (uint64_t b = 0; b < n; ++b) {
    auto cell = group->slot(static_cast<uint8_t>(b));
    auto permit = co_await cell->rw.shared();
    if (!cell->bucket.loaded && dir) {
      permit.release();
      auto write_permit = co_await cell->rw.exclusive();
      if (!cell->bucket.loaded) {
        auto loaded = co_await mutable_store::read_bucket(*dir, group_no, static_cast<uint8_t>(b), cell,
                                                          fail_on_corrupt, fs);
        if (!loaded) {
          loaded.error().push_context("Failed to deserialize mutable store bucket");
          BREL_LOG_DEBUG(mutable_store::kLogTarget, "Listing group {} stopped: {}", group_no,
                         loaded.error().to_string());
          co_return;
        }
      }
      write_permit.release();
      permit = co_await cell->rw.shared();
    }
    const auto& bucket = cell->bucket;
    const std::size_t count = bucket.index.size();
    for (uint64_t v = b * per_bucket; v < (b + 1) * per_bucket && v < 256; ++v) {
      // The records of key byte 1 = v and key byte 2 = the class byte are one stretch of
      // the sorted index.
      auto below = [&](const mutable_store::MutableEntry& e) {
        return e.key[1] < v || (e.key[1] == v && e.key[2] < class_byte);
      };
      std::size_t lo = 0, hi = count;
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (below(bucket.entry_at(mid)))
          lo = mid + 1;
        else
          hi = mid;
      }
      for (std::size_t i = lo; i < count; ++i) {
        const auto& e = bucket.entry_at(i);
        if (e.key[1] != v || e.key[2] != class_byte) break;
        if (!any_partition && e.partition != partition) continue;
        if (!sender.try_send({e.key, e.value})) {
          BREL_LOG_DEBUG(mutable_store::kLogTarget, "Failed to send mutable store entry while listing");
          co_return;
        }
      }
    }
  }
}

}  // namespace

MutableListReceiver LocalMutableStore::list(MutablePartition partition, uint32_t key_class) {
  auto [sender, stream] = brel_base::sync::unbounded_channel<MutableListStream::Item>();
  MutableListReceiver receiver(std::move(stream));
  if (key_class == 0) return receiver;
  const auto class_byte = static_cast<uint8_t>(key_class & 0xFF);
  auto runtime = brel_base::runtime::worker_handle();
  for (unsigned g = 0; g < 256; ++g) {
    brel_base::runtime::spawn(runtime, list_group(groups_[g], dir_, fs_, fail_on_corrupt_, static_cast<uint8_t>(g),
                                                  partition, class_byte, sender))
        .detach();
  }
  return receiver;
}

asio::awaitable<MutableResult<void>> LocalMutableStore::flush(bool through_temp) {
  if (!dir_) co_return MutableResult<void>{};
  std::vector<brel_base::runtime::JoinHandle<MutableResult<void>>> tasks;
  auto runtime = brel_base::runtime::worker_handle();
  for (unsigned g = 0; g < 256; ++g) {
    if (!groups_[g]->any_dirty()) continue;
    tasks.push_back(brel_base::runtime::spawn(
        runtime, mutable_store::flush_group(static_cast<uint8_t>(g), groups_[g], *dir_, through_temp,
                                            fail_on_corrupt_, fs_)));
  }
  std::optional<Traced<StorageError>> first;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (first) continue;
    if (!joined)
      first.emplace(Traced<StorageError>::from_message("mutable store flush task failed"));
    else if (!*joined)
      first.emplace(std::move(joined->error()));
  }
  if (first) {
    first->push_context("Failed to flush store to disk");
    co_return std::unexpected(std::move(*first));
  }
  co_return MutableResult<void>{};
}

}  // namespace brel_storage::local
