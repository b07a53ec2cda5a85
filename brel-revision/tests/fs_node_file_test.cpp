// Writing stored content into working-tree files, comparing working-tree files with stored
// content, and a clone's file write, through the file-system provider.
#include "brel-storage/tests/read_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/fs/filesystem_provider.h"

namespace fs_node_file_test_cases {

namespace {

using namespace read_test;
namespace bfs = brel_revision::fs;
namespace im = brel_revision::immutable;
namespace stdfs = std::filesystem;
using bfs::FileSystemEntry;
using brel_base::test_support::read_text;
using brel_revision::util::path::SharedNodePath;
using brel_storage::write::FileComparison;

const Partition kPartition = {3, 1, 4};
const brel_storage::fragment::Context kContext = {9, 8, 7};

SharedNodePath P(std::string_view text) { return SharedNodePath::from_text(text); }

template <class E>
std::string newest_message(const es::Traced<E>& e) {
  auto* m = e.trace.newest_message();
  return m ? std::string(m->view()) : std::string();
}

struct Store {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  im::RepositoryRef repository;

  Store() {
    auto r = std::make_shared<im::Repository>(store, kPartition);
    r->retry_sleep = no_sleep();
    repository = r;
  }

  // A file node of the content, stored as one leaf or as a list of leaves.
  brel_revision::node::Node node(const Bytes& content, uint16_t mode, bool as_list = false) {
    brel_revision::node::Node n;
    n.flags = brel_revision::node::NodeFlags::File;
    n.mode = mode;
    n.size = content.size();
    if (content.size() == 0) return n;
    if (as_list) {
      n.address = store_tree(*store, kPartition, content, even_cuts(content.size(), 70000), 6553, false, kContext).root;
    } else {
      auto leaf = make_leaf(content.span(), kContext, false);
      store->put(kPartition, leaf.address, leaf.fragment, leaf.payload);
      n.address = leaf.address;
    }
    return n;
  }
};

bfs::FilesystemProviderRef os_provider(const stdfs::path& root) {
  return std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{root});
}

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// write_node_file

TEST(FsNodeFile, WritesContentModeAndParents) {
  TempDir dir("fs-node-file");
  Store s;
  auto provider = os_provider(dir.path());
  const Bytes small = Bytes::copy_of(std::string_view("hello"));
  const Bytes large = pattern(300000);
  struct Case {
    const char* path;
    Bytes content;
    uint16_t mode;
    bool as_list;
  };
  const Case cases[] = {
      {"a.txt", small, 0, false},
      {"deep/er/run.sh", small, 1, false},
      {"big/list.bin", large, 1, true},
      {"empty/e", Bytes::copy_of(std::string_view("")), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = run(provider->write_node_file(s.repository, s.node(c.content, c.mode, c.as_list), P(c.path)));
    ASSERT_TRUE(entry) << entry.error().to_string();
    EXPECT_EQ(entry->kind, FileSystemEntry::Kind::File);
    EXPECT_EQ(entry->size, c.content.size());
    EXPECT_EQ(read_text(dir / c.path), text_of(c.content));
    const auto perms = stdfs::status(dir / c.path).permissions();
    EXPECT_EQ((perms & stdfs::perms::owner_exec) != stdfs::perms::none, c.mode & 1);
    EXPECT_NE(perms & stdfs::perms::owner_write, stdfs::perms::none);  // an ordinary file, not a private temp
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.path).c_str(), &st), 0);
    EXPECT_EQ(entry->mtime, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  }
  // Writing again replaces the content and the mode.
  auto again = run(provider->write_node_file(s.repository, s.node(small, 0), P("big/list.bin")));
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(dir / "big/list.bin"), "hello");
  EXPECT_EQ(stdfs::status(dir / "big/list.bin").permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
  EXPECT_EQ(names_in(dir / "big"), std::vector<std::string>{"list.bin"});
}

