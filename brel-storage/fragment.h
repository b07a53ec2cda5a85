// Fragments and their addresses: the fixed fragment header with its flag bits, and the
// 48-byte content address with its text form "<64 hex>-<32 hex>".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "brel-io/buffer.h"

namespace brel_storage::fragment {

// The largest content of a leaf fragment and the largest payload of any fragment.
inline constexpr uint64_t FRAGMENT_SIZE_THRESHOLD = 262144;

// Flag bits of Fragment::flags.
inline constexpr uint32_t FRAGMENT_LIST = 0x1;            // payload is a fragment list
inline constexpr uint32_t FRAGMENT_LZ4 = 0x2;             // LZ4 block format
inline constexpr uint32_t FRAGMENT_PLUMO = 0x4;           // Plumo (refused)
inline constexpr uint32_t FRAGMENT_ZSTD = 0x8;            // zstd
inline constexpr uint32_t FRAGMENT_OPTION_BIT16 = 0x10000;
inline constexpr uint32_t FRAGMENT_OPTION_BIT17 = 0x20000;
inline constexpr uint32_t FRAGMENT_DURABLE = 0x40000;     // stored on the remote
inline constexpr uint32_t FRAGMENT_PAYLOAD_LOCAL = 0x100000;  // only in observer reports
// Bits 1 to 7: any of them marks a compressed payload.
inline constexpr uint32_t FRAGMENT_COMPRESSION_MASK = 0xFE;
// Bits that survive decompression: 0, 8, 9 and 16 to 21.
inline constexpr uint32_t FRAGMENT_DECOMPRESSED_KEEP = 0x3F0301;
// Bits kept in the header of a fragment that is not durable: 0-9, 16, 17, 19-21.
inline constexpr uint32_t FRAGMENT_NOT_DURABLE_KEEP = 0x3B03FF;

// The header of a stored fragment (16 bytes).
struct Fragment {
  uint32_t flags = 0;
  uint32_t size_payload = 0;  // bytes as stored (compressed length, list bytes, or content)
  uint64_t size_content = 0;  // bytes of content the fragment stands for

  bool is_list() const { return (flags & FRAGMENT_LIST) != 0; }
  bool is_compressed() const { return (flags & FRAGMENT_COMPRESSION_MASK) != 0; }
  // Content bytes as counted by the write counters: a list counts none.
  uint64_t counted_content() const { return is_list() ? 0 : size_content; }

  // Fragment { flags: 1, size_payload: 40, size_content: 300000 }, the numbers in decimal.
  void debug(std::string& out, bool alternate) const;

  friend bool operator==(const Fragment&, const Fragment&) = default;
};
static_assert(sizeof(Fragment) == 16);

using Hash = std::array<uint8_t, 32>;
using Context = std::array<uint8_t, 16>;
using Partition = std::array<uint8_t, 16>;

// A content address: the fragment hash scoped by a 16-byte context.
struct Address {
  Hash hash{};
  Context context{};

  bool hash_is_zero() const;
  // The 48-byte form: hash, then context.
  std::array<uint8_t, 48> to_bytes() const;
  static Address from_bytes(std::span<const uint8_t, 48> bytes);

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};
static_assert(sizeof(Address) == 48);

// Lower-case hexadecimal text of bytes.
std::string to_hex(std::span<const uint8_t> bytes);
// "<64 hex>-<32 hex>".
std::string to_string(const Address& address);

// Why a text is not an address.
struct AddressParseError {
  enum class Kind { TooManyParts, WrongLength, InvalidCharacter };
  Kind kind = Kind::WrongLength;
  size_t part = 0;       // 0: hash, 1: context
  size_t expected = 0;   // digits expected (WrongLength)
  size_t actual = 0;     // digits found (WrongLength)
  size_t index = 0;      // index of the offending character in its part (InvalidCharacter)
  char character = 0;    // the offending character (InvalidCharacter)

  std::string message() const;
};

// Parses "<64 hex>" or "<64 hex>-<32 hex>"; digits in either case.
std::expected<Address, AddressParseError> parse_address(std::string_view text);

}  // namespace brel_storage::fragment

namespace brel_storage {
// Payloads are the I/O layer's shared byte runs, read from and written to files as they are.
using brel_io::Bytes;
using fragment::Address;
using fragment::Fragment;
using fragment::FRAGMENT_SIZE_THRESHOLD;
using fragment::Partition;
}  // namespace brel_storage
