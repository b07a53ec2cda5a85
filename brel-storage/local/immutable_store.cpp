#include "brel-storage/local/immutable_store.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "brel-base/fs/lock.h"
#include "brel-base/log.h"
#include "brel-io/psync_job.h"
#include "brel-storage/compress.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/io_job.h"
#include "brel-storage/lock_wait.h"

namespace brel_storage::local {

namespace {

constexpr const char* kTarget = "brel_storage::local::immutable_store";
namespace job = brel_io::psync::job;
namespace is = immutable_store;
using brel_error_set::AddressNotFound;
using brel_error_set::Internal;
using brel_error_set::Location;
using brel_error_set::Oversized;
using brel_error_set::PayloadNotFound;
using brel_error_set::StoreClientError;
using brel_error_set::Traced;
using fragment::Address;
using fragment::Partition;
using Path = std::filesystem::path;
template <class T>
using IRes = brel_error_set::Result<T, Internal>;

// A lower failure in the store's error set, with the operation's frame.
Traced<StoreClientError> with_frame(Traced<Internal>&& e, std::string message,
                                    std::source_location loc = std::source_location::current()) {
  return brel_error_set::convert<StoreClientError>(std::move(e), Location::at(loc, message));
}
Traced<StoreClientError> with_frame(Traced<StoreClientError>&& e, std::string message,
                                    std::source_location loc = std::source_location::current()) {
  e.trace.push(Location::at(loc, message));
  return std::move(e);
}

// Reads of a payload that a compaction moved while they ran are repeated this often.
constexpr int kMovedPayloadRetries = 8;

uint64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool env_verify_write() {
  const char* v = std::getenv("BREL_IMMUTABLE_STORE_VERIFY_WRITE");
  if (v == nullptr) return false;
  std::string s(v);
  if (s == "1") return true;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == "true";
}

fragment::Fragment header_of(const is::ImmutableData& d, uint8_t all_evictable) {
  return fragment::Fragment{d.flags | (uint32_t(all_evictable) << 18), d.size_payload, d.size_content};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Groups

LocalImmutableStore::BucketSlot& LocalImmutableStore::Group::slot(uint32_t bucket) {
  BucketSlot* s = slots[bucket].load(std::memory_order_acquire);
  if (s) return *s;
  auto* fresh = new BucketSlot();
  if (slots[bucket].compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *s;
}

bool LocalImmutableStore::Group::any_dirty() const {
  for (auto& d : dirty)
    if (d.load(std::memory_order_relaxed)) return true;
  return false;
}

LocalImmutableStore::Group::~Group() {
  for (auto& s : slots) delete s.load();
}

LocalImmutableStore::~LocalImmutableStore() {
  if (lock_file_) brel_base::fs::lock::unlock_file(*lock_file_);
}

uint64_t LocalImmutableStore::now() const { return clock_ ? clock_() : system_seconds(); }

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

  std::vector<fan_out::LevelState> states(256);
  uint32_t bucket_version = 5;
  uint64_t default_level = settings.initial_group_level;
  if (store->root_) {
    const Path root = *store->root_;
    // The lock file: held for the life of the store.
    auto io_op12 = io_job::run([root]() -> brel_base::fs::IoResult<brel_base::fs::lock::FileHandle> {
      if (!job::metadata(root)) (void)job::create_dir_all(root);
      std::error_code ec;
      Path absolute = std::filesystem::absolute(root, ec);
      if (ec) absolute = root;
      auto handle = brel_base::fs::lock::open_lock_file(absolute / "lock");
      if (!handle) return std::unexpected(std::move(handle.error()));
      if (auto r = brel_base::fs::lock::lock_file_wait(*handle); !r) return std::unexpected(std::move(r.error()));
      return std::move(*handle);
    });
    auto locked = co_await std::move(io_op12);
    if (!locked)
      co_return std::unexpected(
          Traced<StoreClientError>::from_source(std::move(locked.error()), "Failed to acquire store lock"));
    store->lock_file_ = std::make_unique<brel_base::fs::lock::FileHandle>(std::move(*locked));

    auto io_op13 = io_job::run([root] { return job::metadata(root / "index").has_value(); });
    bool index_existed = co_await std::move(io_op13);
    // The level markers of the 256 groups, read in parallel.
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::optional<IRes<fan_out::GroupLevel>>> results(256);
    Latch latch(256);
    for (uint32_t g = 0; g < 256; ++g) {
      asio::co_spawn(
          executor,
          [](Path dir, uint32_t g, std::optional<IRes<fan_out::GroupLevel>>& out,
             Latch& latch) -> asio::awaitable<void> {
            out.emplace(co_await fan_out::load_group_level_internal(std::move(dir), g));
            latch.done();
          }(fan_out::group_dir(root, g), g, results[g], latch),
          asio::detached);
    }
    co_await latch.wait();
    bool any_marker = false;
    for (uint32_t g = 0; g < 256; ++g) {
      auto& r = *results[g];
      if (!r) co_return std::unexpected(Traced<StoreClientError>(std::move(r.error())));
      states[g] = r->state;
      any_marker |= r->state.kind == fan_out::LevelKind::Level;
    }
    bool v5 = any_marker || !index_existed;
    if (!v5) {
      auto scan = io_job::run([root] { return is::has_legacy_buckets(root); });
      v5 = co_await std::move(scan);
    }
    bucket_version = v5 ? 5 : 4;
    default_level = v5 ? settings.initial_group_level : 256;

    // The store info file.
    struct InfoOutcome {
      std::optional<StoreInfo> info;
      std::optional<Traced<StoreClientError>> error;
    };
    auto io_op14 = io_job::run([root]() -> InfoOutcome {
      InfoOutcome out;
      auto bytes = job::read(root / "info");
      if (!bytes) {
        if (bytes.error().kind() != brel_io::ErrorKind::NotFound) {
          out.error = Traced<StoreClientError>::from_source(std::move(bytes.error()), "Failed to load store info file");
          return out;
        }
        StoreInfo fresh;
        uint32_t words[3] = {fresh.magic, fresh.version, fresh.value};
        std::span<const std::byte> data = std::as_bytes(std::span(words));
        std::span<const std::byte> segments[1] = {data};
        auto w = job::write_replace(root / "info.tmp", root / "info",
                                    brel_io::OpenRequest{.read = true, .write = true, .create = true, .truncate = true},
                                    segments);
        if (!w) {
          out.error = Traced<StoreClientError>::from_source(std::move(w.error()), "Failed to store initial info file");
          return out;
        }
        out.info = fresh;
        return out;
      }
      auto fail = [&](std::string text, brel_io::ErrorKind kind) {
        out.error = Traced<StoreClientError>::from_source(brel_io::IoError::with_text(kind, std::move(text)),
                                                          "Failed to load store info file");
        return out;
      };
      if (bytes->size() < 12)
        return fail(fmt::format("Info file is {} bytes, expected {}", bytes->size(), 12),
                    brel_io::ErrorKind::UnexpectedEof);
      uint32_t words[3];
      std::memcpy(words, bytes->data(), 12);
      if (words[0] != kInfoMagic)
        return fail(fmt::format("Info file has invalid magic 0x{:08x}, expected 0x{:08x}", words[0], kInfoMagic),
                    brel_io::ErrorKind::Other);
      if (words[1] != kInfoVersion)
        return fail(fmt::format("Info file has unsupported version {}, expected {}", words[1], kInfoVersion),
                    brel_io::ErrorKind::Other);
      out.info = StoreInfo{words[0], words[1], words[2]};
      return out;
    });
    InfoOutcome info = co_await std::move(io_op14);
    if (info.error) co_return std::unexpected(std::move(*info.error));
    store->info_ = *info.info;
  }

  store->groups_.reserve(256);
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
    std::function<uint32_t()> limit;
    if (store->root_) {
      dir = fan_out::group_dir(*store->root_, g);
      limit = [d = *dir] { return is::highest_referenced_pack(d); };
    }
    group->packstore = Packstore::create(dir, 1, store->maintenance_, std::move(limit));
    store->groups_.push_back(std::move(group));
  }
  store->maintenance_->store = store;
  store->maintenance_->executor = co_await asio::this_coro::executor;
  if (auto r = co_await store->upgrade_old_packstore(); !r) co_return std::unexpected(std::move(r.error()));
  co_return store;
}

// ---------------------------------------------------------------------------------------
// Lookups

asio::awaitable<IRes<LookupResult>> LocalImmutableStore::lookup(const Partition& partition, const Address& address) {
  auto self = shared_from_this();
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
      if (group.level.load() == level && !slot.bucket.loaded) {
        auto r = co_await is::read_bucket(*root_, g, b, slot.bucket, group.dirty[b], maintenance_.get());
        if (!r) co_return std::unexpected(std::move(r.error()));
      }
      continue;
    }
    LookupResult out;
    out.group = g;
    auto found = is::find_entry(slot.bucket, address, partition, 3);
    if (found.level != MatchNone) {
      auto& entry = slot.bucket.at(found.position);
      out.match = found.level;
      out.partition = entry.partition;
      out.context = entry.context;
      if (entry.data.obliterated()) {
        out.data = is::ImmutableData{is::kFlagObliterated, 0, 0, 0, 0, 0};
      } else {
        if (settings_.track_access) {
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

asio::awaitable<IRes<Bytes>> LocalImmutableStore::load_payload(Packstore& packstore, const is::ImmutableData& data,
                                                               bool* transient) {
  if (data.pack_file == 0) co_return std::unexpected(Traced<Internal>::from_message("Load failed, no data stored locally"));
  // No payload the store writes is larger; a damaged entry must not size an allocation.
  if (data.size_payload > FRAGMENT_SIZE_THRESHOLD)
    co_return std::unexpected(Traced<Internal>::from_message(fmt::format(
        "Load failed, payload size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", data.size_payload, FRAGMENT_SIZE_THRESHOLD)));
  auto r = co_await packstore.read(data.pack_file, data.pack_offset, data.size_payload, transient);
  if (!r) {
    r.error().push_context("Read from packstore failed");
    co_return std::unexpected(std::move(r.error()));
  }
  co_return std::move(*r);
}

namespace immutable_store {
brel_error_set::Result<void, StoreClientError> check_fragment_sizes(const fragment::Fragment& h) {
  if (h.size_payload > FRAGMENT_SIZE_THRESHOLD)
    return brel_error_set::fail<StoreClientError>(Oversized{fmt::format(
        "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", h.size_payload, FRAGMENT_SIZE_THRESHOLD)});
  if (!h.is_list() && h.size_content > FRAGMENT_SIZE_THRESHOLD)
    return brel_error_set::fail<StoreClientError>(Oversized{fmt::format(
        "unfragmented size_content {} exceeds FRAGMENT_SIZE_THRESHOLD {}", h.size_content, FRAGMENT_SIZE_THRESHOLD)});
  return {};
}
brel_error_set::Result<void, StoreClientError> check_payload_length(const fragment::Fragment& h, size_t length) {
  if (auto r = check_fragment_sizes(h); !r) return r;
  if (length != h.size_payload)
    return std::unexpected(Traced<StoreClientError>::from_message(
        fmt::format("fragment payload length mismatch: buffer {} vs size_payload {}", length, h.size_payload)));
  return {};
}
brel_error_set::Result<void, StoreClientError> check_entry_sizes(const fragment::Fragment& h, const Address& address) {
  auto damaged = [&](std::string what) {
    return std::unexpected(Traced<StoreClientError>::from_message(
        fmt::format("Damaged immutable store entry for {}: {}", fragment::to_string(address), what)));
  };
  if (h.is_list()) {
    const uint64_t entries = h.size_payload / fragment_list::ENTRY_SIZE;
    if (entries == 0) return damaged(fmt::format("fragment list of {} bytes holds no entry", h.size_payload));
    if (h.size_content < entries)
      return damaged(fmt::format("fragment list of {} entries stands for {} bytes of content", entries, h.size_content));
  } else if (!h.is_compressed() && h.size_content != h.size_payload) {
    return damaged(fmt::format("uncompressed fragment size_content {} differs from size_payload {}", h.size_content,
                               h.size_payload));
  }
  return {};
}

}  // namespace immutable_store

namespace {

// The entry that a read of the address loads: found with a strong enough match, not
// obliterated, with a local payload, and with sizes that pass the limits and agree.
// `operation` names the read in the frame of a failed lookup.
asio::awaitable<LocalImmutableStore::Res<LookupResult>> readable_entry(LocalImmutableStore& store,
                                                                       const Partition& partition,
                                                                       const Address& address,
                                                                       std::string_view operation) {
  auto found = co_await store.lookup(partition, address);
  if (!found)
    co_return std::unexpected(with_frame(
        std::move(found.error()),
        fmt::format("Failed to query immutable store for {} {}.", operation, fragment::to_string(address))));
  if (found->data.obliterated() || found->match < store.min_get_match())
    co_return brel_error_set::fail<StoreClientError>(AddressNotFound{raw_address(address)});
  if (found->data.pack_file == 0) co_return brel_error_set::fail<StoreClientError>(PayloadNotFound{address.hash});
  const fragment::Fragment header = header_of(found->data, store.settings().all_evictable);
  if (auto r = is::check_fragment_sizes(header); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = is::check_entry_sizes(header, address); !r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(*found);
}

}  // namespace

asio::awaitable<LocalImmutableStore::Res<LocalStoredFragment>> LocalImmutableStore::get_fragment(Partition partition,
                                                                                                 Address address) {
  auto self = shared_from_this();
  Packstore& packstore = *groups_[address.hash[0]]->packstore;
  for (int attempt = 0;; ++attempt) {
    // A compaction that empties the pack file between the lookup and the read could hand
    // back another payload's bytes: such a read is done again from the new location.
    const uint64_t epoch = packstore.truncations();
    auto found = co_await readable_entry(*this, partition, address, "get");
    if (!found) co_return std::unexpected(std::move(found.error()));
    fragment::Fragment header = header_of(found->data, settings_.all_evictable);
    auto payload = co_await load_payload(packstore, found->data);
    if (packstore.truncations() != epoch && attempt < kMovedPayloadRetries) continue;
    if (!payload)
      co_return std::unexpected(with_frame(std::move(payload.error()), "Failed to load payload from local storage."));
    co_return LocalStoredFragment{found->match, header, found->partition, std::move(*payload)};
  }
}

asio::awaitable<LocalImmutableStore::Res<GetIntoResult>> LocalImmutableStore::get_into_buffer(Partition partition,
                                                                                              Address address,
                                                                                              DestinationBuffer dest) {
  auto self = shared_from_this();
  Packstore& packstore = *groups_[address.hash[0]]->packstore;
  for (int attempt = 0;; ++attempt) {
    const uint64_t epoch = packstore.truncations();
    auto found = co_await readable_entry(*this, partition, address, "get_into");
    if (!found) co_return std::unexpected(std::move(found.error()));
    fragment::Fragment header = header_of(found->data, settings_.all_evictable);
    // Neither a list nor compressed: the payload is the content (the entry's sizes agree).
    if ((header.flags & 0xFF) == 0) {
      if (dest.length < header.size_payload)
        co_return brel_error_set::fail<StoreClientError>(Oversized{fmt::format(
            "content of {} bytes exceeds the {} byte destination buffer", header.size_payload, dest.length)});
      auto r =
          co_await packstore.read_into(found->data.pack_file, found->data.pack_offset, found->data.size_payload, dest);
      if (packstore.truncations() != epoch && attempt < kMovedPayloadRetries) continue;
      if (!r)
        co_return std::unexpected(
            with_frame(std::move(r.error()), "Failed to load payload into caller buffer from local storage."));
      co_return GetIntoResult{header, std::nullopt};
    }
    auto payload = co_await load_payload(packstore, found->data);
    if (packstore.truncations() != epoch && attempt < kMovedPayloadRetries) continue;
    if (!payload)
      co_return std::unexpected(with_frame(std::move(payload.error()), "Failed to load payload from local storage."));
    co_return GetIntoResult{header, std::move(*payload)};
  }
}

asio::awaitable<LocalImmutableStore::Res<LocalStoredFragment>> LocalImmutableStore::metadata_of(Partition partition,
                                                                                                Address address) {
  auto self = shared_from_this();
  auto found = co_await lookup(partition, address);
  if (!found)
    co_return std::unexpected(
        with_frame(std::move(found.error()),
                   fmt::format("Failed to read immutable store metadata {}.", fragment::to_string(address))));
  if (found->data.obliterated() || found->match < min_get_match()) co_return LocalStoredFragment{};
  fragment::Fragment header = header_of(found->data, settings_.all_evictable);
  if (found->data.pack_file != 0) header.flags |= is::kFlagPayloadPresent;
  co_return LocalStoredFragment{found->match, header, found->partition, std::nullopt};
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::resolve(Partition partition,
                                                                std::span<const Address> addresses,
                                                                std::span<QueryMatch> results) {
  auto self = shared_from_this();
  size_t k = std::min(addresses.size(), results.size());
  for (size_t i = 0; i < k; ++i) {
    auto found = co_await lookup(partition, addresses[i]);
    if (!found)
      co_return std::unexpected(
          with_frame(std::move(found.error()),
                     fmt::format("Failed to resolve immutable store {}.", fragment::to_string(addresses[i]))));
    if (found->data.obliterated() || found->match < min_resolve_match()) {
      results[i] = QueryMatch{};
      continue;
    }
    results[i] = QueryMatch{found->match, found->partition, found->context,
                            uint8_t(found->data.pack_file != 0 ? 1 : 0),
                            uint8_t((found->data.flags & is::kFlagEvictable) ? 1 : settings_.all_evictable)};
  }
  co_return StoreResult<void>{};
}

// ---------------------------------------------------------------------------------------
// The interface's forms

asio::awaitable<StoreResult<StoredFragment>> LocalImmutableStore::get(Partition partition, Address address) {
  auto r = co_await get_fragment(partition, address);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return StoredFragment{r->header, std::move(r->payload)};
}

asio::awaitable<StoreResult<ImmutableStore::GetInto>> LocalImmutableStore::get_into(Partition partition,
                                                                                    Address address,
                                                                                    std::span<uint8_t> dest) {
  auto r = co_await get_into_buffer(partition, address, DestinationBuffer{dest.data(), dest.size()});
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!r->payload) co_return GetInto{r->header, r->header.size_payload};
  // A fragment list's payload is its entries, not content: the reader reassembles it.
  if (r->header.is_list())
    co_return std::unexpected(Traced<StoreClientError>::from_message(fmt::format(
        "{} is a fragment list: its content is reassembled from the fragments it lists", fragment::to_string(address))));
  // A compressed leaf is decompressed into the destination (an uncompressed one was read
  // straight into it).
  if (dest.size() < r->header.size_content)
    co_return brel_error_set::fail<StoreClientError>(Oversized{fmt::format(
        "content of {} bytes exceeds the {} byte destination buffer", r->header.size_content, dest.size())});
  auto d = compress::decompress_fragment_into(r->header, r->payload->span(), dest);
  if (!d) co_return std::unexpected(brel_error_set::convert<StoreClientError>(std::move(d.error())));
  co_return GetInto{*d, r->header.size_content};
}

asio::awaitable<StoreResult<StoredMetadata>> LocalImmutableStore::metadata(Partition partition, Address address) {
  auto r = co_await metadata_of(partition, address);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return StoredMetadata{r->header, std::nullopt, r->match};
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
    if (auto r = is::check_payload_length(header, payload->size()); !r) co_return r;
  } else if (header.size_payload > FRAGMENT_SIZE_THRESHOLD) {
    co_return brel_error_set::fail<StoreClientError>(Oversized{fmt::format(
        "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on put", header.size_payload,
        FRAGMENT_SIZE_THRESHOLD)});
  }
  std::string addr = fragment::to_string(address);
  if (force && payload) {
    BREL_LOG_DEBUG(kTarget, "Force overwrite fragment in local store");
    auto r = co_await store_entry(partition, address, header, std::move(payload), true);
    if (!r) co_return std::unexpected(with_frame(std::move(r.error()), fmt::format("Failed to store in immutable store for put {}", addr)));
    co_return Res<void>{};
  }
  auto found = co_await lookup(partition, address);
  if (!found)
    co_return std::unexpected(
        with_frame(std::move(found.error()), fmt::format("Failed to find in immutable store for put {}.", addr)));
  if (found->match != MatchNone && found->data.size_content != header.size_content) {
    if (found->data.obliterated()) {
      BREL_LOG_WARN(kTarget, "Overwriting obliterated fragment at {}", addr);
    } else {
      co_return std::unexpected(Traced<StoreClientError>::from_message("Hash collision"));
    }
  }
  bool run = true;
  if (found->match == MatchFull) {
    uint32_t old = found->data.flags;
    run = (found->data.pack_file == 0 && payload) ||
          ((header.flags & is::kFlagEvictable) && !(old & is::kFlagEvictable)) || force;
    header.flags |= old & is::kFlagEvictable;
  }
  if (!run) co_return Res<void>{};
  auto r = co_await store_entry(partition, address, header, std::move(payload), force);
  if (!r)
    co_return std::unexpected(
        with_frame(std::move(r.error()), fmt::format("Failed to store in immutable store for put {}.", addr)));
  co_return Res<void>{};
}

asio::awaitable<IRes<void>> LocalImmutableStore::store_entry(const Partition& partition, const Address& address,
                                                             fragment::Fragment header, std::optional<Bytes> payload,
                                                             bool force) {
  if (header.size_payload == 0) co_return std::unexpected(Traced<Internal>::from_message("Invalid payload"));
  is::ImmutableData d{header.flags, header.size_payload, header.size_content, 0, 0, 0};
  uint32_t g = address.hash[0];
  Group& group = *groups_[g];
  uint32_t b = 0;
  BucketSlot* slot = nullptr;
  LockGuard guard;
  while (true) {
    uint64_t level = group.level.load();
    b = fan_out::bucket_of(address.hash[1], level);
    slot = &group.slot(b);
    guard = co_await slot->lock.exclusive();
    if (group.level.load() == level) break;
    guard.release();
  }
  if (!slot->bucket.loaded && root_) {
    auto r = co_await is::read_bucket(*root_, g, b, slot->bucket, group.dirty[b], maintenance_.get());
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  auto& bucket = slot->bucket;
  auto found = is::find_entry(bucket, address, partition, 3);
  is::ImmutableStoreEntry* existing = found.level != MatchNone ? &bucket.at(found.position) : nullptr;
  if (existing && existing->data.size_content != d.size_content) {
    if (existing->data.obliterated()) {
      BREL_LOG_WARN(kTarget, "Overwriting obliterated fragment for address: {}", fragment::to_string(address));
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
    auto stored = co_await group.packstore->store(*payload);
    if (!stored) {
      stored.error().push_context("Failed storing immutable data, packstore write failed");
      co_return std::unexpected(std::move(stored.error()));
    }
    d.pack_file = stored->first;
    d.pack_offset = static_cast<uint32_t>(stored->second);
  }
  d.last_access = now();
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
    IRes<Bytes> content = again ? co_await load_payload(*groups_[again->group]->packstore, again->data)
                                : IRes<Bytes>(std::unexpected(std::move(again.error())));
    if (content && (d.flags & 0xFE)) {
      auto dec = compress::decompress_fragment(fragment::Fragment{d.flags, d.size_payload, d.size_content},
                                               content->span());
      if (dec)
        content = std::move(dec->content);
      else
        content = std::unexpected(brel_error_set::convert<Internal>(std::move(dec.error())));
    }
    if (!content) {
      BREL_LOG_WARN(kTarget, "Store write verify failed: {}\n{}", content.error().to_string(), "");
      content.error().push_context("Failed to verify written data");
      co_return std::unexpected(std::move(content.error()));
    }
    auto digest = hash::blake3(content->span());
    if (digest != address.hash) {
      BREL_LOG_WARN(kTarget, "Store write verify failed: Hash verification failed {} != {}\n{}",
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
  Group& group = *groups_[g];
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
  Group& group = *self->groups_[g];
  {
    // Changes from here on start a new write.
    std::lock_guard lock(group.writer_mutex);
    group.writer_running = false;
  }
  if (!self->root_) co_return;
  for (uint32_t b = 0; b < 256; ++b) {
    BucketSlot* slot = group.existing_slot(b);
    if (!slot || !group.dirty[b].load()) continue;
    auto write = co_await group.write_lock.exclusive();
    if (!group.dirty[b].load()) continue;
    auto shared = co_await slot->lock.shared();
    (void)co_await is::flush_bucket(*self->root_, g, b, slot->bucket, group.dirty[b], group.bucket_version, false);
  }
  auto write = co_await group.write_lock.exclusive();
  co_await fan_out::ensure_level_marker(*self->root_, g, group.disk_level, group.level.load(), false);
}

asio::awaitable<IRes<void>> LocalImmutableStore::commit_group(uint32_t g, bool sync) {
  auto self = shared_from_this();
  Group& group = *groups_[g];
  const Path& root = *root_;
  auto write = co_await group.write_lock.exclusive();
  uint64_t level = group.level.load();
  if (!group.any_dirty() && group.disk_level.load() == level) {
    if (sync) {
      auto synced = co_await group.packstore->sync(true);
      if (!synced) co_return std::unexpected(std::move(synced.error()));
    }
    co_return IRes<void>{};
  }
  std::optional<Traced<Internal>> remembered;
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
      std::vector<LockGuard> guards;
      guards.reserve(next);
      for (uint32_t i = 0; i < next; ++i) guards.push_back(co_await group.slot(i).lock.exclusive());
      for (uint32_t i = 0; i < level && !remembered; ++i) {
        BucketSlot& slot = group.slot(i);
        if (!slot.bucket.loaded) {
          auto r = co_await is::read_bucket(root, g, i, slot.bucket, group.dirty[i], maintenance_.get());
          if (!r) remembered = std::move(r.error());
        }
      }
      if (!remembered) {
        std::vector<std::vector<is::ImmutableStoreEntry>> lists(next);
        for (uint32_t i = 0; i < level; ++i) {
          auto& bucket = group.slot(i).bucket;
          for (auto& e : bucket.entries) lists[fan_out::bucket_of(e.hash[1], next)].push_back(e);
          bucket.entries = {};
          bucket.index = {};
        }
        for (uint32_t i = 0; i < next; ++i) {
          auto& bucket = group.slot(i).bucket;
          for (auto& e : lists[i]) is::insert_entry(bucket, e);
          bucket.loaded = true;
          if (!lists[i].empty()) group.dirty[i].store(1);
        }
        group.level.store(next);
        level = next;
      }
      guards.clear();
    }
  }
  // The payloads go to disk before any bucket that refers to them; when they cannot, no
  // bucket is written and the flush fails.
  if (sync) {
    auto synced = co_await group.packstore->sync(true);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));

  bool changed = group.bucket_version == 5 && group.disk_level.load() != level;
  std::optional<Traced<Internal>> first;
  if (!changed) {
    for (uint32_t i = 0; i < level; ++i) {
      if (!group.dirty[i].load()) continue;
      BucketSlot& slot = group.slot(i);
      auto s = co_await slot.lock.shared();
      auto r = co_await is::flush_bucket(root, g, i, slot.bucket, group.dirty[i], group.bucket_version, sync);
      if (!r && !first) first = std::move(r.error());
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return IRes<void>{};
  }

  // The switch to the new level is the one the mutable store uses; the ".new" files are
  // written without a flush of their own, since the switch flushes them all before
  // "level.pending" can make the recovery trust them.
  fan_out::NewBucketWriter<Internal> write_new = [&group](uint32_t i, Path new_file) -> asio::awaitable<IRes<bool>> {
    BucketSlot& slot = group.slot(i);
    auto s = co_await slot.lock.shared();
    // A bucket the old level has a file for is always rewritten (empty or not), so that
    // the rename replaces the old file; a new empty bucket gets no file.
    if (slot.bucket.entries.empty() && i >= group.disk_level.load()) co_return false;
    auto file_lock = co_await slot.bucket.file_lock.exclusive();
    group.dirty[i].store(0);
    auto r = co_await is::write_bucket(std::move(new_file), slot.bucket, std::move(file_lock), group.bucket_version,
                                       group.dirty[i], false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return true;
  };
  auto switched = co_await fan_out::switch_level<Internal>(fan_out::group_dir(root, g), static_cast<uint8_t>(g),
                                                           group.disk_level.load(), level, group.dirty,
                                                           std::move(write_new));
  if (!switched) co_return switched;
  group.disk_level.store(level);
  co_return IRes<void>{};
}

asio::awaitable<StoreResult<void>> LocalImmutableStore::flush(bool sync) {
  auto self = shared_from_this();
  if (!root_) co_return StoreResult<void>{};
  std::vector<uint32_t> dirty_groups;
  for (uint32_t g = 0; g < 256; ++g)
    if (groups_[g]->any_dirty()) dirty_groups.push_back(g);
  if (dirty_groups.empty()) co_return StoreResult<void>{};
  auto executor = co_await asio::this_coro::executor;
  std::mutex mutex;
  std::optional<Traced<Internal>> first;
  Latch latch(dirty_groups.size());
  for (uint32_t g : dirty_groups) {
    asio::co_spawn(executor, commit_group(g, sync),
                   [&](std::exception_ptr e, IRes<void> r) {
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
                   });
  }
  co_await latch.wait();
  if (first) co_return std::unexpected(with_frame(std::move(*first), "Failed to flush store to disk"));
  co_return StoreResult<void>{};
}

namespace {

struct IdleSweep {
  std::atomic<size_t> remaining{0};
  std::atomic<bool> failed{false};
  Latch decided{1};
};

// One group's part of the idle wait: its buckets in order, each given the full limit anew
// to be taken shared; false as soon as one is not, or when another group already failed.
asio::awaitable<bool> sweep_group(std::shared_ptr<LocalImmutableStore> keep, LocalImmutableStore::Group& group,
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

asio::awaitable<bool> LocalImmutableStore::wait_idle(uint64_t seconds, uint32_t nanoseconds) {
  auto self = shared_from_this();
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds) +
                                                                               std::chrono::nanoseconds(nanoseconds));
  auto executor = co_await asio::this_coro::executor;
  // One task per group, all at once. The first group that fails decides the result; the
  // others stop at their next bucket.
  auto sweep = std::make_shared<IdleSweep>();
  sweep->remaining = groups_.size();
  for (auto& group : groups_) {
    asio::co_spawn(executor, sweep_group(self, *group, limit, sweep), [sweep](std::exception_ptr e, bool idle) {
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

asio::awaitable<uint64_t> LocalImmutableStore::entry_count() {
  auto self = shared_from_this();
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

namespace immutable_store {
asio::awaitable<brel_error_set::Result<std::shared_ptr<ImmutableStore>, StoreClientError>> create_for_repository(
    RepositoryStoreOptions options) {
  auto store = co_await LocalImmutableStore::open(options.path, options.settings);
  if (!store)
    co_return std::unexpected(with_frame(std::move(store.error()), "Failed to create data store for repository."));
  (*store)->set_limits(options.max_size.value_or(0), options.max_capacity.value_or(0), false);
  if (options.verify) (void)co_await (*store)->load_all();
  co_return std::shared_ptr<ImmutableStore>(*store);
}
}  // namespace immutable_store

}  // namespace brel_storage::local
