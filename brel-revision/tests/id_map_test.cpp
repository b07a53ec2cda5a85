// The identifier map: its hash against the reference vectors, replace and flag rules,
// lookups by first id, listings, and inserts from several threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brel-revision/id_map.h"

namespace id_map_test_cases {

namespace {

namespace im = brel_revision::id_map;
using Handle = std::shared_ptr<const std::string>;
using Map = im::IdMap<Handle>;

std::uint64_t sip13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  return im::sip_hash<1, 3>(k0, k1, bytes);
}
std::uint64_t sip24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  return im::sip_hash<2, 4>(k0, k1, bytes);
}

im::Id id_of(std::uint8_t fill) {
  im::Id id;
  id.fill(fill);
  return id;
}

Handle handle(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// (value text, first id fill, number, second id fill, flagged) of each entry, sortable.
using Row = std::tuple<std::string, std::uint8_t, std::uint32_t, std::uint8_t>;
std::vector<Row> rows(const std::vector<im::Entry<Handle>>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) out.emplace_back(e.value ? *e.value : "<null>", e.first[0], e.number, e.second[0]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SipHash, ReferenceVectors) {
  // Key 00..0f, messages 00, 00 01, ... : the published SipHash-2-4 outputs for lengths 0
  // to 15 (every tail length, one and two message words) exercise the word loading, the
  // tail and the finalisation that the 1-3 variant shares.
  const std::uint64_t expected[16] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
  };
  const std::uint64_t k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908;
  std::vector<std::uint8_t> message;
  for (std::size_t n = 0; n < 16; ++n) {
    EXPECT_EQ(sip24(k0, k1, message), expected[n]) << "length " << n;
    message.push_back(static_cast<std::uint8_t>(n));
  }
}

TEST(SipHash, OneThreeVectors) {
  // SipHash-1-3 with the all-zero key.
  struct Case {
    std::string message;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0xd1fba762150c532c},
      {"siphash", 0x8264ceeccb16bcbe},
      {"digest-sip_hash", 0xce31007e34130c0a},
  };
  for (const Case& c : cases) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(sip13(0, 0, bytes), c.expected) << '"' << c.message << '"';
  }
}

TEST(SipHash, KeyHashIsTheLengthPrefixedFieldsUnderSipHash13) {
  im::Key key{id_of(0x11), 0x01020304, id_of(0x22)};
  std::vector<std::uint8_t> bytes = {16, 0, 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), key.first.begin(), key.first.end());
  bytes.insert(bytes.end(), {0x04, 0x03, 0x02, 0x01, 16, 0, 0, 0, 0, 0, 0, 0});
  bytes.insert(bytes.end(), key.second.begin(), key.second.end());
  EXPECT_EQ(im::key_hash(5, 9, key), sip13(5, 9, bytes));
  EXPECT_NE(sip13(5, 9, bytes), sip24(5, 9, bytes));
  EXPECT_NE(im::key_hash(5, 9, key), im::key_hash(5, 10, key));
  // Every field takes part.
  EXPECT_NE(im::key_hash(5, 9, key), im::key_hash(5, 9, im::Key{id_of(0x11), 0x01020305, id_of(0x22)}));
  EXPECT_NE(im::key_hash(5, 9, key), im::key_hash(5, 9, im::Key{id_of(0x11), 0x01020304, id_of(0x23)}));
}

TEST(IdMap, ShardCountIsAPowerOfTwoAboveOne) {
  auto map = Map::make();
  EXPECT_GT(map->shard_count(), 1u);
  EXPECT_TRUE(std::has_single_bit(map->shard_count()));
}

TEST(IdMap, ReplacingKeepsOneEntryWithTheNewValueAndAClearFlag) {
  auto map = Map::make();
  const im::Key key{id_of(1), 7, id_of(2)};
  map->insert(key, handle("first"));
  map->mark(id_of(1));
  ASSERT_TRUE(map->any_flagged());
  map->insert(key, handle("second"));
  EXPECT_FALSE(map->any_flagged());
  EXPECT_TRUE(map->flagged_entries().empty());
  EXPECT_EQ(rows(map->entries()), (std::vector<Row>{{"second", 1, 7, 2}}));
}

