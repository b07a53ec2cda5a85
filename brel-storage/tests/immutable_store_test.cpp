#include "brel-storage/local/immutable_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include <cstring>


#include "brel-storage/local/fan_out.h"
#include "local_store_test_util.h"

namespace immutable_store_test_cases {

using namespace brel_storage;
using namespace brel_storage::local;
namespace is = brel_storage::local::immutable_store;
using local_store_test::addr;
using local_store_test::FileSizeLimit;
using local_store_test::part;
using local_store_test::read_file;
using local_store_test::run;
using local_store_test::TempDir;
using local_store_test::u32s;
using local_store_test::write_file;

namespace {

Bytes payload_of(std::string_view text) { return Bytes::copy_of(text); }
Fragment header_for(const Bytes& b) { return Fragment{0, uint32_t(b.size()), b.size()}; }

std::shared_ptr<LocalImmutableStore> open_store(const std::optional<std::filesystem::path>& base,
                                                 StoreSettings settings = {}) {
  auto r = run(LocalImmutableStore::open(base, settings));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : nullptr;
}

void put(LocalImmutableStore& s, Partition p, Address a, std::string_view text) {
  Bytes b = payload_of(text);
  auto r = run(s.put(p, a, header_for(b), b, false));
  ASSERT_TRUE(r) << r.error().to_string();
}

std::string get_text(LocalImmutableStore& s, Partition p, Address a) {
  auto r = run(s.get_fragment(p, a));
  if (!r) return "error: " + r.error().to_string();
  return std::string(reinterpret_cast<const char*>(r->payload->data()), r->payload->size());
}

}  // namespace

TEST(LocalImmutableStore, CreatesReopensAndKeepsFragmentsAcrossPartitions) {
  TempDir dir;
  {
    auto s = open_store(dir.path());
    put(*s, part(1), addr(0x10, 0x20, 1), "hello");
    put(*s, part(2), addr(0x10, 0x20, 2), "world");
    put(*s, part(2), addr(0xff, 0x01, 3), "third");
    EXPECT_EQ(get_text(*s, part(1), addr(0x10, 0x20, 1)), "hello");
    ASSERT_TRUE(run(s->flush(true)));
  }
  auto root = dir.path() / "immutable";
  EXPECT_EQ(read_file(root / "info"), u32s({0x495F5349, 0, 0xFFFFFFFF}));
  EXPECT_TRUE(std::filesystem::exists(root / "lock"));
  // Group 0x10: one bucket file, its marker and the pack file holding the two payloads.
  auto g = root / "index" / "10";
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 1, 0}));
  EXPECT_FALSE(std::filesystem::exists(g / "level.pending"));
  auto pack = read_file(g / "pack" / "1");
  EXPECT_EQ(std::string(pack.begin(), pack.end()), "helloworld");
  auto bucket = read_file(g / "index_00");
  ASSERT_EQ(bucket.size(), 16u + 2 * 100);
  EXPECT_EQ(std::vector<uint8_t>(bucket.begin(), bucket.begin() + 16), u32s({5, 0, 2, 0}));
  // Entry 0 (hello): hash, context, partition, then the data fields.
  const uint8_t* e0 = bucket.data() + 16 + 8;
  EXPECT_EQ(e0[0], 0x10);
  EXPECT_EQ(e0[48], 1);  // partition
  is::ImmutableData d;
  std::memcpy(&d, e0 + 64, 32);
  EXPECT_EQ(d.size_payload, 5u);
  EXPECT_EQ(d.size_content, 5u);
  EXPECT_EQ(d.pack_file, 1u);
  EXPECT_EQ(d.pack_offset, 0u);

  auto s = open_store(dir.path());
  EXPECT_EQ(get_text(*s, part(1), addr(0x10, 0x20, 1)), "hello");
  EXPECT_EQ(get_text(*s, part(2), addr(0x10, 0x20, 2)), "world");
  EXPECT_EQ(get_text(*s, part(2), addr(0xff, 0x01, 3)), "third");
}

