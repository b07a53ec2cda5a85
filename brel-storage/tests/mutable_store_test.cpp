// The local mutable store: load, store, compare-and-swap, list and flush; opening with its
// lock and layout versions; fan-out and its commit; failed writes that must be retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>


#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "brel-base/runtime.h"
#include "mutable_store_test_util.h"

namespace mutable_store_test_cases {

namespace {

namespace fs = std::filesystem;
namespace ms = brel_storage::local::mutable_store;
using brel_storage::MutableKey;
using brel_storage::MutablePartition;
using brel_storage::MutableValue;
using brel_storage::local::LocalMutableStore;
using brel_storage::local::MutableStoreSettings;
using local_store_test::FileSizeLimit;
using local_store_test::read_file;
using local_store_test::TempDir;
using local_store_test::u32s;
using local_store_test::write_file;
using mutable_store_test::drain;
using mutable_store_test::key;
using mutable_store_test::open_store;
using mutable_store_test::partition;
using mutable_store_test::run;
using mutable_store_test::value;

constexpr MutableValue kZero{};

std::optional<MutableValue> load(LocalMutableStore& s, MutablePartition p, MutableKey k, uint32_t cls) {
  auto r = run(s.load(p, k, cls));
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}
void store(LocalMutableStore& s, MutablePartition p, MutableKey k, MutableValue v, uint32_t cls) {
  auto r = run(s.store(p, k, v, cls));
  if (!r) throw std::runtime_error(r.error().to_string());
}
MutableValue cas(LocalMutableStore& s, MutablePartition p, MutableKey k, MutableValue expected, MutableValue next,
                 uint32_t cls) {
  auto r = run(s.compare_and_swap(p, k, expected, next, cls));
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}
void flush(LocalMutableStore& s, bool through_temp = true) {
  auto r = run(s.flush(through_temp));
  if (!r) throw std::runtime_error(r.error().to_string());
}
std::size_t bucket_records(const LocalMutableStore& s, uint8_t group) {
  std::size_t n = 0;
  for (unsigned b = 0; b < 256; ++b)
    if (auto cell = s.group(group).existing(static_cast<uint8_t>(b))) n += cell->bucket.entries.size();
  return n;
}
MutableKey with_class(MutableKey k, uint8_t cls) {
  k[2] = cls;
  return k;
}

// Every operation behaves the same in memory and on disk.
class MutableStoreOps : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { store_ = open_store(GetParam() ? std::optional<fs::path>(dir_.path()) : std::nullopt); }
  TempDir dir_;
  std::shared_ptr<LocalMutableStore> store_;
};

TEST_P(MutableStoreOps, LoadAndStoreTreatZeroAsAbsence) {
  auto& s = *store_;
  const auto p = partition(1);
  const auto k = key(0x10, 0x20, 1);
  EXPECT_EQ(load(s, p, k, 3), std::nullopt);
  store(s, p, k, kZero, 3);  // nothing to remove: no entry appears
  EXPECT_EQ(bucket_records(s, 0x10), 0u);
  EXPECT_FALSE(s.group(0x10).any_dirty());

  store(s, p, k, value(7), 3);
  EXPECT_EQ(load(s, p, k, 3), value(7));
  store(s, p, k, kZero, 3);
  EXPECT_EQ(load(s, p, k, 3), std::nullopt);
  // The entry stays, holding zeros, and is still listed with its class.
  EXPECT_EQ(bucket_records(s, 0x10), 1u);
  auto listed = drain(s.list(p, 3));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, with_class(k, 3));
  EXPECT_EQ(listed[0].second, kZero);
}

