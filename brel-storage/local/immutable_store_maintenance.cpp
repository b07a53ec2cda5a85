// The local immutable store's whole-store work: obliteration, copies between partitions,
// eviction by capacity, the full load, size eviction, pack compaction, verification and
// healing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/psync_job.h"
#include "brel-storage/compress.h"
#include "brel-storage/error.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/local/io_job.h"

namespace brel_storage::local {

namespace {

constexpr const char* kTarget = "brel_storage::local::immutable_store";
namespace job = brel_io::psync::job;
namespace is = immutable_store;
using brel_error_set::AddressNotFound;
using brel_error_set::Internal;
using brel_error_set::Location;
using brel_error_set::StoreClientError;
using brel_error_set::Traced;
using fragment::Address;
using fragment::Hash;
using fragment::Partition;
using Path = std::filesystem::path;
using Clock = std::chrono::steady_clock;
template <class T>
using IRes = brel_error_set::Result<T, Internal>;

constexpr uint32_t kObliteratedFlags = is::kFlagObliterated;
constexpr size_t kListEntrySize = 40;

Traced<StoreClientError> framed(Traced<Internal>&& e, std::string message,
                                std::source_location loc = std::source_location::current()) {
  return brel_error_set::convert<StoreClientError>(std::move(e), Location::at(loc, message));
}
Traced<StoreClientError> framed(Traced<StoreClientError>&& e, std::string message,
                                std::source_location loc = std::source_location::current()) {
  e.trace.push(Location::at(loc, message));
  return std::move(e);
}

// Set when an entry asks for a payload larger than any the store writes (a damaged entry):
// such a size must not size an allocation.
std::optional<Traced<Internal>> oversized_payload(const is::ImmutableData& d) {
  if (d.size_payload <= FRAGMENT_SIZE_THRESHOLD) return std::nullopt;
  return Traced<Internal>::from_message(
      fmt::format("payload size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", d.size_payload, FRAGMENT_SIZE_THRESHOLD));
}

const char* match_name(uint32_t match) {
  switch (match) {
    case MatchHash:
      return "MatchHash";
    case MatchPartition:
      return "MatchPartition";
    case MatchFull:
      return "MatchFull";
    default:
      return "MatchNone";
  }
}

bool is_zero(const fragment::Context& c) {
  return std::all_of(c.begin(), c.end(), [](uint8_t b) { return b == 0; });
}

std::vector<Hash> listed_hashes(const Bytes& payload) {
  std::vector<Hash> out;
  size_t n = payload.size() / kListEntrySize;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Hash h;
    std::memcpy(h.data(), payload.data() + i * kListEntrySize, h.size());
    out.push_back(h);
  }
  return out;
}

// Keeps the entries of a bucket for which `keep` is true, in sorted order.
template <class Keep>
uint64_t rebuild_bucket(is::Bucket& bucket, Keep keep) {
  std::vector<is::ImmutableStoreEntry> entries;
  std::vector<uint32_t> index;
  entries.reserve(bucket.index.size());
  index.reserve(bucket.index.size());
  for (uint32_t pos = 0; pos < bucket.index.size(); ++pos) {
    const auto& e = bucket.at(pos);
    if (!keep(e)) continue;
    index.push_back(static_cast<uint32_t>(entries.size()));
    entries.push_back(e);
  }
  uint64_t removed = bucket.entries.size() - entries.size();
  bucket.entries = std::move(entries);
  bucket.index = std::move(index);
  return removed;
}

std::string hex_prefix(const Bytes& payload, size_t n) {
  std::string out;
  for (size_t i = 0; i < std::min(n, payload.size()); ++i) out += fmt::format("{:02x}", payload.data()[i]);
  return out;
}

std::string data_debug(const is::ImmutableData& d) {
  return fmt::format(
      "ImmutableData {{ flags: {}, size_payload: {}, size_content: {}, pack_offset: {}, pack_file: {}, last_access: {} }}",
      d.flags, d.size_payload, d.size_content, d.pack_offset, d.pack_file, d.last_access);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers

asio::awaitable<IRes<std::pair<uint32_t, LockGuard>>> LocalImmutableStore::lock_bucket_for_change(uint32_t g,
                                                                                                  uint8_t second) {
  Group& group = *groups_[g];
  while (true) {
    uint64_t level = group.level.load();
    uint32_t b = fan_out::bucket_of(second, level);
    BucketSlot& slot = group.slot(b);
    auto guard = co_await slot.lock.exclusive();
    if (group.level.load() != level) continue;
    if (!slot.bucket.loaded && root_) {
      auto r = co_await is::read_bucket(*root_, g, b, slot.bucket, group.dirty[b], maintenance_.get());
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return std::pair<uint32_t, LockGuard>{b, std::move(guard)};
  }
}

asio::awaitable<bool> LocalImmutableStore::save_bucket(uint32_t g, uint32_t b, bool durable) {
  if (!root_) co_return true;
  Group& group = *groups_[g];
  auto write = co_await group.write_lock.exclusive();
  BucketSlot* slot = group.existing_slot(b);
  if (!slot) co_return true;
  auto shared = co_await slot->lock.shared();
  auto saved = co_await is::flush_bucket(*root_, g, b, slot->bucket, group.dirty[b], group.bucket_version, durable);
  if (!saved) BREL_LOG_WARN(kTarget, "Failed to save bucket {} of group {}: {}", b, g, saved.error().to_string());
  co_return saved.has_value();
}

asio::awaitable<void> LocalImmutableStore::pause_maintenance(bool keep) {
  auto self = shared_from_this();
  maintenance_stop_.fetch_add(1);
  {
    auto eviction = co_await eviction_lock_.exclusive();
    auto compaction = co_await compaction_lock_.exclusive();
  }
  if (!keep) maintenance_stop_.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------
// Obliteration

asio::awaitable<StoreResult<void>> LocalImmutableStore::obliterate(Partition partition, Address address,
                                                                   std::shared_ptr<ObliterationTally> tally) {
  auto self = shared_from_this();
  if (!tally) tally = std::make_shared<ObliterationTally>();
  co_return co_await obliterate_within(partition, address, std::move(tally), {});
}

asio::awaitable<std::vector<Hash>> LocalImmutableStore::listed_elsewhere(const Partition& partition,
                                                                         const fragment::Context& context,
                                                                         std::vector<Hash> wanted,
                                                                         const std::vector<Hash>& excluded) {
  std::vector<Hash> kept;
  if (wanted.empty()) co_return kept;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  (void)co_await load_all();
  struct Candidate {
    uint32_t group;
    is::ImmutableData data;
  };
  std::vector<Candidate> lists;
  for (uint32_t g = 0; g < 256; ++g) {
    Group& group = *groups_[g];
    for (uint32_t b = 0; b < 256; ++b) {
      BucketSlot* slot = group.existing_slot(b);
      if (!slot) continue;
      auto shared = co_await slot->lock.shared();
      for (const auto& e : slot->bucket.entries) {
        if (e.data.obliterated() || !(e.data.flags & fragment::FRAGMENT_LIST) || e.partition != partition ||
            e.context != context)
          continue;
        if (std::find(excluded.begin(), excluded.end(), e.hash) != excluded.end()) continue;
        if (e.data.pack_file == 0) continue;
        lists.push_back(Candidate{g, e.data});
      }
    }
  }
  std::set<Hash> found;
  for (const auto& c : lists) {
    auto payload = co_await load_payload(*groups_[c.group]->packstore, c.data);
    if (!payload) {
      // Whether that list names our sub-fragments is unknown: keep them all.
      BREL_LOG_WARN(kTarget, "Cannot read a fragment list of the partition while obliterating, keeping sub-fragments: {}",
                    payload.error().to_string());
      co_return wanted;
    }
    for (const auto& h : listed_hashes(*payload))
      if (std::binary_search(wanted.begin(), wanted.end(), h)) found.insert(h);
  }
  kept.assign(found.begin(), found.end());
  co_return kept;
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::obliterate_within(Partition partition, Address address,
                                                                          std::shared_ptr<ObliterationTally> tally,
                                                                          std::vector<Hash> in_progress) {
  auto start = Clock::now();
  std::string addr = fragment::to_string(address);
  BREL_LOG_DEBUG(kTarget, "Obliterating address {}", addr);
  auto found = co_await lookup(partition, address);
  if (!found)
    co_return std::unexpected(framed(std::move(found.error()), fmt::format("Failed to obliterate immutable {}.", addr)));
  BREL_LOG_DEBUG(kTarget, "Lookup match for {}: {}", addr, match_name(found->match));
  if (found->match != MatchFull) co_return brel_error_set::fail<StoreClientError>(AddressNotFound{raw_address(address)});
  uint32_t g = address.hash[0];
  Group& group = *groups_[g];

  if (found->data.flags & fragment::FRAGMENT_LIST) {
    BREL_LOG_DEBUG(kTarget, "Payload fragmented, obliterating subfragments");
    auto payload = co_await load_payload(*group.packstore, found->data);
    if (!payload) {
      BREL_LOG_WARN(kTarget, "Failed to load fragment while obliterating address {}: {}", addr,
                    payload.error().to_string());
    } else {
      auto subs = listed_hashes(*payload);
      in_progress.push_back(address.hash);
      // A sub-fragment that another live list of this partition and context still lists
      // keeps its entry and payload: that list would be left unreadable otherwise.
      auto kept = co_await listed_elsewhere(partition, address.context, subs, in_progress);
      for (const auto& h : subs) {
        if (std::binary_search(kept.begin(), kept.end(), h)) {
          BREL_LOG_DEBUG(kTarget, "Sub-fragment {} is listed by another fragment list, keeping it", fragment::to_hex(h));
          continue;
        }
        auto r = co_await obliterate_within(partition, Address{h, address.context}, tally, in_progress);
        if (!r)
          co_return std::unexpected(framed(std::move(r.error()), fmt::format("Failed to obliterate immutable {}.", addr)));
      }
    }
  }

  auto locked = co_await lock_bucket_for_change(g, address.hash[1]);
  if (!locked) {
    metrics_->record_duration("obliterate", start, false);
    co_return std::unexpected(framed(std::move(locked.error()), "Failed to deserialize store data."));
  }
  auto [b, guard] = std::move(*locked);
  auto& bucket = group.slot(b).bucket;
  auto f = is::find_entry(bucket, address, partition, 3);
  if (f.level != MatchFull) {
    metrics_->record_duration("obliterate", start, false);
    co_return brel_error_set::fail<StoreClientError>(AddressNotFound{raw_address(address)});
  }
  bool other = false;
  for (uint32_t p = f.position; p-- > 0;) {
    const auto& e = bucket.at(p);
    if (e.hash != address.hash) break;
    if (e.data.flags != kObliteratedFlags) other = true;
  }
  for (uint32_t p = f.position + 1; p < bucket.index.size(); ++p) {
    const auto& e = bucket.at(p);
    if (e.hash != address.hash) break;
    if (e.data.flags != kObliteratedFlags) other = true;
  }
  auto& entry = bucket.at(f.position);
  if (entry.data.obliterated()) {
    BREL_LOG_WARN(kTarget, "Address {} already obliterated", addr);
    metrics_->record_duration("obliterate", start, true);
    co_return StoreResult<void>{};
  }
  if (!other && entry.data.pack_file != 0) {
    BREL_LOG_DEBUG(kTarget, "Fragment payload has no other references, obliterating from packstore");
    auto r = co_await group.packstore->obliterate(entry.data.pack_file, entry.data.pack_offset, entry.data.size_payload);
    if (!r) {
      metrics_->record_duration("obliterate", start, false);
      co_return std::unexpected(framed(std::move(r.error()), "Failed to obliterate payload from pack store."));
    }
    tally->payloads_cleared.fetch_add(1);
  }
  tally->entries_obliterated.fetch_add(1);
  entry.data = is::ImmutableData{kObliteratedFlags, 0, 0, 0, 0, 0};
  group.dirty[b].store(1);
  guard.release();
  start_deferred_write(g, co_await asio::this_coro::executor);
  metrics_->record_duration("obliterate", start, true);
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------------------
// Copies between partitions

asio::awaitable<StoreResult<void>> LocalImmutableStore::copy(Partition source_partition, Address source_address,
                                                             Partition target_partition,
                                                             fragment::Context target_context, bool evictable) {
  auto self = shared_from_this();
  uint32_t g = source_address.hash[0];
  Group& group = *groups_[g];
  auto locked = co_await lock_bucket_for_change(g, source_address.hash[1]);
  if (!locked)
    co_return std::unexpected(
        framed(std::move(locked.error()),
               fmt::format("Failed to deserialize storage bucket for copy {}.", fragment::to_string(source_address))));
  auto [b, guard] = std::move(*locked);
  auto& bucket = group.slot(b).bucket;

  std::optional<is::ImmutableData> source;
  if (!is_zero(source_address.context)) {
    auto f = is::find_entry(bucket, source_address, source_partition, 3);
    if (f.level == MatchFull && !bucket.at(f.position).data.obliterated()) source = bucket.at(f.position).data;
  } else {
    auto f = is::find_entry(bucket, source_address, source_partition, 2);
    if (f.level >= MatchPartition) {
      auto same = [&](uint32_t p) {
        const auto& e = bucket.at(p);
        return e.hash == source_address.hash && e.partition == source_partition;
      };
      std::optional<is::ImmutableData> first_live;
      auto visit = [&](uint32_t p) {
        const auto& e = bucket.at(p);
        if (e.data.obliterated()) return false;
        if (e.data.pack_file != 0) {
          source = e.data;
          return true;
        }
        if (!first_live) first_live = e.data;
        return false;
      };
      bool done = visit(f.position);
      bool after_open = true, before_open = true;
      for (uint32_t i = 1; !done && (after_open || before_open); ++i) {
        if (after_open) {
          uint64_t p = uint64_t(f.position) + i;
          if (p >= bucket.index.size() || !same(uint32_t(p)))
            after_open = false;
          else if (visit(uint32_t(p)))
            done = true;
        }
        if (!done && before_open) {
          if (i > f.position || !same(f.position - i))
            before_open = false;
          else if (visit(f.position - i))
            done = true;
        }
      }
      if (!source) source = first_live;
    }
  }
  if (!source) co_return brel_error_set::fail<StoreClientError>(AddressNotFound{raw_address(source_address)});

  const is::ImmutableData src = *source;
  uint32_t flags = (src.flags & is::kPayloadBits) | (src.pack_file != 0 ? is::kFlagPayloadPresent : 0u) |
                   (evictable ? is::kFlagEvictable : 0u);
  Address target{source_address.hash, target_context};
  auto tf = is::find_entry(bucket, target, target_partition, 3);
  if (tf.level == MatchFull) {
    auto& e = bucket.at(tf.position);
    flags |= e.data.flags & 0xC0000u;
    if (e.data.flags != flags || e.data.size_payload != src.size_payload || e.data.size_content != src.size_content ||
        e.data.pack_offset != src.pack_offset || e.data.pack_file != src.pack_file) {
      e.data.flags = flags;
      e.data.size_payload = src.size_payload;
      e.data.size_content = src.size_content;
      e.data.pack_offset = src.pack_offset;
      e.data.pack_file = src.pack_file;
      e.data.last_access = now();
      group.dirty[b].store(1);
    }
  } else {
    is::ImmutableStoreEntry e;
    e.hash = target.hash;
    e.context = target.context;
    e.partition = target_partition;
    e.data = is::ImmutableData{flags, src.size_payload, src.size_content, src.pack_offset, src.pack_file, now()};
    is::insert_entry(bucket, e);
    group.dirty[b].store(1);
  }
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------------------
// Eviction by capacity

asio::awaitable<uint64_t> LocalImmutableStore::evict_oldest(uint64_t target, bool, EvictionProgressRef progress) {
  auto self = shared_from_this();
  auto start = Clock::now();
  uint64_t total = 0;
  if (maintenance_stop_.load() == 0) {
    auto permit = co_await eviction_lock_.exclusive();
    if (maintenance_stop_.load() == 0) {
      const bool only_evictable = settings_.evictable_only != 0;
      auto counted = [&](const is::ImmutableStoreEntry& e) {
        return !only_evictable || (e.data.flags & is::kFlagEvictable) != 0;
      };
      uint64_t surveyed = 0, buckets_touched = 0, groups_touched = 0;
      bool started = false;
      std::vector<uint32_t> candidates;
      candidates.reserve(256);
      for (uint32_t g = 0; g < 256 && maintenance_stop_.load() == 0; ++g) {
        Group& group = *groups_[g];
        uint64_t level = group.level.load();
        uint64_t budget = target * settings_.eviction_percent / (25600 * level);
        candidates.clear();
        for (uint32_t b = 0; b < level; ++b) {
          BucketSlot* slot = group.existing_slot(b);
          if (!slot) continue;
          auto shared = co_await slot->lock.shared();
          uint64_t n = 0;
          for (const auto& e : slot->bucket.entries) n += counted(e) ? 1 : 0;
          surveyed += n;
          if (n > budget) candidates.push_back(b);
        }
        if (candidates.empty()) continue;
        if (!started) {
          started = true;
          if (progress) progress->started(target);
        }
        ++groups_touched;
        buckets_touched += candidates.size();
        for (uint32_t b : candidates) {
          BucketSlot& slot = *group.existing_slot(b);
          uint64_t threshold = 0;
          {
            auto shared = co_await slot.lock.shared();
            uint64_t n = 0;
            for (const auto& e : slot.bucket.entries) n += counted(e) ? 1 : 0;
            if (n <= budget) continue;
            uint64_t excess = n - budget;
            std::priority_queue<uint64_t> heap;
            for (const auto& e : slot.bucket.entries) {
              if (!counted(e)) continue;
              uint64_t t = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(e.data.last_access)).load();
              if (heap.size() < excess) {
                heap.push(t);
              } else if (t < heap.top()) {
                heap.pop();
                heap.push(t);
              }
            }
            threshold = heap.top();
          }
          auto excl = co_await slot.lock.exclusive();
          uint64_t removed = rebuild_bucket(slot.bucket, [&](const is::ImmutableStoreEntry& e) {
            return !counted(e) || e.data.last_access > threshold;
          });
          group.dirty[b].store(1);
          excl.release();
          total += removed;
          if (removed != 0 && progress) progress->bucket_evicted(removed);
        }
      }
      if (started && progress) progress->finished(total);
      if (total != 0)
        BREL_LOG_DEBUG(kTarget, "Evicted {} of {} fragments from {} buckets across {} groups", total, surveyed,
                       buckets_touched, groups_touched);
    }
  }
  metrics_->record_duration("evict", start, true);
  co_return total;
}

// ---------------------------------------------------------------------------------------
// The full load

asio::awaitable<LocalImmutableStore::Res<void>> LocalImmutableStore::load_all() {
  auto self = shared_from_this();
  auto load = co_await load_lock_.exclusive();
  if (loaded_) co_return Res<void>{};
  std::optional<Traced<StoreClientError>> first;
  if (root_) {
    auto executor = co_await asio::this_coro::executor;
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    for (uint32_t g = 0; g < 256 && !first; ++g) {
      Group& group = *groups_[g];
      if (auto r = co_await group.packstore->open(); !r) {
        first = framed(std::move(r.error()), "Failed to deserialize storage bucket");
        break;
      }
      uint64_t level = group.level.load();
      for (uint32_t b = 0; b < level; ++b) {
        BucketSlot& slot = group.slot(b);
        auto shared = co_await slot.lock.shared();
        if (!slot.bucket.loaded) pending.emplace_back(g, b);
      }
    }
    // The buckets load in parallel, each under its own lock as a lookup would load it.
    Latch latch(pending.size());
    for (auto [g, b] : pending) {
      asio::co_spawn(
          executor,
          [](LocalImmutableStore* store, uint32_t g, uint32_t b) -> asio::awaitable<IRes<void>> {
            Group& group = *store->groups_[g];
            BucketSlot& slot = group.slot(b);
            auto excl = co_await slot.lock.exclusive();
            if (slot.bucket.loaded) co_return IRes<void>{};
            co_return co_await is::read_bucket(*store->root_, g, b, slot.bucket, group.dirty[b],
                                               store->maintenance_.get());
          }(this, g, b),
          [&](std::exception_ptr e, IRes<void> r) {
            {
              std::lock_guard lock(mutex);
              if (!first) {
                if (e)
                  first = Traced<StoreClientError>::from_message("Task failed");
                else if (!r)
                  first = Traced<StoreClientError>(std::move(r.error()));
              }
            }
            latch.done();
          });
    }
    co_await latch.wait();
  }
  // Only a load that succeeded counts as done: after a failure the next call tries the
  // buckets that are still not loaded again.
  if (first) co_return std::unexpected(std::move(*first));
  loaded_ = true;
  co_return Res<void>{};
}

// ---------------------------------------------------------------------------------------
// Size eviction

asio::awaitable<std::pair<uint64_t, uint64_t>> LocalImmutableStore::size_evict(uint32_t g, uint64_t target,
                                                                               bool evictable_only, bool sync) {
  Group& group = *groups_[g];
  auto eligible = [&](const is::ImmutableStoreEntry& e) {
    return e.data.pack_file != 0 && (!evictable_only || (e.data.flags & is::kFlagEvictable) != 0);
  };
  auto key_of = [](const is::ImmutableStoreEntry& e) { return (uint64_t(e.data.pack_file) << 32) | e.data.pack_offset; };

  const uint64_t n = group.level.load();
  std::vector<uint64_t> bytes(n, 0);
  uint64_t group_total = 0, payload_count = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (maintenance_stop_.load() != 0) co_return std::pair<uint64_t, uint64_t>{0, 0};
    BucketSlot* slot = group.existing_slot(b);
    if (!slot) continue;
    auto shared = co_await slot->lock.shared();
    std::unordered_set<uint64_t> seen;
    for (const auto& e : slot->bucket.entries) {
      if (!eligible(e) || !seen.insert(key_of(e)).second) continue;
      bytes[b] += e.data.size_payload;
      ++payload_count;
    }
    group_total += bytes[b];
  }
  if (group_total < target) {
    BREL_LOG_DEBUG(kTarget, "Size eviction for group {} skipped, currently {} bytes, target {}", g, group_total, target);
    co_return std::pair<uint64_t, uint64_t>{0, 0};
  }
  const uint64_t per_bucket = target / std::max<uint64_t>(1, n);
  BREL_LOG_DEBUG(kTarget, "Size eviction for group {} targeting {} bytes, currently {} bytes, target {} per bucket", g,
                 target, group_total, per_bucket);

  uint64_t evicted_payloads = 0, evicted_bytes = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (maintenance_stop_.load() != 0) {
      BREL_LOG_DEBUG(kTarget, "Size eviction for group {} stopping at bucket {}", g, b);
      break;
    }
    BucketSlot* slot = group.existing_slot(b);
    if (!slot) continue;
    std::vector<std::pair<uint64_t, std::pair<uint32_t, uint64_t>>> ordered;  // key, (size, last access)
    {
      auto shared = co_await slot->lock.shared();
      std::unordered_map<uint64_t, size_t> at;
      for (const auto& e : slot->bucket.entries) {
        if (!eligible(e)) continue;
        uint64_t la = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(e.data.last_access)).load();
        auto [it, fresh] = at.emplace(key_of(e), ordered.size());
        if (fresh)
          ordered.push_back({key_of(e), {e.data.size_payload, la}});
        else
          ordered[it->second].second.second = la;
      }
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& x, const auto& y) { return x.second.second < y.second.second; });
    uint64_t cutoff = UINT64_MAX;
    uint64_t sum = 0;
    for (const auto& c : ordered) {
      sum += c.second.first;
      uint64_t left = bytes[b] > sum ? bytes[b] - sum : 0;
      if (left < per_bucket) {
        cutoff = c.second.second;
        break;
      }
    }
    uint64_t payloads_here = 0, bytes_here = 0;
    {
      auto excl = co_await slot->lock.exclusive();
      std::unordered_set<uint64_t> counted;
      for (uint32_t pos = 0; pos < slot->bucket.index.size(); ++pos) {
        auto& e = slot->bucket.at(pos);
        if (!eligible(e) || e.data.last_access > cutoff) continue;
        uint64_t key = key_of(e);
        if (counted.insert(key).second) {
          ++payloads_here;
          bytes_here += e.data.size_payload;
        }
        e.data.pack_offset = 0;
        e.data.pack_file = 0;
      }
      group.dirty[b].store(1);
    }
    evicted_payloads += payloads_here;
    evicted_bytes += bytes_here;
    // The cleared locations reach disk before the compactor empties the pack files.
    if (root_) (void)co_await save_bucket(g, b, sync);  // a failure is logged; the bucket stays changed
  }
  if (root_) {
    auto write = co_await group.write_lock.exclusive();
    co_await fan_out::ensure_level_marker(*root_, g, group.disk_level, group.level.load(), sync);
  }
  if (evicted_payloads != 0)
    BREL_LOG_DEBUG(kTarget, "Size evicted for group {} with {} of {} payloads, {} of {} bytes orphaned in pack store", g,
                   evicted_payloads, payload_count, evicted_bytes, group_total);
  else
    BREL_LOG_DEBUG(kTarget, "Size eviction for group {} did not evict anything", g);
  co_return std::pair<uint64_t, uint64_t>{evicted_payloads, evicted_bytes};
}

// ---------------------------------------------------------------------------------------
// Pack compaction

asio::awaitable<std::optional<uint64_t>> LocalImmutableStore::compaction_resume_point() {
  auto self = shared_from_this();
  if (!root_) co_return std::nullopt;
  auto io = io_job::run([path = *root_ / "compact"] { return job::read(path); });
  auto bytes = co_await std::move(io);
  if (!bytes) co_return std::nullopt;
  BREL_LOG_DEBUG(kTarget, "Reading compactor resume point");
  if (bytes->size() != 8) co_return std::nullopt;
  uint64_t v;
  std::memcpy(&v, bytes->data(), 8);
  co_return v;
}

asio::awaitable<uint64_t> LocalImmutableStore::total_pack_size() {
  auto self = shared_from_this();
  uint64_t total = 0;
  for (auto& group : groups_) {
    auto r = co_await group->packstore->size();
    if (r) total += *r;
  }
  co_return total;
}

asio::awaitable<IRes<bool>> LocalImmutableStore::compact_group(uint32_t g, uint64_t target, bool sync,
                                                               EvictionProgressRef progress) {
  auto self = shared_from_this();
  Group& group = *groups_[g];
  Packstore& packstore = *group.packstore;
  auto [payloads, evicted] = co_await size_evict(g, target, settings_.evictable_only != 0, sync);
  BREL_LOG_DEBUG(kTarget, "Packstore compactor evicted {} fragments, {} bytes for group {}", payloads, evicted, g);
  brel_telemetry::Attributes group_attr{{"group", std::to_string(g)}};
  metrics_->compaction.compaction_group_evicted_count.record(payloads, group_attr);
  metrics_->compaction.compaction_group_evicted_size.record(evicted, group_attr);

  bool finished = true;
  uint64_t reclaimed = 0;
  // The pack files that exist, in ascending order: ids may have gaps, which are never
  // filled. Past the last one the id is one more than the one before, which the pack store
  // does not know, so the walk ends where it always did.
  auto next_pack = [&packstore](uint32_t after) -> asio::awaitable<uint32_t> {
    auto next = co_await packstore.next_id(after);
    co_return next && *next ? **next : after + 1;
  };
  for (uint32_t id = co_await next_pack(0);; id = co_await next_pack(id)) {
    if (maintenance_stop_.load() != 0) {
      BREL_LOG_DEBUG(kTarget, "Packstore compactor stopping group {} before packfile {}", g, id);
      finished = false;
      break;
    }
    auto size = co_await packstore.size();
    if (size && *size < target) {
      BREL_LOG_DEBUG(kTarget, "Packstore compactor complete group {}, current size {} below target size {}", g, *size,
                     target);
      break;
    }
    auto taken = co_await packstore.take_for_compaction(id);
    if (!taken) {
      BREL_LOG_DEBUG(kTarget, "Packstore compactor complete group {}, no more packfiles", g);
      break;
    }
    BREL_LOG_DEBUG(kTarget, "Packstore compactor running on group {} packfile {} size {}", g, id, *taken);
    uint64_t copied = 0;
    // Set when a payload could not be copied for a passing cause (or its copy not
    // written): its entries keep pointing here and the pack file is left for a later run.
    bool keep_file = false;
    for (uint32_t b = 0; b < group.level.load(); ++b) {
      BucketSlot& slot = group.slot(b);
      std::vector<is::ImmutableStoreEntry> snapshot;
      {
        auto shared = co_await slot.lock.shared();
        snapshot.reserve(slot.bucket.index.size());
        for (uint32_t pos = 0; pos < slot.bucket.index.size(); ++pos) snapshot.push_back(slot.bucket.at(pos));
      }
      std::vector<is::ImmutableStoreEntry> moved;
      std::vector<Hash> kept;
      std::set<uint32_t> written;
      std::optional<Hash> last;  // an all-zero hash is a hash like any other
      bool any = false;
      for (const auto& e : snapshot) {
        if (e.data.pack_file != id) continue;
        any = true;
        if (last && e.hash == *last) continue;
        bool transient = false;
        // A damaged entry may ask for more than any payload holds; the pack store refuses a
        // range beyond its file before making room for it.
        IRes<Bytes> payload;
        if (auto oversized = oversized_payload(e.data))
          payload = std::unexpected(std::move(*oversized));
        else
          payload = co_await packstore.read(id, e.data.pack_offset, e.data.size_payload, &transient);
        if (!payload) {
          BREL_LOG_WARN(kTarget, "Failed to load data for compaction: packfile {} offset {} payload size {}: {}", id,
                        e.data.pack_offset, e.data.size_payload, payload.error().to_string());
          if (transient) kept.push_back(e.hash);
          continue;
        }
        auto stored = co_await packstore.store(*payload);
        if (!stored) {
          BREL_LOG_WARN(kTarget, "Failed to store data for compaction: {}", stored.error().to_string());
          kept.push_back(e.hash);
          continue;
        }
        auto copy = e;
        copy.data.pack_file = stored->first;
        copy.data.pack_offset = static_cast<uint32_t>(stored->second);
        moved.push_back(copy);
        last = e.hash;
        copied += payload->size();
        written.insert(stored->first);
      }
      bool copies_synced = true;
      for (uint32_t w : written) {
        if (auto synced = co_await packstore.sync_packfile(w, sync); !synced) {
          BREL_LOG_WARN(kTarget, "Failed to sync copied payloads for compaction: {}", synced.error().to_string());
          copies_synced = false;
        }
      }
      if (!copies_synced) {
        // The copies may not be on disk: the entries keep pointing here.
        for (const auto& m : moved) kept.push_back(m.hash);
        moved.clear();
      }
      if (!any) continue;
      std::sort(kept.begin(), kept.end());
      {
        auto excl = co_await slot.lock.exclusive();
        for (uint32_t pos = 0; pos < slot.bucket.index.size(); ++pos) {
          auto& e = slot.bucket.at(pos);
          auto it = std::lower_bound(moved.begin(), moved.end(), e.hash,
                                     [](const is::ImmutableStoreEntry& m, const Hash& h) { return m.hash < h; });
          if (it != moved.end() && it->hash == e.hash) {
            if (e.data.obliterated()) continue;
            e.data.pack_offset = it->data.pack_offset;
            e.data.pack_file = it->data.pack_file;
            e.data.size_payload = it->data.size_payload;
            e.data.flags = (it->data.flags & is::kPayloadBits) | (e.data.flags & is::kStoreBits) | is::kFlagPayloadPresent;
          } else if (e.data.pack_file == id) {
            if (std::binary_search(kept.begin(), kept.end(), e.hash)) {
              keep_file = true;
              continue;
            }
            e.data.pack_offset = 0;
            e.data.pack_file = 0;
          }
        }
        group.dirty[b].store(1);
      }
      // The bucket on disk must stop pointing here before the pack file is emptied.
      if (root_ && !co_await save_bucket(g, b, sync)) keep_file = true;
    }
    if (root_) {
      auto write = co_await group.write_lock.exclusive();
      co_await fan_out::ensure_level_marker(*root_, g, group.disk_level, group.level.load(), sync);
    }
    if (keep_file) {
      BREL_LOG_WARN(kTarget, "Packstore compactor leaves packfile {} of group {} for a later run: some payloads could not be copied",
                    id, g);
      continue;
    }
    BREL_LOG_DEBUG(kTarget, "Packstore compactor group {} truncating packfile {}", g, id);
    if (auto truncated = co_await packstore.truncate(id); !truncated)
      BREL_LOG_WARN(kTarget, "Packstore compactor could not empty packfile {} of group {}: {}", id, g,
                    truncated.error().to_string());
    BREL_LOG_DEBUG(kTarget, "Packstore compactor finished group {} packfile {}, {} -> {} bytes", g, id, *taken, copied);
    metrics_->compaction.compaction_group_final_total_size.record(copied, group_attr);
    if (*taken > copied) reclaimed += *taken - copied;
  }
  if (reclaimed != 0) {
    if (progress) progress->compaction_progress(reclaimed);
    compaction_progress_.fetch_add(reclaimed);
  }
  co_return finished;
}

asio::awaitable<StoreResult<std::optional<uint64_t>>> LocalImmutableStore::compact(uint64_t max_size,
                                                                                   std::optional<uint64_t> resume,
                                                                                   bool sync,
                                                                                   EvictionProgressRef progress) {
  auto self = shared_from_this();
  auto start_time = Clock::now();
  using Out = StoreResult<std::optional<uint64_t>>;
  auto done = [&](Out out) {
    metrics_->record_duration("compact", start_time, out.has_value());
    return out;
  };
  const uint64_t target = max_size * settings_.compaction_percent / 100;
  metrics_->compaction.compaction_target_size.record(target);
  const bool fresh = !resume || *resume >= 256;
  const uint64_t start = fresh ? 0 : *resume;
  if (fresh) {
    uint64_t total = co_await total_pack_size();
    metrics_->compaction.compaction_total_size.record(total);
    if (total < max_size) {
      BREL_LOG_DEBUG(kTarget, "Packstore compactor skipping, current size {} is below threshold {}", total, max_size);
      co_return done(Out{std::nullopt});
    }
    BREL_LOG_DEBUG(kTarget,
                   "Packstore compactor running, current size {} is above threshold {} - targeting {} bytes ({}% of "
                   "max size)",
                   total, max_size, target, settings_.compaction_percent);
  }
  (void)co_await load_all();
  if (maintenance_stop_.load() != 0) co_return done(Out{std::nullopt});
  auto permit = co_await compaction_lock_.exclusive();
  if (maintenance_stop_.load() != 0) co_return done(Out{std::nullopt});
  if (fresh)
    BREL_LOG_DEBUG(kTarget, "Packstore compactor starting fresh");
  else
    BREL_LOG_DEBUG(kTarget, "Packstore compactor continuing, current in progress is group {}", start);
  compaction_progress_.store(0);
  if (progress) progress->compaction_started(max_size);
  const uint64_t per_group = target / 256;
  BREL_LOG_DEBUG(kTarget, "Packstore compactor targeting {} bytes per group", per_group);
  metrics_->compaction.compaction_group_target_size.record(per_group);
  const uint64_t window = std::max<uint64_t>(1, settings_.compaction_groups_per_step);

  auto executor = co_await asio::this_coro::executor;
  std::mutex mutex;
  std::optional<Traced<StoreClientError>> first;
  bool all_finished = true;
  uint64_t end = std::min<uint64_t>(start + window, 256);
  Latch latch(end - start);
  for (uint64_t g = start; g < end; ++g) {
    asio::co_spawn(executor, compact_group(uint32_t(g), per_group, sync, progress),
                   [&](std::exception_ptr e, IRes<bool> r) {
                     {
                       std::lock_guard lock(mutex);
                       if (e) {
                         if (!first) first = Traced<StoreClientError>::from_message("Task failure");
                       } else if (!r) {
                         if (!first) first = Traced<StoreClientError>(std::move(r.error()));
                       } else if (!*r) {
                         all_finished = false;
                       }
                     }
                     latch.done();
                   });
  }
  co_await latch.wait();
  if (!all_finished) {
    BREL_LOG_DEBUG(kTarget, "Packstore compactor stopped during group {}, leaving resume point", start);
    if (progress) progress->compaction_finished(compaction_progress_.load());
    if (first) co_return done(Out{std::unexpected(std::move(*first))});
    co_return done(Out{start});
  }
  const uint64_t next = start + window;
  if (root_) {
    Path path = *root_ / "compact";
    if (next >= 256) {
      auto io = io_job::run([path] { return job::remove_file(path); });
      (void)co_await std::move(io);
    } else {
      auto io = io_job::run([path, next] {
        std::span<const std::byte> bytes = std::as_bytes(std::span(&next, 1));
        std::span<const std::byte> segments[1] = {bytes};
        return job::write_file(path, brel_io::OpenRequest{.write = true, .create = true, .truncate = true}, segments, false);
      });
      (void)co_await std::move(io);
    }
  }
  if (progress) progress->compaction_finished(compaction_progress_.load());
  if (first) co_return done(Out{std::unexpected(std::move(*first))});
  if (next > 255) co_return done(Out{std::nullopt});
  uint64_t total = co_await total_pack_size();
  BREL_LOG_DEBUG(kTarget, "Packstore compaction complete, new total size {}", total);
  metrics_->compaction.compaction_final_size.record(total);
  co_return done(Out{next});
}

// ---------------------------------------------------------------------------------------
// Verification and healing

asio::awaitable<StoreResult<void>> LocalImmutableStore::verify_heal(bool heal) {
  auto self = shared_from_this();
  auto eviction = co_await eviction_lock_.exclusive();
  auto compaction = co_await compaction_lock_.exclusive();
  (void)co_await load_all();
  struct Invalid {
    Hash hash;
    uint32_t group;
    uint32_t bucket;
    is::ImmutableData data;
  };
  std::vector<Invalid> invalid;
  uint32_t seen = 0, verified = 0;
  for (uint32_t g = 0; g < 256; ++g) {
    Group& group = *groups_[g];
    uint64_t level = group.level.load();
    for (uint32_t b = 0; b < level; ++b) {
      BucketSlot& slot = group.slot(b);
      auto shared = co_await slot.lock.shared();
      for (const auto& e : slot.bucket.entries) {
        ++seen;
        const auto& d = e.data;
        if (d.pack_file == 0) continue;
        auto bad = [&] { invalid.push_back(Invalid{e.hash, g, b, d}); };
        if (auto oversized = oversized_payload(d)) {
          BREL_LOG_WARN(kTarget, "Failed to load data for verification: packfile {} offset {} payload size {}: {}",
                        d.pack_file, d.pack_offset, d.size_payload, oversized->to_string());
          bad();
          continue;
        }
        auto payload = co_await group.packstore->read(d.pack_file, d.pack_offset, d.size_payload);
        if (!payload) {
          BREL_LOG_WARN(kTarget, "Failed to load data for verification: packfile {} offset {} payload size {}",
                        d.pack_file, d.pack_offset, d.size_payload);
          bad();
          continue;
        }
        // Only a short prefix of a bad payload is logged, and only for debugging: the
        // bytes are stored content.
        if (d.flags & 0xFE) {
          auto dec = compress::decompress_fragment(fragment::Fragment{d.flags, d.size_payload, d.size_content},
                                                   payload->span());
          if (!dec) {
            BREL_LOG_WARN(kTarget,
                          "Failed decompress payload data: group {} bucket {} payload size {} content size {} packfile "
                          "{} offset {} size {}: {}",
                          g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload,
                          dec.error().to_string());
            BREL_LOG_DEBUG(kTarget, "First 16 bytes {}", hex_prefix(*payload, 16));
            bad();
            continue;
          }
          if (dec->content.size() != d.size_content) {
            BREL_LOG_WARN(kTarget,
                          "Decompressed data failed data size validation: group {} bucket {} payload size {} content "
                          "size {} packfile {} offset {} size {} decompressed size {}",
                          g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload,
                          dec->content.size());
            bad();
            continue;
          }
          if (hash::blake3(dec->content.span()) != e.hash) {
            BREL_LOG_WARN(kTarget,
                          "Decompressed data failed hash validation: group {} bucket {} payload size {} content size "
                          "{} packfile {} offset {} size {}",
                          g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
            bad();
            continue;
          }
        } else if (hash::blake3(payload->span()) != e.hash) {
          BREL_LOG_WARN(kTarget,
                        "Raw data failed hash validation: group {} bucket {} payload size {} content size {} packfile "
                        "{} offset {} size {}",
                        g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
          BREL_LOG_DEBUG(kTarget, "First 16 bytes {}", hex_prefix(*payload, 16));
          bad();
          continue;
        } else if (auto sizes = is::check_entry_sizes(fragment::Fragment{d.flags, d.size_payload, d.size_content},
                                                      e.address());
                   !sizes) {
          // The payload is whole, but reads refuse the entry: it is healed like a bad payload.
          BREL_LOG_WARN(kTarget,
                        "Raw data failed size validation: group {} bucket {} payload size {} content size {} packfile "
                        "{} offset {}: {}",
                        g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, sizes.error().to_string());
          bad();
          continue;
        }
        ++verified;
      }
    }
  }
  BREL_LOG_DEBUG(kTarget, "Verified {} fragments with payloads of {} total fragments", verified, seen);
  if (!invalid.empty()) BREL_LOG_DEBUG(kTarget, "{} invalid fragments", invalid.size());
  for (const auto& rec : invalid) {
    Group& group = *groups_[rec.group];
    uint64_t level = group.level.load();
    uint64_t rec_end = uint64_t(rec.data.pack_offset) + rec.data.size_payload;
    for (uint32_t b = 0; b < level; ++b) {
      BucketSlot& slot = group.slot(b);
      auto shared = co_await slot.lock.shared();
      for (size_t i = 0; i < slot.bucket.entries.size(); ++i) {
        const auto& e = slot.bucket.entries[i];
        if (b == rec.bucket && e.hash == rec.hash && e.data.pack_file == rec.data.pack_file &&
            e.data.pack_offset == rec.data.pack_offset)
          continue;
        if (e.data.pack_file != rec.data.pack_file || e.data.pack_file == 0) continue;
        uint64_t e_end = uint64_t(e.data.pack_offset) + e.data.size_payload;
        if (e.data.pack_offset < rec_end && rec.data.pack_offset < e_end)
          BREL_LOG_WARN(kTarget, "Data overlap, failing data {} overlaps with data {} in group {} bucket {} entry {}",
                        data_debug(rec.data), data_debug(e.data), rec.group, b, i);
      }
    }
    if (heal) {
      BucketSlot& slot = group.slot(rec.bucket);
      auto excl = co_await slot.lock.exclusive();
      rebuild_bucket(slot.bucket, [&](const is::ImmutableStoreEntry& e) {
        return !(e.hash == rec.hash && e.data.pack_file == rec.data.pack_file &&
                 e.data.pack_offset == rec.data.pack_offset);
      });
      group.dirty[rec.bucket].store(1);
    }
  }
  if (heal) {
    compaction.release();
    eviction.release();
    (void)co_await flush(false);
    BREL_LOG_DEBUG(kTarget, "Store healing complete");
  }
  BREL_LOG_DEBUG(kTarget, "Store verification complete");
  co_return StoreResult<void>{};
}

}  // namespace brel_storage::local

// ---------------------------------------------------------------------------------------
// Upgrade of older stores: one store-wide pack store in root/"pack"

namespace brel_storage::local {

asio::awaitable<bool> LocalImmutableStore::upgrade_bucket(uint32_t g, uint32_t b, Packstore& old_packstore) {
  Group& group = *groups_[g];
  BucketSlot& slot = group.slot(b);
  auto excl = co_await slot.lock.exclusive();
  auto group_size = co_await group.packstore->size();
  if (!slot.bucket.needs_pack_upgrade && (!group_size || *group_size > 0)) {
    // Without a measure the bucket's locations may already be in the group's pack store:
    // they must not be read from the old one.
    BREL_LOG_DEBUG(kTarget, "Ignore upgrade of packstore for bucket {} {}, already upgraded", g, b);
    co_return true;
  }
  if (!slot.bucket.needs_pack_upgrade && slot.bucket.entries.empty()) co_return true;
  bool complete = true;
  std::optional<is::ImmutableStoreEntry> last;
  const std::vector<uint32_t> order = slot.bucket.index;
  for (uint32_t number : order) {
    auto& e = slot.bucket.entries[number];
    if (e.data.pack_file == 0) continue;
    if (last && last->hash == e.hash) {
      e.data.pack_file = last->data.pack_file;
      e.data.pack_offset = last->data.pack_offset;
      e.data.size_payload = last->data.size_payload;
      e.data.flags = (last->data.flags & is::kPayloadBits) | (e.data.flags & is::kStoreBits);
      continue;
    }
    bool transient = false;
    auto payload = co_await load_payload(old_packstore, e.data, &transient);
    if (!payload) {
      BREL_LOG_WARN(kTarget, "Failed to read payload from old packstore in upgrade: {}", payload.error().to_string());
      if (transient) complete = false;
      e.data.pack_file = 0;
      e.data.pack_offset = 0;
      continue;
    }
    auto stored = co_await group.packstore->store(*payload);
    if (!stored) {
      BREL_LOG_WARN(kTarget, "Failed to write payload to group packstore in upgrade: {}", stored.error().to_string());
      complete = false;
      e.data.pack_file = 0;
      e.data.pack_offset = 0;
      continue;
    }
    e.data.pack_file = stored->first;
    e.data.pack_offset = static_cast<uint32_t>(stored->second);
    last = e;
  }
  if (!complete) {
    // A payload that could not be moved for a passing cause stays only in the old pack
    // store: the bucket file keeps its old form so the next opening moves it again, and
    // this session serves the bucket's unmoved entries as having no local payload.
    BREL_LOG_WARN(kTarget, "Upgrade of bucket {} {} incomplete, keeping the old packstore for the next opening", g, b);
    co_return false;
  }
  group.dirty[b].store(1);
  excl.release();
  if (!root_) co_return true;
  auto write = co_await group.write_lock.exclusive();
  auto shared = co_await slot.lock.shared();
  auto r = co_await is::flush_bucket(*root_, g, b, slot.bucket, group.dirty[b], group.bucket_version, true);
  co_return r.has_value();
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::upgrade_old_packstore() {
  if (!root_) co_return StoreResult<void>{};
  const Path old_dir = *root_ / "pack";
  auto probe = io_job::run([old_dir] { return job::metadata(old_dir); });
  auto meta = co_await std::move(probe);
  if (!meta || !meta->is_dir()) co_return StoreResult<void>{};
  if (auto r = co_await load_all(); !r) co_return std::unexpected(std::move(r.error()));
  auto start = Clock::now();
  auto old_packstore = Packstore::create(*root_, 1, nullptr);
  auto remove_old = [old_dir]() { return job::remove_dir_all(old_dir); };
  auto total = co_await old_packstore->size();
  if (!total) {
    // The old pack files hold the only local copies of their payloads: keep them.
    BREL_LOG_WARN(kTarget, "Cannot measure the old packstore, upgrade postponed: {}", total.error().to_string());
    co_return StoreResult<void>{};
  }
  if (*total == 0) {
    BREL_LOG_DEBUG(kTarget, "Ignore upgrade of packstore, old packstore is empty");
    auto io = io_job::run(remove_old);
    (void)co_await std::move(io);
    co_return StoreResult<void>{};
  }
  BREL_LOG_WARN(kTarget, "Upgrading old global packfiles to new group packfiles");
  auto executor = co_await asio::this_coro::executor;
  bool all_moved = true;
  for (uint32_t g = 0; g < 256; ++g) {
    uint64_t level = groups_[g]->level.load();
    std::mutex mutex;
    Latch latch(level);
    for (uint32_t b = 0; b < level; ++b) {
      asio::co_spawn(executor, upgrade_bucket(g, b, *old_packstore), [&](std::exception_ptr e, bool moved) {
        {
          std::lock_guard lock(mutex);
          if (e || !moved) all_moved = false;
        }
        latch.done();
      });
    }
    co_await latch.wait();
  }
  if (!all_moved) {
    BREL_LOG_WARN(kTarget, "Packstore upgrade incomplete, the old packstore stays until the next opening");
    co_return StoreResult<void>{};
  }
  auto io = io_job::run(remove_old);
  if (auto r = co_await std::move(io); !r)
    co_return std::unexpected(
        Traced<StoreClientError>::from_source(std::move(r.error()), "Failed to remove old packstore directory"));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  BREL_LOG_WARN(kTarget, "Packstore upgraded in {:.2f}s", seconds);
  co_return StoreResult<void>{};
}

}  // namespace brel_storage::local
