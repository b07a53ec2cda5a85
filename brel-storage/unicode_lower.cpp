#include "brel-storage/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "brel-base/text.h"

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

// The code point at text[pos] and its length in bytes; kInvalid for an invalid sequence,
// whose bytes are copied as they are.
uint32_t decode(std::string_view text, size_t pos, size_t& len) {
  const auto step = brel_base::text::decode_utf8(text.substr(pos));
  len = step.length;
  return step.valid ? static_cast<uint32_t>(step.code_point) : kInvalid;
}

// The code point that ends just before text[pos], or kInvalid.
uint32_t decode_before(std::string_view text, size_t pos, size_t& start) {
  const auto step = brel_base::text::decode_utf8_last(text.substr(0, pos));
  start = pos - step.length;
  return step.valid ? static_cast<uint32_t>(step.code_point) : kInvalid;
}

void encode(uint32_t cp, std::string& out) { brel_base::text::append_utf8(out, cp); }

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
      out.append(text.substr(pos, len));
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