TEST_P(MutableStoreOps, CompareAndSwap) {
  auto& s = *store_;
  const auto p = partition(1);
  const auto k = key(0x33, 0x01, 2);
  // Absent record, non-zero expectation: nothing happens.
  EXPECT_EQ(cas(s, p, k, value(1), value(2), 3), kZero);
  EXPECT_EQ(load(s, p, k, 3), std::nullopt);
  EXPECT_EQ(bucket_records(s, 0x33), 0u);
  // Absent record, zero expectation: created.
  EXPECT_EQ(cas(s, p, k, kZero, value(1), 3), kZero);
  EXPECT_EQ(load(s, p, k, 3), value(1));
  // Stale expectation: the current value comes back, nothing changes.
  EXPECT_EQ(cas(s, p, k, value(9), value(2), 3), value(1));
  EXPECT_EQ(load(s, p, k, 3), value(1));
  // Matching expectation: swapped.
  EXPECT_EQ(cas(s, p, k, value(1), value(2), 3), value(1));
  EXPECT_EQ(load(s, p, k, 3), value(2));
  // Swapping to zeros removes the record for readers.
  EXPECT_EQ(cas(s, p, k, value(2), kZero, 3), value(2));
  EXPECT_EQ(load(s, p, k, 3), std::nullopt);
  EXPECT_EQ(cas(s, p, k, kZero, value(5), 3), kZero);
  EXPECT_EQ(load(s, p, k, 3), value(5));
}

TEST_P(MutableStoreOps, KeyClassReplacesByteTwo) {
  auto& s = *store_;
  const auto p = partition(1);
  auto a = key(0x44, 0x55, 3);
  auto b = a;
  a[2] = 0x00;
  b[2] = 0x77;
  store(s, p, a, value(1), 3);
  EXPECT_EQ(load(s, p, b, 3), value(1));    // same record once the class is applied
  EXPECT_EQ(load(s, p, a, 1), std::nullopt);  // another class is another record
  EXPECT_EQ(load(s, p, a, 0x103), value(1));  // only the low byte counts
}

TEST_P(MutableStoreOps, PartitionsAndListing) {
  auto& s = *store_;
  const auto k = key(0x01, 0x80, 4);
  store(s, partition(1), k, value(1), 2);
  store(s, partition(2), k, value(2), 2);
  EXPECT_EQ(load(s, partition(1), k, 2), value(1));
  EXPECT_EQ(load(s, partition(2), k, 2), value(2));
  // Records of other classes and groups around them.
  for (uint8_t g : {0x00, 0x01, 0x7f, 0xff}) {
    for (uint8_t b1 : {0x00, 0x80, 0xff}) {
      store(s, partition(1), key(g, b1, 100), value(100), 2);
      store(s, partition(1), key(g, b1, 101), value(101), 1);
      store(s, partition(1), key(g, b1, 102), value(102), 3);
    }
  }
  auto all = drain(s.list(MutablePartition{}, 2));
  EXPECT_EQ(all.size(), 2u + 12u);
  std::multiset<MutableValue> values;
  for (const auto& [lk, lv] : all) {
    EXPECT_EQ(lk[2], 2);
    values.insert(lv);
  }
  EXPECT_EQ(values.count(value(1)), 1u);
  EXPECT_EQ(values.count(value(2)), 1u);
  EXPECT_EQ(values.count(value(100)), 12u);

  auto only_two = drain(s.list(partition(2), 2));
  ASSERT_EQ(only_two.size(), 1u);
  EXPECT_EQ(only_two[0].second, value(2));

  EXPECT_TRUE(drain(s.list(MutablePartition{}, 0)).empty());
}

