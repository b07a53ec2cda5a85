#include "brel-storage/local/immutable_maintenance.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-storage/compress.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/immutable_payloads.h"
#include "brel-storage/local/immutable_store_files.h"
#include "brel-storage/local/kept_alive.h"
#include "brel-storage/log_targets.h"
#include "brel-storage/packstore.h"

namespace brel_storage::local::immutable_store {

namespace {

using brel_error_set::Internal;
using brel_error_set::StoreClientError;
using brel_error_set::Traced;
using fragment::Hash;
using Clock = std::chrono::steady_clock;
template <class T>
using IRes = brel_error_set::Result<T, Internal>;

std::string hex_prefix(const Bytes& payload, size_t n) {
  std::string out;
  for (size_t i = 0; i < std::min(n, payload.size()); ++i) out += fmt::format("{:02x}", payload.data()[i]);
  return out;
}

std::string data_debug(const ImmutableData& d) {
  return fmt::format(
      "ImmutableData {{ flags: {}, size_payload: {}, size_content: {}, pack_offset: {}, pack_file: {}, last_access: {} }}",
      d.flags, d.size_payload, d.size_content, d.pack_offset, d.pack_file, d.last_access);
}

}  // namespace

asio::awaitable<void> Maintenance::pause(bool keep) {
  stop_.fetch_add(1);
  {
    auto eviction = co_await eviction_lock_.exclusive();
    auto compaction = co_await compaction_lock_.exclusive();
  }
  if (!keep) stop_.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------
// Eviction by capacity

asio::awaitable<uint64_t> Maintenance::evict_oldest(uint64_t target, bool, EvictionProgressRef progress) {
  auto start = Clock::now();
  uint64_t total = 0;
  if (stop_.load() == 0) {
    auto permit = co_await eviction_lock_.exclusive();
    if (stop_.load() == 0) {
      const bool only_evictable = settings_.evictable_only != 0;
      auto counted = [&](const ImmutableStoreEntry& e) {
        return !only_evictable || (e.data.flags & kFlagEvictable) != 0;
      };
      uint64_t surveyed = 0, buckets_touched = 0, groups_touched = 0;
      bool started = false;
      std::vector<uint32_t> candidates;
      candidates.reserve(256);
      for (uint32_t g = 0; g < 256 && stop_.load() == 0; ++g) {
        Group& group = index_.group(g);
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
          uint64_t removed = rebuild_bucket(slot.bucket, [&](const ImmutableStoreEntry& e) {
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
        BREL_LOG_DEBUG(log_targets::kImmutableStore, "Evicted {} of {} fragments from {} buckets across {} groups", total, surveyed,
                       buckets_touched, groups_touched);
    }
  }
  metrics_.record_duration("evict", start, true);
  co_return total;
}

// ---------------------------------------------------------------------------------------
// Size eviction

asio::awaitable<std::pair<uint64_t, uint64_t>> Maintenance::size_evict(uint32_t g, uint64_t target,
                                                                               bool evictable_only, bool sync) {
  Group& group = index_.group(g);
  auto eligible = [&](const ImmutableStoreEntry& e) {
    return e.data.pack_file != 0 && (!evictable_only || (e.data.flags & kFlagEvictable) != 0);
  };
  auto key_of = [](const ImmutableStoreEntry& e) { return (uint64_t(e.data.pack_file) << 32) | e.data.pack_offset; };

  const uint64_t n = group.level.load();
  std::vector<uint64_t> bytes(n, 0);
  uint64_t group_total = 0, payload_count = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (stop_.load() != 0) co_return std::pair<uint64_t, uint64_t>{0, 0};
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
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Size eviction for group {} skipped, currently {} bytes, target {}", g, group_total, target);
    co_return std::pair<uint64_t, uint64_t>{0, 0};
  }
  const uint64_t per_bucket = target / std::max<uint64_t>(1, n);
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Size eviction for group {} targeting {} bytes, currently {} bytes, target {} per bucket", g,
                 target, group_total, per_bucket);

  uint64_t evicted_payloads = 0, evicted_bytes = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (stop_.load() != 0) {
      BREL_LOG_DEBUG(log_targets::kImmutableStore, "Size eviction for group {} stopping at bucket {}", g, b);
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
    (void)co_await index_.save_bucket(g, b, sync);  // a failure is logged; the bucket stays changed
  }
  co_await index_.ensure_level_marker(g, sync);
  if (evicted_payloads != 0)
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Size evicted for group {} with {} of {} payloads, {} of {} bytes orphaned in pack store", g,
                   evicted_payloads, payload_count, evicted_bytes, group_total);
  else
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Size eviction for group {} did not evict anything", g);
  co_return std::pair<uint64_t, uint64_t>{evicted_payloads, evicted_bytes};
}

// ---------------------------------------------------------------------------------------
// Pack compaction

asio::awaitable<std::optional<uint64_t>> Maintenance::compaction_resume_point() {
  if (!index_.root()) co_return std::nullopt;
  co_return co_await read_resume_point(*index_.root(), index_.file_system());
}

asio::awaitable<IRes<bool>> Maintenance::compact_group(uint32_t g, uint64_t target, bool sync,
                                                               EvictionProgressRef progress) {
  Group& group = index_.group(g);
  Packstore& packstore = *group.packstore;
  auto [payloads, evicted] = co_await size_evict(g, target, settings_.evictable_only != 0, sync);
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor evicted {} fragments, {} bytes for group {}", payloads, evicted, g);
  brel_telemetry::Attributes group_attr{{"group", std::to_string(g)}};
  metrics_.compaction.compaction_group_evicted_count.record(payloads, group_attr);
  metrics_.compaction.compaction_group_evicted_size.record(evicted, group_attr);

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
    if (stop_.load() != 0) {
      BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor stopping group {} before packfile {}", g, id);
      finished = false;
      break;
    }
    auto size = co_await packstore.size();
    if (size && *size < target) {
      BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor complete group {}, current size {} below target size {}", g, *size,
                     target);
      break;
    }
    auto taken = co_await packstore.take_for_compaction(id);
    if (!taken) {
      BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor complete group {}, no more packfiles", g);
      break;
    }
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor running on group {} packfile {} size {}", g, id, *taken);
    uint64_t copied = 0;
    // Set when a payload could not be copied for a passing cause (or its copy not
    // written): its entries keep pointing here and the pack file is left for a later run.
    bool keep_file = false;
    for (uint32_t b = 0; b < group.level.load(); ++b) {
      BucketSlot& slot = group.slot(b);
      std::vector<ImmutableStoreEntry> snapshot;
      {
        auto shared = co_await slot.lock.shared();
        snapshot.reserve(slot.bucket.index.size());
        for (uint32_t pos = 0; pos < slot.bucket.index.size(); ++pos) snapshot.push_back(slot.bucket.at(pos));
      }
      std::vector<ImmutableStoreEntry> moved;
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
          BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to load data for compaction: packfile {} offset {} payload size {}: {}", id,
                        e.data.pack_offset, e.data.size_payload, payload.error().to_string());
          if (transient) kept.push_back(e.hash);
          continue;
        }
        auto stored = co_await packstore.store(*payload);
        if (!stored) {
          BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to store data for compaction: {}", stored.error().to_string());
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
          BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to sync copied payloads for compaction: {}", synced.error().to_string());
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
                                     [](const ImmutableStoreEntry& m, const Hash& h) { return m.hash < h; });
          if (it != moved.end() && it->hash == e.hash) {
            if (e.data.obliterated()) continue;
            e.data.pack_offset = it->data.pack_offset;
            e.data.pack_file = it->data.pack_file;
            e.data.size_payload = it->data.size_payload;
            e.data.flags = (it->data.flags & kPayloadBits) | (e.data.flags & kStoreBits) | kFlagPayloadPresent;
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
      if (!co_await index_.save_bucket(g, b, sync)) keep_file = true;
    }
    co_await index_.ensure_level_marker(g, sync);
    if (keep_file) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Packstore compactor leaves packfile {} of group {} for a later run: some payloads could not be copied",
                    id, g);
      continue;
    }
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor group {} truncating packfile {}", g, id);
    if (auto truncated = co_await packstore.truncate(id); !truncated)
      BREL_LOG_WARN(log_targets::kImmutableStore, "Packstore compactor could not empty packfile {} of group {}: {}", id, g,
                    truncated.error().to_string());
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor finished group {} packfile {}, {} -> {} bytes", g, id, *taken, copied);
    metrics_.compaction.compaction_group_final_total_size.record(copied, group_attr);
    if (*taken > copied) reclaimed += *taken - copied;
  }
  if (reclaimed != 0) {
    if (progress) progress->compaction_progress(reclaimed);
    compaction_progress_.fetch_add(reclaimed);
  }
  co_return finished;
}