TEST(LocalImmutableStore, BadInfoFilesFailTheOpen) {
  struct Case { std::vector<uint8_t> bytes; std::string text; } cases[] = {
      {std::vector<uint8_t>(11, 0), "Failed to load store info file: Info file is 11 bytes, expected 12"},
      {u32s({0x11111111, 0, 0}),
       "Failed to load store info file: Info file has invalid magic 0x11111111, expected 0x495f5349"},
      {u32s({0x495F5349, 1, 0}), "Failed to load store info file: Info file has unsupported version 1, expected 0"},
  };
  for (auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "immutable" / "info", c.bytes);
    auto r = run(LocalImmutableStore::open(dir.path(), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  TempDir dir;
  auto longer = u32s({0x495F5349, 0, 7, 9, 9});
  write_file(dir.path() / "immutable" / "info", longer);
  auto s = open_store(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info().value, 7u);
}

TEST(LocalImmutableStore, AGroupFansOutPastTheThresholdOnFlush) {
  TempDir dir;
  auto s = open_store(dir.path());
  for (uint32_t i = 0; i < 1001; ++i) {
    Address a = addr(0x42, uint8_t(i * 7), i);
    Bytes b = payload_of("x");
    ASSERT_TRUE(run(s->put(part(1), a, header_for(b), b, false)));
  }
  EXPECT_EQ(s->group(0x42).level.load(), 1u);
  ASSERT_TRUE(run(s->flush(false)));
  EXPECT_EQ(s->group(0x42).level.load(), 32u);
  auto g = dir.path() / "immutable" / "index" / "42";
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 32, 0}));
  size_t total = 0;
  for (uint32_t b = 0; b < 32; ++b) {
    auto bytes = read_file(fan_out::bucket_file_in_group(g, b));
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 5);
    total += (bytes.size() - 16) / 100;
    EXPECT_FALSE(std::filesystem::exists(fan_out::new_bucket_file_in_group(g, b)));
  }
  EXPECT_EQ(total, 1001u);
  EXPECT_EQ(run(s->entry_count()), 1001u);
  s.reset();
  auto again = open_store(dir.path());
  EXPECT_EQ(again->group(0x42).level.load(), 32u);
  for (uint32_t i = 0; i < 1001; i += 97) EXPECT_EQ(get_text(*again, part(1), addr(0x42, uint8_t(i * 7), i)), "x");
}

TEST(LocalImmutableStore, AThousandEntriesDoNotFanOut) {
  TempDir dir;
  auto s = open_store(dir.path());
  for (uint32_t i = 0; i < 1000; ++i) {
    Bytes b = payload_of("y");
    ASSERT_TRUE(run(s->put(part(1), addr(0x43, uint8_t(i), i), header_for(b), b, false)));
  }
  ASSERT_TRUE(run(s->flush(false)));
  EXPECT_EQ(s->group(0x43).level.load(), 1u);
}

TEST(LocalImmutableStore, AnInterruptedFanOutCompletesAtTheNextOpen) {
  TempDir dir;
  Address a = addr(0x05, 0xF0, 9);
  {
    auto s = open_store(dir.path());
    put(*s, part(1), a, "payload");
    ASSERT_TRUE(run(s->flush(true)));
  }
  // Stage a switch to 32 buckets as a crash would leave it: ".new" files and the pending
  // marker, no renames.
  auto g = dir.path() / "immutable" / "index" / "05";
  auto old_bucket = read_file(g / "index_00");
  write_file(fan_out::new_bucket_file_in_group(g, 0), u32s({5, 0, 0, 0}));
  write_file(fan_out::new_bucket_file_in_group(g, 0xF0 >> 3), old_bucket);
  write_file(g / "level.pending", u32s({0x4F4E564C, 1, 32, 0}));
  auto s = open_store(dir.path());
  EXPECT_EQ(s->group(5).level.load(), 32u);
  EXPECT_FALSE(std::filesystem::exists(g / "level.pending"));
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 32, 0}));
  EXPECT_EQ(get_text(*s, part(1), a), "payload");
}

