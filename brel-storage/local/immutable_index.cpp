#include "brel-storage/local/immutable_index.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "brel-base/log.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/kept_alive.h"
#include "brel-storage/lock_wait.h"
#include "brel-storage/log_targets.h"
#include "brel-storage/packstore.h"

namespace brel_storage::local::immutable_store {

namespace {

using brel_error_set::Internal;
using brel_error_set::Traced;
using fragment::Address;
using fragment::Partition;
template <class T>
using IRes = brel_error_set::Result<T, Internal>;

uint64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Groups

BucketSlot& Group::slot(uint32_t bucket) {
  BucketSlot* s = slots[bucket].load(std::memory_order_acquire);
  if (s) return *s;
  auto* fresh = new BucketSlot();
  if (slots[bucket].compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *s;
}

bool Group::any_dirty() const {
  for (auto& d : dirty)
    if (d.load(std::memory_order_relaxed)) return true;
  return false;
}

Group::~Group() {
  for (auto& s : slots) delete s.load();
}

Index::Index(std::optional<Path> root, std::vector<std::unique_ptr<Group>> groups, MaintenanceTrigger* maintenance,
             brel_io::FsRef fs)
    : root_(std::move(root)), fs_(std::move(fs)), groups_(std::move(groups)), maintenance_(maintenance) {}

uint64_t Index::now() const { return clock_ ? clock_() : system_seconds(); }

// ---------------------------------------------------------------------------------------
// Lookups and bucket locks

asio::awaitable<IRes<void>> Index::load_bucket(uint32_t g, uint32_t b) {
  Group& group = *groups_[g];
  BucketSlot& slot = group.slot(b);
  if (slot.bucket.loaded || !root_) co_return IRes<void>{};
  co_return co_await read_bucket(*root_, g, b, slot.bucket, group.dirty[b], maintenance_, fs_);
}

asio::awaitable<IRes<LookupResult>> Index::lookup(const Partition& partition, const Address& address,
                                                  bool track_access) {
  uint32_t g = address.hash[0];
  Group& group = *groups_[g];
  while (true) {
    uint64_t level = group.level.load();
    uint32_t b = fan_out::bucket_of(address.hash[1], level);
    BucketSlot& slot = group.slot(b);
    auto guard = co_await slot.lock.shared();
    if (group.level.load() != level) continue;
    if (!slot.bucket.loaded && root_) {
      guard.release();
      auto excl = co_await slot.lock.exclusive();
      if (group.level.load() == level) BREL_CO_CHECK(co_await load_bucket(g, b));
      continue;
    }
    LookupResult out;
    out.group = g;
    auto found = find_entry(slot.bucket, address, partition, 3);
    if (found.level != MatchNone) {
      auto& entry = slot.bucket.at(found.position);
      out.match = found.level;
      out.partition = entry.partition;
      out.context = entry.context;
      if (entry.data.obliterated()) {
        out.data = ImmutableData{kFlagObliterated, 0, 0, 0, 0, 0};
      } else {
        if (track_access) {
          uint64_t t = now();
          uint64_t old = std::atomic_ref<uint64_t>(entry.data.last_access).exchange(t);
          if (t > old && t - old >= 3600) group.dirty[b].store(1);
        }
        out.data = entry.data;
        out.data.last_access = std::atomic_ref<uint64_t>(entry.data.last_access).load();
      }
    }
    co_return out;
  }
}

asio::awaitable<IRes<std::pair<uint32_t, brel_base::sync::RwLockGuard>>> Index::lock_bucket_for_change(uint32_t g, uint8_t second) {
  Group& group = *groups_[g];
  while (true) {
    uint64_t level = group.level.load();
    uint32_t b = fan_out::bucket_of(second, level);
    BucketSlot& slot = group.slot(b);
    auto guard = co_await slot.lock.exclusive();
    if (group.level.load() != level) continue;
    BREL_CO_CHECK(co_await load_bucket(g, b));
    co_return std::pair<uint32_t, brel_base::sync::RwLockGuard>{b, std::move(guard)};
  }
}

asio::awaitable<IRes<void>> Index::load_buckets(uint32_t group_end, std::shared_ptr<const void> keep) {
  if (!root_) co_return IRes<void>{};
  std::vector<std::pair<uint32_t, uint32_t>> pending;
  for (uint32_t g = 0; g < group_end && g < groups_.size(); ++g) {
    Group& group = *groups_[g];
    uint64_t level = group.level.load();
    for (uint32_t b = 0; b < level; ++b) {
      BucketSlot& slot = group.slot(b);
      auto shared = co_await slot.lock.shared();
      if (!slot.bucket.loaded) pending.emplace_back(g, b);
    }
  }
  // The buckets load in parallel, each under its own lock as a lookup would load it.
  auto executor = co_await asio::this_coro::executor;
  std::mutex mutex;
  std::optional<Traced<Internal>> first;
  brel_base::sync::Latch latch(pending.size());
  for (auto [g, b] : pending) {
    asio::co_spawn(
        executor,
        kept_alive(keep, [](Index* index, uint32_t g, uint32_t b) -> asio::awaitable<IRes<void>> {
          auto excl = co_await index->group(g).slot(b).lock.exclusive();
          co_return co_await index->load_bucket(g, b);
        }(this, g, b)),
        [&](std::exception_ptr e, IRes<void> r) {
          {
            std::lock_guard lock(mutex);
            if (!first) {
              if (e)
                first = Traced<Internal>::from_message("Task failed");
              else if (!r)
                first = std::move(r.error());
            }
          }
          latch.done();
        });
  }
  co_await latch.wait();
  if (first) co_return std::unexpected(std::move(*first));
  co_return IRes<void>{};
}

// ---------------------------------------------------------------------------------------
// Writing bucket files

asio::awaitable<bool> Index::save_bucket(uint32_t g, uint32_t b, bool durable) {
  if (!root_) co_return true;
  Group& group = *groups_[g];
  auto write = co_await group.write_lock.exclusive();
  BucketSlot* slot = group.existing_slot(b);
  if (!slot) co_return true;
  auto shared = co_await slot->lock.shared();
  auto saved = co_await flush_bucket(*root_, g, b, slot->bucket, group.dirty[b], group.bucket_version, durable, fs_);
  if (!saved) BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to save bucket {} of group {}: {}", b, g, saved.error().to_string());
  co_return saved.has_value();
}

asio::awaitable<void> Index::ensure_level_marker(uint32_t g, bool sync) {
  if (!root_) co_return;
  Group& group = *groups_[g];
  auto write = co_await group.write_lock.exclusive();
  co_await fan_out::ensure_level_marker(*root_, g, group.disk_level, group.level.load(), sync, fs_);
}

asio::awaitable<void> Index::write_back(uint32_t g) {
  if (!root_) co_return;
  Group& group = *groups_[g];
  for (uint32_t b = 0; b < 256; ++b) {
    BucketSlot* slot = group.existing_slot(b);
    if (!slot || !group.dirty[b].load()) continue;
    auto write = co_await group.write_lock.exclusive();
    if (!group.dirty[b].load()) continue;
    auto shared = co_await slot->lock.shared();
    (void)co_await flush_bucket(*root_, g, b, slot->bucket, group.dirty[b], group.bucket_version, false, fs_);
  }
  co_await ensure_level_marker(g, false);
}

asio::awaitable<IRes<void>> Index::fan_out_group(uint32_t g, uint64_t level, uint64_t next) {
  Group& group = *groups_[g];
  std::vector<brel_base::sync::RwLockGuard> guards;
  guards.reserve(next);
  for (uint32_t i = 0; i < next; ++i) guards.push_back(co_await group.slot(i).lock.exclusive());
  for (uint32_t i = 0; i < level; ++i) BREL_CO_CHECK(co_await load_bucket(g, i));
  std::vector<std::vector<ImmutableStoreEntry>> lists(next);
  for (uint32_t i = 0; i < level; ++i) {
    auto& bucket = group.slot(i).bucket;
    for (auto& e : bucket.entries) lists[fan_out::bucket_of(e.hash[1], next)].push_back(e);
    bucket.entries = {};
    bucket.index = {};
  }
  for (uint32_t i = 0; i < next; ++i) {
    auto& bucket = group.slot(i).bucket;
    for (auto& e : lists[i]) insert_entry(bucket, e);
    bucket.loaded = true;
    if (!lists[i].empty()) group.dirty[i].store(1);
  }
  group.level.store(next);
  co_return IRes<void>{};
}

asio::awaitable<IRes<void>> Index::commit_group(uint32_t g, bool sync) {
  Group& group = *groups_[g];
  const Path& root = *root_;
  auto write = co_await group.write_lock.exclusive();
  uint64_t level = group.level.load();
  if (!group.any_dirty() && group.disk_level.load() == level) {
    if (sync) BREL_CO_CHECK(co_await group.packstore->sync(true));
    co_return IRes<void>{};
  }
  IRes<void> spread;
  if (level < 256) {
    uint64_t largest = 0;
    for (uint32_t i = 0; i < level; ++i) {
      if (!group.dirty[i].load()) continue;
      BucketSlot& slot = group.slot(i);
      auto s = co_await slot.lock.shared();
      largest = std::max<uint64_t>(largest, slot.bucket.entries.size());
    }
    uint64_t next = fan_out::next_level(level, largest, group.threshold);
    if (next > level) {
      spread = co_await fan_out_group(g, level, next);
      if (spread) level = next;
    }
  }
  // The payloads go to disk before any bucket that refers to them; when they cannot, no
  // bucket is written and the flush fails.
  if (sync) BREL_CO_CHECK(co_await group.packstore->sync(true));
  BREL_CO_CHECK(std::move(spread));

  bool changed = group.bucket_version == 5 && group.disk_level.load() != level;
  if (!changed) {
    std::optional<Traced<Internal>> first;
    for (uint32_t i = 0; i < level; ++i) {
      if (!group.dirty[i].load()) continue;
      BucketSlot& slot = group.slot(i);
      auto s = co_await slot.lock.shared();
      auto r = co_await flush_bucket(root, g, i, slot.bucket, group.dirty[i], group.bucket_version, sync, fs_);
      if (!r && !first) first = std::move(r.error());
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return IRes<void>{};
  }

  // The switch to the new level is the one the mutable store uses; the ".new" files are
  // written without a flush of their own, since the switch flushes them all before
  // "level.pending" can make the recovery trust them.
  fan_out::NewBucketWriter<Internal> write_new = [&group, fs = fs_](uint32_t i,
                                                                   Path new_file) -> asio::awaitable<IRes<bool>> {
    BucketSlot& slot = group.slot(i);
    auto s = co_await slot.lock.shared();
    // A bucket the old level has a file for is always rewritten (empty or not), so that
    // the rename replaces the old file; a new empty bucket gets no file.
    if (slot.bucket.entries.empty() && i >= group.disk_level.load()) co_return false;
    auto file_lock = co_await slot.bucket.file_lock.exclusive();
    group.dirty[i].store(0);
    BREL_CO_CHECK(co_await write_bucket(std::move(new_file), slot.bucket, std::move(file_lock),
                                        group.bucket_version, group.dirty[i], false, fs));
    co_return true;
  };
  BREL_CO_CHECK(co_await fan_out::switch_level<Internal>(fan_out::group_dir(root, g), static_cast<uint8_t>(g),
                                                         group.disk_level.load(), level, group.dirty,
                                                         std::move(write_new), fs_));
  group.disk_level.store(level);
  co_return IRes<void>{};
}

asio::awaitable<IRes<void>> Index::flush(bool sync, std::shared_ptr<const void> keep) {
  if (!root_) co_return IRes<void>{};
  // Groups with changed buckets are committed. With `sync`, the pack files of the others
  // are synced too: an earlier flush without sync (or a deferred write) may have written
  // buckets that refer to payloads still only in the page cache.
  std::vector<uint32_t> dirty_groups;
  std::vector<uint32_t> clean_groups;
  for (uint32_t g = 0; g < groups_.size(); ++g)
    (groups_[g]->any_dirty() ? dirty_groups : clean_groups).push_back(g);
  if (!sync) clean_groups.clear();
  if (dirty_groups.empty() && clean_groups.empty()) co_return IRes<void>{};
  auto executor = co_await asio::this_coro::executor;
  std::mutex mutex;
  std::optional<Traced<Internal>> first;
  brel_base::sync::Latch latch(dirty_groups.size() + clean_groups.size());
  auto done = [&](std::exception_ptr e, IRes<void> r) {
    {
      std::lock_guard lock(mutex);
      if (!first) {
        if (e)
          first = Traced<Internal>::from_source(brel_error_set::CaughtException::from(e), "Task failed");
        else if (!r)
          first = std::move(r.error());
      }
    }
    latch.done();
  };
  for (uint32_t g : dirty_groups) asio::co_spawn(executor, kept_alive(keep, commit_group(g, sync)), done);
  for (uint32_t g : clean_groups)
    asio::co_spawn(executor, kept_alive(keep, groups_[g]->packstore->sync(true)), done);
  co_await latch.wait();
  if (first) co_return std::unexpected(std::move(*first));
  co_return IRes<void>{};
}

// ---------------------------------------------------------------------------------------
// Counting and waiting

asio::awaitable<uint64_t> Index::entry_count() {
  uint64_t total = 0;
  for (auto& group : groups_) {
    for (uint32_t b = 0; b < 256; ++b) {
      BucketSlot* slot = group->existing_slot(b);
      if (!slot) continue;
      auto g = co_await slot->lock.shared();
      total += slot->bucket.entries.size();
    }
  }
  co_return total;
}

namespace {

struct IdleSweep {
  std::atomic<size_t> remaining{0};
  std::atomic<bool> failed{false};
  brel_base::sync::Latch decided{1};
};

// One group's part of the idle wait: its buckets in order, each given the full limit anew
// to be taken shared; false as soon as one is not, or when another group already failed.
asio::awaitable<bool> sweep_group(std::shared_ptr<const void> keep, Group& group,
                                  std::chrono::steady_clock::duration limit, std::shared_ptr<IdleSweep> sweep) {
  uint64_t level = group.level.load();
  for (uint32_t b = 0; b < level && b < 256; ++b) {
    if (sweep->failed.load()) co_return false;
    maintenance::ReadLockRace race(group.slot(b).lock, limit);
    auto outcome = co_await maintenance::wait_read_lock_or_timeout(race);
    if (outcome.kind != maintenance::LockWaitKind::Acquired) co_return false;
  }
  (void)keep;
  co_return true;
}

}  // namespace

asio::awaitable<bool> Index::wait_idle(std::chrono::steady_clock::duration limit, std::shared_ptr<const void> keep) {
  auto executor = co_await asio::this_coro::executor;
  // One task per group, all at once. The first group that fails decides the result; the
  // others stop at their next bucket.
  auto sweep = std::make_shared<IdleSweep>();
  sweep->remaining = groups_.size();
  for (auto& group : groups_) {
    asio::co_spawn(executor, sweep_group(keep, *group, limit, sweep), [sweep](std::exception_ptr e, bool idle) {
      if (e || !idle) {
        if (!sweep->failed.exchange(true)) sweep->decided.done();
      } else if (--sweep->remaining == 0) {
        sweep->decided.done();
      }
    });
  }
  co_await sweep->decided.wait();
  co_return !sweep->failed.load();
}

}  // namespace brel_storage::local::immutable_store
