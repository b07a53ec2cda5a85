#include "brel-storage/local/immutable_store.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "brel-base/env.h"
#include "brel-base/fs/lock.h"
#include "brel-base/log.h"
#include "brel-storage/compress.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/immutable_store_checks.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/immutable_payloads.h"
#include "brel-storage/local/immutable_store_files.h"
#include "brel-storage/log_targets.h"
#include "brel-storage/maintenance.h"

namespace brel_storage::local {

namespace {

namespace is = immutable_store;
namespace checks = brel_storage::immutable_store;
using brel_error_set::AddressNotFound;
using brel_error_set::fmt_msg;
using brel_error_set::Internal;
using brel_error_set::Location;
using brel_error_set::Oversized;
using brel_error_set::PayloadNotFound;
using brel_error_set::StoreClientError;
using brel_error_set::Traced;
using fragment::Address;
using fragment::Hash;
using fragment::Partition;
using Path = std::filesystem::path;
using Clock = std::chrono::steady_clock;
template <class T>
using IRes = brel_error_set::Result<T, Internal>;

// A lower failure in the store's error set with the operation's frame, for the sites that
// record a metric before they pass the failure on.
Traced<StoreClientError> with_frame(Traced<Internal>&& e, std::string_view message,
                                    std::source_location loc = std::source_location::current()) {
  return brel_error_set::convert<StoreClientError>(std::move(e), Location::at(loc, message));
}

// "1", or "true" in any letter case.
bool env_verify_write() { return brel_base::env::flag("BREL_IMMUTABLE_STORE_VERIFY_WRITE"); }

fragment::Fragment header_of(const is::ImmutableData& d, uint8_t all_evictable) {
  return fragment::Fragment{d.flags | (uint32_t(all_evictable) << 18), d.size_payload, d.size_content};
}

constexpr uint32_t kObliteratedFlags = is::kFlagObliterated;
constexpr size_t kListEntrySize = 40;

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

}  // namespace

LocalImmutableStore::~LocalImmutableStore() {
  if (lock_file_) is::unlock_root(*lock_file_);
}

// ---------------------------------------------------------------------------------------
// Opening

asio::awaitable<LocalImmutableStore::Res<std::shared_ptr<LocalImmutableStore>>> LocalImmutableStore::open(
    std::optional<Path> base, StoreSettings settings) {
  std::shared_ptr<LocalImmutableStore> store(new LocalImmutableStore());
  if (!settings.verify_write && env_verify_write()) settings.verify_write = 1;
  if (settings.eviction_percent < 1 || settings.eviction_percent > 99) settings.eviction_percent = 70;
  if (settings.compaction_percent < 1 || settings.compaction_percent > 99) settings.compaction_percent = 70;
  if (settings.bucket_entry_threshold == 0) settings.bucket_entry_threshold = 1000;
  if (!fan_out::valid_level(settings.initial_group_level)) settings.initial_group_level = 1;
  store->settings_ = settings;
  store->metrics_ = std::make_unique<StoreMetrics>(StoreMetrics::create());
  store->maintenance_ = std::make_shared<MaintenanceTrigger>();
  if (base) store->root_ = *base / "immutable";
  const brel_io::FsRef fs = settings.file_system ? settings.file_system : brel_io::default_file_system();
  store->settings_.file_system = fs;

  std::vector<fan_out::LevelState> states(256);
  uint32_t bucket_version = 5;
  uint64_t default_level = settings.initial_group_level;
  if (store->root_) {
    const Path root = *store->root_;
    // The lock file: held for the life of the store.
    BREL_CO_TRY_CTX(auto locked, co_await is::lock_root(root, fs), "Failed to acquire store lock");
    store->lock_file_ = std::make_unique<brel_base::fs::lock::FileHandle>(std::move(locked));

    BREL_CO_TRY_CTX(const bool index_existed, co_await is::index_exists(root, fs), "Failed to read index directory");
    // The level markers of the 256 groups.
    BREL_CO_TRY(const auto levels, co_await fan_out::load_group_levels(root, fs));
    bool any_marker = false;
    for (uint32_t g = 0; g < 256; ++g) {
      states[g] = levels[g].state;
      any_marker |= levels[g].state.kind == fan_out::LevelKind::Level;
    }
    bool v5 = any_marker || !index_existed;
    if (!v5) {
      BREL_CO_TRY_CTX(const bool legacy, co_await is::has_legacy_index(root, fs), "Failed to read index directory");
      v5 = legacy;
    }
    bucket_version = v5 ? 5 : 4;
    default_level = v5 ? settings.initial_group_level : 256;

    // The store info file.
    BREL_CO_TRY(store->info_, co_await is::load_info(root, fs));
  }

  std::vector<std::unique_ptr<Group>> groups;
  groups.reserve(256);
  for (uint32_t g = 0; g < 256; ++g) {
    auto group = std::make_unique<Group>();
    const auto& st = states[g];
    uint64_t level = st.kind == fan_out::LevelKind::Level ? st.level
                     : st.kind == fan_out::LevelKind::Flat ? 256
                                                           : default_level;
    group->level.store(level);
    group->disk_level.store(st.kind == fan_out::LevelKind::Level ? st.level : 0);
    group->threshold = settings.bucket_entry_threshold;
    group->bucket_version = bucket_version;
    std::optional<Path> dir;
    Packstore::ReferenceLimit limit;
    if (store->root_) {
      dir = fan_out::group_dir(*store->root_, g);
      limit = [d = *dir, fs] { return is::highest_referenced_pack(d, *fs); };
    }
    group->packstore = Packstore::create(dir, 1, store->maintenance_, std::move(limit), fs);
    groups.push_back(std::move(group));
  }
  store->index_ = std::make_unique<is::Index>(store->root_, std::move(groups), store->maintenance_.get(), fs);
  // The maintenance part lives no longer than the store that owns it.
  LocalImmutableStore* raw = store.get();
  store->maintenance_work_ = std::make_unique<is::Maintenance>(
      *store->index_, store->settings_, *store->metrics_,
      [raw]() -> asio::awaitable<void> { (void)co_await raw->load_all(); });
  store->maintenance_->store = store;
  store->maintenance_->executor = co_await asio::this_coro::executor;
  store->maintenance_->request = &maintenance::notify_task;
  // An older store keeps its payloads in one store-wide pack store: they move into the
  // group pack stores once the whole index is loaded.
  if (store->root_ && co_await is::old_pack_dir_exists(*store->root_, fs)) {
    BREL_CO_CHECK(co_await store->load_all());
    BREL_CO_CHECK(co_await is::upgrade_old_packstore(*store->index_, store));
  }
  co_return store;
}

// ---------------------------------------------------------------------------------------
// Lookups

asio::awaitable<IRes<LookupResult>> LocalImmutableStore::lookup(const Partition& partition, const Address& address) {
  auto self = shared_from_this();
  co_return co_await index_->lookup(partition, address, settings_.track_access != 0);
}


namespace {

// The entry that a read of the address loads: found with a strong enough match, not
// obliterated, with a local payload, and with sizes that pass the limits and agree.
// `operation` names the read in the frame of a failed lookup.
asio::awaitable<LocalImmutableStore::Res<LookupResult>> readable_entry(LocalImmutableStore& store,
                                                                       const Partition& partition,
                                                                       const Address& address,
                                                                       std::string_view operation) {
  BREL_CO_TRY_CTX(auto found, co_await store.lookup(partition, address),
                  fmt_msg("Failed to query immutable store for {} {}.", operation, fragment::to_string(address)));
  if (found.data.obliterated() || found.match < store.min_get_match())
    co_return brel_error_set::fail<StoreClientError>(AddressNotFound{raw_address(address)});
  if (found.data.pack_file == 0) co_return brel_error_set::fail<StoreClientError>(PayloadNotFound{address.hash});
  const fragment::Fragment header = header_of(found.data, store.settings().all_evictable);
  BREL_CO_CHECK(checks::check_sizes(header));
  BREL_CO_CHECK(is::check_entry_sizes(header, address));
  co_return found;
}

}  // namespace

asio::awaitable<LocalImmutableStore::Res<LocalStoredFragment>> LocalImmutableStore::read_entry(
    const Partition& partition, const Address& address, std::string_view operation, DestinationBuffer* dest) {
  Packstore& packstore = *index_->group(address.hash[0]).packstore;
  for (int attempt = 0;; ++attempt) {
    // A compaction that empties the pack file between the lookup and the read could hand
    // back another payload's bytes: such a read is done again from the new location.
    const uint64_t epoch = packstore.truncations();
    auto raced = [&] { return packstore.truncations() != epoch && attempt < is::kMovedPayloadRetries; };
    BREL_CO_TRY(auto found, co_await readable_entry(*this, partition, address, operation));
    const fragment::Fragment header = header_of(found.data, settings_.all_evictable);
    // Neither a list nor compressed: the payload is the content (the entry's sizes agree).
    if (dest != nullptr && (header.flags & 0xFF) == 0) {
      BREL_CO_CHECK(checks::check_destination(header.size_payload, dest->length));
      auto read = co_await packstore.read_into(found.data.pack_file, found.data.pack_offset, found.data.size_payload,
                                               *dest);
      if (raced()) continue;
      BREL_CO_CHECK_CTX(std::move(read), "Failed to load payload into caller buffer from local storage.");
      co_return LocalStoredFragment{found.match, header, found.partition, std::nullopt};
    }
    auto payload = co_await is::load_payload(packstore, found.data);
    if (raced()) continue;
    BREL_CO_TRY_CTX(auto bytes, std::move(payload), "Failed to load payload from local storage.");
    co_return LocalStoredFragment{found.match, header, found.partition, std::move(bytes)};
  }
}

asio::awaitable<LocalImmutableStore::Res<LocalStoredFragment>> LocalImmutableStore::get_fragment(Partition partition,
                                                                                                 Address address) {
  auto self = shared_from_this();
  co_return co_await read_entry(partition, address, "get", nullptr);
}

asio::awaitable<LocalImmutableStore::Res<GetIntoResult>> LocalImmutableStore::get_into_buffer(Partition partition,
                                                                                              Address address,
                                                                                              DestinationBuffer dest) {
  auto self = shared_from_this();
  BREL_CO_TRY(auto read, co_await read_entry(partition, address, "get_into", &dest));
  co_return GetIntoResult{read.header, std::move(read.payload)};
}

asio::awaitable<LocalImmutableStore::Res<LocalStoredFragment>> LocalImmutableStore::metadata_of(Partition partition,
                                                                                                Address address) {
  auto self = shared_from_this();
  BREL_CO_TRY_CTX(auto found, co_await lookup(partition, address),
                  fmt_msg("Failed to read immutable store metadata {}.", fragment::to_string(address)));
  if (found.data.obliterated() || found.match < min_get_match()) co_return LocalStoredFragment{};
  fragment::Fragment header = header_of(found.data, settings_.all_evictable);
  if (found.data.pack_file != 0) header.flags |= is::kFlagPayloadPresent;
  co_return LocalStoredFragment{found.match, header, found.partition, std::nullopt};
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::resolve(Partition partition,
                                                                std::span<const Address> addresses,
                                                                std::span<QueryMatch> results) {
  auto self = shared_from_this();
  size_t k = std::min(addresses.size(), results.size());
  for (size_t i = 0; i < k; ++i) {
    BREL_CO_TRY_CTX(auto found, co_await lookup(partition, addresses[i]),
                    fmt_msg("Failed to resolve immutable store {}.", fragment::to_string(addresses[i])));
    if (found.data.obliterated() || found.match < min_resolve_match()) {
      results[i] = QueryMatch{};
      continue;
    }
    results[i] = QueryMatch{found.match, found.partition, found.context, uint8_t(found.data.pack_file != 0 ? 1 : 0),
                            uint8_t((found.data.flags & is::kFlagEvictable) ? 1 : settings_.all_evictable)};
  }
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------------------
// The interface's forms

asio::awaitable<StoreResult<StoredFragment>> LocalImmutableStore::get(Partition partition, Address address) {
  BREL_CO_TRY(auto r, co_await get_fragment(partition, address));
  co_return StoredFragment{r.header, std::move(r.payload)};
}

asio::awaitable<StoreResult<ImmutableStore::GetInto>> LocalImmutableStore::get_into(Partition partition,
                                                                                    Address address,
                                                                                    std::span<uint8_t> dest) {
  BREL_CO_TRY(auto r, co_await get_into_buffer(partition, address, DestinationBuffer{dest.data(), dest.size()}));
  if (!r.payload) co_return GetInto{r.header, r.header.size_payload};
  // A fragment list's payload is its entries, not content: the reader reassembles it.
  if (r.header.is_list())
    co_return std::unexpected(Traced<StoreClientError>::from_message(fmt::format(
        "{} is a fragment list: its content is reassembled from the fragments it lists", fragment::to_string(address))));
  // A compressed leaf is decompressed into the destination (an uncompressed one was read
  // straight into it).
  BREL_CO_CHECK(checks::check_destination(r.header.size_content, dest.size()));
  // A kind of the compression set the store's set does not list becomes Internal here,
  // without a location of its own: no macro passes a failure on that way.
  auto d = compress::decompress_fragment_into(r.header, r.payload->span(), dest);
  if (!d) co_return std::unexpected(brel_error_set::convert<StoreClientError>(std::move(d.error())));
  co_return GetInto{*d, r.header.size_content};
}

asio::awaitable<StoreResult<StoredMetadata>> LocalImmutableStore::metadata(Partition partition, Address address) {
  BREL_CO_TRY(auto r, co_await metadata_of(partition, address));
  co_return StoredMetadata{r.header, std::nullopt, r.match};
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::store(Partition partition, Address address,
                                                              fragment::Fragment fragment, std::optional<Bytes> payload,
                                                              bool overwrite) {
  return put(partition, address, fragment, std::move(payload), overwrite);
}

// ---------------------------------------------------------------------------------------
// Storing

asio::awaitable<LocalImmutableStore::Res<void>> LocalImmutableStore::put(Partition partition, Address address,
                                                                         fragment::Fragment header,
                                                                         std::optional<Bytes> payload, bool force) {
  auto self = shared_from_this();
  if (header.flags & is::kFlagReduce) header.flags &= 0x1F03FF;
  if (payload) {
    BREL_CO_CHECK(checks::check_payload_length(header, payload->size()));
  } else if (header.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    co_return brel_error_set::fail<StoreClientError>(Oversized{fmt::format(
        "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on put", header.size_payload,
        FRAGMENT_SIZE_THRESHOLD)});
  }
  std::string addr = fragment::to_string(address);
  if (force && payload) {
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Force overwrite fragment in local store");
    BREL_CO_CHECK_CTX(co_await store_entry(partition, address, header, std::move(payload), true),
                      fmt_msg("Failed to store in immutable store for put {}", addr));
    co_return Res<void>{};
  }
  BREL_CO_TRY_CTX(auto found, co_await lookup(partition, address),
                  fmt_msg("Failed to find in immutable store for put {}.", addr));
  if (found.match != MatchNone && found.data.size_content != header.size_content) {
    if (found.data.obliterated()) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Overwriting obliterated fragment at {}", addr);
    } else {
      co_return std::unexpected(Traced<StoreClientError>::from_message("Hash collision"));
    }
  }
  bool run = true;
  if (found.match == MatchFull) {
    uint32_t old = found.data.flags;
    run = (found.data.pack_file == 0 && payload) ||
          ((header.flags & is::kFlagEvictable) && !(old & is::kFlagEvictable)) || force;
    header.flags |= old & is::kFlagEvictable;
  }
  if (!run) co_return Res<void>{};
  BREL_CO_CHECK_CTX(co_await store_entry(partition, address, header, std::move(payload), force),
                    fmt_msg("Failed to store in immutable store for put {}.", addr));
  co_return Res<void>{};
}

asio::awaitable<IRes<void>> LocalImmutableStore::store_entry(const Partition& partition, const Address& address,
                                                             fragment::Fragment header, std::optional<Bytes> payload,
                                                             bool force) {
  if (header.size_payload == 0) co_return std::unexpected(Traced<Internal>::from_message("Invalid payload"));
  is::ImmutableData d{header.flags, header.size_payload, header.size_content, 0, 0, 0};
  uint32_t g = address.hash[0];
  Group& group = index_->group(g);
  BREL_CO_TRY(auto locked, co_await index_->lock_bucket_for_change(g, address.hash[1]));
  auto [b, guard] = std::move(locked);
  BucketSlot* slot = &group.slot(b);
  auto& bucket = slot->bucket;
  auto found = is::find_entry(bucket, address, partition, 3);
  is::ImmutableStoreEntry* existing = found.level != MatchNone ? &bucket.at(found.position) : nullptr;
  if (existing && existing->data.size_content != d.size_content) {
    if (existing->data.obliterated()) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Overwriting obliterated fragment for address: {}", fragment::to_string(address));
    } else {
      co_return std::unexpected(Traced<Internal>::from_message(
          fmt::format("Hash collision in immutable store for {} size {}, previous entry has size {}",
                      fragment::to_string(address), d.size_content, existing->data.size_content)));
    }
  }
  bool write_payload = false;
  if (found.level == MatchFull) {
    if ((d.flags ^ existing->data.flags) & is::kStoreBits) {
      existing->data.flags = (existing->data.flags & is::kPayloadBits) | (d.flags & is::kStoreBits);
      group.dirty[b].store(1);
    }
    if ((!force && existing->data.pack_file != 0 && !existing->data.obliterated()) || !payload) co_return IRes<void>{};
    write_payload = true;
  } else if (found.level != MatchNone) {
    if (force && payload) {
      write_payload = true;
    } else if (existing->data.pack_file != 0 && !existing->data.obliterated()) {
      d.pack_file = existing->data.pack_file;
      d.pack_offset = existing->data.pack_offset;
      d.size_payload = existing->data.size_payload;
      d.flags = (existing->data.flags & is::kPayloadBits) | (d.flags & is::kStoreBits);
    } else {
      write_payload = payload.has_value();
    }
  } else {
    write_payload = payload.has_value();
  }
  if (write_payload) {
    BREL_CO_TRY_CTX(auto stored, co_await group.packstore->store(*payload),
                    "Failed storing immutable data, packstore write failed");
    d.pack_file = stored.first;
    d.pack_offset = static_cast<uint32_t>(stored.second);
  }
  d.last_access = index_->now();
  uint32_t position;
  if (found.level == MatchFull) {
    existing->data = d;
    position = found.position;
  } else {
    is::ImmutableStoreEntry entry;
    entry.hash = address.hash;
    entry.context = address.context;
    entry.partition = partition;
    entry.data = d;
    position = is::insert_entry(bucket, entry);
  }
  if (d.pack_file != 0) {
    // Every live entry of the hash takes the new payload location. Obliterated entries
    // keep their zeroed record: giving them a location would revive them with size 0.
    auto share = [&](uint32_t pos) {
      auto& e = bucket.at(pos);
      if (e.hash != address.hash) return false;
      if (!e.data.obliterated() && (e.data.pack_file != d.pack_file || e.data.pack_offset != d.pack_offset)) {
        e.data.pack_file = d.pack_file;
        e.data.pack_offset = d.pack_offset;
        e.data.size_payload = d.size_payload;
        e.data.flags = (d.flags & is::kPayloadBits) | (e.data.flags & is::kStoreBits) | is::kFlagPayloadPresent;
      }
      return true;
    };
    for (uint32_t p = position; p-- > 0;)
      if (!share(p)) break;
    for (uint32_t p = position + 1; p < bucket.index.size(); ++p)
      if (!share(p)) break;
  }
  group.dirty[b].store(1);
  guard.release();

  if (!((d.flags & is::kFlagEvictable) && !settings_.write_evictable_promptly))
    start_deferred_write(g, co_await asio::this_coro::executor);

  if (settings_.verify_write && d.pack_file != 0 && !(d.flags & is::kFlagObliterated)) {
    auto again = co_await lookup(partition, address);
    // Awaited in an if/else: g++ 12 destroys the result of a conditional expression holding
    // a co_await twice.
    IRes<Bytes> content = std::unexpected(Traced<Internal>::from_message("verify read not made"));
    if (again) {
      content = co_await is::load_payload(*index_->group(again->group).packstore, again->data);
    } else {
      content = std::unexpected(std::move(again.error()));
    }
    if (content && (d.flags & 0xFE)) {
      auto dec = compress::decompress_fragment(fragment::Fragment{d.flags, d.size_payload, d.size_content},
                                               content->span());
      if (dec)
        content = std::move(dec->content);
      else
        content = std::unexpected(brel_error_set::convert<Internal>(std::move(dec.error())));
    }
    if (!content) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Store write verify failed: {}\n{}", content.error().to_string(), "");
      content.error().push_context("Failed to verify written data");
      co_return std::unexpected(std::move(content.error()));
    }
    auto digest = hash::blake3(content->span());
    if (digest != address.hash) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Store write verify failed: Hash verification failed {} != {}\n{}",
                    fragment::to_hex(digest), fragment::to_string(address), "");
      co_return std::unexpected(Traced<Internal>::from_message("Failed to verify written data"));
    }
  }
  co_return IRes<void>{};
}

