#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstdlib>
#include <vector>

#include "brel-base/test_support/content.h"
#include "brel-storage/compress.h"
#include "brel-storage/hash.h"

namespace compress_test_cases {

namespace {

namespace compress = brel_storage::compress;
namespace es = brel_error_set;
using brel_storage::Bytes;
using brel_storage::fragment::Fragment;

using brel_base::test_support::random_bytes;

// Text-like data that compresses well.
std::vector<uint8_t> text_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  const char* words = "the quick brown fox jumps over the lazy dog ";
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(words[i % 44]);
  return v;
}

Fragment leaf(size_t n) { return Fragment{0, static_cast<uint32_t>(n), n}; }

std::string message_of(const brel_storage::Error& e) { return e.to_string(); }

TEST(Compress, RoundTripsWithBothAlgorithmsAndKeepsTheHash) {
  const auto data = text_bytes(200000);
  for (uint32_t mode : {2u, 4u, 0u}) {
    auto out = compress::compress_with_mode(leaf(data.size()), data, mode);
    ASSERT_TRUE(out.has_value()) << mode;
    auto* done = std::get_if<compress::Compressed>(&*out);
    ASSERT_NE(done, nullptr) << mode;
    EXPECT_EQ(done->fragment.flags, mode == 2 ? 0x2u : 0x8u);
    EXPECT_EQ(done->fragment.size_payload, done->payload.size());
    EXPECT_EQ(done->fragment.size_content, data.size());
    EXPECT_LT(done->payload.size(), data.size() * 95 / 100);

    auto back = compress::decompress_fragment(done->fragment, done->payload.span());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->fragment, leaf(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back->content.data()));

    std::vector<uint8_t> dest(data.size() + 10, 0xEE);
    auto into = compress::decompress_fragment_into(done->fragment, done->payload.span(), dest);
    ASSERT_TRUE(into.has_value());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dest.begin()));
    EXPECT_EQ(dest.back(), 0xEE);

    // Compressed and plain forms of one content have one hash.
    EXPECT_EQ(*brel_storage::hash::fragment_hash(done->fragment, done->payload.span()),
              brel_storage::hash::blake3(std::span<const uint8_t>(data)));
  }
}

TEST(Compress, FivePercentRule) {
  // LZ4's block format makes exact sizes easy to reach: a literal-only block of n bytes costs
  // n + 1 + (n - 15) / 255 + ... ; random data does not compress at all.
  for (uint32_t mode : {2u, 4u}) {
    const auto noise = random_bytes(100, 7);
    auto out = compress::compress_with_mode(leaf(100), noise, mode);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<compress::Incompressible>(*out));

    auto empty = compress::compress_with_mode(leaf(0), {}, mode);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(std::holds_alternative<compress::Incompressible>(*empty)) << mode;
  }
}

// The limit is floor(n * 95 / 100): a result of exactly that size is not good enough.
TEST(Compress, LimitIsStrict) {
  // Find an input whose LZ4 size lands on the limit or one byte below it.
  bool saw_equal = false;
  bool saw_below = false;
  for (size_t keep = 0; keep <= 100 && !(saw_equal && saw_below); ++keep) {
    std::vector<uint8_t> data = random_bytes(100, 11);
    for (size_t i = keep; i < 100; ++i) data[i] = 'a';
    char out[256];
    const int r = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), out, 100, 256);
    auto got = compress::compress_with_mode(leaf(100), data, 2);
    ASSERT_TRUE(got.has_value());
    if (r == 95) {
      saw_equal = true;
      EXPECT_TRUE(std::holds_alternative<compress::Incompressible>(*got));
    } else if (r == 94) {
      saw_below = true;
      ASSERT_TRUE(std::holds_alternative<compress::Compressed>(*got));
      EXPECT_EQ(std::get<compress::Compressed>(*got).fragment.size_payload, 94u);
    }
  }
  EXPECT_TRUE(saw_equal);
  EXPECT_TRUE(saw_below);
}

