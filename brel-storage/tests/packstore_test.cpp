#include "brel-storage/packstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "brel-io/testing/fault_fs.h"
#include "brel-storage/local/immutable_store.h"
#include "local_store_test_util.h"

namespace packstore_test_cases {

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

TEST(Packstore, OpenLeavesGapsAndIgnoresOtherNames) {
  TempDir dir;
  auto pack = dir.path() / "pack";
  write_file(pack / "1", {1, 2});
  write_file(pack / "2", {3});
  write_file(pack / "5", {});
  for (const char* junk : {"0", "x", "-3", "4294967296"}) write_file(pack / junk, {9});
  std::filesystem::create_directories(pack / "7");
  auto p = Packstore::create(dir.path(), 1, nullptr);
  ASSERT_TRUE(run(p->open()));
  EXPECT_EQ(run(p->packfile_count()), 3u);
  EXPECT_FALSE(std::filesystem::exists(pack / "3"));
  EXPECT_FALSE(std::filesystem::exists(pack / "4"));
  EXPECT_EQ(*run(p->size()), 3u);
  auto missing = run(p->read(3, 0, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Invalid packfile");
}

// A lone pack file with a high number, whether an entry of the index names it or not,
// is read where it is; the pack files below it are not created.
TEST(Packstore, HighNumberedPackFileCreatesNoOthers) {
  struct Case {
    const char* name;
    Packstore::ReferenceLimit referenced;
  } cases[] = {
      {"no index", {}},
      {"an index entry names it", [] { return uint32_t(1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto pack = dir.path() / "pack";
    write_file(pack / "1000", {'h', 'i'});
    auto p = Packstore::create(dir.path(), 1, nullptr, c.referenced);
    auto read = run(p->read(1000, 0, 2));  // the first read opens the store
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(text(*read), "hi");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(pack)) ++files;
    EXPECT_EQ(files, 1u);
    auto stored = run(p->store(Bytes::copy_of("x")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::pair<uint32_t, uint64_t>{1000, 2}));
  }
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

// A failed sync of a pack file reaches the caller and leaves the file dirty, so that the
// next sync tries it again; a sync that is not asked for leaves it dirty as well.
TEST(Packstore, FailedSyncIsReportedAndTriedAgain) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<PackResult<void>>(Packstore&, bool)> sync;
  } cases[] = {
      {"every pack file", [](Packstore& p, bool sync) { return p.sync(sync); }},
      {"one pack file", [](Packstore& p, bool sync) { return p.sync_packfile(1, sync); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto faults = std::make_shared<brel_io::testing::FaultFs>();
    auto p = Packstore::create(dir.path(), 1, nullptr, {}, faults);
    ASSERT_TRUE(run(p->store(Bytes::copy_of("abc"))));
    std::vector<std::string> attempts;
    bool failing = true;
    faults->set_hook([&](brel_io::testing::FsCall call, const std::filesystem::path& path) -> std::optional<brel_io::IoError> {
      if (call != brel_io::testing::FsCall::Sync) return std::nullopt;
      attempts.push_back(path.filename().string());
      if (failing) return brel_io::IoError::os(EIO);
      return std::nullopt;
    });
    auto failed = run(c.sync(*p, true));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("Failed to sync packstore file 1"), std::string::npos)
        << failed.error().to_string();
    EXPECT_TRUE(run(c.sync(*p, false)));
    failing = false;
    EXPECT_TRUE(run(c.sync(*p, true)));
    EXPECT_TRUE(run(c.sync(*p, true)));  // clean now: nothing to sync
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "1"}));
  }
}

// A flush that asks for durability fails when the payloads cannot be synced, and writes
// no bucket that would refer to them; the next flush syncs them and writes the bucket.
TEST(Packstore, ImmutableStoreFlushFailsWhenPayloadsCannotBeSynced) {
  TempDir dir;
  auto faults = std::make_shared<brel_io::testing::FaultFs>();
  local::StoreSettings settings;
  settings.file_system = faults;
  auto opened = run(local::LocalImmutableStore::open(dir.path(), settings));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto s = *opened;
  Bytes payload = Bytes::copy_of("payload");
  ASSERT_TRUE(run(s->put(local_store_test::part(1), local_store_test::addr(0x10, 0x20, 1),
                         Fragment{0, uint32_t(payload.size()), payload.size()}, payload, false)));
  std::atomic<int> attempts{0};
  std::atomic<bool> failing{true};
  // The syncs of group 0x10's pack files.
  faults->set_hook([&](brel_io::testing::FsCall call, const std::filesystem::path& path) -> std::optional<brel_io::IoError> {
    if (call != brel_io::testing::FsCall::Sync || path.parent_path().filename() != "pack" ||
        path.parent_path().parent_path().filename() != "10")
      return std::nullopt;
    ++attempts;
    if (failing) return brel_io::IoError::os(EIO);
    return std::nullopt;
  });
  const auto bucket = dir.path() / "immutable" / "index" / "10" / "index_00";
  auto failed = run(s->flush(true));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug_string().find("Failed to sync packstore file"), std::string::npos)
      << failed.error().debug_string();
  EXPECT_FALSE(std::filesystem::exists(bucket));
  failing = false;
  auto flushed = run(s->flush(true));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(std::filesystem::exists(bucket));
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

// Obliteration zeroes a payload in place. A range no payload can have (a damaged entry's
// size, or a range past the end) is refused before anything is allocated or written: it
// would wipe the payloads behind it or grow the file.
TEST(Packstore, ObliterateZeroesOnlyARangeThatCanBeAPayload) {
  const std::string big(300000, 'p');
  for (bool on_disk : {true, false}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    TempDir dir;
    auto p = Packstore::create(on_disk ? std::optional(dir.path()) : std::nullopt, 1, nullptr);
    ASSERT_TRUE(run(p->store(Bytes::copy_of("abc"))));
    ASSERT_TRUE(run(p->store(Bytes::copy_of(big))));
    auto contents = [&]() -> std::string {
      auto r = run(p->read(1, 0, 300003));
      return r ? text(*r) : r.error().to_string();
    };
    struct Bad { uint32_t offset, size; const char* message; } bad[] = {
        {3, 300000,
         "Failed to obliterate packstore range, payload size 300000 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
        {0, 0xFFFFFFFF,
         "Failed to obliterate packstore range, payload size 4294967295 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
        {300000, 10,
         "Failed to obliterate packstore range, 10 bytes at offset 300000 lie beyond the end of packfile 1 "
         "(300003 bytes)"},
    };
    for (auto c : bad) {
      auto r = run(p->obliterate(1, c.offset, c.size));
      ASSERT_FALSE(r) << c.offset << " " << c.size;
      EXPECT_EQ(r.error().to_string(), c.message);
    }
    EXPECT_EQ(contents(), "abc" + big);
    EXPECT_EQ(*run(p->size()), 300003u);
    if (on_disk) {
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "pack" / "1"), 300003u);
    }

    ASSERT_TRUE(run(p->obliterate(1, 0, 3)));
    EXPECT_EQ(contents(), std::string(3, '\0') + big);
    if (on_disk) {
      auto bytes = read_file(dir.path() / "pack" / "1");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(3, '\0') + big);
    }
  }
}

}  // namespace packstore_test_cases