TEST(LocalImmutableStore, MatchLevelsFollowStrictMatch) {
  for (uint8_t strict : {0, 1}) {
    StoreSettings settings;
    settings.strict_match = strict;
    auto s = open_store(std::nullopt, settings);
    put(*s, part(1), addr(1, 1, 1, 0), "stored");
    // Same hash under another partition: MatchHash.
    auto other = run(s->get_fragment(part(2), addr(1, 1, 1, 0)));
    if (strict == 0) {
      ASSERT_TRUE(other);
      EXPECT_EQ(other->match, uint32_t(MatchHash));
      EXPECT_EQ(other->partition, part(1));
    } else {
      ASSERT_FALSE(other);
      EXPECT_TRUE(other.error().inner.is<brel_error_set::AddressNotFound>());
    }
    // Same partition, another context: MatchPartition; resolve reports it either way.
    std::array<Address, 1> addresses{addr(1, 1, 1, 7)};
    std::array<QueryMatch, 1> slots{};
    ASSERT_TRUE(run(s->resolve(part(1), addresses, slots)));
    EXPECT_EQ(slots[0].match_kind, uint32_t(MatchPartition));
    EXPECT_EQ(slots[0].has_payload, 1);
    EXPECT_EQ(bool(run(s->get_fragment(part(1), addr(1, 1, 1, 7)))), strict == 0);
    auto meta = run(s->metadata_of(part(9), addr(2, 2, 2)));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->match, 0u);
  }
}

TEST(LocalImmutableStore, PutChecksAndSharing) {
  auto s = open_store(std::nullopt);
  auto big = Fragment{0, 262145, 262145};
  auto r1 = run(s->put(part(1), addr(3, 3, 3), big, std::nullopt, false));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on put");
  auto r2 = run(s->put(part(1), addr(3, 3, 3), Fragment{0, 3, 3}, payload_of("ab"), false));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "fragment payload length mismatch: buffer 2 vs size_payload 3");
  auto r3 = run(s->put(part(1), addr(3, 3, 4), Fragment{0, 0, 0}, std::nullopt, false));
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().to_string().find("Invalid payload"), std::string::npos);

  // Header only: present without payload.
  ASSERT_TRUE(run(s->put(part(1), addr(3, 3, 5), Fragment{0, 4, 4}, std::nullopt, false)));
  auto g = run(s->get_fragment(part(1), addr(3, 3, 5)));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().inner.is<brel_error_set::PayloadNotFound>());
  auto m = run(s->metadata_of(part(1), addr(3, 3, 5)));
  EXPECT_EQ(m->header.flags & 0x100000, 0u);

  // A second partition shares the payload location; a different size is a collision.
  put(*s, part(1), addr(3, 3, 6), "data");
  put(*s, part(2), addr(3, 3, 6), "data");
  EXPECT_EQ(get_text(*s, part(2), addr(3, 3, 6)), "data");
  EXPECT_EQ(*run(s->group(3).packstore->size()), 4u);
  auto r4 = run(s->put(part(1), addr(3, 3, 6), Fragment{0, 5, 5}, payload_of("datax"), false));
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().to_string(), "Hash collision");

  // get_into: a plain payload goes to the destination; one byte short is Oversized.
  std::vector<uint8_t> dest(4);
  auto gi = run(s->get_into_buffer(part(1), addr(3, 3, 6), DestinationBuffer{dest.data(), dest.size()}));
  ASSERT_TRUE(gi);
  EXPECT_FALSE(gi->payload);
  EXPECT_EQ(std::string(dest.begin(), dest.end()), "data");
  auto short_into = run(s->get_into_buffer(part(1), addr(3, 3, 6), DestinationBuffer{dest.data(), 3}));
  ASSERT_FALSE(short_into);
  EXPECT_TRUE(short_into.error().inner.is<brel_error_set::Oversized>());
}

