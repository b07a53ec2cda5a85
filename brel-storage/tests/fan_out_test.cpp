#include "brel-storage/local/fan_out.h"

#include <gtest/gtest.h>

#include "local_store_test_util.h"

namespace fan_out_test_cases {

namespace fan_out = brel_storage::local::fan_out;
using local_store_test::read_file;
using local_store_test::run;
using local_store_test::TempDir;
using local_store_test::u32s;
using local_store_test::write_file;

TEST(FanOut, PathsUseLowercaseHexOfTheLowByte) {
  EXPECT_EQ(fan_out::bucket_path("/r", 0x3f, 0), std::filesystem::path("/r/index/3f/index_00"));
  EXPECT_EQ(fan_out::bucket_path("/r", 0x1AB, 0xfe), std::filesystem::path("/r/index/ab/index_fe"));
  EXPECT_EQ(fan_out::new_bucket_file_in_group("/g", 31), std::filesystem::path("/g/index_1f.new"));
}

TEST(FanOut, BucketOfTakesTheTopBitsOfTheSecondHashByte) {
  struct Case { uint8_t byte; uint64_t level; uint32_t bucket; } cases[] = {
      {0xff, 1, 0}, {0xff, 32, 31}, {0x08, 32, 1}, {0x07, 32, 0}, {0xff, 64, 63},
      {0x80, 128, 64}, {0xab, 256, 0xab},
  };
  for (auto c : cases) EXPECT_EQ(fan_out::bucket_of(c.byte, c.level), c.bucket) << int(c.byte) << "@" << c.level;
}

TEST(FanOut, NextLevelPolicy) {
  struct Case { uint64_t level, largest, next; } cases[] = {
      {1, 1000, 1}, {1, 1001, 32}, {1, 50000, 64}, {32, 1001, 64}, {128, 1001, 256},
      {256, 1000000, 256}, {1, UINT64_MAX, 256},
  };
  for (auto c : cases) EXPECT_EQ(fan_out::next_level(c.level, c.largest, 1000), c.next) << c.level << "/" << c.largest;
}

TEST(FanOut, LevelHeaderBytesAndErrors) {
  TempDir dir;
  auto path = dir.path() / "level";
  ASSERT_TRUE(run(fan_out::write_level_header(path, 32, true)));
  EXPECT_EQ(read_file(path), u32s({0x4F4E564C, 1, 32, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_file(path).data()), 4), "LVNO");
  auto level = run(fan_out::read_level_header(path));
  ASSERT_TRUE(level);
  EXPECT_EQ(**level, 32u);
  EXPECT_FALSE(*run(fan_out::read_level_header(dir.path() / "missing")));

  struct Case { std::vector<uint8_t> bytes; std::string text; } cases[] = {
      {std::vector<uint8_t>(15, 0), "level header file is 15 bytes, expected 16"},
      {u32s({0x11223344, 1, 1, 0}), "level header file has invalid magic 0x11223344"},
      {u32s({0x4F4E564C, 2, 1, 0}), "level header file has unsupported version 2, expected 1"},
      {u32s({0x4F4E564C, 1, 3, 0}), "level header file has invalid level 3"},
  };
  for (auto& c : cases) {
    write_file(path, c.bytes);
    auto r = run(fan_out::read_level_header(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(FanOut, DetectLevelClassifiesGroupDirectories) {
  TempDir dir;
  auto g = dir.path() / "g";
  EXPECT_EQ(*run(fan_out::detect_level(g)), fan_out::LevelState{});
  // Leftovers of commits and interrupted writes are not bucket files.
  for (const char* name : {"index_00.new", "index_01.tmp", "index_02.new.tmp", "index_03.corrupt"}) {
    write_file(g / name, {1});
    EXPECT_EQ(run(fan_out::detect_level(g))->kind, fan_out::LevelKind::Empty) << name;
  }
  write_file(g / "index_00", {1});
  EXPECT_EQ(run(fan_out::detect_level(g))->kind, fan_out::LevelKind::Flat);
  write_file(g / "level", u32s({0x4F4E564C, 1, 64, 0}));
  EXPECT_EQ(*run(fan_out::detect_level(g)), (fan_out::LevelState{fan_out::LevelKind::Level, 64}));
}

TEST(FanOut, RecoveryCompletesAnInterruptedSwitch) {
  TempDir dir;
  auto g = dir.path() / "g";
  write_file(g / "level", u32s({0x4F4E564C, 1, 1, 0}));
  write_file(g / "index_00", {0xAA});
  write_file(g / "level.pending", u32s({0x4F4E564C, 1, 32, 0}));
  for (uint32_t i = 0; i < 32; ++i)
    if (i != 5) write_file(fan_out::new_bucket_file_in_group(g, i), {uint8_t(i)});  // 5 already renamed
  write_file(g / "index_05", {5});

  auto r = run(fan_out::load_group_level<>(g, 7));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->group, 7u);
  EXPECT_EQ(r->state, (fan_out::LevelState{fan_out::LevelKind::Level, 32}));
  EXPECT_FALSE(std::filesystem::exists(g / "level.pending"));
  for (uint32_t i = 0; i < 32; ++i) {
    EXPECT_FALSE(std::filesystem::exists(fan_out::new_bucket_file_in_group(g, i)));
    EXPECT_EQ(read_file(fan_out::bucket_file_in_group(g, i)), std::vector<uint8_t>{uint8_t(i)});
  }
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 32, 0}));
}

TEST(FanOut, FailedRecoveryRenameKeepsThePendingSwitch) {
  TempDir dir;
  auto g = dir.path() / "g";
  write_file(g / "level", u32s({0x4F4E564C, 1, 1, 0}));
  write_file(g / "level.pending", u32s({0x4F4E564C, 1, 32, 0}));
  write_file(g / "index_00.new", {1});
  // A directory in the way makes the rename fail with something other than "not found".
  std::filesystem::create_directories(g / "index_00" / "x");
  auto r = run(fan_out::load_group_level<>(g, 0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Failed to recover pending level transition for group"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(g / "level.pending"));
  EXPECT_EQ(read_file(g / "level"), u32s({0x4F4E564C, 1, 1, 0}));
}

TEST(FanOut, MalformedMarkerFailsTheGroup) {
  TempDir dir;
  auto g = dir.path() / "g";
  write_file(g / "level", std::vector<uint8_t>(15, 0));
  auto r = run(fan_out::load_group_level<>(g, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to read level marker for group: level header file is 15 bytes, expected 16");
}

TEST(FanOut, NewFilesWithoutPendingMarkerAreIgnored) {
  TempDir dir;
  auto g = dir.path() / "g";
  write_file(g / "level", u32s({0x4F4E564C, 1, 1, 0}));
  write_file(g / "index_00.new", {1});
  auto r = run(fan_out::load_group_level<>(g, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.level, 1u);
  EXPECT_TRUE(std::filesystem::exists(g / "index_00.new"));
  EXPECT_EQ(run(fan_out::load_group_level<>(dir.path() / "none", 3))->state.kind, fan_out::LevelKind::Empty);
}

TEST(FanOut, EnsureLevelMarkerWritesOnlyAMissingMarker) {
  TempDir dir;
  std::atomic<uint64_t> disk{0};
  run([&]() -> asio::awaitable<int> {
    co_await fan_out::ensure_level_marker(dir.path(), 2, disk, 256, false);
    co_return 0;
  }());
  EXPECT_FALSE(std::filesystem::exists(fan_out::group_dir(dir.path(), 2) / "level"));
  // The group directory is created for the marker.
  run([&]() -> asio::awaitable<int> {
    co_await fan_out::ensure_level_marker(dir.path(), 2, disk, 1, false);
    co_return 0;
  }());
  EXPECT_EQ(disk.load(), 1u);
  EXPECT_EQ(read_file(fan_out::group_dir(dir.path(), 2) / "level"), u32s({0x4F4E564C, 1, 1, 0}));
}

}  // namespace fan_out_test_cases