TEST_P(MutableStoreOps, DroppedListReceiverStopsTheSenders) {
  auto& s = *store_;
  for (uint64_t i = 0; i < 200; ++i) store(s, partition(1), key(static_cast<uint8_t>(i), 0, i), value(i), 4);
  { auto receiver = s.list(MutablePartition{}, 4); }
  // The group tasks end on their own; the store stays usable.
  EXPECT_EQ(drain(s.list(MutablePartition{}, 4)).size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, MutableStoreOps, testing::Bool());

TEST(MutableStore, InMemoryStoreTouchesNoDisk) {
  auto s = open_store(std::nullopt);
  EXPECT_FALSE(s->directory().has_value());
  store(*s, partition(1), key(1, 1, 1), value(1), 3);
  flush(*s);
  EXPECT_EQ(load(*s, partition(1), key(1, 1, 1), 3), value(1));
}

TEST(MutableStore, FreshDirectoryLayoutAndReopen) {
  TempDir dir;
  {
    auto s = open_store(dir.path());
    EXPECT_FALSE(s->needs_upgrade());
    EXPECT_TRUE(fs::exists(dir.path() / "mutable" / "lock"));
    EXPECT_EQ(read_file(dir.path() / "mutable" / "version"), u32s({3}));
    for (unsigned g = 0; g < 256; ++g) ASSERT_EQ(s->group(static_cast<uint8_t>(g)).bucket_count.load(), 1u);
    // Nothing dirty: flush writes nothing.
    flush(*s);
    EXPECT_FALSE(fs::exists(dir.path() / "mutable" / "index"));
    store(*s, partition(1), key(0x2a, 0x10, 1), value(1), 3);
    store(*s, partition(1), key(0x2b, 0x10, 2), value(2), 3);
    flush(*s, false);
  }
  const fs::path g2a = dir.path() / "mutable" / "index" / "2a";
  // The first flush of a group commits its level.
  EXPECT_EQ(read_file(g2a / "level"), u32s({0x4F4E564C, 1, 1, 0}));
  EXPECT_FALSE(fs::exists(g2a / "level.pending"));
  EXPECT_EQ(read_file(g2a / "index_00").size(), 16u + 84u);
  auto s = open_store(dir.path());
  EXPECT_EQ(s->group(0x2a).committed_level.load(), 1u);
  EXPECT_EQ(load(*s, partition(1), key(0x2a, 0x10, 1), 3), value(1));
  EXPECT_EQ(load(*s, partition(1), key(0x2b, 0x10, 2), 3), value(2));
  // A later change in a committed group is written straight to its bucket file.
  store(*s, partition(1), key(0x2a, 0x10, 3), value(3), 3);
  flush(*s);
  EXPECT_EQ(read_file(g2a / "index_00").size(), 16u + 2 * 84u);
}

TEST(MutableStore, OldLayouts) {
  {
    // "index" without "version": an old store that the repository upgrades.
    TempDir dir;
    write_file(dir.path() / "mutable" / "index" / "07" / "index_03", u32s({2, 0, 0, 0}));
    auto s = open_store(dir.path());
    EXPECT_TRUE(s->needs_upgrade());
    EXPECT_EQ(read_file(dir.path() / "mutable" / "version"), u32s({1}));
    EXPECT_EQ(s->group(0x07).bucket_count.load(), 256u);
    EXPECT_EQ(s->group(0x08).bucket_count.load(), 1u);
  }
  {
    // Version 2 without level markers: 256 buckets everywhere, written directly, no markers.
    TempDir dir;
    write_file(dir.path() / "mutable" / "version", u32s({2}));
    fs::create_directories(dir.path() / "mutable" / "index");
    auto s = open_store(dir.path());
    EXPECT_FALSE(s->needs_upgrade());
    EXPECT_EQ(s->group(0x00).bucket_count.load(), 256u);
    EXPECT_EQ(s->group(0x00).layout_version, 2u);
    for (uint64_t i = 0; i < 1100; ++i) store(*s, partition(1), key(0x05, 0x40, i), value(i), 3);
    flush(*s);
    const fs::path g05 = dir.path() / "mutable" / "index" / "05";
    auto bytes = read_file(g05 / "index_40");
    ASSERT_EQ(bytes.size(), 16u + 1100u * 84u);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_FALSE(fs::exists(g05 / "level"));
  }
}

TEST(MutableStore, AVersionFileWithoutAVersionIsACorruptStoreLeftAsItIs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {3, 0, 0}},
      {"zero", u32s({0})},
  };
  for (const auto& c : cases) {
    for (const bool with_index : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_index ? " with index" : ""));
      TempDir dir;
      write_file(dir.path() / "mutable" / "version", c.bytes);
      if (with_index) write_file(dir.path() / "mutable" / "index" / "07" / "index_03", u32s({2, 0, 0, 0}));
      auto opened = run(LocalMutableStore::open(dir.path(), {}));
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().to_string().find("corrupt version file"), std::string::npos)
          << opened.error().to_string();
      EXPECT_EQ(read_file(dir.path() / "mutable" / "version"), c.bytes);
    }
  }
}

