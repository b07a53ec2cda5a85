// Bucket files of the local mutable store: bucket selection, the byte layout, and what the
// reader does with short, miscounted, newer or damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "brel-io/testing/fault_fs.h"
#include "brel-storage/local/mutable_store_bucket.h"
#include "mutable_store_test_util.h"

namespace mutable_store_bucket_test_cases {

namespace {

namespace fs = std::filesystem;
namespace ms = brel_storage::local::mutable_store;
using local_store_test::read_file;
using local_store_test::TempDir;
using local_store_test::u32s;
using local_store_test::write_file;
using mutable_store_test::key;
using mutable_store_test::partition;
using mutable_store_test::run;
using mutable_store_test::value;

TEST(MutableBucket, BucketNumberFromKeyByte1) {
  struct Case {
    uint8_t byte1;
    uint64_t count;
    uint8_t bucket;
  } cases[] = {
      {0xff, 1, 0},    {0x80, 0, 0},    {0xff, 32, 31},  {0x07, 32, 0},   {0x08, 32, 1},
      {0xff, 64, 63},  {0x04, 64, 1},   {0xff, 128, 127}, {0xab, 256, 0xab}, {0xab, 512, 0xab},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ms::bucket_number(c.byte1, c.count), c.bucket) << int(c.byte1) << " / " << c.count;
  EXPECT_EQ(ms::bucket_path("/s", 0x0a, 0x1f), fs::path("/s/index/0a/index_1f"));
}

// A bucket holding `n` records inserted in an order that differs from record order.
std::shared_ptr<ms::BucketCell> filled_cell(std::size_t n) {
  auto cell = std::make_shared<ms::BucketCell>();
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t k = (i * 7919) % n;  // a permutation of 0..n-1 for the sizes used here
    ms::MutableEntry e{partition(static_cast<uint8_t>(k % 3)), key(5, static_cast<uint8_t>(k % 251), k), value(k)};
    auto found = cell->bucket.find(e.partition, e.key);
    EXPECT_FALSE(found.found);
    cell->bucket.insert(found.position, e);
  }
  cell->bucket.loaded = true;
  return cell;
}

std::shared_ptr<ms::BucketCell> read_back(const fs::path& store, uint8_t group, uint8_t bucket, bool strict,
                                          brel_storage::MutableResult<void>* result = nullptr) {
  auto cell = std::make_shared<ms::BucketCell>();
  auto r = run(ms::read_bucket(store, group, bucket, cell, strict));
  if (result) *result = std::move(r);
  return cell;
}

TEST(MutableBucket, WrittenFileHasTheLayoutAndReadsBack) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{4001}}) {
    for (bool through_temp : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << " records, through_temp " << through_temp);
      TempDir dir;
      auto cell = filled_cell(n);
      const fs::path path = ms::bucket_path(dir.path(), 5, 0);
      ASSERT_TRUE(run(ms::write_bucket(path, 3, cell->bucket, through_temp)).has_value());
      EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));

      auto bytes = read_file(path);
      ASSERT_EQ(bytes.size(), 16 + 84 * n);
      uint32_t header[4];
      std::memcpy(header, bytes.data(), 16);
      EXPECT_EQ(header[0], 3u);
      EXPECT_EQ(header[1], 0u);
      EXPECT_EQ(header[2], n);
      EXPECT_EQ(header[3], 0u);
      // Entries in insertion order after the index; the index visits them in record order.
      for (std::size_t i = 0; i < n; ++i) {
        uint32_t number;
        std::memcpy(&number, bytes.data() + 16 + 4 * i, 4);
        ASSERT_EQ(number, cell->bucket.index[i]);
        ASSERT_EQ(std::memcmp(bytes.data() + 16 + 4 * n + 80 * i, &cell->bucket.entries[i], 80), 0);
      }

      auto back = read_back(dir.path(), 5, 0, true);
      ASSERT_TRUE(back->bucket.loaded);
      ASSERT_EQ(back->bucket.entries.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(back->bucket.index[i], cell->bucket.index[i]);
        const auto& e = cell->bucket.entries[i];
        auto found = back->bucket.find(e.partition, e.key);
        ASSERT_TRUE(found.found);
        ASSERT_EQ(found.value, e.value);
      }
    }
  }
}

// A bucket file of the given header and `entries` well-ordered entries, plus trailing bytes.
std::vector<uint8_t> bucket_bytes(uint32_t version, uint32_t count, std::size_t entries, std::size_t trailing = 0) {
  auto out = u32s({version, 0, count, 0});
  std::vector<ms::MutableEntry> es;
  for (std::size_t i = 0; i < entries; ++i) es.push_back({partition(1), key(5, 0, i + 1), value(i + 1)});
  for (std::size_t i = 0; i < entries; ++i) {
    auto w = u32s({static_cast<uint32_t>(i)});
    out.insert(out.end(), w.begin(), w.end());
  }
  for (const auto& e : es) {
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    out.insert(out.end(), p, p + 80);
  }
  out.insert(out.end(), trailing, 0xEE);
  return out;
}