TEST(Compress, Refusals) {
  const auto data = text_bytes(1000);
  struct Case {
    Fragment fragment;
    size_t payload;
    uint32_t mode;
    const char* message;
    bool not_supported;
  };
  const Case cases[] = {
      {leaf(1000), 1000, 3, "Plumo compression requested but this mode is being deprecated", true},
      {Fragment{0, 1000, 262145}, 1000, 4, "fragment has invalid sizes", false},
      {Fragment{1, 1000, 1000}, 1000, 4, "fragment incompatible with compression", false},
      {Fragment{8, 1000, 1000}, 1000, 4, "fragment incompatible with compression", false},
      {Fragment{0, 900, 1000}, 1000, 4, "fragment incompatible with compression", false},
      {leaf(1000), 999, 4, "fragment has invalid sizes", false},
      {leaf(1000), 1000, 1, "fragment compression disabled", false},
  };
  for (const Case& c : cases) {
    auto out = compress::compress_with_mode(c.fragment, std::span(data.data(), c.payload), c.mode);
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(message_of(out.error()), c.not_supported
                                           ? std::string("Operation not supported: ") + c.message
                                           : std::string(c.message));
    EXPECT_EQ(out.error().inner.is<es::NotSupported>(), c.not_supported);
  }
}

TEST(Decompress, FlagsAndFailures) {
  const auto data = text_bytes(5000);
  auto lz = compress::compress_with_mode(leaf(5000), data, 2);
  const auto& lz4 = std::get<compress::Compressed>(*lz);

  // Both bits set: LZ4 wins.
  Fragment both = lz4.fragment;
  both.flags |= 0x8;
  auto r = compress::decompress_fragment(both, lz4.payload.span());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fragment.flags, 0u);

  // Kept bits: 0x108 decompresses to 0x100; durable and option bits stay, high bits go.
  auto z = compress::compress_with_mode(leaf(5000), data, 4);
  auto zf = std::get<compress::Compressed>(*z);
  zf.fragment.flags |= 0x100 | 0x40000 | 0x10000 | 0x400000 | 0x1000;
  r = compress::decompress_fragment(zf.fragment, zf.payload.span());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fragment.flags, 0x100u | 0x40000 | 0x10000);

  struct Case {
    Fragment fragment;
    std::vector<uint8_t> payload;
    size_t dest;  // 0: allocate
    std::string message;
  };
  std::vector<uint8_t> corrupt(lz4.payload.data(), lz4.payload.data() + lz4.payload.size());
  corrupt.resize(corrupt.size() - 3);  // a cut block
  const Case cases[] = {
      {Fragment{0x10, 10, 10}, std::vector<uint8_t>(10), 0,
       "Operation not supported: encountered a fragment with an unknown compression algorithm; "
       "update the client"},
      {Fragment{0x4, 10, 10}, std::vector<uint8_t>(10), 0,
       "Operation not supported: encountered an Plumo compressed fragment but this client was "
       "built without Plumo support"},
      // Far beyond the threshold: refused before anything of that size is allocated.
      {Fragment{0x8, 10, uint64_t{1} << 40}, std::vector<uint8_t>(10), 0,
       "fragment has invalid sizes"},
      {Fragment{0x8, 11, 10}, std::vector<uint8_t>(10), 0, "fragment has invalid sizes"},
      {zf.fragment, std::vector<uint8_t>(zf.payload.data(), zf.payload.data() + zf.payload.size()),
       4999, "fragment has invalid sizes"},
      {Fragment{0x2, static_cast<uint32_t>(corrupt.size()), 5000}, corrupt, 0,
       "invalid compressed data"},
      {Fragment{0x2, lz4.fragment.size_payload, 4999},
       std::vector<uint8_t>(lz4.payload.data(), lz4.payload.data() + lz4.payload.size()), 0,
       "invalid compressed data"},
      {Fragment{0x8, 10, 10}, std::vector<uint8_t>(10, 1), 0, "invalid compressed data"},
  };
  for (const Case& c : cases) {
    if (c.dest == 0) {
      auto out = compress::decompress_fragment(c.fragment, c.payload);
      ASSERT_FALSE(out.has_value()) << c.message;
      EXPECT_EQ(message_of(out.error()), c.message);
    } else {
      std::vector<uint8_t> dest(c.dest);
      auto out = compress::decompress_fragment_into(c.fragment, c.payload, dest);
      ASSERT_FALSE(out.has_value()) << c.message;
      EXPECT_EQ(message_of(out.error()), c.message);
    }
  }
}

