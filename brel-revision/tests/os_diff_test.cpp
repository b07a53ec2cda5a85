// The working-tree scan against a temporary working tree: what a status scan reports,
// what a staging scan writes into the state, removed-node order, nested repositories,
// and the cases where the scan must neither stage a silent deletion nor write after a
// failure.
#include "brel-revision/os_diff.h"

#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/os_listing.h"

namespace os_diff_test_cases {

namespace {

using namespace state_test;
namespace bfs = brel_revision::fs;
namespace od = brel_revision::os_diff;
namespace stdfs = std::filesystem;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using st::DiffEntry;
using st::DiffKind;
using testing::ElementsAre;
using testing::HasSubstr;
using F = node::NodeFlags;

// The error's text and every message of its trace.
template <class E>
std::string all_text(const es::Traced<E>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations) {
    if (l.context) out += fmt::format(" | {}", l.context.view());
  }
  return out;
}

constexpr std::uint8_t kStage = 0;
constexpr std::uint8_t kReport = 2;

// A working tree, side A's state (`t`) and a base state (`base`) for side B.
struct Scan {
  TempDir dir;
  Tree t;
  Tree base;
  std::uint32_t next_id = 1;

  stdfs::path root() const { return dir.path(); }

  // A file node with the content stored, under `parent`.
  std::uint32_t file(std::uint32_t parent, std::string_view name, std::string_view content, Tree* in = nullptr) {
    Tree& tree = in ? *in : t;
    const std::uint32_t id = next_id++;
    tree.add(id, parent, name, F::File);
    const Bytes bytes = Bytes::copy_of(content);
    auto leaf = read_test::make_leaf(bytes.span(), brel_storage::fragment::Context{4, 5, 6}, false);
    tree.f.store->put(brel_storage::fragment::Partition{1}, leaf.address, leaf.fragment, leaf.payload);
    tree.change(id, [&](node::Node& n) {
      n.size = bytes.size();
      n.address = leaf.address;
    });
    return id;
  }
  std::uint32_t directory(std::uint32_t parent, std::string_view name, Tree* in = nullptr) {
    const std::uint32_t id = next_id++;
    (in ? *in : t).add(id, parent, name);
    return id;
  }
  void disk(std::string_view path, std::string_view content) {
    stdfs::create_directories((root() / path).parent_path());
    write_text(root() / path, content);
  }

  od::ScanRequest request(std::uint8_t mode, std::string_view path = "", std::uint32_t node = 0,
                          std::uint32_t base_node = node::kNoNode) {
    od::ScanRequest r;
    r.side_a = od::ScanSide{t.f.repo, t.state, SharedNodePath::from_text(path), node};
    r.side_b = od::ScanSide{base.f.repo, base.state, SharedNodePath::from_text(path), base_node};
    r.path = SharedNodePath::from_text(path);
    r.options.mode = mode;
    r.settings = std::make_shared<st::DiffSettings>();
    r.provider = std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{root()});
    return r;
  }

  st::StateResult<std::vector<DiffEntry>> run_scan(od::ScanRequest r) {
    auto stream = od::spawn_os_diff_stream(std::move(r));
    return run(std::move(stream).collect());
  }

  std::optional<std::uint32_t> child(std::uint32_t parent, std::string_view name) {
    auto found = run(st::State::find_child(t.state, t.f.repo, parent, name));
    if (!found) return std::nullopt;
    return *found;
  }
};

const char* kind_name(DiffKind k) {
  switch (k) {
    case DiffKind::Modified:
      return "Modified";
    case DiffKind::Added:
      return "Added";
    case DiffKind::Removed:
      return "Removed";
    case DiffKind::Moved:
      return "Moved";
  }
  return "?";
}

