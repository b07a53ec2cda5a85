#include "brel-storage/read_fragment.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-storage/compress.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/immutable_store_checks.h"
#include "brel-storage/in_flight_uploads.h"
#include "brel-storage/store_types.h"

namespace brel_storage::read_fragment {

namespace es = brel_error_set;
namespace lg = brel_base::log;
using fragment::Fragment;

namespace {

std::atomic<int64_t> g_remote_fetches{0};

std::string hex(const fragment::Hash& h) { return fragment::to_hex(h); }

Error address_not_found(const fragment::Address& address,
                        std::source_location loc = std::source_location::current()) {
  return Error::make(es::AddressNotFound{raw_address(address)}, loc);
}

// The context of a local copy that failed its check when nothing can replace it.
std::string stored_copy_damaged(const fragment::Address& address) {
  return fmt::format("Stored fragment {} failed its check and no other copy can be fetched", hex(address.hash));
}

// One remote get through the session slot (the acquire counts as part of the request).
asio::awaitable<TransportResult<RemoteFragment>> remote_get(const RemoteSessionSlotRef& remote,
                                                           fragment::Address address,
                                                           bool get_variant) {
  BREL_CO_TRY(auto session, co_await remote->acquire_pending());
  if (get_variant) co_return co_await session.storage->get_variant(session.id, address);
  co_return co_await session.storage->get(session.id, address);
}

// Buffers for decompressed leaves, reused: memory that was touched before costs no page
// faults, and a read decompresses one leaf after another into the same few buffers.
class LeafBufferPool {
 public:
  static constexpr size_t kBufferSize = FRAGMENT_SIZE_THRESHOLD;
  static constexpr size_t kMaxPooled = 256;  // 64 MiB kept at most

  static LeafBufferPool& instance() {
    static LeafBufferPool* pool = new LeafBufferPool();  // lives as long as the process
    return *pool;
  }

  Bytes take(size_t n) {
    if (n > kBufferSize) return Bytes::allocate(n);
    uint8_t* buffer = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = free_.back();
        free_.pop_back();
      }
    }
    if (buffer == nullptr) buffer = new uint8_t[kBufferSize];
    return Bytes::adopt(std::shared_ptr<uint8_t[]>(buffer, [](uint8_t* b) { instance().give(b); }), n);
  }

 private:
  void give(uint8_t* buffer) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kMaxPooled) {
        free_.push_back(buffer);
        return;
      }
    }
    delete[] buffer;
  }

  std::mutex mutex_;
  std::vector<uint8_t*> free_;
};

// A compressed fragment's content: a leaf into a pooled buffer, anything else as the
// decompressor allocates it.
Result<compress::Decompressed> decompress_content(const Fragment& header, std::span<const uint8_t> payload) {
  if (header.is_list() || header.size_content > LeafBufferPool::kBufferSize) {
    return compress::decompress_fragment(header, payload);
  }
  Bytes content = LeafBufferPool::instance().take(static_cast<size_t>(header.size_content));
  auto h = BREL_TRY(compress::decompress_fragment_into(header, payload, std::span(content.mutable_data(), content.size())));
  return compress::Decompressed{h, std::move(content)};
}

// Whether a fragment as stored holds no more content than its header lets a read hand out:
// an uncompressed leaf's payload is its whole content, and a fragment list holds entries
// and stands for content reaching past its last entry's start. A copy that fails is
// damaged: read on, it would give a cut (or no) content as the whole. (A payload shorter
// than its content size is refused where the content is cut from it; a compressed leaf is
// held to its size by decompression.)
Result<void> check_stored_sizes(const FetchedFragment& fetched,
                                std::source_location loc = std::source_location::current()) {
  const Fragment& h = fetched.header;
  const auto payload = fetched.payload.span();
  if (h.is_list()) {
    const size_t n = fragment_list::entry_count(payload.size());
    if (n == 0) {
      return std::unexpected(
          internal_error(fmt::format("fragment list of {} bytes holds no entry", payload.size()), loc));
    }
    const uint64_t first = fragment_list::read_entry(payload, 0).offset_content;
    const uint64_t last = fragment_list::read_entry(payload, n - 1).offset_content;
    // Decreasing offsets are the reassembly's to report.
    if (last >= first && h.size_content <= last - first) {
      return std::unexpected(internal_error(
          fmt::format("fragment list stands for {} bytes of content but its last entry starts at {}", h.size_content,
                      last - first),
          loc));
    }
  } else if (!h.is_compressed() && payload.size() > h.size_content) {
    return std::unexpected(internal_error(
        fmt::format("fragment size_content {} does not match its {} byte payload", h.size_content, payload.size()),
        loc));
  }
  return {};
}