TEST(MutableStore, SecondOpenWaitsForTheLock) {
  TempDir dir;
  auto first = open_store(dir.path());
  std::atomic<bool> opened{false};
  std::thread second([&] {
    auto s = open_store(dir.path());
    opened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened.load());
  first.reset();
  second.join();
  EXPECT_TRUE(opened.load());
}

TEST(MutableStore, FanOutOf1001RecordsTo32Buckets) {
  TempDir dir;
  const fs::path g = dir.path() / "mutable" / "index" / "9c";
  {
    auto s = open_store(dir.path());
    for (uint64_t i = 0; i < 1001; ++i) store(*s, partition(1), key(0x9c, static_cast<uint8_t>(i * 37), i), value(i), 3);
    flush(*s);
    EXPECT_EQ(s->group(0x9c).bucket_count.load(), 32u);
    EXPECT_EQ(s->group(0x9c).committed_level.load(), 32u);
  }
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 32, 0}));
  EXPECT_FALSE(fs::exists(g / "level.pending"));
  std::size_t bucket_files = 0;
  for (const auto& entry : fs::directory_iterator(g)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (name.rfind("index_", 0) == 0) ++bucket_files;
  }
  EXPECT_GT(bucket_files, 1u);
  EXPECT_LE(bucket_files, 32u);

  auto s = open_store(dir.path());
  EXPECT_EQ(s->group(0x9c).bucket_count.load(), 32u);
  for (uint64_t i = 0; i < 1001; ++i)
    ASSERT_EQ(load(*s, partition(1), key(0x9c, static_cast<uint8_t>(i * 37), i), 3), value(i)) << i;
  EXPECT_EQ(drain(s->list(MutablePartition{}, 3)).size(), 1001u);
}

TEST(MutableStore, FanOutThresholdAndGrowth) {
  TempDir dir;
  auto s = open_store(dir.path());
  // 1000 records in the only bucket: not above the threshold.
  for (uint64_t i = 0; i < 1000; ++i) store(*s, partition(1), key(0x01, static_cast<uint8_t>(i), i), value(i), 3);
  flush(*s);
  EXPECT_EQ(s->group(0x01).bucket_count.load(), 1u);
  // 3000 records in one of 32 buckets need 96 buckets: the group grows to 128.
  for (uint64_t i = 0; i < 1001; ++i) store(*s, partition(1), key(0x02, static_cast<uint8_t>(i), i), value(i), 3);
  flush(*s);
  ASSERT_EQ(s->group(0x02).bucket_count.load(), 32u);
  for (uint64_t i = 0; i < 3000; ++i) store(*s, partition(2), key(0x02, 0x00, 5000 + i), value(i), 3);
  flush(*s);
  EXPECT_EQ(s->group(0x02).bucket_count.load(), 128u);
  EXPECT_EQ(read_file(dir.path() / "mutable" / "index" / "02" / "level"), u32s({0x4F4E564C, 1, 128, 0}));
  for (uint64_t i = 0; i < 3000; i += 97) ASSERT_EQ(load(*s, partition(2), key(0x02, 0x00, 5000 + i), 3), value(i));
}

// With a write-behind delay a changed bucket reaches its file without a flush, after the
// group's level marker: a group of one bucket must never be found on disk as a bucket
// file without its marker, which would read it as a group of 256 buckets.
TEST(MutableStore, WriteBehindWritesTheMarkerAndTheBucket) {
  TempDir dir;
  MutableStoreSettings settings;
  settings.write_behind_delay = 1;
  const fs::path g = dir.path() / "mutable" / "index" / "23";
  {
    auto s = open_store(dir.path(), settings);
    for (uint64_t i = 0; i < 20; ++i) store(*s, partition(1), key(0x23, static_cast<uint8_t>(i * 13), i), value(i), 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->group(0x23).any_dirty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(s->group(0x23).any_dirty());
    // The write itself may still be finishing under the group lock.
    while (read_file(g / "index_00").size() != 16u + 20 * 84u && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 1, 0}));
    EXPECT_EQ(read_file(g / "index_00").size(), 16u + 20 * 84u);
  }
  auto s = open_store(dir.path());
  EXPECT_EQ(s->group(0x23).bucket_count.load(), 1u);
  for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(load(*s, partition(1), key(0x23, static_cast<uint8_t>(i * 13), i), 3), value(i));
}