// ---------------------------------------------------------------------------------------
// Write-back

void LocalImmutableStore::start_deferred_write(uint32_t g, asio::any_io_executor executor) {
  if (!root_) return;
  Group& group = index_->group(g);
  std::lock_guard lock(group.writer_mutex);
  if (group.writer_running) return;
  group.writer_running = true;
  asio::co_spawn(executor, deferred_write(weak_from_this(), g, settings_.deferred_write_delay), asio::detached);
}

asio::awaitable<void> LocalImmutableStore::deferred_write(std::weak_ptr<LocalImmutableStore> weak, uint32_t g,
                                                          uint64_t delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(delay));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto self = weak.lock();
  if (!self) co_return;
  Group& group = self->index_->group(g);
  {
    // Changes from here on start a new write.
    std::lock_guard lock(group.writer_mutex);
    group.writer_running = false;
  }
  co_await self->index_->write_back(g);
}

asio::awaitable<IRes<void>> LocalImmutableStore::commit_group(uint32_t g, bool sync) {
  auto self = shared_from_this();
  co_return co_await index_->commit_group(g, sync);
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::flush(bool sync) {
  auto self = shared_from_this();
  BREL_CO_CHECK_CTX(co_await index_->flush(sync, self), "Failed to flush store to disk");
  co_return StoreResult<void>{};
}

asio::awaitable<bool> LocalImmutableStore::wait_idle(uint64_t seconds, uint32_t nanoseconds) {
  auto self = shared_from_this();
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds) +
                                                                               std::chrono::nanoseconds(nanoseconds));
  co_return co_await index_->wait_idle(limit, self);
}

