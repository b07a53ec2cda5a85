#include "brel-storage/packstore.h"

#include <gtest/gtest.h>

#include "local_store_test_util.h"

using namespace brel_storage;
using local_store_test::read_file;
using local_store_test::run;
using local_store_test::TempDir;
using local_store_test::write_file;

namespace {
std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
}  // namespace

TEST(Packstore, ParsesPackFileNames) {
  struct Case { const char* name; std::optional<uint32_t> id; } cases[] = {
      {"1", 1}, {"006", 6}, {"+6", 6}, {"0", std::nullopt}, {"x", std::nullopt}, {"-3", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"", std::nullopt}, {"++1", std::nullopt},
  };
  for (auto c : cases) EXPECT_EQ(packstore::parse_id(c.name), c.id) << c.name;
}

TEST(Packstore, NewDirectoryAppendsBackToBack) {
  TempDir dir;
  auto p = Packstore::create(dir.path(), 1, nullptr);
  auto a = run(p->store(Bytes::copy_of("abc")));
  auto b = run(p->store(Bytes::copy_of("defg")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (std::pair<uint32_t, uint64_t>{1, 0}));
  EXPECT_EQ(*b, (std::pair<uint32_t, uint64_t>{1, 3}));
  auto bytes = read_file(dir.path() / "pack" / "1");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdefg");
  EXPECT_EQ(text(*run(p->read(1, 3, 4))), "defg");
  EXPECT_EQ(*run(p->size()), 7u);

  struct Bad { uint32_t id, offset, size; const char* message; } bad[] = {
      {0, 0, 1, "Invalid packfile"},
      {2, 0, 1, "Invalid packfile"},
      {1, 5, 10, "Failed reading from packstore file: file ended before the requested read length"},
  };
  for (auto c : bad) {
    auto r = run(p->read(c.id, c.offset, c.size));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_TRUE(run(p->read(0, 0, 0)));
  auto empty = run(p->store(Bytes::copy_of("")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Failed to store invalid zero sized buffer");
}

TEST(Packstore, OpenFillsGapsAndIgnoresOtherNames) {
  TempDir dir;
  auto pack = dir.path() / "pack";
  write_file(pack / "1", {1, 2});
  write_file(pack / "2", {3});
  write_file(pack / "5", {});
  for (const char* junk : {"0", "x", "-3", "4294967296"}) write_file(pack / junk, {9});
  std::filesystem::create_directories(pack / "7");
  auto p = Packstore::create(dir.path(), 1, nullptr);
  ASSERT_TRUE(run(p->open()));
  EXPECT_EQ(run(p->packfile_count()), 5u);
  EXPECT_TRUE(std::filesystem::exists(pack / "3"));
  EXPECT_TRUE(std::filesystem::exists(pack / "4"));
  EXPECT_EQ(*run(p->size()), 3u);
}

TEST(Packstore, StrayHugeNameIsCappedByTheReferencedIds) {
  TempDir dir;
  auto pack = dir.path() / "pack";
  write_file(pack / "1", {1});
  write_file(pack / "2", {2});
  write_file(pack / "4000000000", {3});
  auto p = Packstore::create(dir.path(), 1, nullptr, [] { return uint32_t(2); });
  ASSERT_TRUE(run(p->open()));
  EXPECT_EQ(run(p->packfile_count()), 2u);
  EXPECT_FALSE(std::filesystem::exists(pack / "3"));
}

TEST(Packstore, TruncateAndSyncRules) {
  TempDir dir;
  auto p = Packstore::create(dir.path(), 1, nullptr);
  ASSERT_TRUE(run(p->store(Bytes::copy_of("abc"))));
  auto w = run(p->truncate(1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Cannot truncate a writeable packfile");
  EXPECT_EQ(*run(p->take_for_compaction(1)), 3u);
  EXPECT_EQ(run(p->writeable_ids()), std::vector<uint32_t>{2});
  ASSERT_TRUE(run(p->store(Bytes::copy_of("zz"))));
  ASSERT_TRUE(run(p->truncate(1)));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "pack" / "1"), 0u);
  run([&]() -> asio::awaitable<int> { co_await p->sync(false); co_await p->sync(true); co_return 0; }());
}

TEST(Packstore, MemoryOnlyStore) {
  auto p = Packstore::create(std::nullopt, 1, nullptr);
  auto a = run(p->store(Bytes::copy_of("mem")));
  ASSERT_TRUE(a);
  EXPECT_EQ(text(*run(p->read(a->first, 0, 3))), "mem");
  auto oob = run(p->read(1, 2, 5));
  ASSERT_FALSE(oob);
  EXPECT_EQ(oob.error().to_string(), "Failed reading from packstore buffer, boundary violation");
  EXPECT_EQ(run(p->truncate(1)).error().to_string(), "No more packfiles");
  EXPECT_EQ(run(p->take_for_compaction(1)).error().to_string(), "No more packfiles");
}
