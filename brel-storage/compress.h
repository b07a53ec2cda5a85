// Compression of leaf fragments (LZ4 block format, zstd) and decompression of any
// compressed fragment read back; the process-wide compression mode and zstd level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "brel-storage/error.h"
#include "brel-storage/fragment.h"

struct ZSTD_DCtx_s;

namespace brel_storage::compress {

enum class CompressionMode : uint32_t {
  NotSpecified = 0,
  NoCompression = 1,
  Lz4 = 2,
  Plumo = 3,
  Zstd = 4,
};

// "NotSpecified", "NoCompression", "Lz4", "Plumo", "Zstd"; "Unknown" otherwise.
const char* mode_name(uint32_t mode);

inline constexpr int32_t kDefaultLevel = 6;
inline constexpr int32_t kNoLevel = -1;

// The mode cell: 0 at start.
uint32_t mode();
// Stores a mode (the C setter's rules): 3 or above 4 is refused (returns false).
bool set_mode(uint32_t mode);
// The server's preference: fills the mode cell only while it is 0. Returns whether it was
// set. Mode 0 does nothing.
bool adopt_server_mode(uint32_t mode);

// BREL_COMPRESSION_LEVEL when it is a valid level 1..22; else the caller's level clamped to
// 1..22; else 6.
int32_t level_from_env(std::optional<int32_t> caller_level);
// Offers level_from_env(level, or none for -1) to the once-only level cell; returns whether
// this call filled it.
bool set_level_once(int32_t level);
// The level cell's value, filling it with the default rule when it is empty.
int32_t level();

// The outcome of compressing one fragment that is not an error.
struct Compressed {
  fragment::Fragment fragment;
  Bytes payload;
};
struct Incompressible {};
using CompressOutcome = std::variant<Compressed, Incompressible>;

// Compresses a leaf fragment's payload with the given mode (the writers' entry).
Result<CompressOutcome> compress_with_mode(
    const fragment::Fragment& fragment, std::span<const uint8_t> payload, uint32_t mode,
    std::source_location loc = std::source_location::current());
Result<CompressOutcome> compress_fragment(
    const fragment::Fragment& fragment, std::span<const uint8_t> payload, uint32_t mode,
    std::source_location loc = std::source_location::current());

// Logs the first zstd compression failure of the process and builds the error.
Error zstd_failure(std::string_view reason,
                    std::source_location loc = std::source_location::current());

struct Decompressed {
  fragment::Fragment fragment;
  Bytes content;
};
Result<Decompressed> decompress_fragment(
    const fragment::Fragment& fragment, std::span<const uint8_t> payload,
    std::source_location loc = std::source_location::current());
// Decompresses into the start of dest; returns the new header.
Result<fragment::Fragment> decompress_fragment_into(
    const fragment::Fragment& fragment, std::span<const uint8_t> payload, std::span<uint8_t> dest,
    std::source_location loc = std::source_location::current());

// The pooled zstd decompression contexts.
struct Dctx {
  ZSTD_DCtx_s* ctx = nullptr;
  void* workspace = nullptr;
  bool pooled = false;
};
std::optional<Dctx> take_dctx();
void return_dctx(Dctx ctx);

}  // namespace brel_storage::compress
