#include "brel-storage/compress.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "brel-base/env.h"
#include "brel-base/log.h"

namespace brel_storage::compress {

namespace {

constexpr std::string_view kTarget = "brel_storage::compress";
constexpr size_t kPoolCapacity = 32;

std::atomic<uint32_t> g_mode{0};

// The once-only level cell: 0 while empty.
std::atomic<int32_t> g_level{0};

bool offer_level(int32_t value) {
  int32_t expected = 0;
  return g_level.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

// Bounded lock-free multi-producer multi-consumer queue of pointers.
class PointerQueue {
 public:
  PointerQueue() {
    for (size_t i = 0; i < kPoolCapacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool push(void* value) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % kPoolCapacity];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  void* pop() {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % kPoolCapacity];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          void* value = cell.value;
          cell.seq.store(pos + kPoolCapacity, std::memory_order_release);
          return value;
        }
      } else if (diff < 0) {
        return nullptr;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    void* value = nullptr;
  };
  Cell cells_[kPoolCapacity];
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

// A pool of zstd contexts living in workspaces of one size. A context remembers whether it
// counts toward the pool by its workspace: pooled workspaces are tracked by the counter.
struct ContextPool {
  PointerQueue queue;
  std::atomic<size_t> made{0};

  // Raises the counter by compare-and-swap while it is below the capacity.
  bool claim_slot() {
    size_t n = made.load(std::memory_order_relaxed);
    while (n < kPoolCapacity) {
      if (made.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
};

void* alloc_workspace(size_t size) {
  return ::operator new(size, std::align_val_t{8}, std::nothrow);
}
void free_workspace(void* p) { ::operator delete(p, std::align_val_t{8}); }

size_t cctx_size() {
  static const size_t size = [] {
    const int level = compress::level();
    size_t best = 0;
    for (size_t src : {size_t{16} << 10, size_t{128} << 10, size_t{256} << 10}) {
      best = std::max(best,
                      ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, src, 0)));
    }
    return best;
  }();
  return size;
}

size_t dctx_size() {
  static const size_t size = ZSTD_estimateDCtxSize();
  return size;
}

// The workspace of a context starts with the context itself (static contexts are placed at
// the start of their workspace), so the queue holds workspaces. Pooled contexts are marked
// by a header byte in front of the zstd area.
struct Workspace {
  bool pooled;
};
constexpr size_t kHeader = 64;  // keeps the zstd area 64-byte aligned relative to the block

ContextPool& cctx_pool() {
  static ContextPool* pool = new ContextPool();
  return *pool;
}
ContextPool& dctx_pool() {
  static ContextPool* pool = new ContextPool();
  return *pool;
}

struct Cctx {
  ZSTD_CCtx* ctx = nullptr;
  void* workspace = nullptr;
};

std::optional<Cctx> take_cctx() {
  ContextPool& pool = cctx_pool();
  if (void* ws = pool.queue.pop()) {
    return Cctx{reinterpret_cast<ZSTD_CCtx*>(static_cast<uint8_t*>(ws) + kHeader), ws};
  }
  const size_t size = cctx_size();
  void* ws = alloc_workspace(kHeader + size);
  if (ws == nullptr) return std::nullopt;
  ZSTD_CCtx* ctx = ZSTD_initStaticCCtx(static_cast<uint8_t*>(ws) + kHeader, size);
  if (ctx == nullptr) {
    free_workspace(ws);
    return std::nullopt;
  }
  static_cast<Workspace*>(ws)->pooled = pool.claim_slot();
  return Cctx{ctx, ws};
}

void return_cctx(Cctx c) {
  if (static_cast<Workspace*>(c.workspace)->pooled && cctx_pool().queue.push(c.workspace)) {
    return;
  }
  free_workspace(c.workspace);
}

std::atomic<bool> g_failure_logged{false};

// n * 95 / 100 with integer division: a compressed size must be below this.
uint64_t five_percent_limit(uint64_t n) { return n * 95 / 100; }

}  // namespace

const char* mode_name(uint32_t mode) {
  switch (mode) {
    case 0:
      return "NotSpecified";
    case 1:
      return "NoCompression";
    case 2:
      return "Lz4";
    case 3:
      return "Plumo";
    case 4:
      return "Zstd";
    default:
      return "Unknown";
  }
}

uint32_t mode() { return g_mode.load(std::memory_order_relaxed); }

bool set_mode(uint32_t mode) {
  if (mode == static_cast<uint32_t>(CompressionMode::Plumo) || mode > 4) return false;
  g_mode.store(mode, std::memory_order_relaxed);
  return true;
}

bool adopt_server_mode(uint32_t mode) {
  if (mode == 0) return false;
  uint32_t expected = 0;
  return g_mode.compare_exchange_strong(expected, mode, std::memory_order_relaxed);
}

int32_t level_from_env(std::optional<int32_t> caller_level) {
  // An optional sign, then digits: no negative number lies in the range.
  if (auto value = brel_base::env::unsigned_in("BREL_COMPRESSION_LEVEL", 1, 22)) {
    return static_cast<int32_t>(*value);
  }
  if (caller_level) return std::clamp(*caller_level, 1, 22);
  return kDefaultLevel;
}

bool set_level_once(int32_t level) {
  const int32_t value =
      level_from_env(level == kNoLevel ? std::nullopt : std::optional<int32_t>(level));
  return offer_level(value);
}

int32_t level() {
  int32_t value = g_level.load(std::memory_order_acquire);
  if (value == 0) {
    offer_level(level_from_env(std::nullopt));
    value = g_level.load(std::memory_order_acquire);
  }
  return value;
}

Error zstd_failure(std::string_view reason, std::source_location loc) {
  if (!g_failure_logged.exchange(true, std::memory_order_relaxed)) {
    BREL_LOG_WARN(kTarget, "zstd compression failed: {}", reason);
  }
  return internal_error("zstd compression failed", loc);
}

Result<CompressOutcome> compress_with_mode(const fragment::Fragment& fragment,
                                           std::span<const uint8_t> payload, uint32_t mode,
                                           std::source_location loc) {
  if (mode == static_cast<uint32_t>(CompressionMode::Plumo)) {
    return std::unexpected(
        not_supported_error("Plumo compression requested but this mode is being deprecated", loc));
  }
  return compress_fragment(fragment, payload, mode, loc);
}

Result<CompressOutcome> compress_fragment(const fragment::Fragment& fragment,
                                          std::span<const uint8_t> payload, uint32_t mode,
                                          std::source_location loc) {
  if (fragment.size_content > fragment::FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(internal_error("fragment has invalid sizes", loc));
  }
  if ((fragment.flags & 0xFF) != 0 || fragment.size_payload != fragment.size_content) {
    return std::unexpected(internal_error("fragment incompatible with compression", loc));
  }
  if (payload.size() < fragment.size_payload) {
    return std::unexpected(internal_error("fragment has invalid sizes", loc));
  }
  const size_t n = fragment.size_payload;
  const std::span<const uint8_t> input = payload.first(n);

  if (mode == static_cast<uint32_t>(CompressionMode::NoCompression)) {
    return std::unexpected(internal_error("fragment compression disabled", loc));
  }

  if (mode == static_cast<uint32_t>(CompressionMode::Lz4)) {
    const int bound = LZ4_compressBound(static_cast<int>(n));
    Bytes out = Bytes::allocate(static_cast<size_t>(bound));
    const int r = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                       reinterpret_cast<char*>(out.mutable_data()),
                                       static_cast<int>(n), bound);
    if (r <= 0 || static_cast<uint64_t>(r) >= five_percent_limit(n)) return Incompressible{};
    out.truncate(static_cast<size_t>(r));
    fragment::Fragment header = fragment;
    header.flags |= fragment::FRAGMENT_LZ4;
    header.size_payload = static_cast<uint32_t>(r);
    return Compressed{header, std::move(out)};
  }

  // zstd: NotSpecified, Zstd and every other value.
  Bytes out = Bytes::allocate(ZSTD_compressBound(n));
  const int32_t lvl = level();
  std::optional<Cctx> cctx = take_cctx();
  if (!cctx) return std::unexpected(zstd_failure("no context", loc));
  const size_t r = ZSTD_compressCCtx(cctx->ctx, out.mutable_data(), out.size(), input.data(), n,
                                     lvl);
  return_cctx(*cctx);
  if (ZSTD_isError(r)) return std::unexpected(zstd_failure(ZSTD_getErrorName(r), loc));
  if (r >= five_percent_limit(n)) return Incompressible{};
  out.truncate(r);
  fragment::Fragment header = fragment;
  header.flags |= fragment::FRAGMENT_ZSTD;
  header.size_payload = static_cast<uint32_t>(r);
  return Compressed{header, std::move(out)};
}

std::optional<Dctx> take_dctx() {
  ContextPool& pool = dctx_pool();
  if (void* ws = pool.queue.pop()) {
    return Dctx{reinterpret_cast<ZSTD_DCtx*>(static_cast<uint8_t*>(ws) + kHeader), ws, true};
  }
  const size_t size = dctx_size();
  void* ws = alloc_workspace(kHeader + size);
  if (ws == nullptr) return std::nullopt;
  ZSTD_DCtx* ctx = ZSTD_initStaticDCtx(static_cast<uint8_t*>(ws) + kHeader, size);
  if (ctx == nullptr) {
    free_workspace(ws);
    return std::nullopt;
  }
  const bool pooled = pool.claim_slot();
  static_cast<Workspace*>(ws)->pooled = pooled;
  return Dctx{ctx, ws, pooled};
}

void return_dctx(Dctx c) {
  if (c.pooled && dctx_pool().queue.push(c.workspace)) return;
  free_workspace(c.workspace);
}

namespace {

// Checks shared by both decompression forms; dest_capacity is the room the content has.
std::optional<Error> check_sizes(const fragment::Fragment& fragment, size_t payload_size,
                                  std::optional<size_t> dest_capacity, std::source_location loc) {
  if (fragment.size_content > fragment::FRAGMENT_SIZE_THRESHOLD ||
      payload_size < fragment.size_payload ||
      (dest_capacity && *dest_capacity < fragment.size_content)) {
    return internal_error("fragment has invalid sizes", loc);
  }
  return std::nullopt;
}

// Decompresses into out (at least size_content bytes; lz4_capacity bytes usable by LZ4).
std::optional<Error> decompress_to(const fragment::Fragment& fragment,
                                    std::span<const uint8_t> payload, uint8_t* out,
                                    size_t lz4_capacity, std::source_location loc) {
  const size_t content = fragment.size_content;
  if (fragment.flags & fragment::FRAGMENT_LZ4) {
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                                      reinterpret_cast<char*>(out),
                                      static_cast<int>(fragment.size_payload),
                                      static_cast<int>(lz4_capacity));
    if (r < 0 || static_cast<uint64_t>(r) != content) {
      BREL_LOG_DEBUG(kTarget, "LZ4 decompress failed: {}", r);
      return internal_error("invalid compressed data", loc);
    }
    return std::nullopt;
  }
  if (fragment.flags & fragment::FRAGMENT_PLUMO) {
    return not_supported_error(
        "encountered an Plumo compressed fragment but this client was built without Plumo "
        "support",
        loc);
  }
  if (fragment.flags & fragment::FRAGMENT_ZSTD) {
    std::optional<Dctx> dctx = take_dctx();
    if (!dctx) return internal_error("failed to allocate zstd context", loc);
    const size_t r =
        ZSTD_decompressDCtx(dctx->ctx, out, content, payload.data(), fragment.size_payload);
    return_dctx(*dctx);
    if (ZSTD_isError(r) || r != content) {
      BREL_LOG_DEBUG(kTarget, "Zstd decompress failed: {}", r);
      return internal_error("invalid compressed data", loc);
    }
    return std::nullopt;
  }
  return not_supported_error(
      "encountered a fragment with an unknown compression algorithm; update the client", loc);
}

fragment::Fragment decompressed_header(const fragment::Fragment& fragment) {
  fragment::Fragment header;
  header.flags = fragment.flags & fragment::FRAGMENT_DECOMPRESSED_KEEP;
  header.size_payload = static_cast<uint32_t>(fragment.size_content);
  header.size_content = fragment.size_content;
  return header;
}

}  // namespace

Result<Decompressed> decompress_fragment(const fragment::Fragment& fragment,
                                         std::span<const uint8_t> payload,
                                         std::source_location loc) {
  if (auto err = check_sizes(fragment, payload.size(), std::nullopt, loc)) {
    return std::unexpected(std::move(*err));
  }
  Bytes content = Bytes::allocate(fragment.size_content);
  if (auto err = decompress_to(fragment, payload, content.mutable_data(), fragment.size_content,
                               loc)) {
    return std::unexpected(std::move(*err));
  }
  return Decompressed{decompressed_header(fragment), std::move(content)};
}

Result<fragment::Fragment> decompress_fragment_into(const fragment::Fragment& fragment,
                                                    std::span<const uint8_t> payload,
                                                    std::span<uint8_t> dest,
                                                    std::source_location loc) {
  if (auto err = check_sizes(fragment, payload.size(), dest.size(), loc)) {
    return std::unexpected(std::move(*err));
  }
  if (auto err = decompress_to(fragment, payload, dest.data(), dest.size(), loc)) {
    return std::unexpected(std::move(*err));
  }
  return decompressed_header(fragment);
}

}  // namespace brel_storage::compress
