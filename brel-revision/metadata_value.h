#pragma once

// A typed metadata value on its own, as commands sent to the service process carry it:
// one of seven kinds, written as the JSON object {"tagName":<kind name>,"data":<value>}.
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

}  // namespace brel_revision::metadata_value
