#include "brel-error-set/debug.h"

namespace brel_error_set::debug {

void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
}

void hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  hex(s, bytes);
  return s;
}

void append_indented(std::string& out, std::string_view value) {
  for (char c : value) {
    out += c;
    if (c == '\n') out += "    ";
  }
}

void flag_names(std::string& out, std::uint64_t value, std::span<const FlagName> table) {
  if (value == 0) {
    out += "0x0";
    return;
  }
  std::uint64_t covered = 0;
  bool first = true;
  for (const FlagName& flag : table) {
    if ((covered & value) == value) break;
    if (flag.bits == 0 || (value & flag.bits) != flag.bits) continue;
    if ((flag.bits & ~covered) == 0) continue;
    if (!first) out += " | ";
    out += flag.name;
    covered |= flag.bits;
    first = false;
  }
  std::uint64_t rest = value & ~covered;
  if (rest != 0) {
    if (!first) out += " | ";
    fmt::format_to(std::back_inserter(out), "0x{:x}", rest);
  }
}

void enum_name(std::string& out, std::uint64_t value, std::span<const std::string_view> names) {
  if (value < names.size())
    out += names[value];
  else
    fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace brel_error_set::debug
