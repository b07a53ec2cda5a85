// The working-tree listing (skip rules, kinds, times, unusable names), the child index
// snapshot and the pairing of entries with child nodes.
#include "brel-revision/os_listing.h"

#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/temp_dir.h"

namespace os_listing_test_cases {

namespace {

using namespace state_test;
namespace bfs = brel_revision::fs;
namespace ol = brel_revision::os_listing;
namespace stdfs = std::filesystem;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using ol::EntryKind;
using testing::HasSubstr;

// The error's text and every message of its trace.
template <class E>
std::string all_text(const es::Traced<E>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations) {
    if (l.context) out += fmt::format(" | {}", l.context.view());
  }
  return out;
}

bfs::FilesystemProviderRef os_provider(const stdfs::path& root) {
  return std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{root});
}

void set_mtime(const stdfs::path& p, std::int64_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> ignored_paths;
void record_ignored(std::string_view path) { ignored_paths.emplace_back(path); }

// A tree with everything the listing passes over or describes.
struct ListingTree {
  TempDir dir;
  stdfs::path d = dir.path() / "d";
  ListingTree() {
    stdfs::create_directories(d / "sub");
    write_text(d / "plain.txt", "12345");
    set_mtime(d / "plain.txt", 1'700'000'000, 987'654'321);
    write_text(d / "old.txt", "x");
    set_mtime(d / "old.txt", -5, 0);
    stdfs::create_symlink("plain.txt", d / "file-link");
    stdfs::create_directory_symlink("sub", d / "dir-link");
    stdfs::create_symlink("nowhere", d / "dangling");
    write_text(d / std::string("bad-\xff-name"), "?");
  }
};

// Only the file, the old file and the directory are listed: links of every kind (to a
// file, to a directory, dangling) take no part; a name that is not UTF-8 is passed over
// with a warning and a path-ignore report rather than failing the directory.
TEST(OsListing, ListsFilesAndDirectoriesOnly) {
  ListingTree tree;
  brel_base::test_support::LogCapture logs(4);
  ignored_paths.clear();
  ol::set_path_ignore_reporter(&record_ignored);
  auto listed = run(ol::list_directory_entries(os_provider(tree.dir.path()), SharedNodePath::from_text("d")));
  ol::set_path_ignore_reporter(nullptr);
  ASSERT_TRUE(listed) << listed.error().to_string();

  std::map<std::string, ol::DirectoryEntry> by_name;
  for (auto& e : *listed) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u);
  ASSERT_TRUE(by_name.count("plain.txt") && by_name.count("old.txt") && by_name.count("sub"));

  const auto& plain = by_name["plain.txt"];
  EXPECT_EQ(plain.kind, EntryKind::File);
  EXPECT_EQ(plain.size, 5u);
  EXPECT_EQ(plain.mtime, 1'700'000'000'987u);
  EXPECT_EQ(plain.mode_hint, 0);  // not executable
  EXPECT_EQ(plain.name_hash, brel_storage::name_hash("plain.txt"));
  EXPECT_EQ(by_name["old.txt"].mtime, 0u) << "a time before 1970 is 0";
  EXPECT_EQ(by_name["sub"].kind, EntryKind::Directory);

  EXPECT_THAT(ignored_paths, testing::ElementsAre(std::string("d/bad-\xEF\xBF\xBD-name")));
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.message.find("name is not text") != std::string::npos;
  EXPECT_TRUE(warned);
}

// The scan's reader may keep links (as Link entries) to see a link where a node stands.
TEST(OsListing, ReaderCanKeepLinks) {
  ListingTree tree;
  auto opened = run(ol::DirectoryReader::open(os_provider(tree.dir.path()), SharedNodePath::from_text("d"), true));
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::map<std::string, EntryKind> kinds;
  for (;;) {
    auto e = run(opened->next());
    if (!e) break;
    kinds[e->name] = e->kind;
  }
  EXPECT_EQ(kinds.size(), 6u);
  for (const char* link : {"file-link", "dir-link", "dangling"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(kinds[link], EntryKind::Link);
  }
  EXPECT_EQ(opened->unusable_names(), 1u);
}

TEST(OsListing, OpenFailureNamesTheDirectory) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "real");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  write_text(dir.path() / "file", "x");
  for (const char* path : {"Missing/Dir", "link", "file"}) {
    SCOPED_TRACE(path);
    auto listed = run(ol::list_directory_entries(os_provider(dir.path()), SharedNodePath::from_text(path)));
    ASSERT_FALSE(listed);
    EXPECT_THAT(all_text(listed.error()), HasSubstr(std::string("Failed to list directory files in ") + path));
  }
}