TEST(FsNodeFile, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  TempDir dir("fs-node-file");
  TempDir elsewhere("fs-elsewhere");
  Store s;
  write_text(elsewhere / "victim.txt", "keep me");
  auto provider = os_provider(dir.path());
  struct Case {
    const char* name;
    stdfs::path link_target;
    Bytes content;
  };
  const Case cases[] = {
      {"link to a file, content", elsewhere / "victim.txt", Bytes::copy_of(std::string_view("new"))},
      {"link to a file, empty", elsewhere / "victim.txt", Bytes::copy_of(std::string_view(""))},
      {"dangling link, content", elsewhere / "absent.txt", Bytes::copy_of(std::string_view("new"))},
      {"dangling link, empty", elsewhere / "absent.txt", Bytes::copy_of(std::string_view(""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(dir / "f");
    stdfs::create_symlink(c.link_target, dir / "f");
    auto entry = run(provider->write_node_file(s.repository, s.node(c.content, 0), P("f")));
    ASSERT_TRUE(entry) << entry.error().to_string();
    EXPECT_FALSE(stdfs::is_symlink(dir / "f"));
    EXPECT_EQ(read_text(dir / "f"), text_of(c.content));
    EXPECT_EQ(read_text(elsewhere / "victim.txt"), "keep me");
    EXPECT_FALSE(stdfs::exists(elsewhere / "absent.txt"));
  }
}

TEST(FsNodeFile, AFailedReadLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir("fs-node-file");
  Store s;
  write_text(dir / "d/f.txt", "before");
  auto node = s.node(Bytes::copy_of(std::string_view("never stored")), 0);
  s.store->entries.clear();
  auto entry = run(os_provider(dir.path())->write_node_file(s.repository, node, P("d/f.txt")));
  ASSERT_FALSE(entry);
  EXPECT_EQ(newest_message(entry.error()), "Failed to read file");
  EXPECT_EQ(read_text(dir / "d/f.txt"), "before");
  EXPECT_EQ(names_in(dir / "d"), std::vector<std::string>{"f.txt"});
}

TEST(FsNodeFile, VirtualProviderWritesUnderItsRoot) {
  TempDir dir("fs-node-file");
  Store s;
  auto provider =
      std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::Zuvi{dir.path(), dir.path(), nullptr});
  ASSERT_TRUE(run(provider->write_node_file(s.repository, s.node(Bytes::copy_of(std::string_view("v")), 0), P("x/y"))));
  EXPECT_EQ(read_text(dir / "x/y"), "v");
}

// ---------------------------------------------------------------------------------------
// compare_file

TEST(FsNodeFile, CompareWithStoredContent) {
  TempDir dir("fs-node-file");
  TempDir elsewhere("fs-elsewhere");
  Store s;
  const Bytes content = Bytes::copy_of(std::string_view("stored content"));
  auto node = s.node(content, 0);
  write_text(dir / "same.txt", "stored content");
  write_text(dir / "other.txt", "STORED CONTENT");
  // What lies behind a link in the tree is not the working tree's, even when it matches.
  write_text(elsewhere / "same.txt", "stored content");
  stdfs::create_directory_symlink(elsewhere.path(), dir / "link");
  auto provider = os_provider(dir.path());
  struct Case {
    const char* path;
    FileComparison expected;
  };
  const Case cases[] = {
      {"same.txt", FileComparison::Equal},
      {"other.txt", FileComparison::Differs},
      {"missing.txt", FileComparison::Unreadable},
      {"link/same.txt", FileComparison::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto cache = std::make_shared<brel_storage::write::FileHashCache>();
    auto r = run(provider->compare_file(P(c.path), content.size(), node.address, cache, s.repository));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
  auto bad = run(provider->compare_file(P("../same.txt"), content.size(), node.address, nullptr, s.repository));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), es::InvalidArguments::code);
}

// ---------------------------------------------------------------------------------------
// clone_file

TEST(FsNodeFile, CloneWritesOnTheOperatingSystemAndCachesOnTheVirtualFileSystem) {
  TempDir dir("fs-node-file");
  Store s;
  auto node = s.node(Bytes::copy_of(std::string_view("cloned")), 1);

  auto written = run(os_provider(dir.path())->clone_file(s.repository, node, P("c/f")));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(*written);
  EXPECT_EQ((*written)->size, 6u);
  EXPECT_EQ(read_text(dir / "c/f"), "cloned");

  TempDir mount("fs-node-mount");
  auto virtual_provider =
      std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::Zuvi{mount.path(), mount.path(), nullptr});
  auto cached = run(virtual_provider->clone_file(s.repository, node, P("c/f")));
  ASSERT_FALSE(cached);
  EXPECT_EQ(newest_message(cached.error()), "Failed to cache file contents");
  EXPECT_EQ(cached.error().to_string(), "Failed to cache file contents: ZUVI feature not enabled");
  EXPECT_TRUE(stdfs::is_empty(mount.path()));

  s.store->entries.clear();
  auto unread = run(virtual_provider->clone_file(s.repository, node, P("c/f")));
  ASSERT_FALSE(unread);
  EXPECT_EQ(newest_message(unread.error()), "Failed to cache file contents");
  std::vector<std::string> frames;
  for (const auto& l : unread.error().trace.locations)
    if (l.context) frames.emplace_back(l.context.view());
  EXPECT_EQ(frames, (std::vector<std::string>{"reading immutable data", "Failed to cache file contents"}));
  EXPECT_TRUE(stdfs::is_empty(mount.path()));
}

}  // namespace

}  // namespace fs_node_file_test_cases