// "Kind path" of each entry, in arrival order.
std::vector<std::string> texts(const std::vector<DiffEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(fmt::format("{} {}", kind_name(e.kind), e.path().as_str()));
  return out;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A status scan (mode 2) of a small tree reports each kind of difference once; the
// repository's own directories never appear, nor do links; merge leftovers and temporary
// files are reported (only staging passes over them). Nothing is written into the state.
TEST(OsDiff, StatusScanReportsEveryKindOfDifference) {
  Scan s;
  s.file(0, "keep.txt", "same");
  s.file(0, "mod.txt", "abc");
  const auto cased = s.file(0, "Case.txt", "case");
  s.file(0, "gone.txt", "x");
  const auto gonedir = s.directory(0, "gonedir");
  s.file(gonedir, "inner.txt", "y");
  s.disk("keep.txt", "same");
  s.disk("mod.txt", "abcde");
  s.disk("CASE.txt", "case");
  s.disk("new.txt", "n");
  s.disk("newdir/x.txt", "x");
  s.disk(".brel/config", "c");
  s.disk(".yoz", "c");
  s.disk("m~base", "b");
  s.disk("t.~breltemp", "b");
  s.disk("m~mine", "b");
  stdfs::create_symlink("keep.txt", s.root() / "alias");
  const auto before = s.t.entry(cased);

  auto entries = s.run_scan(s.request(kReport));
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(sorted(texts(*entries)),
            sorted({"Modified mod.txt", "Moved CASE.txt", "Removed gone.txt", "Removed gonedir",
                    "Removed gonedir/inner.txt", "Added new.txt", "Added newdir/x.txt", "Added m~base",
                    "Added t.~breltemp", "Added m~mine"}));
  for (const auto& e : *entries) {
    if (e.kind == DiffKind::Moved) {
      EXPECT_EQ(e.old_side.path.as_str(), "Case.txt");
    }
    if (e.kind == DiffKind::Modified) {
      EXPECT_TRUE(e.flags.contains(st::DiffFlags::ContentChanged));
    }
  }
  EXPECT_EQ(s.t.entry(cased), before);
  EXPECT_FALSE(s.child(0, "new.txt")) << "a status scan adds no node";
}

// Vanished nodes are reported directory first, then its contents, depth first; when
// staging (side B knows them) each is marked StagedDelete and DirtyDelete.
TEST(OsDiff, VanishedNodesAreReportedDirectoriesFirst) {
  for (const std::uint8_t mode : {kReport, kStage}) {
    SCOPED_TRACE(mode);
    Scan s;
    const auto d = s.directory(0, "d");
    const auto e = s.directory(d, "e");
    const auto f = s.file(e, "f.txt", "1");
    const auto g = s.file(d, "g.txt", "2");
    // The base knows the same names (under other ids).
    const auto bd = s.directory(0, "d", &s.base);
    s.directory(bd, "e", &s.base);
    s.disk("other.txt", "o");
    s.file(0, "other.txt", "o");
    s.file(0, "other.txt", "o", &s.base);

    auto entries = s.run_scan(s.request(mode, "", 0, 0));
    ASSERT_TRUE(entries) << entries.error().to_string();
    auto got = texts(*entries);
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& x) { return x.find("other") != std::string::npos; }),
              got.end());
    // Chain order is newest first: under d, g.txt then e.
    EXPECT_THAT(got, ElementsAre("Removed d", "Removed d/g.txt", "Removed d/e", "Removed d/e/f.txt"));
    for (const std::uint32_t id : {d, e, f, g}) {
      const std::uint16_t flags = s.t.flags(id);
      if (mode == kStage) {
        EXPECT_TRUE(node::NodeFlags{flags}.contains(F::StagedDelete | F::DirtyDelete)) << id;
      } else {
        EXPECT_EQ(flags & (F::StagedBits | F::DirtyBits), 0) << id;
      }
    }
  }
}

