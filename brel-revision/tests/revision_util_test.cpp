// Small utilities of the revision logic: clock readings, the text of working-tree files,
// and the cleanup of an unfinished directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brel-revision/util/decode_text.h"
#include "brel-revision/util/directory_cleanup.h"
#include "brel-revision/util/time.h"

namespace revision_util_test_cases {

namespace {

namespace util = brel_revision::util;

TEST(DecodeText, ByByteOrderMark) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  } cases[] = {
      {{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, "AB"},
      {{0xFE, 0xFF, 0x00, 0x41}, "A"},
      {{0xEF, 0xBB, 0xBF, 0x61}, "a"},
      {{0xFF, 0xFE, 0x41, 0x00, 0x42}, "A"},                       // odd last byte ignored
      {{0xFF}, "\xEF\xBF\xBD"},                                    // U+FFFD
      {{}, ""},
      {{0xEF, 0xBB}, "\xEF\xBF\xBD"},                              // the mark needs three bytes
      {{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {{0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}, "\xEF\xBF\xBD" "A"},  // an unpaired surrogate
      {{0x68, 0xC3, 0xA9}, "h\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(util::decode_text(c.bytes), c.text);
  }
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto millis = util::unix_time_millis();
  const auto now = util::unix_time_now();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(static_cast<std::int64_t>(millis), before);
  EXPECT_LE(static_cast<std::int64_t>(millis), after);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(DirectoryCleanup, RemovesTheTreeOnlyWhileArmed) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("brel-cleanup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (bool armed : {true, false}) {
    const auto dir = base / (armed ? "armed" : "kept");
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "f") << "x";
    { util::DirectoryCleanup cleanup(dir, armed); }
    EXPECT_EQ(std::filesystem::exists(dir), !armed);
  }
  util::DirectoryCleanup missing(base / "never-made", true);  // nothing to remove: no failure
  std::filesystem::remove_all(base);
}

}  // namespace

}  // namespace revision_util_test_cases
