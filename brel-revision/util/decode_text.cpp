#include "brel-revision/util/decode_text.h"

#include <cstdint>
#include <string_view>

#include "brel-base/text.h"

namespace brel_revision::util {

namespace {
std::string utf16(std::span<const unsigned char> bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const unsigned a = bytes[2 * i], b = bytes[2 * i + 1];
    return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        brel_base::text::append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
        ++i;
        continue;
      }
    }
    const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
    brel_base::text::append_utf8(out, surrogate ? brel_base::text::kReplacement : char32_t{u});
  }
  return out;
}
}  // namespace

std::string decode_text(std::span<const unsigned char> bytes) {
  const std::size_t n = bytes.size();
  if (n > 1 && bytes[0] == 0xFF && bytes[1] == 0xFE) return utf16(bytes.subspan(2), true);
  if (n > 1 && bytes[0] == 0xFE && bytes[1] == 0xFF) return utf16(bytes.subspan(2), false);
  if (n > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (brel_base::text::is_valid_utf8(text)) return std::string(text);
  return brel_base::text::lossy_utf8(text);
}

}  // namespace brel_revision::util