TEST(IdMap, KeysDifferingInOneFieldAreSeparateEntries) {
  auto map = Map::make();
  map->insert({id_of(1), 7, id_of(2)}, handle("a"));
  map->insert({id_of(1), 8, id_of(2)}, handle("b"));
  map->insert({id_of(1), 7, id_of(3)}, handle("c"));
  map->insert({id_of(4), 7, id_of(2)}, handle("d"));
  EXPECT_EQ(rows(map->entries()),
            (std::vector<Row>{{"a", 1, 7, 2}, {"b", 1, 8, 2}, {"c", 1, 7, 3}, {"d", 4, 7, 2}}));
}

TEST(IdMap, MarkAndFindMatchTheFirstIdOnly) {
  auto map = Map::make();
  EXPECT_FALSE(map->any_flagged());
  EXPECT_FALSE(map->find(id_of(1)).has_value());

  map->insert({id_of(1), 7, id_of(2)}, handle("a"));
  map->insert({id_of(1), 8, id_of(3)}, handle("b"));
  map->insert({id_of(2), 7, id_of(1)}, handle("c"));

  map->mark(id_of(9));  // no entry has it
  EXPECT_FALSE(map->any_flagged());
  EXPECT_FALSE(map->find(id_of(3)).has_value());  // only a second id

  auto found = map->find(id_of(2));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(rows({*found}), (std::vector<Row>{{"c", 2, 7, 1}}));

  map->mark(id_of(1));
  EXPECT_TRUE(map->any_flagged());
  EXPECT_EQ(rows(map->flagged_entries()), (std::vector<Row>{{"a", 1, 7, 2}, {"b", 1, 8, 3}}));
  EXPECT_EQ(rows(map->entries()).size(), 3u);
}

TEST(IdMap, ChainEntriesPointAtTheNextHandle) {
  using Chain = im::ChainEntry<Handle>;
  struct Case {
    const char* name;
    std::vector<Chain> chain;
    std::vector<Row> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one", {Chain{id_of(0xA), handle("h1"), id_of(1), 3}}, {{"last", 1, 3, 0xA}}},
      {"three",
       {Chain{id_of(0xA), handle("h1"), id_of(1), 3}, Chain{id_of(0xB), handle("h2"), id_of(2), 4},
        Chain{id_of(0xC), handle("h3"), id_of(3), 5}},
       {{"h2", 1, 3, 0xA}, {"h3", 2, 4, 0xB}, {"last", 3, 5, 0xC}}},
  };
  for (const Case& c : cases) {
    auto map = Map::make();
    map->insert_chain(c.chain, handle("last"));
    EXPECT_EQ(rows(map->entries()), c.expected) << c.name;
  }
}

TEST(IdMap, ConcurrentInsertsAndReadsKeepEveryEntry) {
  auto map = Map::make();
  constexpr int kThreads = 6;
  constexpr std::uint32_t kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([map, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        // Every thread writes each key twice, and half the keys are shared between threads.
        const im::Key key{id_of(static_cast<std::uint8_t>(t % 3)), i, id_of(0)};
        map->insert(key, handle(std::to_string(i)));
        map->insert(key, handle(std::to_string(i)));
        if (i % 500 == 0) {
          map->mark(id_of(static_cast<std::uint8_t>(t % 3)));
          (void)map->find(id_of(0));
          (void)map->entries();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = map->entries();
  ASSERT_EQ(all.size(), 3 * kPerThread);
  std::set<std::pair<std::uint8_t, std::uint32_t>> seen;
  for (const auto& e : all) {
    EXPECT_EQ(*e.value, std::to_string(e.number));
    seen.emplace(e.first[0], e.number);
  }
  EXPECT_EQ(seen.size(), 3 * kPerThread);
}

}  // namespace

}  // namespace id_map_test_cases