// A failing in-place write keeps the bucket changed: the next flush writes it.
TEST(MutableStore, FailedBucketWriteIsRetried) {
  for (bool through_temp : {false, true}) {
    SCOPED_TRACE(through_temp ? "through a temporary file" : "in place");
    TempDir dir;
    auto s = open_store(dir.path());
    store(*s, partition(1), key(0x11, 0x00, 1), value(1), 3);
    flush(*s);  // commits the group's level
    store(*s, partition(1), key(0x11, 0x00, 2), value(2), 3);
    const fs::path bucket = dir.path() / "mutable" / "index" / "11" / "index_00";
    // A directory in place of the file (and of its temporary) makes the write fail.
    fs::remove(bucket);
    fs::create_directories(bucket / "x");
    fs::create_directories(fs::path(bucket.string() + ".tmp") / "x");
    EXPECT_FALSE(run(s->flush(through_temp)).has_value());
    EXPECT_TRUE(s->group(0x11).any_dirty());
    fs::remove_all(bucket);
    fs::remove_all(bucket.string() + ".tmp");
    flush(*s, through_temp);
    EXPECT_EQ(read_file(bucket).size(), 16u + 2 * 84u);
  }
}

// A commit that fails before its ".new" files are moved in keeps them changed: the next
// flush commits again and nothing is lost.
TEST(MutableStore, FailedCommitIsRetried) {
  TempDir dir;
  const fs::path g = dir.path() / "mutable" / "index" / "5e";
  {
    auto s = open_store(dir.path());
    for (uint64_t i = 0; i < 1001; ++i) store(*s, partition(1), key(0x5e, static_cast<uint8_t>(i), i), value(i), 3);
    fs::create_directories(g / "level.pending" / "x");  // writing the marker fails
    auto failed = run(s->flush(true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().debug_string().find("Failed to write level.pending"), std::string::npos)
        << failed.error().debug_string();
    EXPECT_EQ(s->group(0x5e).committed_level.load(), 0u);
    fs::remove_all(g / "level.pending");
    flush(*s);
    EXPECT_EQ(s->group(0x5e).committed_level.load(), 32u);
  }
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 32, 0}));
  auto s = open_store(dir.path());
  for (uint64_t i = 0; i < 1001; ++i)
    ASSERT_EQ(load(*s, partition(1), key(0x5e, static_cast<uint8_t>(i), i), 3), value(i)) << i;
}

