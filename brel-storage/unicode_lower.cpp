#include "brel-storage/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace brel_storage::unicode {

namespace {

struct LowerRun {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint32_t stride;  // 1: every code point of the run maps; 2: every other one does
};
struct MultiLower {
  uint32_t cp;
  uint32_t lower[3];  // zero-terminated when shorter
};
struct CpRange {
  uint32_t first;
  uint32_t last;
};

#include "brel-storage/unicode_lower_table.inc"

constexpr uint32_t kCapitalSigma = 0x3A3;
constexpr uint32_t kSmallSigma = 0x3C3;
constexpr uint32_t kFinalSigma = 0x3C2;
constexpr uint32_t kInvalid = 0xFFFFFFFF;

bool in_ranges(std::span<const CpRange> ranges, uint32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](uint32_t v, const CpRange& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return cp <= it->last;
}

bool is_cased(uint32_t cp) { return in_ranges(kCased, cp); }
bool is_case_ignorable(uint32_t cp) { return in_ranges(kCaseIgnorable, cp); }

uint32_t simple_lower(uint32_t cp) {
  const std::span<const LowerRun> runs(kLowerRuns);
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](uint32_t v, const LowerRun& r) { return v < r.first; });
  if (it == runs.begin()) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<uint32_t>(static_cast<int32_t>(cp) + it->delta);
}

// Decodes one code point at text[pos]; kInvalid (and a length of 1) for a malformed byte.
uint32_t decode(std::string_view text, size_t pos, size_t& len) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4;
    cp = b0 & 0x07;
  } else {
    return kInvalid;
  }
  if (pos + need > text.size()) return kInvalid;
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = cp << 6 | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = need;
  return cp;
}

// The code point that ends just before text[pos], or kInvalid.
uint32_t decode_before(std::string_view text, size_t pos, size_t& start) {
  size_t s = pos;
  while (s > 0 && pos - s < 4) {
    --s;
    if ((static_cast<uint8_t>(text[s]) & 0xC0) != 0x80) break;
  }
  size_t len = 0;
  const uint32_t cp = decode(text, s, len);
  start = s;
  if (cp == kInvalid || s + len != pos) {
    start = pos - 1;
    return kInvalid;
  }
  return cp;
}

void encode(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The final-sigma condition: preceded by a cased letter (skipping case-ignorable
// characters) and not followed by one.
bool is_final_sigma(std::string_view text, size_t pos, size_t len) {
  bool cased_before = false;
  for (size_t p = pos; p > 0;) {
    size_t start = 0;
    const uint32_t cp = decode_before(text, p, start);
    if (cp == kInvalid) break;
    if (is_case_ignorable(cp)) {
      p = start;
      continue;
    }
    cased_before = is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (size_t p = pos + len; p < text.size();) {
    size_t l = 0;
    const uint32_t cp = decode(text, p, l);
    if (cp == kInvalid) return true;
    if (is_case_ignorable(cp)) {
      p += l;
      continue;
    }
    return !is_cased(cp);
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t len = 0;
    const uint32_t cp = decode(text, pos, len);
    if (cp == kInvalid) {
      out += text[pos];
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == kCapitalSigma) {
      encode(is_final_sigma(text, pos, len) ? kFinalSigma : kSmallSigma, out);
    } else {
      const auto multi = std::find_if(std::begin(kMultiLower), std::end(kMultiLower),
                                      [cp](const MultiLower& m) { return m.cp == cp; });
      if (multi != std::end(kMultiLower)) {
        for (uint32_t c : multi->lower) {
          if (c == 0) break;
          encode(c, out);
        }
      } else {
        encode(simple_lower(cp), out);
      }
    }
    pos += len;
  }
  return out;
}

}  // namespace brel_storage::unicode
