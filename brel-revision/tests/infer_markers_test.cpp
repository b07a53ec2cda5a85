// Conflict-marker detection in working-tree files.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/infer.h"
#include "brel-storage/concurrency.h"

namespace infer_markers_test_cases {

namespace {

namespace inf = brel_revision::infer;
using brel_base::test_support::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

brel_io::IoResult<bool> scan(const std::filesystem::path& path, inf::MarkerScan mode) {
  return brel_base::test_support::run(inf::has_conflict_markers(path, mode));
}

// UTF-16 little-endian with its byte-order mark.
std::vector<std::uint8_t> utf16le(std::string_view ascii) {
  std::vector<std::uint8_t> out = {0xFF, 0xFE};
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

std::vector<std::uint8_t> utf16be(std::string_view ascii) {
  std::vector<std::uint8_t> out = {0xFE, 0xFF};
  for (char c : ascii) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

TEST(ConflictMarkerLine, Classification) {
  struct Case {
    std::string_view line;
    inf::MarkerLine expected;
  } cases[] = {
      {"<<<<<<< mine", inf::MarkerLine::Marker},
      {"||||||| base", inf::MarkerLine::Marker},
      {">>>>>>> theirs", inf::MarkerLine::Marker},
      {"<<<<<<< ", inf::MarkerLine::Marker},
      {"<<<<<<< mine\r", inf::MarkerLine::Marker},
      {"<<<<<<<", inf::MarkerLine::NotMarker},
      {"<<<<<<<\r", inf::MarkerLine::NotMarker},
      {"=======", inf::MarkerLine::NotMarker},
      {"======= x", inf::MarkerLine::NotMarker},
      {" <<<<<<< indented", inf::MarkerLine::NotMarker},
      {"<<<<<<<< eight", inf::MarkerLine::NotMarker},
      {"", inf::MarkerLine::NotMarker},
      {"\xC3\x28 broken", inf::MarkerLine::NotText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const auto bytes = bytes_of(c.line);
    EXPECT_EQ(inf::is_conflict_marker(bytes), c.expected);
  }
  EXPECT_TRUE(inf::contains_conflict_markers("a\nb\n>>>>>>> x"));
  EXPECT_FALSE(inf::contains_conflict_markers("a\n=======\n<<<<<<<\n"));
}

TEST(ConflictMarkerScan, FileContents) {
  const std::string filler(70'000, 'a');
  // A marker line that starts 4 bytes before the 65,536-byte chunk boundary.
  std::string split(65'532, 'x');
  split[100] = '\n';
  split += "\n<<<<<<< across the boundary\nend\n";
  // A long line without a marker that spans the boundary, then a marker.
  std::string long_line = filler + "\n>>>>>>> later\n";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    bool expected;
  } cases[] = {
      {"empty", {}, false},
      {"plain text", bytes_of("one\ntwo\n"), false},
      {"marker in the middle", bytes_of("one\n<<<<<<< ours\ntwo\n=======\nthree\n>>>>>>> theirs\n"), true},
      {"base marker", bytes_of("a\n||||||| base\nb\n"), true},
      {"last line without line feed", bytes_of("one\n>>>>>>> theirs"), true},
      {"CRLF line ends", bytes_of("one\r\n<<<<<<< ours\r\ntwo\r\n"), true},
      {"marker without blank", bytes_of("<<<<<<<\n=======\n>>>>>>>\n"), false},
      {"indented marker", bytes_of(" <<<<<<< ours\n"), false},
      {"across the chunk boundary", bytes_of(split), true},
      {"long line spanning chunks", bytes_of(long_line), true},
      {"UTF-16 LE with marker", utf16le("one\r\n<<<<<<< ours\r\ntwo\r\n"), true},
      {"UTF-16 BE with marker", utf16be("one\n>>>>>>> theirs\n"), true},
      {"UTF-16 without marker", utf16le("one\ntwo\n"), false},
  };
  TempDir dir("brel-infer");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file.txt";
    brel_base::test_support::write_file(path, c.content);
    for (auto mode : {inf::MarkerScan::Strict, inf::MarkerScan::Lenient}) {
      auto found = scan(path, mode);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.expected);
    }
  }
}

// A line that is not text before the marker: the lenient scan stops there, the commit's
// strict scan reads on and finds the marker.
TEST(ConflictMarkerScan, NotTextBeforeTheMarker) {
  TempDir dir("brel-infer");
  const auto path = dir / "binary.txt";
  brel_base::test_support::write_file(path, bytes_of("ok\n\xFF\xFE\xFD garbage\n<<<<<<< ours\n"));
  auto lenient = scan(path, inf::MarkerScan::Lenient);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(*lenient);
  auto strict = scan(path, inf::MarkerScan::Strict);
  ASSERT_TRUE(strict) << strict.error().message();
  EXPECT_TRUE(*strict);
}

// A file that cannot be opened is "no markers" only for the lenient scan; for the strict
// one it is an error, never a clean file.
TEST(ConflictMarkerScan, UnreadableFile) {
  TempDir dir("brel-infer");
  struct Case {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"missing", dir / "missing.txt"},
      {"a directory", dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lenient = scan(c.path, inf::MarkerScan::Lenient);
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(*lenient);
    EXPECT_FALSE(scan(c.path, inf::MarkerScan::Strict));
  }
}

// The scan opens its file under a process-wide file permit: while every permit is taken
// it waits, and it goes on once one is given back.
TEST(ConflictMarkerScan, WaitsForAFilePermit) {
  TempDir dir("brel-infer");
  const auto path = dir / "file.txt";
  brel_base::test_support::write_text(path, "<<<<<<< ours\n");
  auto& limit = brel_storage::concurrency::file_limit();
  auto held = limit.try_acquire_now(limit.available_permits());
  ASSERT_TRUE(held);
  namespace rt = brel_base::runtime;
  auto handle = rt::spawn(rt::worker_handle(), inf::has_conflict_markers(path, inf::MarkerScan::Strict));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(handle.is_finished());
  held.reset();
  auto result = handle.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_TRUE(**result);
}

}  // namespace

}  // namespace infer_markers_test_cases