TEST(MutableStore, CorruptBucketIsSetAsideOnAccess) {
  TempDir dir;
  const fs::path bucket = dir.path() / "mutable" / "index" / "21" / "index_00";
  {
    auto s = open_store(dir.path());
    store(*s, partition(1), key(0x21, 0x00, 1), value(1), 3);
    flush(*s);
  }
  auto good = read_file(bucket);
  auto damaged = good;
  damaged.resize(good.size() + 84, 0xEE);  // the header's count no longer fits the size
  write_file(bucket, damaged);
  {
    auto s = open_store(dir.path());
    EXPECT_EQ(load(*s, partition(1), key(0x21, 0x00, 1), 3), std::nullopt);
    EXPECT_EQ(read_file(bucket.string() + ".corrupt"), damaged);
  }
  write_file(bucket, damaged);
  MutableStoreSettings strict;
  strict.fail_on_corrupt = true;
  auto s = open_store(dir.path(), strict);
  auto r = run(s->load(partition(1), key(0x21, 0x00, 1), 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("Failed to deserialize mutable store bucket for get"), std::string::npos);
}

// A bucket found corrupt a second time is set aside beside the first copy, never over it:
// each copy keeps the records it held. The copies are not bucket files of the group.
TEST(MutableStore, EveryCorruptCopyIsKept) {
  TempDir dir;
  const fs::path g = dir.path() / "mutable" / "index" / "21";
  const fs::path bucket = g / "index_00";
  {
    auto s = open_store(dir.path());
    store(*s, partition(1), key(0x21, 0x00, 1), value(1), 3);
    flush(*s);
  }
  const auto good = read_file(bucket);
  std::set<std::vector<uint8_t>> damaged;
  for (uint8_t fill : {0xE1, 0xE2, 0xE3}) {
    auto bytes = good;
    bytes.resize(good.size() + 84, fill);  // the header's count no longer fits the size
    damaged.insert(bytes);
    write_file(bucket, bytes);
    auto s = open_store(dir.path());
    EXPECT_EQ(s->group(0x21).bucket_count.load(), 1u);
    EXPECT_EQ(load(*s, partition(1), key(0x21, 0x00, 1), 3), std::nullopt);
    EXPECT_FALSE(fs::exists(bucket));
  }
  std::set<std::vector<uint8_t>> kept;
  for (const auto& entry : fs::directory_iterator(g))
    if (entry.path().filename().string().find("corrupt") != std::string::npos) kept.insert(read_file(entry.path()));
  EXPECT_EQ(kept, damaged);
  EXPECT_EQ(read_file(bucket.string() + ".corrupt"), *damaged.begin());
}

// A flush that does not sync may fail or be cut off half way through a bucket file; the
// bucket that an earlier flush wrote must survive whole. Here the process may not write
// files beyond a size limit, so the second write of the bucket stops part way.
TEST(MutableStore, FailedWriteLeavesTheWrittenBucketWhole) {
  TempDir dir;
  {
    auto s = open_store(dir.path());
    for (uint64_t i = 0; i < 20; ++i) store(*s, partition(1), key(0x33, static_cast<uint8_t>(i), i), value(i), 3);
    flush(*s, false);
    for (uint64_t i = 20; i < 60; ++i) store(*s, partition(1), key(0x33, static_cast<uint8_t>(i), i), value(i), 3);
    {
      FileSizeLimit limit(16 + 35 * 84);  // between the old bucket's size and the new one's
      ASSERT_TRUE(limit.set());
      EXPECT_FALSE(run(s->flush(false)).has_value());
    }
  }  // dropped without another flush, as a stopped process would
  auto s = open_store(dir.path());
  for (uint64_t i = 0; i < 20; ++i)
    EXPECT_EQ(load(*s, partition(1), key(0x33, static_cast<uint8_t>(i), i), 3), value(i)) << i;
}

// Many tasks race to advance one record; every round has exactly one winner.
TEST(MutableStore, ConcurrentCompareAndSwapHasOneWinnerPerRound) {
  TempDir dir;
  auto s = open_store(dir.path());
  constexpr int kTasks = 24;
  constexpr uint64_t kRounds = 150;
  const auto p = partition(3);
  const auto k = key(0x77, 0x01, 1);
  auto encode = [](uint64_t round, uint64_t task) { return value(round << 16 | task); };
  auto round_of = [](const MutableValue& v) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= uint64_t{v[i]} << (8 * i);
    return n >> 16;
  };
  ASSERT_EQ(cas(*s, p, k, kZero, encode(0, 0), 3), kZero);

  std::vector<std::atomic<int>> wins(kRounds);
  std::atomic<int> failures{0};
  auto racer = [&](uint64_t me) -> asio::awaitable<void> {
    for (uint64_t r = 0; r < kRounds; ++r) {
      MutableValue current;
      for (;;) {
        auto loaded = co_await s->load(p, k, 3);
        if (!loaded || !*loaded) {
          ++failures;
          co_return;
        }
        current = **loaded;
        if (round_of(current) >= r) break;
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
      if (round_of(current) > r) continue;  // someone else already finished this round
      auto swapped = co_await s->compare_and_swap(p, k, current, encode(r + 1, me), 3);
      if (!swapped) {
        ++failures;
        co_return;
      }
      if (*swapped == current) ++wins[r];
      if (r % 50 == 49 && me == 0) (void)co_await s->flush(true);
    }
  };
  auto runtime = brel_base::runtime::worker_handle();
  std::vector<brel_base::runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(brel_base::runtime::spawn(runtime, racer(t)));
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(failures.load(), 0);
  for (uint64_t r = 0; r < kRounds; ++r) ASSERT_EQ(wins[r].load(), 1) << "round " << r;
  EXPECT_EQ(round_of(*load(*s, p, k, 3)), kRounds);
}

}  // namespace

}  // namespace mutable_store_test_cases