// The checks of a fragment as read: its sizes, then decompression and hash as asked.
Result<FetchedFragment> check_fetched(bool decompress, bool verify, FetchedFragment fetched,
                                      const fragment::Address& address) {
  BREL_TRY(check_stored_sizes(fetched));
  return decompress_and_verify(decompress, verify, std::move(fetched), address);
}

}  // namespace

RemoteFetchGauge::RemoteFetchGauge() { g_remote_fetches.fetch_add(1, std::memory_order_relaxed); }
RemoteFetchGauge::~RemoteFetchGauge() { g_remote_fetches.fetch_sub(1, std::memory_order_relaxed); }

asio::awaitable<bool> request_heal(const RemoteSessionSlotRef& remote, fragment::Address address) {
  auto session = co_await remote->acquire_pending();
  if (!session) co_return false;
  auto status = co_await session->storage->verify(session->id, address, true);
  co_return status && *status == kVerifyHealed;
}

int64_t remote_fetches_in_flight() { return g_remote_fetches.load(std::memory_order_relaxed); }

asio::awaitable<Result<FetchedFragment>> get_with_retry(ImmutableStoreRef store,
                                                        fragment::Partition partition,
                                                        fragment::Address address,
                                                        RetrySleep sleep) {
  auto backoff = store_default_backoff();
  for (;;) {
    auto got = co_await store->get(partition, address);
    if (got) {
      if (got->payload) co_return FetchedFragment{got->fragment, std::move(*got->payload)};
      co_return std::unexpected(Error::from_source(
          es::Traced<StoreClientError>::from_message("store reported a match but served no payload"),
          "store get failed"));
    }
    auto& err = got.error();
    if (is_kind<es::SlowDown>(err)) {
      if (co_await backoff_wait(backoff, sleep)) continue;
      co_return std::unexpected(Error::make(es::SlowDown{}));
    }
    if (is_kind<es::AddressNotFound>(err) || is_kind<es::PayloadNotFound>(err)) {
      co_return std::unexpected(address_not_found(address));
    }
    co_return std::unexpected(Error::from_source(std::move(err), "store get failed"));
  }
}

Result<FetchedFragment> decompress_and_verify(bool decompress, bool verify, FetchedFragment fetched,
                                              const fragment::Address& address) {
  if (!decompress && !verify) return fetched;
  std::optional<compress::Decompressed> content;
  if (fetched.header.is_compressed()) {
    auto d = decompress_content(fetched.header, fetched.payload.span());
    if (!d) {
      auto err = std::move(d.error());
      err.push_context("failed to decompress fragment");
      return std::unexpected(std::move(err));
    }
    content = std::move(*d);
  }
  if (verify) {
    const auto digest = hash::blake3(content ? content->content.span() : fetched.payload.span());
    if (digest != address.hash) {
      return std::unexpected(internal_error("fragment hash mismatch, got " + hex(digest)));
    }
  }
  if (decompress && content) return FetchedFragment{content->fragment, std::move(content->content)};
  return fetched;
}

asio::awaitable<Result<FetchedFragment>> fetch_remote(RemoteSessionSlotRef remote,
                                                      fragment::Address address, bool get_variant,
                                                      RetrySleep sleep) {
  RemoteFetchGauge gauge;
  auto backoff = store_default_backoff();
  int reconnects = 0;
  for (;;) {
    auto got = co_await remote_get(remote, address, get_variant);
    if (got) co_return FetchedFragment{got->fragment, std::move(got->payload)};
    if (got.error().inner.is<es::SlowDown>()) {
      if (co_await backoff_wait(backoff, sleep)) continue;
      co_return std::unexpected(Error::make(es::SlowDown{}));
    }
    Error converted = from_transport(std::move(got.error()), address);
    if (is_kind<es::NotConnected>(converted) && reconnects < 5) {
      ++reconnects;
      remote->invalidate_cached();
      if (co_await backoff_wait(backoff, sleep)) continue;
    }
    co_return std::unexpected(std::move(converted));
  }
}