// Equal hashes come back in chain order, each once; find_any keeps answering the earliest.
TEST(ChildIndex, TakesEqualHashesInChainOrder) {
  // Chain order 7, 3, 9, 5; 7 and 9 and 5 share hash 40 (9 before 5 by position even
  // though its id is larger).
  auto index = ol::ChildIndex::make({{7, 40}, {3, 10}, {9, 40}, {5, 40}});
  EXPECT_TRUE(index.has_children());
  EXPECT_EQ(index.first_child(), 7u);
  EXPECT_EQ(index.find_any(40), 7u);
  EXPECT_EQ(index.take(40), 7u);
  EXPECT_EQ(index.take(40), 9u);
  EXPECT_EQ(index.find_any(40), 7u) << "consumed or not";
  EXPECT_EQ(index.untaken(), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(index.take(40), 5u);
  EXPECT_EQ(index.take(40), std::nullopt);
  EXPECT_EQ(index.take(11), std::nullopt);
  EXPECT_EQ(index.find_any(11), std::nullopt);
  EXPECT_EQ(index.take(10), 3u);
  EXPECT_TRUE(index.untaken().empty());

  auto empty = ol::ChildIndex::make({});
  EXPECT_FALSE(empty.has_children());
  EXPECT_EQ(empty.take(40), std::nullopt);
}

std::uint64_t H(std::string_view name) { return brel_storage::name_hash(name); }

// find_child: the snapshot first; then children linked in since the snapshot (up to the
// snapshot's first child, not consumed); then any snapshot child with the hash.
TEST(ChildIndex, FindChildSearchesChildrenAddedSinceTheSnapshot) {
  Tree t;
  t.add(1, 0, "dir");
  t.add(2, 1, "a");
  t.add(3, 1, "b");  // chain: 3, 2
  auto index = ol::ChildIndex::make({{3, H("b")}, {2, H("a")}});
  t.add(4, 1, "new");      // linked in after the snapshot: chain 4, 3, 2
  t.add(5, 0, "outside");  // not a child of dir

  struct Case {
    const char* name;
    std::optional<std::uint32_t> found;
  } cases[] = {
      {"a", 2}, {"new", 4}, {"new", 4}, {"a", 2}, {"outside", std::nullopt}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = run(ol::find_child(t.state, t.f.repo, index, H(c.name), 1, c.name));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.found);
  }
  EXPECT_EQ(index.untaken(), (std::vector<std::uint32_t>{3}));
}

// A directory node that is a file or a link: only the snapshot is searched.
TEST(ChildIndex, FindChildOfFileNodeSearchesOnlyTheSnapshot) {
  Tree t;
  t.add(1, 0, "f", node::NodeFlags::File);
  t.add(2, 1, "x");
  auto index = ol::ChildIndex::make({});
  auto found = run(ol::find_child(t.state, t.f.repo, index, H("x"), 1, "x"));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, std::nullopt);
}

// A chain that strays into another directory is an error, not an answer.
TEST(ChildIndex, FindChildRefusesABrokenChain) {
  Tree t;
  t.add(1, 0, "dir");
  t.add(2, 1, "a");
  t.add(3, 0, "other");
  t.change(2, [](node::Node& n) { n.sibling = 3; });  // 3's parent is the root
  auto index = ol::ChildIndex::make({});
  auto found = run(ol::find_child(t.state, t.f.repo, index, H("zzz"), 1, "zzz"));
  ASSERT_FALSE(found);
  EXPECT_THAT(all_text(found.error()), HasSubstr("Failed to search the directory node children"));
}

// Two names may share a hash: a child is paired only with an entry of its own name (letter
// case aside), in the snapshot and among the children added since.
TEST(ChildIndex, FindChildConfirmsTheName) {
  Tree t;
  t.add(1, 0, "dir");
  t.add(3, 1, "Wanted");
  t.add(2, 1, "other");  // chain: 2, 3
  t.change(2, [](node::Node& n) { n.name_hash = H("wanted"); });  // a collision
  auto index = ol::ChildIndex::make({{2, H("wanted")}, {3, H("wanted")}});
  t.add(4, 1, "late");
  t.change(4, [](node::Node& n) { n.name_hash = H("fresh"); });  // a collision after the snapshot

  struct Case {
    const char* name;
    std::optional<std::uint32_t> found;
  } cases[] = {{"wanted", 3}, {"other", std::nullopt}, {"fresh", std::nullopt}, {"wanted", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = run(ol::find_child(t.state, t.f.repo, index, H(c.name), 1, c.name));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.found);
  }
  // The node of the colliding name was never paired: its entry is gone.
  EXPECT_EQ(index.untaken(), (std::vector<std::uint32_t>{2}));
}

}  // namespace

}  // namespace os_listing_test_cases
