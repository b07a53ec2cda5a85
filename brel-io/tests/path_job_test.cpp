// The blocking bodies of the path operations, called directly on the test thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-io/psync_job.h"

namespace brel_io {
namespace path_job_test_cases {
namespace {

using brel_base::test_support::read_text;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
namespace job = psync::job;

TEST(OpenRequestTest, ModesAndTheirErrors) {
  TempDir dir;
  write_text(dir / "old", "old content");
  struct Case {
    const char* name;
    OpenRequest req;
    const char* file;
    // Expected: an error text, an errno, or success.
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"no access", {}, "old", "must specify at least one of read, write, or append access", 0},
      {"create without write", {.read = true, .create = true}, "old",
       "creating or truncating a file requires write or append access", 0},
      {"truncate without write", {.read = true, .truncate = true}, "old",
       "creating or truncating a file requires write or append access", 0},
      {"create_new without write", {.read = true, .create_new = true}, "new",
       "creating or truncating a file requires write or append access", 0},
      {"missing without create", {.read = true}, "missing", nullptr, ENOENT},
      {"create_new on existing", {.write = true, .create_new = true}, "old", nullptr, EEXIST},
      {"read existing", {.read = true}, "old", nullptr, 0},
      {"create missing", {.write = true, .create = true}, "created", nullptr, 0},
      {"directory for reading", {.read = true}, "dir", nullptr, EISDIR},
      {"directory for writing", {.read = true, .write = true}, "dir", nullptr, EISDIR},
  };
  std::filesystem::create_directory(dir / "dir");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = job::open(dir / c.file, c.req);
    if (c.text) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.text);
    } else if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_code(), c.code);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_TRUE(std::filesystem::exists(dir / "created"));

  // create + truncate cuts an existing file to 0; create alone keeps it.
  ASSERT_TRUE(job::open(dir / "old", {.write = true, .create = true}));
  EXPECT_EQ(read_text(dir / "old"), "old content");
  ASSERT_TRUE(job::open(dir / "old", {.write = true, .create = true, .truncate = true}));
  EXPECT_EQ(read_text(dir / "old"), "");
}

TEST(OsErrorTest, MessageNamesTheCode) {
  auto e = IoError::os(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
}

TEST(OpenAndReadHeadTest, HeadLengths) {
  TempDir dir;
  write_text(dir / "f", "0123456789");
  for (auto [head, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, ""}, {4, "0123"}, {10, "0123456789"}, {100, "0123456789"}}) {
    auto r = job::open_and_read_head(dir / "f", {.read = true}, head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.as_text(), want);
    EXPECT_EQ(r->metadata.size, 10u);
    EXPECT_TRUE(r->fd.valid());
    EXPECT_TRUE(r->metadata.file_index.has_value());
  }
}

TEST(MetadataTest, FilesDirectoriesAndLinks) {
  TempDir dir;
  write_text(dir / "f", "abc");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");

  auto f = job::metadata(dir / "f");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_file());
  EXPECT_EQ(f->size, 3u);
  EXPECT_FALSE(f->file_index.has_value());
  EXPECT_GT(f->last_write_time, 116444736000000000u);  // after 1970

  auto d = job::metadata(dir / "d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir());

  auto l = job::metadata(dir / "link");  // followed
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->is_file());
  EXPECT_EQ(l->size, 3u);

  auto own = job::symlink_metadata(dir / "link");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_symlink());
  EXPECT_EQ(own->reparse_tag, kReparseTagSymlink);

  auto dangling = job::metadata(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ErrorKind::NotFound);
}

