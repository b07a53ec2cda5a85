#include "brel-revision/metadata_value.h"

#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "brel-base/text.h"

namespace brel_revision::metadata_value {

namespace es = brel_error_set;

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> copy_array(std::span<const std::uint8_t> value) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), value.data(), N);
  return out;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

metadata::Result<MetadataValue> from_entry(std::uint32_t tag, std::span<const std::uint8_t> value) {
  switch (tag) {
    case 1: {
      auto address = BREL_TRY(metadata::decode_address(value));
      return MetadataValue(address);
    }
    case 2:
      if (value.size() != 1) break;
      return MetadataValue(value[0] != 0);
    case 3:
      if (value.size() != 16) break;
      return MetadataValue(Context{copy_array<16>(value)});
    case 4:
      if (value.size() != 32) break;
      return MetadataValue(copy_array<32>(value));
    case 5: {
      auto n = BREL_TRY(metadata::decode_u64(value));
      return MetadataValue(n);
    }
    case 6:
      return MetadataValue(Text{std::string(reinterpret_cast<const char*>(value.data()), value.size())});
    default:
      return MetadataValue(Binary{{value.begin(), value.end()}});
  }
  return es::fail_message("metadata type mismatch");
}

std::string_view variant_name(const MetadataValue& value) {
  static constexpr std::string_view kNames[] = {"address", "boolean", "binary", "context",
                                                "hash",    "numeric", "string"};
  return kNames[value.index()];
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    const std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

metadata::Result<std::string> write_json(const MetadataValue& value) {
  if (const Text* t = std::get_if<Text>(&value); t != nullptr && !brel_base::text::is_valid_utf8(t->bytes))
    return es::fail<metadata::MetadataCodecError>(es::InvalidArguments{"metadata string value is not valid UTF-8"});
  nlohmann::ordered_json json;
  json["tagName"] = std::string(variant_name(value));
  json["data"] = std::visit(
      Overload{
          [](const Address& a) { return nlohmann::ordered_json(brel_storage::fragment::to_string(a)); },
          [](bool b) { return nlohmann::ordered_json(b); },
          [](const Binary& b) { return nlohmann::ordered_json(base64(b.bytes)); },
          [](const Context& c) { return nlohmann::ordered_json(brel_storage::fragment::to_hex(c.bytes)); },
          [](const Hash& h) { return nlohmann::ordered_json(brel_storage::fragment::to_hex(h)); },
          [](std::uint64_t n) { return nlohmann::ordered_json(n); },
          [](const Text& t) { return nlohmann::ordered_json(t.bytes); },
      },
      value);
  try {
    return json.dump();
  } catch (const std::exception& e) {
    return es::fail_message(e.what());
  }
}

void write_compact_bytes(const Address& address, CompactWriter& writer) {
  const auto bytes = address.to_bytes();
  writer.fixed_bytes(bytes);
}

void write_compact_bytes(const Hash& hash, CompactWriter& writer) { writer.fixed_bytes(hash); }

void write_compact(const MetadataValue& value, CompactWriter& writer) {
  writer.variant(static_cast<std::uint32_t>(value.index()));
  std::visit(Overload{
                 [&](const Address& a) { write_compact_bytes(a, writer); },
                 [&](bool b) { writer.flag(b ? 1 : 0); },
                 [&](const Binary& b) { writer.byte_string(b.bytes); },
                 [&](const Context& c) { writer.byte_string(c.bytes); },
                 [&](const Hash& h) { write_compact_bytes(h, writer); },
                 [&](std::uint64_t n) { writer.u64(n); },
                 [&](const Text& t) {
                   writer.byte_string(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(t.bytes.data()), t.bytes.size()));
                 },
             },
             value);
}

}  // namespace brel_revision::metadata_value