// Staging: a new file gets a node 0x49 staged as added with a fresh version-7 content
// id; a new directory 0x48; temporary files and merge leftovers are passed over, "~mine"
// is not; a directory holding its own ".brel" directory is a nested repository (neither
// added nor scanned) while one whose ".brel" is only a link is an ordinary directory.
TEST(OsDiff, StagingAddsNodesForNewEntries) {
  Scan s;
  s.disk("new.txt", "hello");
  s.disk("sub/inner.txt", "i");
  s.disk("w.~breltemp", "t");
  s.disk("m~base", "t");
  s.disk("m~theirs", "t");
  s.disk("m~mine", "t");
  s.disk("nested/.brel/config", "c");
  s.disk("nested/file.txt", "c");
  TempDir outside;
  stdfs::create_directories(outside.path() / ".brel");
  stdfs::create_directories(s.root() / "linked");
  stdfs::create_directory_symlink(outside.path() / ".brel", s.root() / "linked" / ".brel");

  auto entries = s.run_scan(s.request(kStage));
  ASSERT_TRUE(entries) << entries.error().to_string();
  const auto reported = texts(*entries);
  EXPECT_THAT(reported, testing::IsSupersetOf({"Added new.txt", "Added sub", "Added sub/inner.txt", "Added m~mine",
                                               "Added linked"}));
  for (const char* absent : {"w.~breltemp", "m~base", "m~theirs", "nested", "nested/file.txt", ".brel"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), std::string("Added ") + absent), 0);
    EXPECT_FALSE(s.child(0, absent));
  }

  const auto file = s.child(0, "new.txt");
  ASSERT_TRUE(file);
  const node::Node n = s.t.entry(*file);
  EXPECT_TRUE(node::NodeFlags{n.flags}.contains(0x49 | F::StagedAdd)) << node::NodeFlags{n.flags}.to_string();
  EXPECT_EQ(n.size, 5u);
  EXPECT_EQ(n.mode, 0);
  EXPECT_EQ(n.address.context[6] >> 4, 7) << "version 7";
  EXPECT_EQ(n.address.context[8] & 0xC0, 0x80) << "variant";
  const auto other = s.child(0, "m~mine");
  ASSERT_TRUE(other);
  EXPECT_NE(s.t.entry(*other).address.context, n.address.context) << "each file gets its own id";

  const auto sub = s.child(0, "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(node::NodeFlags{s.t.flags(*sub)}.contains(0x48 | F::StagedAdd));
  EXPECT_EQ(s.t.flags(*sub) & F::File, 0);
  EXPECT_TRUE(s.child(*sub, "inner.txt"));
  EXPECT_TRUE(s.child(0, "linked"));
}

// Mode 1 gives every new file the id of the options.
TEST(OsDiff, StagingModeOneUsesTheGivenContentId) {
  Scan s;
  s.disk("a.txt", "a");
  auto r = s.request(1);
  r.options.id.fill(0xAB);
  auto entries = s.run_scan(std::move(r));
  ASSERT_TRUE(entries) << entries.error().to_string();
  const auto id = s.child(0, "a.txt");
  ASSERT_TRUE(id);
  std::array<std::uint8_t, 16> expected;
  expected.fill(0xAB);
  EXPECT_EQ(s.t.entry(*id).address.context, expected);
}

