#pragma once

// A typed metadata value on its own, as commands sent to the service process carry it:
// one of seven kinds, written as the JSON object {"tagName":<kind name>,"data":<value>},
// or in the compact form as its variant index followed by its payload.
//
//   kind      data
//   address   "<64 hex>-<32 hex>" (lower case)
//   boolean   true or false
//   binary    standard Base64 with "=" padding
//   context   32 lower-case hex digits
//   hash      64 lower-case hex digits
//   numeric   a JSON number (unsigned 64-bit)
//   string    a JSON string (the bytes must be UTF-8)

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brel-revision/metadata.h"

namespace brel_revision::metadata_value {

using metadata::Address;
using metadata::Hash;
using metadata::Id;

struct Binary {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};
struct Context {
  Id bytes{};
  friend bool operator==(const Context&, const Context&) = default;
};
struct Text {
  std::string bytes;  // UTF-8 when it is written
  friend bool operator==(const Text&, const Text&) = default;
};

// In the order of the variant indexes of the compact form.
using MetadataValue = std::variant<Address, bool, Binary, Context, Hash, std::uint64_t, Text>;

// The value of a block entry: its tag picks the kind (any tag but 1 to 6 is binary); a
// value whose length does not fit the kind fails with "metadata type mismatch".
metadata::Result<MetadataValue> from_entry(std::uint32_t tag, std::span<const std::uint8_t> value);

// "address", "boolean", "binary", "context", "hash", "numeric" or "string".
std::string_view variant_name(const MetadataValue& value);

// The JSON text of the value, without white space. A string value that is not UTF-8
// fails with InvalidArguments and nothing is written.
metadata::Result<std::string> write_json(const MetadataValue& value);

// Standard Base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

// The compact encoder of command records, as far as a metadata value uses it. How the
// values are packed is the encoder's; this is what it is handed, in order.
class CompactWriter {
 public:
  virtual ~CompactWriter() = default;
  // The variant index of an enumeration or of a MetadataValue.
  virtual void variant(std::uint32_t index) = 0;
  virtual void flag(std::uint8_t value) = 0;
  virtual void u64(std::uint64_t value) = 0;
  // Bytes whose length the field fixes (48 for an address, 32 for a hash); the length is
  // handed over like any list length.
  virtual void fixed_bytes(std::span<const std::uint8_t> bytes) = 0;
  // A byte string of any length.
  virtual void byte_string(std::span<const std::uint8_t> bytes) = 0;
};

// The members of the two fixed-size kinds: an address as its 48 raw bytes (hash, then
// context), a hash as its 32.
void write_compact_bytes(const Address& address, CompactWriter& writer);
void write_compact_bytes(const Hash& hash, CompactWriter& writer);

// The variant index (address 0, boolean 1, binary 2, context 3, hash 4, numeric 5, string
// 6), then the payload: fixed bytes for an address or a hash, the flag 0 or 1, the number,
// and a byte string for a context, binary or string value (the string is not checked).
void write_compact(const MetadataValue& value, CompactWriter& writer);

}  // namespace brel_revision::metadata_value