TEST(ExactNameTest, Table) {
  TempDir dir;
  write_text(dir / "Name.txt", "x");
  std::string long_name(300, 'a');
  struct Case {
    std::filesystem::path path;
    std::optional<bool> want;
  } cases[] = {
      {dir / "Name.txt", true},
      {dir / "name.txt", false},
      {dir / "NAME.TXT", false},
      {dir / "Missing", false},
      {dir / "Nam?.txt", false},
      {dir / "Na*e.txt", false},
      {dir.path() / std::string(300 - dir.path().native().size() - 1, 'x'), std::nullopt},
      {dir.path() / std::string(600, 'y'), std::nullopt},
      {dir.path() / "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto r = job::exact_name_exists(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(RenameRemoveTest, ReplaceAndRemove) {
  TempDir dir;
  write_text(dir / "a", "A");
  write_text(dir / "b", "B");
  ASSERT_TRUE(job::rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));

  auto missing = job::rename(dir / "a", dir / "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // A read-only file is removed as well.
  ::chmod((dir / "b").c_str(), 0444);
  ASSERT_TRUE(job::remove_file(dir / "b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  auto again = job::remove_file(dir / "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);

  std::filesystem::create_directories(dir / "full");
  write_text(dir / "full" / "x", "x");
  auto not_empty = job::remove_dir(dir / "full");
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().os_code(), ENOTEMPTY);
  EXPECT_FALSE(job::remove_file(dir / "full"));  // not a file
}

TEST(RemoveDirAllTest, RemovesTreeButNotLinkTargets) {
  TempDir dir;
  std::filesystem::create_directories(dir / "keep");
  write_text(dir / "keep" / "precious", "p");
  std::filesystem::create_directories(dir / "tree" / "a" / "b");
  write_text(dir / "tree" / "a" / "b" / "f", "f");
  write_text(dir / "tree" / "g", "g");
  std::filesystem::create_directory_symlink(dir / "keep", dir / "tree" / "a" / "to_keep");
  ::chmod((dir / "tree" / "g").c_str(), 0444);

  ASSERT_TRUE(job::remove_dir_all(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_EQ(read_text(dir / "keep" / "precious"), "p");

  // A link to a directory is removed itself.
  std::filesystem::create_directory_symlink(dir / "keep", dir / "link");
  ASSERT_TRUE(job::remove_dir_all(dir / "link"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep" / "precious"));
  EXPECT_FALSE(job::remove_dir_all(dir / "link"));
}

TEST(CreateDirAllTest, ExistingNestedAndFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(job::create_dir_all(dir / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(job::create_dir_all(dir / "a" / "b"));  // exists already
  write_text(dir / "file", "x");
  EXPECT_FALSE(job::create_dir_all(dir / "file" / "sub"));
  EXPECT_FALSE(job::create_dir_all(dir / "file"));
}

TEST(CreateDirAllTest, ConcurrentCreatorsAllSucceed) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    auto target = dir / std::to_string(round) / "x" / "y" / "z";
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (!job::create_dir_all(target)) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));
  }
}

TEST(SetPermissionsTest, ReadonlyBit) {
  TempDir dir;
  write_text(dir / "f", "x");
  ASSERT_TRUE(job::set_permissions(dir / "f", kAttrReadonly | kAttrArchive));
  auto m = job::metadata(dir / "f");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->readonly());
  ASSERT_TRUE(job::set_permissions(dir / "f", kAttrArchive));
  m = job::metadata(dir / "f");
  EXPECT_FALSE(m->readonly());
}

TEST(CopyTest, CountsBytesAndReplaces) {
  TempDir dir;
  std::string big(1 << 20, 'q');
  write_text(dir / "src", big);
  write_text(dir / "dst", "longer old content that must vanish entirely..........");
  auto n = job::copy(dir / "src", dir / "dst");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(read_text(dir / "dst"), big);
  EXPECT_FALSE(job::copy(dir / "missing", dir / "x"));
}

// A copy whose target is the source itself, under any name, is refused and leaves the
// file as it was (emptying the target first would empty the source).
TEST(CopyTest, RefusesTheSameFileUnderAnyName) {
  TempDir dir;
  const std::string text = "content that must survive";
  write_text(dir / "src", text);
  std::filesystem::create_symlink(dir / "src", dir / "link");
  std::filesystem::create_hard_link(dir / "src", dir / "hard");
  struct Case {
    const char* from;
    const char* to;
  };
  for (const Case c : {Case{"src", "src"}, Case{"src", "link"}, Case{"link", "src"}, Case{"src", "hard"},
                       Case{"hard", "link"}}) {
    SCOPED_TRACE(std::string(c.from) + " onto " + c.to);
    auto n = job::copy(dir / c.from, dir / c.to);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(n.error().message(), "source and target are the same file: " + (dir / c.from).string() + " and " +
                                       (dir / c.to).string());
    EXPECT_EQ(read_text(dir / "src"), text);
  }
  // A distinct file with the same content is an ordinary target.
  write_text(dir / "other", text);
  auto n = job::copy(dir / "src", dir / "other");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, text.size());
  EXPECT_EQ(read_text(dir / "src"), text);
}

// Drains a listing through its batches; returns the names and the batch sizes.
std::pair<std::multiset<std::string>, std::vector<size_t>> list_all(const std::filesystem::path& p) {
  std::multiset<std::string> names;
  std::vector<size_t> sizes;
  auto first = job::read_dir(p);
  EXPECT_TRUE(first);
  DirBatch batch = std::move(*first);
  for (;;) {
    sizes.push_back(batch.entries.size());
    for (auto& e : batch.entries) {
      EXPECT_TRUE(e);
      if (e) names.insert(e->name);
    }
    if (!batch.search) break;
    batch = job::read_dir_batch(std::move(*batch.search));
  }
  return {names, sizes};
}

TEST(ReadDirTest, BatchesOf256) {
  struct Case {
    int files;
    std::vector<size_t> batches;
  } cases[] = {{0, {0}}, {1, {1}}, {256, {256, 0}}, {257, {256, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    TempDir dir;
    for (int i = 0; i < c.files; ++i) write_text(dir / ("f" + std::to_string(i)), "");
    auto [names, sizes] = list_all(dir.path());
    EXPECT_EQ(names.size(), static_cast<size_t>(c.files));
    EXPECT_EQ(names.count("."), 0u);
    EXPECT_EQ(names.count(".."), 0u);
    EXPECT_EQ(sizes, c.batches);
  }
}

TEST(ReadDirTest, LinksAreFollowedAndMissingDirectoryFails) {
  TempDir dir;
  write_text(dir / "target", "12345");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  auto first = job::read_dir(dir.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->search);
  std::map<std::string, DirEntry> byname;
  for (auto& e : first->entries) {
    ASSERT_TRUE(e);
    byname[e->name] = *e;
  }
  ASSERT_EQ(byname.size(), 4u);
  EXPECT_FALSE(byname["target"].followed);
  EXPECT_EQ(byname["target"].metadata->size, 5u);
  EXPECT_FALSE(byname["target"].metadata->number_of_links.has_value());
  EXPECT_TRUE(byname["sub"].metadata->is_dir());
  EXPECT_TRUE(byname["link"].followed);
  ASSERT_TRUE(byname["link"].metadata);
  EXPECT_EQ(byname["link"].metadata->size, 5u);
  EXPECT_TRUE(byname["dangling"].followed);
  EXPECT_FALSE(byname["dangling"].metadata);

  auto missing = job::read_dir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(ReadDirTest, EntriesRemovedWhileListingAreSkipped) {
  TempDir dir;
  for (int i = 0; i < 600; ++i) write_text(dir / ("f" + std::to_string(i)), "");
  auto first = job::read_dir(dir.path());
  ASSERT_TRUE(first);
  for (int i = 0; i < 600; ++i) std::filesystem::remove(dir / ("f" + std::to_string(i)));
  DirBatch batch = std::move(*first);
  while (batch.search) {
    batch = job::read_dir_batch(std::move(*batch.search));
    for (auto& e : batch.entries) EXPECT_TRUE(e) << e.error().message();
  }
}

}  // namespace
}  // namespace path_job_test_cases
}  // namespace brel_io
