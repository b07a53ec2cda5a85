#include "brel-storage/fragment.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "brel-error-set/debug.h"

namespace brel_storage::fragment {

void Fragment::debug(std::string& out, bool alternate) const {
  brel_error_set::debug::Record(out, alternate, "Fragment")
      .number("flags", flags)
      .number("size_payload", size_payload)
      .number("size_content", size_content)
      .finish();
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly out.size() bytes from text, which must hold twice as many digits.
std::expected<void, AddressParseError> decode_part(std::string_view text, size_t part,
                                                   std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) {
    AddressParseError e;
    e.kind = AddressParseError::Kind::WrongLength;
    e.part = part;
    e.expected = out.size() * 2;
    e.actual = text.size();
    return std::unexpected(e);
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      AddressParseError e;
      e.kind = AddressParseError::Kind::InvalidCharacter;
      e.part = part;
      e.index = i;
      e.character = text[i];
      return std::unexpected(e);
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return {};
}

}  // namespace

bool Address::hash_is_zero() const {
  return std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; });
}

std::array<uint8_t, 48> Address::to_bytes() const {
  std::array<uint8_t, 48> out;
  std::memcpy(out.data(), hash.data(), 32);
  std::memcpy(out.data() + 32, context.data(), 16);
  return out;
}

Address Address::from_bytes(std::span<const uint8_t, 48> bytes) {
  Address a;
  std::memcpy(a.hash.data(), bytes.data(), 32);
  std::memcpy(a.context.data(), bytes.data() + 32, 16);
  return a;
}

std::string to_hex(std::span<const uint8_t> bytes) { return brel_error_set::debug::hex(bytes); }

std::string to_string(const Address& address) {
  std::string out;
  out.reserve(64 + 1 + 32);
  out += to_hex(address.hash);
  out += '-';
  out += to_hex(address.context);
  return out;
}

std::string AddressParseError::message() const {
  const char* what = part == 0 ? "hash" : "context";
  switch (kind) {
    case Kind::TooManyParts:
      return "invalid address: more than one '-'";
    case Kind::WrongLength:
      return fmt::format("invalid address: {} has wrong length {}, expected {} hex digits", what,
                         actual, expected);
    case Kind::InvalidCharacter: {
      const auto byte = static_cast<unsigned char>(character);
      if (byte >= 0x20 && byte < 0x7F) {
        return fmt::format("invalid address: invalid character '{}' at index {} of the {}",
                           character, index, what);
      }
      return fmt::format("invalid address: invalid byte 0x{:02x} at index {} of the {}", byte,
                         index, what);
    }
  }
  return "invalid address";
}

std::expected<Address, AddressParseError> parse_address(std::string_view text) {
  Address address;
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (auto r = decode_part(text, 0, address.hash); !r) return std::unexpected(r.error());
    return address;
  }
  const std::string_view hash_text = text.substr(0, dash);
  const std::string_view context_text = text.substr(dash + 1);
  if (context_text.find('-') != std::string_view::npos) {
    AddressParseError e;
    e.kind = AddressParseError::Kind::TooManyParts;
    return std::unexpected(e);
  }
  if (auto r = decode_part(hash_text, 0, address.hash); !r) return std::unexpected(r.error());
  if (auto r = decode_part(context_text, 1, address.context); !r) {
    return std::unexpected(r.error());
  }
  return address;
}

}  // namespace brel_storage::fragment