TEST(LocalImmutableStore, LastAccessMarksDirtyOnlyAfterAnHour) {
  static uint64_t clock = 1'000'000;
  auto s = open_store(std::nullopt);
  s->set_clock_for_testing([] { return clock; });
  Address a = addr(9, 0, 1);
  put(*s, part(1), a, "t");
  auto& dirty = s->group(9).dirty[0];
  dirty.store(0);
  clock += 3599;
  ASSERT_TRUE(run(s->metadata_of(part(1), a)));
  EXPECT_EQ(dirty.load(), 0);
  clock += 3600;
  ASSERT_TRUE(run(s->metadata_of(part(1), a)));
  EXPECT_EQ(dirty.load(), 1);
}

TEST(LocalImmutableStore, BucketFilesAreCheckedOnLoad) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool fails;     // the load fails and the file stays
    bool removed;   // the bucket is reset and the file deleted
  };
  auto v5 = [](uint32_t count, std::vector<uint32_t> index, size_t entries) {
    auto out = u32s({5, 0, count, 0});
    for (uint32_t v : index) {
      auto w = u32s({v});
      out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(out.size() + entries * 96);
    return out;
  };
  Case cases[] = {
      {std::vector<uint8_t>(15, 0), false, true},
      {u32s({6, 0, 0, 0}), true, false},
      {u32s({0, 0, 0, 0}), false, true},
      {v5(3, {0, 1}, 2), false, true},        // count does not match the length
      {v5(2, {0, 5}, 2), false, true},        // index value out of range
      {v5(2, {1, 1}, 2), false, true},        // repeated index value
      {u32s({5, 0, 9, 0}), false, false},     // less than one entry: empty
  };
  for (auto& c : cases) {
    TempDir dir;
    auto bucket = dir.path() / "immutable" / "index" / "07" / "index_00";
    write_file(bucket, c.bytes);
    auto s = open_store(dir.path());
    auto r = run(s->metadata_of(part(1), addr(7, 0, 1)));
    EXPECT_EQ(!r, c.fails);
    EXPECT_EQ(!std::filesystem::exists(bucket), c.removed);
    if (c.fails) {
      EXPECT_NE(r.error().to_string().find("Incompatible store version 6"), std::string::npos);
    }
  }
}

// Bytes this process has read through read calls so far (every thread's); none when the
// system does not account them.
std::optional<uint64_t> bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

// A bucket file padded far beyond what its count accounts for (a hostile or damaged file)
// is reset as corrupt from its first read: the padding is never read into memory.
TEST(LocalImmutableStore, APaddedBucketIsResetWithoutBeingReadWhole) {
  TempDir dir;
  {
    auto s = open_store(dir.path());
    put(*s, part(1), addr(7, 0, 1), "padded");
    ASSERT_TRUE(run(s->flush(true)));
  }
  auto bucket = dir.path() / "immutable" / "index" / "07" / "index_00";
  ASSERT_EQ(std::filesystem::file_size(bucket), 16u + 100u);
  std::filesystem::resize_file(bucket, uint64_t{3} << 30);  // sparse: costs no disk
  auto s = open_store(dir.path());
  const auto before = bytes_read_by_process();
  if (!before) GTEST_SKIP() << "no read accounting in /proc/self/io";
  auto r = run(s->metadata_of(part(1), addr(7, 0, 1)));
  const uint64_t read = *bytes_read_by_process() - *before;
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->match, uint32_t(MatchNone));
  EXPECT_FALSE(std::filesystem::exists(bucket));
  EXPECT_LT(read, uint64_t{1} << 20);
}

