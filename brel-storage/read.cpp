#include "brel-storage/read.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-storage/compress.h"
#include "brel-storage/defragment.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/immutable_store_checks.h"
#include "brel-storage/in_flight_uploads.h"
#include "brel-storage/local/mutable_store_interface.h"
#include "brel-storage/store_types.h"

namespace brel_storage::read {

namespace es = brel_error_set;
namespace lg = brel_base::log;
using fragment::Fragment;

namespace {

std::atomic<int64_t> g_remote_fetches{0};

// Counts one remote fetch for as long as it lives (also when the read is dropped).
struct RemoteFetchGauge {
  RemoteFetchGauge() { g_remote_fetches.fetch_add(1, std::memory_order_relaxed); }
  ~RemoteFetchGauge() { g_remote_fetches.fetch_sub(1, std::memory_order_relaxed); }
  RemoteFetchGauge(const RemoteFetchGauge&) = delete;
  RemoteFetchGauge& operator=(const RemoteFetchGauge&) = delete;
};


std::string hex(const fragment::Hash& h) { return fragment::to_hex(h); }

Error address_not_found(const fragment::Address& address,
                        std::source_location loc = std::source_location::current()) {
  return Error::make(es::AddressNotFound{raw_address(address)}, loc);
}

Error oversized(std::string text, std::source_location loc = std::source_location::current()) {
  return Error::make(es::Oversized{std::move(text)}, loc);
}

// Reads of sub-fragments always deliver content.
ReadRequest content_request(ReadRequest request) {
  request.options.decompress = true;
  return request;
}

// One remote get through the session slot (the acquire counts as part of the request).
asio::awaitable<TransportResult<RemoteFragment>> remote_get(const RemoteSessionSlotRef& remote,
                                                           fragment::Address address,
                                                           bool get_variant) {
  auto session = co_await remote->acquire_pending();
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (get_variant) co_return co_await session->storage->get_variant(session->id, address);
  co_return co_await session->storage->get(session->id, address);
}

asio::awaitable<TransportResult<RemoteResolved>> remote_get_resolved(
    const RemoteSessionSlotRef& remote, fragment::Address key) {
  auto session = co_await remote->acquire_pending();
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await session->storage->get_resolved(session->id, key);
}

// Whether the server healed its copy; any failure of the request counts as not healed.
asio::awaitable<bool> request_heal(const RemoteSessionSlotRef& remote, fragment::Address address) {
  auto session = co_await remote->acquire_pending();
  if (!session) co_return false;
  auto status = co_await session->storage->verify(session->id, address, true);
  co_return status && *status == kVerifyHealed;
}

// Allocates a content buffer of n bytes; an allocation the process cannot make is an
// error, not a crash.
Result<Bytes> allocate_content(uint64_t n, std::source_location loc = std::source_location::current()) {
  try {
    return Bytes::allocate(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return std::unexpected(oversized(fmt::format("content of {} bytes cannot be allocated", n), loc));
  }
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
  auto h = compress::decompress_fragment_into(header, payload, std::span(content.mutable_data(), content.size()));
  if (!h) return std::unexpected(std::move(h.error()));
  return compress::Decompressed{*h, std::move(content)};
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
  if (auto sized = check_stored_sizes(fetched); !sized) return std::unexpected(std::move(sized.error()));
  return decompress_and_verify(decompress, verify, std::move(fetched), address);
}

}  // namespace

std::pair<uint64_t, uint64_t> clamp(const std::optional<ReadRange>& range, uint64_t length) {
  if (!range) return {0, length};
  const uint64_t s = std::min(range->start, length);
  const uint64_t e = std::max(s, std::min(range->end, length));
  return {s, e};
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
  if (o.read_local && request.store) {
    auto local = co_await get_with_retry(request.store, request.partition, address, request.retry_sleep);
    if (local) {
      auto checked = check_fetched(o.decompress, o.verify, std::move(*local), address);
      if (checked) co_return std::move(*checked);
      if (is_kind<es::NotSupported>(checked.error())) co_return std::unexpected(std::move(checked.error()));
      BREL_LOG_DEBUG(kLogTarget, "Fragment {} failed decompression/verification: {}", hex(address.hash),
                     checked.error().to_string());
      local_corrupt = true;
    }
  }

  if (!o.fetch_remote) co_return std::unexpected(address_not_found(address));
  if (!request.remote) co_return std::unexpected(address_not_found(address));

  bool healed = false;
  for (;;) {
    auto fetched = co_await fetch_remote(request.remote, address, o.get_variant, request.retry_sleep);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The remote holds what it delivered; the local copy records that.
    fetched->header.flags |= fragment::FRAGMENT_DURABLE;
    const Fragment stored_header = fetched->header;
    const Bytes stored_payload = fetched->payload;
    const bool keep_copy = o.store_fetched || local_corrupt ||
                           (stored_header.flags & fragment::FRAGMENT_OPTION_BIT16) != 0;
    // Nothing enters the local store unverified.
    const bool verify = o.verify || local_corrupt || keep_copy;
    auto checked = check_fetched(o.decompress, verify, std::move(*fetched), address);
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

bool verify_in_buffer(uint64_t content_size, const fragment::Hash& hash, std::span<const uint8_t> buffer) {
  if (buffer.size() < content_size) {
    BREL_LOG_DEBUG(kLogTarget, "Fragment {} claims {} bytes of content, more than its destination holds",
                   hex(hash), content_size);
    return false;
  }
  const auto digest = hash::blake3(buffer.first(static_cast<size_t>(content_size)));
  if (digest == hash) return true;
  BREL_LOG_DEBUG(kLogTarget, "Fragment {} failed verification in caller buffer, got {}", hex(hash), hex(digest));
  return false;
}

Result<uint64_t> copy_into_buffer(std::span<const uint8_t> input, std::span<uint8_t> dest,
                                  std::source_location loc) {
  if (dest.size() < input.size()) {
    return std::unexpected(oversized(
        fmt::format("content of {} bytes exceeds the {} byte destination buffer", input.size(), dest.size()),
        loc));
  }
  if (!input.empty()) std::memcpy(dest.data(), input.data(), input.size());
  return input.size();
}

asio::awaitable<Result<uint64_t>> copy_fragment_range(FetchedFragment fetched, std::optional<ReadRange> range,
                                                      std::span<uint8_t> dest, uint64_t depth,
                                                      ReadRequest request) {
  const auto [start, end] = clamp(range, fetched.header.size_content);
  if (end <= start) co_return 0;
  const uint64_t n = end - start;
  if (fetched.header.is_list()) {
    if (dest.size() < n) {
      co_return std::unexpected(oversized(
          fmt::format("content of {} bytes exceeds the {} byte destination buffer", n, dest.size())));
    }
    defragment::Destination piece{dest.first(static_cast<size_t>(n)), {}};
    auto r = co_await defragment::defragment(content_request(std::move(request)), std::move(fetched), start,
                                             end, piece, depth);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return n;
  }
  if (end > fetched.payload.size()) {
    co_return std::unexpected(internal_error(fmt::format("content range {}..{} reaches past the {} byte root",
                                                         start, end, fetched.payload.size())));
  }
  auto copied = copy_into_buffer(fetched.payload.span().subspan(static_cast<size_t>(start), static_cast<size_t>(n)),
                                 dest);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return n;
}

namespace {

Result<void> check_max(const ReadOptions& o, const Fragment& header,
                       std::source_location loc = std::source_location::current()) {
  if (o.max_content_size && header.size_content > *o.max_content_size) {
    return std::unexpected(oversized(fmt::format("fragment size_content {} exceeds caller-supplied max {}",
                                                 header.size_content, *o.max_content_size),
                                     loc));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<Bytes>> read_immutable(ReadRequest request, std::optional<ReadRange> range) {
  request.options.decompress = true;
  auto fetched = co_await read_fragment(request);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto r = check_max(request.options, fetched->header); !r) co_return std::unexpected(std::move(r.error()));
  const auto [start, end] = clamp(range, fetched->header.size_content);
  if (end <= start) co_return Bytes{};
  if (fetched->header.is_list()) {
    auto bounded = co_await defragment::check_content_bound(content_request(request), *fetched, start, end);
    if (!bounded) co_return std::unexpected(std::move(bounded.error()));
    auto buffer = allocate_content(end - start);
    if (!buffer) co_return std::unexpected(std::move(buffer.error()));
    defragment::Destination dest{std::span(buffer->mutable_data(), buffer->size()), *buffer};
    auto r = co_await defragment::defragment(request, std::move(*fetched), start, end, dest, 0);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*buffer);
  }
  if (end > fetched->payload.size()) {
    co_return std::unexpected(internal_error(
        fmt::format("unexpected size: buffer {} vs range {}..{}", fetched->payload.size(), start, end)));
  }
  co_return fetched->payload.slice(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

asio::awaitable<Result<Fragment>> read_immutable_into(ReadRequest request, std::optional<ReadRange> range,
                                                  std::span<uint8_t> dest) {
  request.options.decompress = false;
  auto fetched = co_await read_fragment(request);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto r = check_max(request.options, fetched->header); !r) co_return std::unexpected(std::move(r.error()));
  const auto [start, end] = clamp(range, fetched->header.size_content);
  if (end <= start) co_return fetched->header;
  const uint64_t n = end - start;
  if (dest.size() != n) {
    co_return std::unexpected(internal_error(fmt::format("unexpected size: slice {} vs range {}", dest.size(), n)));
  }
  const Fragment header = fetched->header;
  if (header.is_list()) {
    // The slice has exactly the range's length: the pieces are written into it directly.
    defragment::Destination piece{dest, {}};
    auto r = co_await defragment::defragment(content_request(request), std::move(*fetched), start, end, piece, 0);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return header;
  }
  std::span<const uint8_t> content = fetched->payload.span();
  std::optional<compress::Decompressed> decompressed;
  const char* what = "buffer";
  if (fetched->header.is_compressed()) {
    auto d = compress::decompress_fragment(fetched->header, content);
    if (!d) {
      auto err = std::move(d.error());
      err.push_context("decompress failed");
      co_return std::unexpected(std::move(err));
    }
    decompressed = std::move(*d);
    content = decompressed->content.span();
    what = "decompressed";
  }
  // The bytes of [start, end) the content really holds.
  const uint64_t available = start < content.size() ? std::min<uint64_t>(end, content.size()) - start : 0;
  if (available != dest.size()) {
    co_return std::unexpected(
        internal_error(fmt::format("unexpected size: slice {} vs {} {}", dest.size(), what, available)));
  }
  std::memcpy(dest.data(), content.data() + start, static_cast<size_t>(n));
  co_return header;
}

asio::awaitable<Result<BufferRead>> read_into_buffer(ReadRequest request, std::span<uint8_t> dest, uint64_t depth,
                                                     bool local_only) {
  const ReadOptions o = request.options;
  const auto& address = request.address;
  // 1. The local store decompresses straight into the destination.
  if (o.read_local && request.store) {
    auto got = co_await request.store->get_into(request.partition, address, dest);
    if (got) {
      const bool trusted = !o.verify || verify_in_buffer(got->written, address.hash, dest);
      if (trusted) co_return BufferRead{true, got->fragment, got->written};
    } else if (is_kind<es::Oversized>(got.error())) {
      co_return std::unexpected(oversized(got.error().to_string()));
    }
  }
  // 2. Only the remote is left.
  if (local_only || !o.fetch_remote || !request.remote) co_return BufferRead{};
  // 3. The fragment as stored.
  ReadRequest remote = request;
  remote.options.decompress = false;
  remote.options.verify = false;
  remote.options.read_local = false;
  auto fetched = co_await read_fragment(remote);
  if (!fetched) co_return BufferRead{};
  const Fragment header = fetched->header;
  // 4. Sizes against the payload.
  if (auto ok = immutable_store::check_payload_length(header, fetched->payload.size()); !ok) {
    BREL_LOG_DEBUG(kLogTarget, "Fragment {} arrived with sizes its payload does not match: {}", hex(address.hash),
                   ok.error().to_string());
    co_return BufferRead{false, header, 0};
  }
  // 5. The caller's limit.
  if (o.max_content_size && *o.max_content_size < header.size_content) co_return BufferRead{false, header, 0};
  // 6. A compressed leaf is decompressed into the destination.
  if (header.is_compressed() && !header.is_list()) {
    if (dest.size() < header.size_content) {
      co_return std::unexpected(oversized(fmt::format("content of {} bytes exceeds the {} byte destination buffer",
                                                      header.size_content, dest.size())));
    }
    auto d = compress::decompress_fragment_into(header, fetched->payload.span(), dest);
    if (!d) {
      BREL_LOG_DEBUG(kLogTarget, "Fragment {} failed decompression into caller buffer: {}", hex(address.hash),
                     d.error().to_string());
      co_return BufferRead{false, header, 0};
    }
    if (o.verify && !verify_in_buffer(d->size_content, address.hash, dest)) co_return BufferRead{false, header, 0};
    co_return BufferRead{true, header, d->size_content};
  }
  // 7. A fragment list is opened (and checked) and reassembled into the destination.
  if (header.is_list()) {
    auto opened = decompress_and_verify(true, o.verify, std::move(*fetched), address);
    if (!opened) {
      BREL_LOG_DEBUG(kLogTarget, "Fragment {} failed to open as a list: {}", hex(address.hash),
                     opened.error().to_string());
      co_return BufferRead{false, header, 0};
    }
    auto n = co_await copy_fragment_range(std::move(*opened), std::nullopt, dest, depth, request);
    if (!n) co_return std::unexpected(std::move(n.error()));
    co_return BufferRead{true, header, *n};
  }
  // 8. A plain leaf is copied.
  if (header.size_content != header.size_payload) co_return BufferRead{false, header, 0};
  auto n = copy_into_buffer(fetched->payload.span(), dest);
  if (!n) co_return std::unexpected(std::move(n.error()));
  const bool ok = !o.verify || verify_in_buffer(*n, address.hash, dest);
  co_return BufferRead{ok, header, ok ? *n : 0};
}

asio::awaitable<Result<ResolvedRead>> read_resolved(ReadRequest request, std::shared_ptr<MutableStore> mutable_store) {
  constexpr uint32_t kResolveKind = 7;
  const ReadOptions o = request.options;
  const fragment::Address key = request.address;

  // 1. The local mapping.
  if (o.read_local && mutable_store) {
    auto mapped = co_await mutable_store->load(request.partition, key.hash, kResolveKind);
    if (mapped && *mapped && !is_zero_value(**mapped)) {
      fragment::Address resolved{**mapped, key.context};
      ReadRequest local = request.with_address(resolved);
      local.options.decompress = true;
      local.options.fetch_remote = false;
      auto got = co_await read_fragment(std::move(local));
      if (got) co_return ResolvedRead{resolved, std::move(*got)};
    }
  }
  // 2. The remote gate.
  if (!o.fetch_remote) co_return std::unexpected(address_not_found(key));
  if (!request.remote) co_return std::unexpected(address_not_found(key));

  bool healed = false;
  for (;;) {
    // 3. Resolve remotely, with back-off and reconnects.
    std::optional<RemoteResolved> answer;
    {
      RemoteFetchGauge gauge;
      auto backoff = store_default_backoff();
      int reconnects = 0;
      for (;;) {
        auto got = co_await remote_get_resolved(request.remote, key);
        if (got) {
          answer = std::move(*got);
          break;
        }
        if (got.error().inner.is<es::SlowDown>()) {
          if (co_await backoff_wait(backoff, request.retry_sleep)) continue;
          co_return std::unexpected(Error::make(es::SlowDown{}));
        }
        Error converted = from_transport(std::move(got.error()), key);
        if (is_kind<es::NotConnected>(converted) && reconnects < 5) {
          ++reconnects;
          request.remote->invalidate_cached();
          if (co_await backoff_wait(backoff, request.retry_sleep)) continue;
        }
        co_return std::unexpected(std::move(converted));
      }
    }
    if (answer->address.hash_is_zero()) co_return std::unexpected(address_not_found(key));
    const fragment::Address resolved = answer->address;
    Fragment stored_header = answer->fragment;
    stored_header.flags |= fragment::FRAGMENT_DURABLE;
    const Bytes stored_payload = answer->payload;
    const bool keep_copy = o.store_fetched || (stored_header.flags & fragment::FRAGMENT_OPTION_BIT16) != 0;
    // 4. Check against the resolved address (always when a copy will be kept).
    auto checked = decompress_and_verify(true, o.verify || keep_copy,
                                         FetchedFragment{stored_header, answer->payload}, resolved);
    if (checked) {
      // 5. Local copies: the fragment, then the mapping.
      if (keep_copy && request.store) {
        auto storing = request.store->store(request.partition, resolved, stored_header, stored_payload, false);
        auto stored = co_await std::move(storing);
        if (stored && mutable_store) {
          (void)co_await mutable_store->store(request.partition, key.hash, resolved.hash, kResolveKind);
        }
      }
      co_return ResolvedRead{resolved, std::move(*checked)};
    }
    // 6. A corrupt answer: one heal.
    Error err = std::move(checked.error());
    if (is_kind<es::NotSupported>(err)) co_return std::unexpected(std::move(err));
    if (healed) {
      BREL_LOG_ERROR(kLogTarget, "Key {} resolved to {}, still corrupt after heal: {}", hex(key.hash),
                     hex(resolved.hash), err.to_string());
      co_return std::unexpected(std::move(err));
    }
    BREL_LOG_WARN(kLogTarget, "Key {} resolved to {}: {}. Attempting heal.", hex(key.hash), hex(resolved.hash),
                  err.to_string());
    const bool did_heal = co_await request_heal(request.remote, resolved);
    if (!did_heal) {
      BREL_LOG_ERROR(kLogTarget, "Server did not heal fragment {}", hex(resolved.hash));
      co_return std::unexpected(std::move(err));
    }
    BREL_LOG_DEBUG(kLogTarget, "Server healed fragment {}, resolving again", hex(resolved.hash));
    healed = true;
  }
}

asio::awaitable<StoreResult<QueryMatch>> query_one(ImmutableStoreRef store, fragment::Partition partition,
                                                    fragment::Address address) {
  QueryMatch slot{};
  auto r = co_await store->resolve(partition, std::span(&address, 1), std::span(&slot, 1));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return slot;
}

}  // namespace brel_storage::read
