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

asio::awaitable<TransportResult<RemoteResolved>> remote_get_resolved(
    const RemoteSessionSlotRef& remote, fragment::Address key) {
  BREL_CO_TRY(auto session, co_await remote->acquire_pending());
  co_return co_await session.storage->get_resolved(session.id, key);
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

}  // namespace

std::pair<uint64_t, uint64_t> clamp(const std::optional<ReadRange>& range, uint64_t length) {
  if (!range) return {0, length};
  const uint64_t s = std::min(range->start, length);
  const uint64_t e = std::max(s, std::min(range->end, length));
  return {s, e};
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
    BREL_CO_CHECK(co_await defragment::defragment(content_request(std::move(request)), std::move(fetched), start,
                                             end, piece, depth));
    co_return n;
  }
  if (end > fetched.payload.size()) {
    co_return std::unexpected(internal_error(fmt::format("content range {}..{} reaches past the {} byte root",
                                                         start, end, fetched.payload.size())));
  }
  BREL_CO_CHECK(copy_into_buffer(fetched.payload.span().subspan(static_cast<size_t>(start), static_cast<size_t>(n)),
                                 dest));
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
  BREL_CO_TRY(auto fetched, co_await read_fragment(request));
  BREL_CO_CHECK(check_max(request.options, fetched.header));
  const auto [start, end] = clamp(range, fetched.header.size_content);
  if (end <= start) co_return Bytes{};
  if (fetched.header.is_list()) {
    BREL_CO_CHECK(co_await defragment::check_content_bound(content_request(request), fetched, start, end));
    BREL_CO_TRY(auto buffer, allocate_content(end - start));
    defragment::Destination dest{std::span(buffer.mutable_data(), buffer.size()), buffer};
    BREL_CO_CHECK(co_await defragment::defragment(request, std::move(fetched), start, end, dest, 0));
    co_return std::move(buffer);
  }
  if (end > fetched.payload.size()) {
    co_return std::unexpected(internal_error(
        fmt::format("unexpected size: buffer {} vs range {}..{}", fetched.payload.size(), start, end)));
  }
  co_return fetched.payload.slice(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

asio::awaitable<Result<Fragment>> read_immutable_into(ReadRequest request, std::optional<ReadRange> range,
                                                  std::span<uint8_t> dest) {
  request.options.decompress = false;
  BREL_CO_TRY(auto fetched, co_await read_fragment(request));
  BREL_CO_CHECK(check_max(request.options, fetched.header));
  const auto [start, end] = clamp(range, fetched.header.size_content);
  if (end <= start) co_return fetched.header;
  const uint64_t n = end - start;
  if (dest.size() != n) {
    co_return std::unexpected(internal_error(fmt::format("unexpected size: slice {} vs range {}", dest.size(), n)));
  }
  const Fragment header = fetched.header;
  if (header.is_list()) {
    // The slice has exactly the range's length: the pieces are written into it directly.
    defragment::Destination piece{dest, {}};
    BREL_CO_CHECK(co_await defragment::defragment(content_request(request), std::move(fetched), start, end, piece, 0));
    co_return header;
  }
  std::span<const uint8_t> content = fetched.payload.span();
  std::optional<compress::Decompressed> decompressed;
  const char* what = "buffer";
  if (fetched.header.is_compressed()) {
    auto d = compress::decompress_fragment(fetched.header, content);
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
    BREL_CO_TRY(auto n, co_await copy_fragment_range(std::move(*opened), std::nullopt, dest, depth, request));
    co_return BufferRead{true, header, n};
  }
  // 8. A plain leaf is copied.
  if (header.size_content != header.size_payload) co_return BufferRead{false, header, 0};
  BREL_CO_TRY(auto n, copy_into_buffer(fetched->payload.span(), dest));
  const bool ok = !o.verify || verify_in_buffer(n, address.hash, dest);
  co_return BufferRead{ok, header, ok ? n : 0};
}

asio::awaitable<Result<ResolvedRead>> read_resolved(ReadRequest request, std::shared_ptr<MutableStore> mutable_store) {
  constexpr uint32_t kResolveKind = 7;
  const ReadOptions o = request.options;
  const fragment::Address key = request.address;

  // 1. The local mapping.
  std::optional<Error> local_damage;
  if (o.read_local && mutable_store) {
    auto mapped = co_await mutable_store->load(request.partition, key.hash, kResolveKind);
    if (mapped && *mapped && !is_zero_value(**mapped)) {
      fragment::Address resolved{**mapped, key.context};
      ReadRequest local = request.with_address(resolved);
      local.options.decompress = true;
      local.options.fetch_remote = false;
      auto got = co_await read_fragment(std::move(local));
      if (got) co_return ResolvedRead{resolved, std::move(*got)};
      // A copy that failed its check (read_fragment names it) is reported as such when
      // no remote can replace it.
      if (!is_kind<es::AddressNotFound>(got.error()) && !is_kind<es::PayloadNotFound>(got.error()))
        local_damage.emplace(std::move(got.error()));
    }
  }
  // 2. The remote gate.
  if (!o.fetch_remote || !request.remote) {
    if (local_damage) co_return std::unexpected(std::move(*local_damage));
    co_return std::unexpected(address_not_found(key));
  }

  bool healed = false;
  for (;;) {
    // 3. Resolve remotely, with back-off and reconnects.
    std::optional<RemoteResolved> answer;
    {
      read_fragment::RemoteFetchGauge gauge;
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
    const bool did_heal = co_await read_fragment::request_heal(request.remote, resolved);
    if (!did_heal) {
      BREL_LOG_ERROR(kLogTarget, "Server did not heal fragment {}", hex(resolved.hash));
      co_return std::unexpected(std::move(err));
    }
    BREL_LOG_DEBUG(kLogTarget, "Server healed fragment {}, resolving again", hex(resolved.hash));
    healed = true;
  }
}

}  // namespace brel_storage::read