asio::awaitable<StoreResult<std::optional<uint64_t>>> Maintenance::compact(uint64_t max_size,
                                                                                   std::optional<uint64_t> resume,
                                                                                   bool sync,
                                                                                   EvictionProgressRef progress,
                                                                                   std::shared_ptr<const void> keep) {
  auto start_time = Clock::now();
  using Out = StoreResult<std::optional<uint64_t>>;
  auto done = [&](Out out) {
    metrics_.record_duration("compact", start_time, out.has_value());
    return out;
  };
  const uint64_t target = max_size * settings_.compaction_percent / 100;
  metrics_.compaction.compaction_target_size.record(target);
  const bool fresh = !resume || *resume >= 256;
  const uint64_t start = fresh ? 0 : *resume;
  if (fresh) {
    uint64_t total = co_await total_pack_size(index_);
    metrics_.compaction.compaction_total_size.record(total);
    if (total < max_size) {
      BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor skipping, current size {} is below threshold {}", total, max_size);
      co_return done(Out{std::nullopt});
    }
    BREL_LOG_DEBUG(log_targets::kImmutableStore,
                   "Packstore compactor running, current size {} is above threshold {} - targeting {} bytes ({}% of "
                   "max size)",
                   total, max_size, target, settings_.compaction_percent);
  }
  co_await load_all_();
  if (stop_.load() != 0) co_return done(Out{std::nullopt});
  auto permit = co_await compaction_lock_.exclusive();
  if (stop_.load() != 0) co_return done(Out{std::nullopt});
  if (fresh)
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor starting fresh");
  else
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor continuing, current in progress is group {}", start);
  compaction_progress_.store(0);
  if (progress) progress->compaction_started(max_size);
  const uint64_t per_group = target / 256;
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor targeting {} bytes per group", per_group);
  metrics_.compaction.compaction_group_target_size.record(per_group);
  const uint64_t window = std::max<uint64_t>(1, settings_.compaction_groups_per_step);

  auto executor = co_await asio::this_coro::executor;
  std::mutex mutex;
  std::optional<Traced<StoreClientError>> first;
  bool all_finished = true;
  uint64_t end = std::min<uint64_t>(start + window, 256);
  brel_base::sync::Latch latch(end - start);
  for (uint64_t g = start; g < end; ++g) {
    asio::co_spawn(executor, kept_alive(keep, compact_group(uint32_t(g), per_group, sync, progress)),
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
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compactor stopped during group {}, leaving resume point", start);
    if (progress) progress->compaction_finished(compaction_progress_.load());
    if (first) co_return done(Out{std::unexpected(std::move(*first))});
    co_return done(Out{start});
  }
  const uint64_t next = start + window;
  if (index_.root()) co_await write_resume_point(*index_.root(), next, index_.file_system());
  if (progress) progress->compaction_finished(compaction_progress_.load());
  if (first) co_return done(Out{std::unexpected(std::move(*first))});
  if (next > 255) co_return done(Out{std::nullopt});
  uint64_t total = co_await total_pack_size(index_);
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Packstore compaction complete, new total size {}", total);
  metrics_.compaction.compaction_final_size.record(total);
  co_return done(Out{next});
}

// ---------------------------------------------------------------------------------------
// Verification and healing

asio::awaitable<StoreResult<void>> Maintenance::verify_heal(bool heal, std::shared_ptr<const void> keep) {
  auto eviction = co_await eviction_lock_.exclusive();
  auto compaction = co_await compaction_lock_.exclusive();
  co_await load_all_();
  struct Invalid {
    Hash hash;
    uint32_t group;
    uint32_t bucket;
    ImmutableData data;
  };
  std::vector<Invalid> invalid;
  uint32_t seen = 0, verified = 0;
  for (uint32_t g = 0; g < 256; ++g) {
    Group& group = index_.group(g);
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
          BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to load data for verification: packfile {} offset {} payload size {}: {}",
                        d.pack_file, d.pack_offset, d.size_payload, oversized->to_string());
          bad();
          continue;
        }
        auto payload = co_await group.packstore->read(d.pack_file, d.pack_offset, d.size_payload);
        if (!payload) {
          BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to load data for verification: packfile {} offset {} payload size {}",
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
            BREL_LOG_WARN(log_targets::kImmutableStore,
                          "Failed decompress payload data: group {} bucket {} payload size {} content size {} packfile "
                          "{} offset {} size {}: {}",
                          g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload,
                          dec.error().to_string());
            BREL_LOG_DEBUG(log_targets::kImmutableStore, "First 16 bytes {}", hex_prefix(*payload, 16));
            bad();
            continue;
          }
          if (dec->content.size() != d.size_content) {
            BREL_LOG_WARN(log_targets::kImmutableStore,
                          "Decompressed data failed data size validation: group {} bucket {} payload size {} content "
                          "size {} packfile {} offset {} size {} decompressed size {}",
                          g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload,
                          dec->content.size());
            bad();
            continue;
          }
          if (hash::blake3(dec->content.span()) != e.hash) {
            BREL_LOG_WARN(log_targets::kImmutableStore,
                          "Decompressed data failed hash validation: group {} bucket {} payload size {} content size "
                          "{} packfile {} offset {} size {}",
                          g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
            bad();
            continue;
          }
        } else if (hash::blake3(payload->span()) != e.hash) {
          BREL_LOG_WARN(log_targets::kImmutableStore,
                        "Raw data failed hash validation: group {} bucket {} payload size {} content size {} packfile "
                        "{} offset {} size {}",
                        g, b, d.size_payload, d.size_content, d.pack_file, d.pack_offset, d.size_payload);
          BREL_LOG_DEBUG(log_targets::kImmutableStore, "First 16 bytes {}", hex_prefix(*payload, 16));
          bad();
          continue;
        } else if (auto sizes = check_entry_sizes(fragment::Fragment{d.flags, d.size_payload, d.size_content},
                                                      e.address());
                   !sizes) {
          // The payload is whole, but reads refuse the entry: it is healed like a bad payload.
          BREL_LOG_WARN(log_targets::kImmutableStore,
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
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Verified {} fragments with payloads of {} total fragments", verified, seen);
  if (!invalid.empty()) BREL_LOG_DEBUG(log_targets::kImmutableStore, "{} invalid fragments", invalid.size());
  for (const auto& rec : invalid) {
    Group& group = index_.group(rec.group);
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
          BREL_LOG_WARN(log_targets::kImmutableStore, "Data overlap, failing data {} overlaps with data {} in group {} bucket {} entry {}",
                        data_debug(rec.data), data_debug(e.data), rec.group, b, i);
      }
    }
    if (heal) {
      BucketSlot& slot = group.slot(rec.bucket);
      auto excl = co_await slot.lock.exclusive();
      rebuild_bucket(slot.bucket, [&](const ImmutableStoreEntry& e) {
        return !(e.hash == rec.hash && e.data.pack_file == rec.data.pack_file &&
                 e.data.pack_offset == rec.data.pack_offset);
      });
      group.dirty[rec.bucket].store(1);
    }
  }
  if (heal) {
    compaction.release();
    eviction.release();
    (void)co_await index_.flush(false, keep);
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Store healing complete");
  }
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Store verification complete");
  co_return StoreResult<void>{};
}

}  // namespace brel_storage::local::immutable_store