// A path that may exist but cannot be inspected is an error, never a vanished node that
// staging marks deleted: a name the system refuses (the listing and the metadata both
// fail) and a path reached through a link.
TEST(OsDiff, UninspectablePathIsAnErrorNotADeletion) {
  struct Case {
    const char* label;
    std::string path;
  } cases[] = {
      {"listing and metadata fail", std::string(300, 'n')},
      {"through a link", "linkdir/f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scan s;
    stdfs::create_directories(s.root() / "real");
    write_text(s.root() / "real" / "f.txt", "x");
    stdfs::create_directory_symlink(s.root() / "real", s.root() / "linkdir");
    std::uint32_t id;
    if (c.path.find('/') != std::string::npos) {
      const auto d = s.directory(0, "linkdir");
      id = s.file(d, "f.txt", "x");
    } else {
      id = s.file(0, c.path, "x");
    }
    auto entries = s.run_scan(s.request(kStage, c.path, id));
    EXPECT_FALSE(entries);
    if (!entries) {
      EXPECT_THAT(all_text(entries.error()), HasSubstr("Failed to list the path"));
    }
    EXPECT_EQ(s.t.flags(id) & (F::StagedBits | F::DirtyBits), 0) << "nothing staged";
  }
}

// A symbolic link where a tracked file was: reported Removed (so status shows it) but
// neither staged as deleted nor discarded, in a directory scan and in a scan of the path.
TEST(OsDiff, LinkOverTrackedFileIsNeverStagedAsDeleted) {
  for (const bool whole_tree : {true, false}) {
    SCOPED_TRACE(whole_tree);
    Scan s;
    const auto id = s.file(0, "f.txt", "x");
    s.disk("target.txt", "x");
    s.file(0, "target.txt", "x");
    s.file(0, "target.txt", "x", &s.base);
    stdfs::create_symlink("target.txt", s.root() / "f.txt");
    brel_base::test_support::LogCapture logs(4);
    auto r = whole_tree ? s.request(kStage, "", 0, 0) : s.request(kStage, "f.txt", id);
    auto entries = s.run_scan(std::move(r));
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_THAT(texts(*entries), testing::Contains("Removed f.txt"));
    EXPECT_EQ(s.t.flags(id) & (F::StagedBits | F::DirtyBits), 0);
    EXPECT_TRUE(s.child(0, "f.txt")) << "not discarded";
    bool warned = false;
    for (const auto& rec : logs.records()) warned |= rec.message.find("symbolic link") != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

// A name that cannot be a node's name (a backslash) is passed over by the listing (with a
// pathIgnore report), never reported Added without a node; it does not stop the scan of the
// rest of the directory: the vanished node is staged as deleted as usual.
TEST(OsDiff, NameThatCannotBeANodeIsPassedOver) {
  Scan s;
  const auto known = s.file(0, "known.txt", "k");
  s.file(0, "known.txt", "k", &s.base);
  s.disk("bad\\name.txt", "b");
  auto entries = s.run_scan(s.request(kStage, "", 0, 0));
  ASSERT_TRUE(entries) << all_text(entries.error());
  for (const std::string& t : texts(*entries)) EXPECT_EQ(t.find("bad"), std::string::npos) << t;
  EXPECT_THAT(texts(*entries), testing::Contains("Removed known.txt"));
  EXPECT_NE(s.t.flags(known) & F::StagedBits, 0);
}

// The report of a new file while staging fails when its node cannot be created, and
// sends nothing: an Added entry without a node would tell the caller of a file the staged
// state does not hold.
TEST(OsDiff, NewFileReportFailsWhenItsNodeCannotBeCreated) {
  Scan s;
  od::DiskEntry entry;
  entry.parent = 0;
  entry.kind = od::DiskKind{st::SideOrigin::DiskFile, st::DiskFields{2, 1, 1000}};
  entry.repository = s.t.f.repo;
  entry.state = s.t.state;
  entry.options.mode = kStage;
  auto channel = st::diff_channel(10);
  od::ScanCounters counters;
  od::ScanShared shared;
  auto reported = run(od::report_entry(std::nullopt, entry, SharedNodePath::from_text("bad\\name"), channel.sender,
                                       counters, nullptr, od::EntryChange::New, false, shared));
  ASSERT_FALSE(reported);
  EXPECT_THAT(all_text(reported.error()), HasSubstr("scan add: failed to add new node"));
  channel.sender.reset();
  EXPECT_FALSE(run(channel.receiver.recv()));
  EXPECT_EQ(counters.values()[0], 0u);
}

// A name that is not UTF-8 is passed over; the rest of the scan goes on.
TEST(OsDiff, NonTextNameIsSkippedNotFatal) {
  Scan s;
  s.disk("ok.txt", "o");
  s.disk(std::string("bad-\xfe.txt"), "b");
  for (const std::uint8_t mode : {kReport, kStage}) {
    SCOPED_TRACE(mode);
    auto entries = s.run_scan(s.request(mode));
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_THAT(texts(*entries), ElementsAre("Added ok.txt"));
  }
}

// Once the scan has failed anywhere, nothing more is written into the state.
TEST(OsDiff, NothingIsWrittenAfterAFailure) {
  Scan s;
  s.disk("new.txt", "n");
  auto r = s.request(kStage);
  r.shared->failed = true;
  auto entries = s.run_scan(std::move(r));
  ASSERT_FALSE(entries);
  EXPECT_THAT(all_text(entries.error()), HasSubstr("scan stopped after an earlier failure"));
  EXPECT_FALSE(s.child(0, "new.txt"));
}

// More subdirectories than free permits: the rest are scanned inline, with the same
// entries.
TEST(OsDiff, SubdirectoriesBeyondThePermitsAreScannedInline) {
  Scan s;
  for (int i = 0; i < 6; ++i) s.disk(fmt::format("d{}/f.txt", i), "x");
  const auto free_permits = od::scan_permits()->available_permits();
  auto held = od::scan_permits()->try_acquire(free_permits - 2);
  ASSERT_TRUE(held);
  auto entries = s.run_scan(s.request(kReport));
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(texts(*entries).size(), 6u);
  EXPECT_EQ(od::scan_permits()->available_permits(), 2u) << "every task gave its permit back";
}

// The directory chain of a path: existing components are reused by name hash (so
// letter case does not matter), missing ones created as DirtyAdd directories, and empty
// components (doubled, leading or trailing separators) create nothing.
TEST(OsDiff, EnsureDirectoryNodesReusesAndCreates) {
  Scan s;
  const auto a = s.directory(0, "a");
  auto made = run(od::ensure_directory_nodes(s.t.f.repo, s.t.state, "/A//b/"));
  ASSERT_TRUE(made) << made.error().to_string();
  const auto b = s.child(a, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*made, *b);
  EXPECT_EQ(s.t.flags(*b), F::DirtyAdd);
  EXPECT_EQ(s.child(0, "A"), a) << "reused, not created again";
  EXPECT_FALSE(s.child(a, "")) << "no empty-named node";
  auto root = run(od::ensure_directory_nodes(s.t.f.repo, s.t.state, ""));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, 0u);
}

// Scanning one new file directly while staging creates its directory chain first, then
// the file node staged as added.
TEST(OsDiff, FilePassAddsTheFileAndItsDirectories) {
  Scan s;
  s.disk("x/y/new.txt", "abc");
  auto entries = s.run_scan(s.request(kStage, "x/y/new.txt", node::kNoNode));
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_THAT(texts(*entries), ElementsAre("Added x/y/new.txt"));
  const auto x = s.child(0, "x");
  ASSERT_TRUE(x);
  const auto y = s.child(*x, "y");
  ASSERT_TRUE(y);
  const auto file = s.child(*y, "new.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(s.t.flags(*x) & F::File, 0);
  EXPECT_TRUE(node::NodeFlags{s.t.flags(*x)}.contains(F::Dirty)) << node::NodeFlags{s.t.flags(*x)}.to_string();
  EXPECT_TRUE(node::NodeFlags{s.t.flags(*file)}.contains(0x49 | F::StagedAdd));
  EXPECT_EQ(s.t.entry(*file).size, 3u);
}

// A reader that stops reading ends the scan with "Diff receiver dropped"; every
// subdirectory task gives its permit back, whether it failed or not.
TEST(OsDiff, DroppedReaderEndsTheScan) {
  Scan s;
  for (int i = 0; i < 8; ++i) s.disk(fmt::format("d{}/f.txt", i), "x");
  const auto free_before = od::scan_permits()->available_permits();
  auto channel = st::diff_channel(4);
  channel.receiver.reset();
  auto joined = run(od::scan_path(channel.sender, s.request(kReport)));
  ASSERT_FALSE(joined);
  EXPECT_THAT(all_text(joined.error()), HasSubstr("Diff receiver dropped"));
  EXPECT_EQ(od::scan_permits()->available_permits(), free_before);
}

// A directory that exists but cannot be listed is an error, not a vanished directory
// whose tracked files staging would mark deleted.
TEST(OsDiff, UnlistableDirectoryIsAnErrorNotADeletion) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
  Scan s;
  const auto d = s.directory(0, "locked");
  const auto f = s.file(d, "f.txt", "x");
  s.disk("locked/f.txt", "x");
  stdfs::permissions(s.root() / "locked", stdfs::perms::none);
  auto entries = s.run_scan(s.request(kStage, "locked", d));
  stdfs::permissions(s.root() / "locked", stdfs::perms::owner_all);
  EXPECT_FALSE(entries);
  EXPECT_EQ(s.t.flags(f) & (F::StagedBits | F::DirtyBits), 0);
  EXPECT_EQ(s.t.flags(d) & (F::StagedBits | F::DirtyBits), 0);
}

}  // namespace

}  // namespace os_diff_test_cases
