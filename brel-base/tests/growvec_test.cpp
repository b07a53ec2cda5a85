#include "brel-base/allocator/growvec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

using brel_base::allocator::byte_len;
using brel_base::allocator::GrowVec;

namespace {

struct Entry96 {
  std::uint64_t words[12];
};
struct Record80 {  // byte-aligned, like the mutable store's entries
  std::array<std::uint8_t, 80> bytes;
};
static_assert(alignof(Record80) == 1);

Record80 record(std::uint8_t tag) {
  Record80 r{};
  r.bytes.fill(tag);
  return r;
}

template <class T, std::size_t N>
std::vector<std::byte> concat(const GrowVec<T, N>& v) {
  std::vector<std::byte> out;
  for (auto s : v.byte_slices()) out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace

TEST(GrowVec, WithLenShapes) {
  struct Case {
    std::size_t n, blocks, last_len;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{255, 1, 255}, Case{256, 1, 256},
                       Case{257, 2, 1}, Case{512, 2, 256}, Case{600, 3, 88}}) {
    auto v = GrowVec<std::uint32_t, 256>::with_len(c.n);
    EXPECT_EQ(v.size(), c.n);
    EXPECT_EQ(v.block_count(), c.blocks) << c.n;
    EXPECT_EQ(v.last_len(), c.last_len) << c.n;
    // A partial last block is zero-filled, beyond its length too.
    if (c.n % 256) {
      for (std::size_t i = c.n / 256 * 256; i < c.blocks * 256; ++i) ASSERT_EQ(v[i], 0u) << i;
    }
  }
}

TEST(GrowVec, PushFillsBlocksAndStartsZeroedOnes) {
  GrowVec<std::uint32_t, 32> v;
  for (std::uint32_t i = 1; i <= 32; ++i) v.push(i);
  EXPECT_EQ(v.block_count(), 1u);
  EXPECT_EQ(v.last_len(), 32u);
  v.push(33);
  EXPECT_EQ(v.block_count(), 2u);
  EXPECT_EQ(v.last_len(), 1u);
  for (std::size_t i = 33; i < 64; ++i) EXPECT_EQ(v[i], 0u);
  std::vector<std::uint32_t> expected(33);
  for (std::uint32_t i = 0; i < 33; ++i) expected[i] = i + 1;
  EXPECT_EQ(v.flatten(), expected);
  EXPECT_EQ(std::vector<std::uint32_t>(v.begin(), v.end()), expected);
  // with_len of a multiple of N has a full last block: the next push opens a new one.
  auto full = GrowVec<std::uint32_t, 32>::with_len(64);
  full.push(7);
  EXPECT_EQ(full.block_count(), 3u);
  EXPECT_EQ(full[64], 7u);
}

TEST(GrowVec, InsertCarriesAcrossBlocks) {
  GrowVec<std::uint32_t, 32> v;
  for (std::uint32_t i = 1; i <= 33; ++i) v.push(i);
  v.insert(0, 100);
  std::vector<std::uint32_t> expected = {100};
  for (std::uint32_t i = 1; i <= 33; ++i) expected.push_back(i);
  EXPECT_EQ(v.flatten(), expected);
  EXPECT_EQ(v[32], 32u);  // the old last element of block 0 carried into block 1
  v.insert(v.size(), 200);  // at the length: appends
  expected.push_back(200);
  EXPECT_EQ(v.flatten(), expected);

  // Random inserts against a plain vector, with blocks of 8 byte-aligned records.
  std::mt19937 rng(7);
  GrowVec<Record80, 8> g;
  std::vector<std::uint8_t> model;
  for (int step = 0; step < 300; ++step) {
    const std::size_t at = rng() % (model.size() + 1);
    const auto tag = static_cast<std::uint8_t>(step);
    g.insert(at, record(tag));
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), tag);
  }
  ASSERT_EQ(g.size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(g[i].bytes[79], model[i]) << i;
}

TEST(GrowVecDeathTest, InsertBeyondLengthStops) {
  GrowVec<std::uint32_t, 32> v;
  for (std::uint32_t i = 1; i <= 33; ++i) v.push(i);
  EXPECT_DEATH(v.insert(34, 0), "insertion index \\(is 34\\) should be <= len \\(is 33\\)");
  EXPECT_DEATH((void)v[64], "index out of bounds");
}

TEST(GrowVec, ReadFromBytesAndWriteBack) {
  // 300 index words (N = 256) and 33 entries of 96 bytes (N = 32) behind a 16-byte header.
  GrowVec<std::uint32_t, 256> index;
  for (std::uint32_t i = 0; i < 300; ++i) index.push(i * 3);
  GrowVec<Entry96, 32> entries;
  for (std::uint64_t i = 0; i < 33; ++i) {
    Entry96 e{};
    e.words[0] = i;
    e.words[11] = ~i;
    entries.push(e);
  }
  EXPECT_EQ(byte_len(16, index, entries), 4384u);
  auto slices = entries.byte_slices();
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].size(), 3072u);
  EXPECT_EQ(slices[1].size(), 96u);

  std::vector<std::byte> file(16, std::byte{0xEE});
  for (auto b : concat(index)) file.push_back(b);
  for (auto b : concat(entries)) file.push_back(b);
  file.push_back(std::byte{1});  // trailing byte stays in the source
  ASSERT_EQ(file.size(), 4385u);

  std::span<const std::byte> source(file);
  source = source.subspan(16);
  auto index2 = GrowVec<std::uint32_t, 256>::read_from(source, 300);
  ASSERT_TRUE(index2.has_value());
  auto entries2 = GrowVec<Entry96, 32>::read_from(source, 33);
  ASSERT_TRUE(entries2.has_value());
  EXPECT_EQ(source.size(), 1u);
  EXPECT_EQ(index2->flatten(), index.flatten());
  EXPECT_EQ(entries2->last_len(), 1u);
  for (std::size_t i = 0; i < 33; ++i) {
    EXPECT_EQ((*entries2)[i].words[0], i);
    EXPECT_EQ((*entries2)[i].words[11], ~std::uint64_t{i});
  }
}

TEST(GrowVec, ReadFromShortSourceFailsAndConsumesIt) {
  struct Case {
    std::size_t source_len, n;
  };
  // 3 records of 80 bytes from 200 bytes (the partial last block runs short),
  // and 9 records (a full block of 8 is needed first) from 500 bytes.
  // A damaged count far beyond the source allocates nothing.
  for (const Case c : {Case{200, 3}, Case{500, 9}, Case{0, 1}, Case{160, SIZE_MAX / 2}}) {
    std::vector<std::byte> bytes(c.source_len);
    std::span<const std::byte> source(bytes);
    auto r = GrowVec<Record80, 8>::read_from(source, c.n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(r.error().kind(), brel_base::fs::IoErrorKind::UnexpectedEof);
    EXPECT_TRUE(source.empty());
  }
  std::span<const std::byte> empty;
  auto none = GrowVec<Record80, 8>::read_from(empty, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->block_count(), 0u);
}

TEST(GrowVec, MoveTransfersBlocks) {
  GrowVec<std::uint32_t, 32> a;
  for (std::uint32_t i = 0; i < 40; ++i) a.push(i);
  GrowVec<std::uint32_t, 32> b = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.size(), 40u);
  a = std::move(b);
  EXPECT_EQ(a[39], 39u);
}