asio::awaitable<Result<FetchedFragment>> read_fragment(ReadRequest request) {
  const auto& o = request.options;
  const auto& address = request.address;
  if (address.hash_is_zero()) co_return FetchedFragment{};

  // A write of the same fragment in this process: read what it leaves behind.
  if (auto pending = InFlightUploads::lookup(InFlightKey{request.partition, address})) {
    co_await pending->wait();
  }

  bool local_corrupt = false;
  std::optional<Error> local_damage;
  if (o.read_local && request.store) {
    auto local = co_await get_with_retry(request.store, request.partition, address, request.retry_sleep);
    if (local) {
      auto checked = check_fetched(o.decompress, o.verify, std::move(*local), address);
      if (checked) co_return std::move(*checked);
      if (is_kind<es::NotSupported>(checked.error())) co_return std::unexpected(std::move(checked.error()));
      BREL_LOG_DEBUG(kLogTarget, "Fragment {} failed decompression/verification: {}", hex(address.hash),
                     checked.error().to_string());
      local_corrupt = true;
      local_damage.emplace(std::move(checked.error()));
    }
  }

  if (!o.fetch_remote || !request.remote) {
    // Nothing can replace a damaged local copy: the caller learns that the stored bytes
    // failed their check, not that the fragment is missing.
    if (local_damage) {
      local_damage->push_context(stored_copy_damaged(address));
      co_return std::unexpected(std::move(*local_damage));
    }
    co_return std::unexpected(address_not_found(address));
  }

  bool healed = false;
  for (;;) {
    BREL_CO_TRY(auto fetched, co_await fetch_remote(request.remote, address, o.get_variant, request.retry_sleep));
    // The remote holds what it delivered; the local copy records that.
    fetched.header.flags |= fragment::FRAGMENT_DURABLE;
    const Fragment stored_header = fetched.header;
    const Bytes stored_payload = fetched.payload;
    const bool keep_copy = o.store_fetched || local_corrupt ||
                           (stored_header.flags & fragment::FRAGMENT_OPTION_BIT16) != 0;
    // Nothing enters the local store unverified.
    const bool verify = o.verify || local_corrupt || keep_copy;
    auto checked = check_fetched(o.decompress, verify, std::move(fetched), address);
    if (checked) {
      if (keep_copy && request.store) {
        auto storing = request.store->store(request.partition, address, stored_header, stored_payload, local_corrupt);
        (void)co_await std::move(storing);
      }
      co_return std::move(*checked);
    }
    Error err = std::move(checked.error());
    if (is_kind<es::NotSupported>(err)) co_return std::unexpected(std::move(err));
    if (healed) {
      BREL_LOG_ERROR(kLogTarget, "Fragment {} still corrupt after heal: {}", hex(address.hash), err.to_string());
      co_return std::unexpected(std::move(err));
    }
    BREL_LOG_WARN(kLogTarget, "Fragment {}: {}. Attempting heal.", hex(address.hash), err.to_string());
    const bool did_heal = co_await request_heal(request.remote, address);
    if (!did_heal) {
      BREL_LOG_ERROR(kLogTarget, "Server did not heal fragment {}", hex(address.hash));
      co_return std::unexpected(std::move(err));
    }
    BREL_LOG_DEBUG(kLogTarget, "Server healed fragment {}, retrying fetch", hex(address.hash));
    healed = true;
  }
}

asio::awaitable<StoreResult<QueryMatch>> query_one(ImmutableStoreRef store, fragment::Partition partition,
                                                    fragment::Address address) {
  QueryMatch slot{};
  BREL_CO_CHECK(co_await store->resolve(partition, std::span(&address, 1), std::span(&slot, 1)));
  co_return slot;
}

}  // namespace brel_storage::read_fragment
