// The blocking bodies of the positional back-end, called directly on the test thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-io/psync_job.h"

namespace brel_io {
namespace psync_job_test_cases {
namespace {

using brel_base::test_support::read_text;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
namespace job = psync::job;

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

OwnedFd open_rw(const std::filesystem::path& p) {
  auto fd = job::open(p, {.read = true, .write = true, .create = true});
  EXPECT_TRUE(fd);
  return std::move(*fd);
}

TEST(PositionalTest, ReadExactAt) {
  TempDir dir;
  write_text(dir / "f", "0123456789");
  OwnedFd fd = open_rw(dir / "f");
  struct Case {
    uint64_t offset, len;
    const char* want;  // nullptr: end-of-file error
  } cases[] = {{0, 10, "0123456789"}, {3, 4, "3456"}, {10, 0, ""}, {100, 0, ""},
               {8, 5, nullptr},       {10, 1, nullptr}, {50, 1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    auto r = job::read_exact_at(fd.get(), c.len, c.offset);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->as_text(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().message(), "file ended before the requested read length");
    }
  }
}

TEST(PositionalTest, WriteAllAtOffsetsAndErrors) {
  TempDir dir;
  OwnedFd fd = open_rw(dir / "f");
  ASSERT_TRUE(job::write_all_at(fd.get(), bytes_of("hello"), 0));
  ASSERT_TRUE(job::write_all_at(fd.get(), bytes_of("XY"), 1));
  ASSERT_TRUE(job::write_all_at(fd.get(), bytes_of("!"), 7));  // leaves a hole
  ASSERT_TRUE(job::write_all_at(fd.get(), {}, 1000));             // nothing, no call
  EXPECT_EQ(read_text(dir / "f"), std::string("hXYlo\0\0!", 8));

  auto ro = job::open(dir / "f", {.read = true});
  ASSERT_TRUE(ro);
  auto denied = job::write_all_at(ro->get(), bytes_of("x"), 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_code(), EBADF);
}

TEST(PositionalTest, FullDeviceFailsTheWrite) {
  // /dev/full refuses every write with ENOSPC; a write that is accepted but moves 0 bytes
  // cannot be produced on demand, so only the error path is checked here.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  OwnedFd owned(fd);
  auto r = job::write_all_at(fd, bytes_of("x"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOSPC);
}

TEST(PositionalTest, ReadAtStopsAtSegmentsAndEndOfFile) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 2000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  write_text(dir / "f", content);
  OwnedFd fd = open_rw(dir / "f");

  // Index vector of 300 four-byte elements: a full chunk of 1024 bytes, then 176.
  std::vector<std::byte> chunk0(1024), chunk1(176), entries(640);
  std::vector<std::span<std::byte>> segs{chunk0, chunk1, entries};

  // filled 1000: the rest of the first chunk, then the next chunks, from file offset 500.
  auto n = job::read_at(fd.get(), segs, 1000, 500);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 24u + 176 + 640);
  EXPECT_EQ(std::memcmp(chunk0.data() + 1000, content.data() + 500, 24), 0);
  EXPECT_EQ(std::memcmp(chunk1.data(), content.data() + 524, 176), 0);
  EXPECT_EQ(std::memcmp(entries.data(), content.data() + 700, 640), 0);

  // Filled to the end: nothing to read.
  auto none = job::read_at(fd.get(), segs, 1024 + 176 + 640, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  // The file ends inside the buffer: the bytes that exist, then 0 without an error.
  auto part = job::read_at(fd.get(), segs, 0, 1500);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, 500u);
  auto end = job::read_at(fd.get(), segs, 500, 2000);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(WholeFileTest, ReadLimitAndEmpty) {
  TempDir dir;
  write_text(dir / "empty", "");
  auto empty = job::read(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_EQ(::truncate((write_text(dir / "limit", ""), (dir / "limit").c_str()), psync::kWholeFileLimit), 0);
  auto at_limit = job::read(dir / "limit");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 8388608u);

  ASSERT_EQ(::truncate((dir / "limit").c_str(), psync::kWholeFileLimit + 1), 0);
  auto over = job::read(dir / "limit");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(over.error().message(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use "
            "read_exact_at or write_all_at");

  auto directory = job::read(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().os_code(), EISDIR);

  auto missing = job::read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(WholeFileTest, WriteCreatesTruncatesAndReportsMetadata) {
  TempDir dir;
  write_text(dir / "f", "a much longer previous content");
  for (bool flush : {false, true}) {
    auto m = job::write(dir / "f", bytes_of("new"), flush);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, 3u);
    EXPECT_TRUE(m->file_index.has_value());
    EXPECT_EQ(read_text(dir / "f"), "new");
  }
  auto created = job::write(dir / "g", {}, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size, 0u);
  EXPECT_FALSE(job::write(dir / "nodir" / "x", bytes_of("x"), false));
}

TEST(WholeFileTest, WriteFileWritesSegmentsInOrder) {
  TempDir dir;
  std::string header(16, 'H'), index(1024, 'i'), index_last(176, 'j'), entry(640, 'e');
  std::vector<std::span<const std::byte>> segs{bytes_of(header), bytes_of(index), bytes_of(index_last),
                                               bytes_of(entry)};
  OpenRequest req{.write = true, .create = true, .truncate = true};
  ASSERT_TRUE(job::write_file(dir / "bucket", req, segs, true));
  EXPECT_EQ(read_text(dir / "bucket"), header + index + index_last + entry);

  ASSERT_TRUE(job::write_file(dir / "empty", req, {}, false));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);

  auto bad = job::write_file(dir / "x", OpenRequest{.read = true, .create = true}, segs, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
}

TEST(WholeFileTest, WriteReplace) {
  TempDir dir;
  write_text(dir / "final", "old");
  OpenRequest req{.write = true, .create = true, .truncate = true};
  std::string text = "replacement";
  std::vector<std::span<const std::byte>> segs{bytes_of(text)};
  ASSERT_TRUE(job::write_replace(dir / "final.tmp", dir / "final", req, segs));
  EXPECT_EQ(read_text(dir / "final"), "replacement");
  EXPECT_FALSE(std::filesystem::exists(dir / "final.tmp"));

  // A rename that fails (a non-empty directory in the way) removes the temporary file.
  std::filesystem::create_directories(dir / "busy" / "inside");
  auto failed = job::write_replace(dir / "busy.tmp", dir / "busy", req, segs);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy" / "inside"));

  // A failure before the rename leaves the final file untouched.
  auto no_dir = job::write_replace(dir / "missing" / "f.tmp", dir / "final", req, segs);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(read_text(dir / "final"), "replacement");
}

TEST(FileOpsTest, SetLenSyncAndMetadata) {
  TempDir dir;
  OwnedFd fd = open_rw(dir / "f");
  ASSERT_TRUE(job::set_len(fd.get(), 4096));
  ASSERT_TRUE(job::sync_all(fd.get()));
  auto m = job::file_metadata(fd.get());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 4096u);
  EXPECT_EQ(m->number_of_links, 1u);
  ASSERT_TRUE(job::set_len(fd.get(), 10));
  EXPECT_EQ(job::file_metadata(fd.get())->size, 10u);
  auto bad = job::file_metadata(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_code(), EBADF);
}

}  // namespace
}  // namespace psync_job_test_cases
}  // namespace brel_io