asio::awaitable<uint64_t> LocalImmutableStore::entry_count() {
  auto self = shared_from_this();
  co_return co_await index_->entry_count();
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
    Group& group = index_->group(g);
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
    auto payload = co_await is::load_payload(*index_->group(c.group).packstore, c.data);
    if (!payload) {
      // Whether that list names our sub-fragments is unknown: keep them all.
      BREL_LOG_WARN(log_targets::kImmutableStore, "Cannot read a fragment list of the partition while obliterating, keeping sub-fragments: {}",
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
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Obliterating address {}", addr);
  BREL_CO_TRY_CTX(auto found, co_await lookup(partition, address), fmt_msg("Failed to obliterate immutable {}.", addr));
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Lookup match for {}: {}", addr, match_name(found.match));
  if (found.match != MatchFull) co_return brel_error_set::fail<StoreClientError>(AddressNotFound{raw_address(address)});
  uint32_t g = address.hash[0];
  Group& group = index_->group(g);

  if (found.data.flags & fragment::FRAGMENT_LIST) {
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Payload fragmented, obliterating subfragments");
    auto payload = co_await is::load_payload(*group.packstore, found.data);
    if (!payload) {
      BREL_LOG_WARN(log_targets::kImmutableStore, "Failed to load fragment while obliterating address {}: {}", addr,
                    payload.error().to_string());
    } else {
      auto subs = listed_hashes(*payload);
      in_progress.push_back(address.hash);
      // A sub-fragment that another live list of this partition and context still lists
      // keeps its entry and payload: that list would be left unreadable otherwise.
      auto kept = co_await listed_elsewhere(partition, address.context, subs, in_progress);
      for (const auto& h : subs) {
        if (std::binary_search(kept.begin(), kept.end(), h)) {
          BREL_LOG_DEBUG(log_targets::kImmutableStore, "Sub-fragment {} is listed by another fragment list, keeping it", fragment::to_hex(h));
          continue;
        }
        BREL_CO_CHECK_CTX(co_await obliterate_within(partition, Address{h, address.context}, tally, in_progress),
                          fmt_msg("Failed to obliterate immutable {}.", addr));
      }
    }
  }

  auto locked = co_await index_->lock_bucket_for_change(g, address.hash[1]);
  if (!locked) {
    metrics_->record_duration("obliterate", start, false);
    co_return std::unexpected(with_frame(std::move(locked.error()), "Failed to deserialize store data."));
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
    BREL_LOG_WARN(log_targets::kImmutableStore, "Address {} already obliterated", addr);
    metrics_->record_duration("obliterate", start, true);
    co_return StoreResult<void>{};
  }
  if (!other && entry.data.pack_file != 0) {
    BREL_LOG_DEBUG(log_targets::kImmutableStore, "Fragment payload has no other references, obliterating from packstore");
    auto r = co_await group.packstore->obliterate(entry.data.pack_file, entry.data.pack_offset, entry.data.size_payload);
    if (!r) {
      metrics_->record_duration("obliterate", start, false);
      co_return std::unexpected(with_frame(std::move(r.error()), "Failed to obliterate payload from pack store."));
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
  Group& group = index_->group(g);
  BREL_CO_TRY_CTX(auto locked, co_await index_->lock_bucket_for_change(g, source_address.hash[1]),
                  fmt_msg("Failed to deserialize storage bucket for copy {}.", fragment::to_string(source_address)));
  auto [b, guard] = std::move(locked);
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
      e.data.last_access = index_->now();
      group.dirty[b].store(1);
    }
  } else {
    is::ImmutableStoreEntry e;
    e.hash = target.hash;
    e.context = target.context;
    e.partition = target_partition;
    e.data = is::ImmutableData{flags, src.size_payload, src.size_content, src.pack_offset, src.pack_file, index_->now()};
    is::insert_entry(bucket, e);
    group.dirty[b].store(1);
  }
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------------------
// The full load

asio::awaitable<LocalImmutableStore::Res<void>> LocalImmutableStore::load_all() {
  auto self = shared_from_this();
  auto load = co_await load_lock_.exclusive();
  if (loaded_) co_return Res<void>{};
  if (root_) {
    std::optional<Traced<StoreClientError>> first;
    uint32_t end = 256;
    for (uint32_t g = 0; g < 256; ++g) {
      if (auto r = co_await index_->group(g).packstore->open(); !r) {
        first = with_frame(std::move(r.error()), "Failed to deserialize storage bucket");
        end = g;
        break;
      }
    }
    // The buckets of the groups whose pack store opened; a failed pack store comes first.
    auto loaded = co_await index_->load_buckets(end, self);
    if (!loaded && !first) first = Traced<StoreClientError>(std::move(loaded.error()));
    // Only a load that succeeded counts as done: after a failure the next call tries the
    // buckets that are still not loaded again.
    if (first) co_return std::unexpected(std::move(*first));
  }
  loaded_ = true;
  co_return Res<void>{};
}

// ---------------------------------------------------------------------------------------
// Maintenance (immutable_maintenance.h)

asio::awaitable<void> LocalImmutableStore::pause_maintenance(bool keep) {
  auto self = shared_from_this();
  co_await maintenance_work_->pause(keep);
}

asio::awaitable<uint64_t> LocalImmutableStore::evict_oldest(uint64_t target, bool flag, EvictionProgressRef progress) {
  auto self = shared_from_this();
  co_return co_await maintenance_work_->evict_oldest(target, flag, std::move(progress));
}

asio::awaitable<std::pair<uint64_t, uint64_t>> LocalImmutableStore::size_evict(uint32_t g, uint64_t target,
                                                                               bool evictable_only, bool sync) {
  auto self = shared_from_this();
  co_return co_await maintenance_work_->size_evict(g, target, evictable_only, sync);
}

asio::awaitable<IRes<bool>> LocalImmutableStore::compact_group(uint32_t g, uint64_t target, bool sync,
                                                               EvictionProgressRef progress) {
  auto self = shared_from_this();
  co_return co_await maintenance_work_->compact_group(g, target, sync, std::move(progress));
}

asio::awaitable<StoreResult<std::optional<uint64_t>>> LocalImmutableStore::compact(uint64_t max_size,
                                                                                   std::optional<uint64_t> resume,
                                                                                   bool sync,
                                                                                   EvictionProgressRef progress) {
  auto self = shared_from_this();
  co_return co_await maintenance_work_->compact(max_size, resume, sync, std::move(progress), self);
}

asio::awaitable<std::optional<uint64_t>> LocalImmutableStore::compaction_resume_point() {
  auto self = shared_from_this();
  co_return co_await maintenance_work_->compaction_resume_point();
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::verify_heal(bool heal) {
  auto self = shared_from_this();
  co_return co_await maintenance_work_->verify_heal(heal, self);
}

asio::awaitable<uint64_t> LocalImmutableStore::total_pack_size() {
  auto self = shared_from_this();
  co_return co_await is::total_pack_size(*index_);
}

asio::awaitable<bool> LocalImmutableStore::upgrade_bucket(uint32_t g, uint32_t b, Packstore& old_packstore) {
  co_return co_await is::upgrade_bucket(*index_, g, b, old_packstore);
}

namespace immutable_store {
asio::awaitable<brel_error_set::Result<std::shared_ptr<ImmutableStore>, StoreClientError>> create_for_repository(
    RepositoryStoreOptions options) {
  BREL_CO_TRY_CTX(auto store, co_await LocalImmutableStore::open(options.path, options.settings),
                  "Failed to create data store for repository.");
  store->set_limits(options.max_size.value_or(0), options.max_capacity.value_or(0), false);
  if (options.verify) (void)co_await store->load_all();
  co_return std::shared_ptr<ImmutableStore>(store);
}
}  // namespace immutable_store

}  // namespace brel_storage::local