// A bucket rewrite stopped part way (here by the file size limit, as a killed process
// would) must leave the bucket that earlier flushes wrote whole; the temporary file a
// stopped process leaves behind is not a bucket and the next write replaces it.
TEST(LocalImmutableStore, StoppedBucketWriteLeavesTheWrittenBucketWhole) {
  TempDir dir;
  const auto bucket = dir.path() / "immutable" / "index" / "33" / "index_00";
  StoreSettings settings;
  settings.deferred_write_delay = 3600;  // only the flushes below write the bucket
  {
    auto s = open_store(dir.path(), settings);
    for (uint32_t i = 0; i < 20; ++i) put(*s, part(1), addr(0x33, uint8_t(i), i), "x");
    ASSERT_TRUE(run(s->flush(false)));
    ASSERT_EQ(read_file(bucket).size(), 16u + 20 * 100);
    for (uint32_t i = 20; i < 60; ++i) put(*s, part(1), addr(0x33, uint8_t(i), i), "x");
    {
      FileSizeLimit limit(16 + 35 * 100);  // between the old bucket's size and the new one's
      ASSERT_TRUE(limit.set());
      EXPECT_FALSE(run(s->flush(false)));
    }
  }  // dropped without another flush, as a stopped process would
  EXPECT_EQ(read_file(bucket).size(), 16u + 20 * 100);
  write_file(std::filesystem::path(bucket.string() + ".tmp"), u32s({5, 0, 9, 0, 1, 2}));
  auto s = open_store(dir.path(), settings);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(get_text(*s, part(1), addr(0x33, uint8_t(i), i)), "x") << i;
  EXPECT_EQ(run(s->entry_count()), 20u);
  put(*s, part(1), addr(0x33, 0xAA, 99), "y");
  ASSERT_TRUE(run(s->flush(false)));
  EXPECT_FALSE(std::filesystem::exists(bucket.string() + ".tmp"));
  EXPECT_EQ(read_file(bucket).size(), 16u + 21 * 100);
}

TEST(LocalImmutableStore, InMemoryStoreTouchesNoFiles) {
  auto s = open_store(std::nullopt);
  put(*s, part(1), addr(4, 4, 4), "mem");
  EXPECT_EQ(get_text(*s, part(1), addr(4, 4, 4)), "mem");
  EXPECT_TRUE(run(s->flush(true)));
  EXPECT_TRUE(run(s->load_all()));
  EXPECT_TRUE(run(s->wait_idle(1, 0)));
}

TEST(LocalImmutableStore, WaitIdleWaitsForBucketWritersUpToTheLimit) {
  auto s = open_store(std::nullopt);
  // A writer holding one bucket past the limit makes the wait false; the store is idle
  // again once it lets go, and the lost wait left no reader queued on the bucket.
  auto writer = s->group(200).slot(0).lock.try_exclusive();
  ASSERT_TRUE(writer.owns());
  EXPECT_FALSE(run(s->wait_idle(0, 20'000'000)));
  writer.release();
  EXPECT_TRUE(s->group(200).slot(0).lock.try_exclusive().owns());
  EXPECT_TRUE(run(s->wait_idle(1, 0)));
  // A writer letting go within the limit: the wait ends true.
  writer = s->group(3).slot(0).lock.try_exclusive();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writer.release();
  });
  EXPECT_TRUE(run(s->wait_idle(60, 0)));
  releaser.join();
}

TEST(LocalImmutableStore, VerifyWriteFromTheEnvironment) {
  struct Case { const char* value; bool on; } cases[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {"0", false}};
  for (auto c : cases) {
    setenv("BREL_IMMUTABLE_STORE_VERIFY_WRITE", c.value, 1);
    auto s = open_store(std::nullopt);
    EXPECT_EQ(s->settings().verify_write, c.on ? 1 : 0) << c.value;
  }
  unsetenv("BREL_IMMUTABLE_STORE_VERIFY_WRITE");
}

}  // namespace immutable_store_test_cases