TEST(FragmentHash, SizesAreChecked) {
  const auto data = text_bytes(300);
  // Empty plain fragment: BLAKE3 of nothing.
  auto empty = brel_storage::hash::fragment_hash(Fragment{}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, brel_storage::hash::blake3(std::string_view{}));
  // A list is hashed over its bytes as they are.
  EXPECT_EQ(*brel_storage::hash::fragment_hash(Fragment{1, 300, 1u << 20}, data),
            brel_storage::hash::blake3(std::span<const uint8_t>(data)));

  for (size_t n : {299u, 301u}) {
    std::vector<uint8_t> p(n, 'x');
    auto r = brel_storage::hash::fragment_hash(leaf(300), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message_of(r.error()), "Invalid payload size for fragment hash");
  }
  // Compressed content that decompresses short of size_content.
  auto z = compress::compress_with_mode(leaf(300), data, 4);
  auto zf = std::get<compress::Compressed>(*z);
  Fragment claims_more = zf.fragment;
  claims_more.size_content = 400;
  auto r = brel_storage::hash::fragment_hash(claims_more, zf.payload.span());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), "invalid compressed data");
}

TEST(CompressionMode, SetterAndServerPreference) {
  EXPECT_FALSE(compress::set_mode(3));
  EXPECT_FALSE(compress::set_mode(5));
  EXPECT_TRUE(compress::set_mode(2));
  EXPECT_EQ(compress::mode(), 2u);
  EXPECT_FALSE(compress::adopt_server_mode(4));  // a choice was made
  EXPECT_EQ(compress::mode(), 2u);
  EXPECT_TRUE(compress::set_mode(0));
  EXPECT_FALSE(compress::adopt_server_mode(0));
  EXPECT_TRUE(compress::adopt_server_mode(4));
  EXPECT_EQ(compress::mode(), 4u);
  EXPECT_TRUE(compress::set_mode(0));
}

TEST(CompressionLevel, EnvironmentAndCallerLevels) {
  struct Case {
    const char* env;  // null: unset
    std::optional<int32_t> caller;
    int32_t level;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, 6}, {nullptr, 40, 22},      {nullptr, -5, 1},
      {"23", std::nullopt, 6},    {"abc", 9, 9},          {"+9", std::nullopt, 9},
      {"-3", 4, 4},               {" 5", std::nullopt, 6}, {"5 ", 7, 7},
      {"22", 1, 22},              {"+", std::nullopt, 6}, {"99999999999", 3, 3},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("BREL_COMPRESSION_LEVEL", c.env, 1);
    } else {
      unsetenv("BREL_COMPRESSION_LEVEL");
    }
    EXPECT_EQ(compress::level_from_env(c.caller), c.level) << (c.env ? c.env : "unset");
  }
  unsetenv("BREL_COMPRESSION_LEVEL");
}

}  // namespace

namespace {

// The level is fixed once: after a compression (or a first setting) later settings report 1.
TEST(CompressionLevel, FixedOnceForTheProcess) {
  unsetenv("BREL_COMPRESSION_LEVEL");
  const int32_t level = compress::level();
  EXPECT_GE(level, 1);
  EXPECT_LE(level, 22);
  EXPECT_FALSE(compress::set_level_once(9));
  EXPECT_FALSE(compress::set_level_once(-1));
  EXPECT_EQ(compress::level(), level);
}

}  // namespace

}  // namespace compress_test_cases