TEST(MutableBucket, ReaderOutcomes) {
  enum class Expect { Loaded, Corrupt, Incompatible };
  auto swapped_index = bucket_bytes(3, 2, 2);
  std::swap(swapped_index[16], swapped_index[20]);  // index 1, 0: out of record order
  auto wild_index = bucket_bytes(3, 2, 2);
  wild_index[20] = 9;  // entry 9 of 2
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Expect expect;
    std::size_t records;  // when loaded
    const char* cause;    // when corrupt
  } cases[] = {
      {"header only", bucket_bytes(3, 0, 0), Expect::Loaded, 0, ""},
      {"99 bytes, any header", bucket_bytes(77, 5, 0, 83), Expect::Loaded, 0, ""},
      {"two records", bucket_bytes(3, 2, 2), Expect::Loaded, 2, ""},
      {"version 0 loads", bucket_bytes(0, 2, 2), Expect::Loaded, 2, ""},
      {"version 0xFFFF is not refused", bucket_bytes(0xFFFF, 2, 2), Expect::Loaded, 2, ""},
      {"trailing bytes ignored", bucket_bytes(2, 2, 2, 5), Expect::Loaded, 2, ""},
      {"10 bytes", std::vector<uint8_t>(10, 1), Expect::Corrupt, 0, "file size 10 smaller than header size 16"},
      {"count 3 of 2", bucket_bytes(3, 3, 2), Expect::Corrupt, 0,
       "mutable store bucket header has invalid count 3 when expecting 2"},
      {"index out of order", swapped_index, Expect::Corrupt, 0, "out of order"},
      {"index beyond the entries", wild_index, Expect::Corrupt, 0, "names entry 9 of 2"},
      {"version 4", bucket_bytes(4, 2, 2), Expect::Incompatible, 0, ""},
  };
  for (const auto& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (strict ? ", strict" : ""));
      TempDir dir;
      const fs::path path = ms::bucket_path(dir.path(), 5, 0);
      const fs::path aside = path.string() + ".corrupt";
      write_file(path, c.bytes);
      brel_storage::MutableResult<void> result;
      auto cell = read_back(dir.path(), 5, 0, strict, &result);
      switch (c.expect) {
        case Expect::Loaded:
          ASSERT_TRUE(result.has_value()) << result.error().to_string();
          EXPECT_TRUE(cell->bucket.loaded);
          EXPECT_EQ(cell->bucket.entries.size(), c.records);
          EXPECT_EQ(read_file(path), c.bytes);  // left as it was
          break;
        case Expect::Incompatible:
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error().to_string(),
                    "Failed to deserialize storage bucket: Incompatible store version encountered, please update "
                    "your client to the latest version");
          EXPECT_FALSE(cell->bucket.loaded);
          EXPECT_EQ(read_file(path), c.bytes);
          break;
        case Expect::Corrupt:
          if (strict) {
            ASSERT_FALSE(result.has_value());
            const std::string text = result.error().to_string();
            EXPECT_NE(text.find("corrupt mutable store bucket " + path.string() + ": "), std::string::npos) << text;
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
            EXPECT_FALSE(cell->bucket.loaded);
            EXPECT_EQ(read_file(path), c.bytes);
          } else {
            // Set aside, not deleted: the records can still be recovered by hand.
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_TRUE(cell->bucket.loaded);
            EXPECT_EQ(cell->bucket.entries.size(), 0u);
            EXPECT_FALSE(fs::exists(path));
            EXPECT_EQ(read_file(aside), c.bytes);
          }
          break;
      }
    }
  }
}

TEST(MutableBucket, AbsentFileIsAnEmptyLoadedBucket) {
  TempDir dir;
  brel_storage::MutableResult<void> result;
  auto cell = read_back(dir.path(), 9, 3, true, &result);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(cell->bucket.loaded);
  EXPECT_TRUE(cell->bucket.entries.empty());
}

// A read that fails part way through a bucket larger than the first read is an I/O error:
// the load fails and the file stays where it is, not set aside as corrupt.
TEST(MutableBucket, FailedReadOfALargeBucketIsNotCorruption) {
  TempDir dir;
  auto cell = filled_cell(4001);  // beyond the first read of 256 KiB
  const fs::path path = ms::bucket_path(dir.path(), 5, 0);
  ASSERT_TRUE(run(ms::write_bucket(path, 3, cell->bucket, false)).has_value());
  ASSERT_GT(fs::file_size(path), ms::kReadAhead);
  const auto before = read_file(path);

  auto faults = std::make_shared<brel_io::testing::FaultFs>();
  int reads = 0;
  faults->set_hook([&](brel_io::testing::FsCall call, const fs::path&) -> std::optional<brel_io::IoError> {
    if (call == brel_io::testing::FsCall::Read && ++reads > 1) return brel_io::IoError::os(EIO);
    return std::nullopt;
  });
  auto loaded = std::make_shared<ms::BucketCell>();
  auto r = run(ms::read_bucket(dir.path(), 5, 0, loaded, false, faults));
  ASSERT_GT(reads, 1) << "the rest of the file was never read";
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(loaded->bucket.loaded);
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".corrupt")));
}

TEST(MutableBucket, WriteRefusesMismatchedVectors) {
  ms::MutableBucket bucket;
  bucket.entries.push({partition(1), key(1, 1, 1), value(1)});
  auto r = ms::encode_bucket(3, bucket);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "mutable store bucket entry and index count mismatch");
}

}  // namespace

}  // namespace mutable_store_bucket_test_cases
