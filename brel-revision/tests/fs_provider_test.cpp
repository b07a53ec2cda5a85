#include "brel-revision/fs/filesystem_provider.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"

namespace fs_provider_test_cases {

namespace {

namespace bfs = brel_revision::fs;
namespace es = brel_error_set;
namespace stdfs = std::filesystem;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using bfs::FileSystemEntry;
using bfs::ProviderResult;
using brel_revision::util::path::SharedNodePath;

SharedNodePath P(std::string_view text) { return SharedNodePath::from_text(text); }

bfs::FilesystemProviderRef os_provider(const stdfs::path& root) {
  return std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{root});
}

bool permissions_enforced() { return ::geteuid() != 0; }

template <class E>
std::string newest_message(const es::Traced<E>& e) {
  auto* m = e.trace.newest_message();
  return m ? std::string(m->view()) : std::string();
}
template <class E>
std::vector<std::string> messages(const es::Traced<E>& e) {
  std::vector<std::string> out;
  for (const auto& l : e.trace.locations)
    if (l.context) out.emplace_back(l.context.view());
  return out;
}

// ---------------------------------------------------------------------------------------
// Operation scope and finalize

TEST(FsProvider, SecondFinalizeFails) {
  auto provider = os_provider("/nonexistent-root");
  EXPECT_TRUE(run(provider->finalize(true)));
  auto again = run(provider->finalize(true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), -1);
  EXPECT_EQ(again.error().to_string(), "Operation already finalized");
}

asio::awaitable<es::Result<int, es::LayerError>> succeed(bfs::FilesystemProviderRef) { co_return 7; }

TEST(FsProvider, StartFailuresOfInvalidAndVirtualFactories) {
  struct Case {
    const char* name;
    bfs::FilesystemProviderFactoryRef factory;
    std::vector<std::string> messages;
    std::string source;
  };
  const Case cases[] = {
      {"invalid", bfs::invalid_factory(), {"Failed to start filesystem operation"},
       "Attempting a filesystem operation on an invalid filesystem provider"},
      {"virtual", bfs::zuvi_factory("/m", "/m", nullptr),
       {"Freezing ZUVI file system", "Failed to start filesystem operation"}, "ZUVI feature not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    auto work = [&ran](bfs::FilesystemProviderRef p) {
      ran = true;
      return succeed(std::move(p));
    };
    auto r = run(bfs::filesystem_provider::run_operation<es::LayerError, int>(c.factory, work));
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_EQ(messages(r.error()), c.messages);
    EXPECT_EQ(r.error().to_string(), "Failed to start filesystem operation: " + c.source);
  }
}

// A factory of virtual-file-system providers that starts without freezing, to reach the
// end of an operation.
class StartedVirtualFactory : public bfs::FilesystemProviderFactory {
 public:
  asio::awaitable<ProviderResult<bfs::FilesystemProviderRef>> start_operation() const override {
    co_return std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::Zuvi{"/m", "/m", nullptr});
  }
};

asio::awaitable<es::Result<int, es::LayerError>> fail_work(bfs::FilesystemProviderRef) {
  co_return es::fail<es::LayerError>(es::NotFound{});
}

TEST(FsProvider, WorkErrorWinsOverFinalizeError) {
  auto factory = std::make_shared<StartedVirtualFactory>();
  auto failed = run(bfs::filesystem_provider::run_operation<es::LayerError, int>(factory, fail_work));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), es::NotFound::code);
  EXPECT_TRUE(messages(failed.error()).empty());

  auto ok_work = run(bfs::filesystem_provider::run_operation<es::LayerError, int>(factory, succeed));
  ASSERT_FALSE(ok_work);
  EXPECT_EQ(messages(ok_work.error()),
            (std::vector<std::string>{"Thawing ZUVI file system", "Failed to finish filesystem operation"}));
  EXPECT_EQ(ok_work.error().to_string(), "Failed to finish filesystem operation: ZUVI feature not enabled");

  auto os = run(bfs::filesystem_provider::run_operation<es::LayerError, int>(bfs::operating_system_factory("/x"),
                                                                             succeed));
  ASSERT_TRUE(os);
  EXPECT_EQ(*os, 7);
}

TEST(FsProvider, VirtualProviderSkipsCreationButActsUnderItsRoot) {
  TempDir dir("fs-provider");
  auto provider =
      std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::Zuvi{dir.path(), dir.path(), nullptr});
  EXPECT_TRUE(run(provider->create_dir_all(P("made"))));
  EXPECT_TRUE(run(provider->create_empty_file(P("f"))));
  EXPECT_TRUE(run(provider->set_executable(P("f"), true)));
  write_text(dir / "victim/x", "x");
  EXPECT_TRUE(run(bfs::remove_forced(provider, P("victim"))));
  EXPECT_FALSE(stdfs::exists(dir / "made"));
  EXPECT_FALSE(stdfs::exists(dir / "f"));
  EXPECT_TRUE(stdfs::exists(dir / "victim/x"));
  write_text(dir / "a", "a");
  EXPECT_TRUE(run(provider->rename(P("a"), P("b"))));
  EXPECT_EQ(read_text(dir / "b"), "a");
  EXPECT_TRUE(run(provider->remove(P("b"))));
  EXPECT_FALSE(stdfs::exists(dir / "b"));
}

TEST(FsProvider, CreateDirectoryAddsItsMessage) {
  TempDir dir("fs-provider");
  write_text(dir / "file", "x");
  auto r = run(bfs::filesystem_provider::create_directory<es::LayerError>(os_provider(dir.path()), P("file/sub")));
  ASSERT_FALSE(r);
  EXPECT_EQ(newest_message(r.error()), "Failed to create directory file/sub");
}

TEST(FsProvider, FileMtimeQueue) {
  auto provider = os_provider("/x");
  EXPECT_TRUE(std::move(provider->take_file_mtimes()).into_records().empty());
  const std::array<uint8_t, 16> context{1, 2, 3};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) provider->queue_file_mtime(context, P("p" + std::to_string(t * 250 + i)), i);
    });
  }
  std::set<bfs::realize::FileMtimeKey> taken;
  auto take = [&] {
    for (auto& r : std::move(provider->take_file_mtimes()).into_records()) EXPECT_TRUE(taken.insert(r.key).second);
  };
  take();  // while pushing
  for (auto& t : pushers) t.join();
  take();
  EXPECT_EQ(taken.size(), 1000u);
  EXPECT_TRUE(taken.contains(bfs::realize::file_mtime_key(context, "p17")));
  EXPECT_TRUE(std::move(provider->take_file_mtimes()).into_records().empty());
}

// ---------------------------------------------------------------------------------------
// Operating-system file access

TEST(FsProvider, ExistsIsExactCase) {
  TempDir dir("fs-provider");
  write_text(dir / "A.txt", "x");
  auto provider = os_provider(dir.path());
  EXPECT_EQ(run(provider->exists(P("A.txt"))), bfs::os::Exists::Present);
  EXPECT_EQ(run(provider->exists(P("a.txt"))), bfs::os::Exists::Absent);
  EXPECT_EQ(run(provider->exists(P("b.txt"))), bfs::os::Exists::Absent);
}

void set_mtime(const stdfs::path& p, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FsProvider, FileInfoOfEntries) {
  TempDir dir("fs-provider");
  TempDir elsewhere("fs-elsewhere");
  write_text(dir / "f.txt", "12345");
  set_mtime(dir / "f.txt", 1, 500'000'000);
  write_text(dir / "old.txt", "");
  set_mtime(dir / "old.txt", -86400, 0);
  stdfs::create_directory(dir / "d");
  write_text(elsewhere / "t.txt", "target");
  stdfs::create_symlink(elsewhere / "t.txt", dir / "link");
  stdfs::create_directory_symlink(elsewhere.path(), dir / "dirlink");
  auto provider = os_provider(dir.path());
  struct Case {
    const char* path;
    FileSystemEntry entry;
  };
  const Case cases[] = {
      {"f.txt", FileSystemEntry::file(false, 5, 1500)},  // the executable bit as the disk has it
      {"old.txt", FileSystemEntry::file(false, 0, 0)},
      {"d", FileSystemEntry::directory()},
      {"missing", FileSystemEntry::not_exist()},
      {"link", FileSystemEntry::not_exist()},
      {"dirlink", FileSystemEntry::not_exist()},
      {"dirlink/t.txt", FileSystemEntry::unknown()},  // only reachable through a link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = run(provider->file_info(P(c.path)));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(*info, c.entry);
    auto kind = run(provider->node_kind(P(c.path)));
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, *info);
  }
}

TEST(FsProvider, FileInfoOfAnEntryItCannotInspectIsUnknown) {
  if (!permissions_enforced()) GTEST_SKIP() << "the superuser inspects every entry";
  TempDir dir("fs-provider");
  write_text(dir / "closed/f.txt", "x");
  stdfs::permissions(dir / "closed", stdfs::perms::none);
  auto info = run(os_provider(dir.path())->file_info(P("closed/f.txt")));
  stdfs::permissions(dir / "closed", stdfs::perms::owner_all);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileSystemEntry::Kind::Unknown);
}

TEST(FsProvider, ListingSkipsLinks) {
  TempDir dir("fs-provider");
  TempDir elsewhere("fs-elsewhere");
  write_text(dir / "f", "abc");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "f", dir / "flink");
  stdfs::create_directory_symlink(elsewhere.path(), dir / "dlink");
  stdfs::create_symlink(dir / "nothing", dir / "broken");
  auto listing = run(os_provider(dir.path())->read_dir(P("")));
  ASSERT_TRUE(listing);
  std::map<std::string, FileSystemEntry::Kind> seen;
  for (;;) {
    auto next = run(listing->next_entry());
    ASSERT_TRUE(next);
    if (!*next) break;
    seen[(*next)->first] = (*next)->second.kind;
  }
  EXPECT_EQ(seen, (std::map<std::string, FileSystemEntry::Kind>{{"f", FileSystemEntry::Kind::File},
                                                                 {"sub", FileSystemEntry::Kind::Directory}}));
}

TEST(FsProvider, RemovalsAndRenameThroughTheProvider) {
  TempDir dir("fs-provider");
  auto provider = os_provider(dir.path());
  write_text(dir / "tree/a/b.txt", "x");
  write_text(dir / "full/c.txt", "x");
  EXPECT_TRUE(run(bfs::remove_forced(provider, P("tree"))));
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  auto refused = run(provider->remove(P("full")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), -1);
  EXPECT_TRUE(stdfs::exists(dir / "full/c.txt"));
  EXPECT_TRUE(run(provider->remove(P("gone"))));

  stdfs::create_directory(dir / "d");
  write_text(dir / "f", "x");
  auto mismatch = run(provider->rename(P("d"), P("f")));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "Unable to rename, file/directory mismatch");
}

TEST(FsProvider, ExecutableBitFollowsTheNodeMode) {
  TempDir dir("fs-provider");
  auto provider = os_provider(dir.path());
  ASSERT_TRUE(run(provider->create_empty_file(P("f"))));
  stdfs::permissions(dir / "f", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  ASSERT_TRUE(run(provider->set_executable(P("f"), true)));
  EXPECT_EQ(stdfs::status(dir / "f").permissions(),
            stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  ASSERT_TRUE(run(provider->set_executable(P("f"), false)));
  EXPECT_EQ(stdfs::status(dir / "f").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
}

// ---------------------------------------------------------------------------------------
// Paths from stored or server-sent names never leave the working tree

// Writes an empty file node (its content is never read, so no store is needed).
ProviderResult<void> empty_file_written(const bfs::FilesystemProviderRef& provider, std::string_view path) {
  auto written = run(provider->write_node_file(nullptr, brel_revision::node::Node{}, P(path)));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

TEST(FsProvider, InvalidNamesAreRefusedBeforeAnythingIsTouched) {
  TempDir base("fs-provider");
  const auto root = base / "tree";
  stdfs::create_directory(root);
  write_text(base / "outside.txt", "keep me");
  write_text(root / "in.txt", "in");
  auto provider = os_provider(root);
  for (const char* bad : {"../outside.txt", "a/../../outside.txt", "./in.txt", "a//b", "/in.txt", "in.txt/"}) {
    SCOPED_TRACE(bad);
    struct Op {
      const char* name;
      ProviderResult<void> result;
    };
    const Op ops[] = {
        {"remove_forced", run(bfs::remove_forced(provider, P(bad)))},
        {"remove", run(provider->remove(P(bad)))},
        {"create_empty_file", run(provider->create_empty_file(P(bad)))},
        {"rename from", run(provider->rename(P(bad), P("moved")))},
        {"rename to", run(provider->rename(P("in.txt"), P(bad)))},
        {"copy", run(provider->copy(P("in.txt"), P(bad)))},
        {"write_node_file", empty_file_written(provider, bad)},
    };
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name);
      ASSERT_FALSE(op.result);
      EXPECT_EQ(op.result.error().code(), es::InvalidArguments::code);
    }
    EXPECT_EQ(read_text(base / "outside.txt"), "keep me");
    EXPECT_EQ(read_text(root / "in.txt"), "in");
  }
  // Nor is the working tree itself removed.
  EXPECT_FALSE(run(bfs::remove_forced(provider, P(""))));
  EXPECT_TRUE(stdfs::exists(root / "in.txt"));
}

TEST(FsProvider, NoOperationPassesThroughALinkInTheTree) {
  TempDir tree("fs-provider");
  TempDir elsewhere("fs-elsewhere");
  write_text(elsewhere / "victim.txt", "keep me");
  write_text(elsewhere / "dir/inner.txt", "keep me too");
  write_text(tree / "in.txt", "in");
  stdfs::create_directory_symlink(elsewhere.path(), tree / "link");
  auto provider = os_provider(tree.path());
  struct Op {
    const char* name;
    ProviderResult<void> result;
  };
  const Op ops[] = {
      {"remove_forced file", run(bfs::remove_forced(provider, P("link/victim.txt")))},
      {"remove_forced dir", run(bfs::remove_forced(provider, P("link/dir")))},
      {"remove", run(provider->remove(P("link/victim.txt")))},
      {"create_empty_file", run(provider->create_empty_file(P("link/victim.txt")))},
      {"create_dir_all", run(provider->create_dir_all(P("link/new/deeper")))},
      {"rename into", run(provider->rename(P("in.txt"), P("link/victim.txt")))},
      {"rename out of", run(provider->rename(P("link/victim.txt"), P("stolen.txt")))},
      {"copy into", run(provider->copy(P("in.txt"), P("link/victim.txt")))},
      {"set_executable", run(provider->set_executable(P("link/victim.txt"), true))},
      {"write_node_file", empty_file_written(provider, "link/victim.txt")},
      {"write_node_file below", empty_file_written(provider, "link/new/f")},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_FALSE(op.result);
  }
  EXPECT_EQ(read_text(elsewhere / "victim.txt"), "keep me");
  EXPECT_EQ(read_text(elsewhere / "dir/inner.txt"), "keep me too");
  EXPECT_FALSE(stdfs::exists(elsewhere / "new"));
  EXPECT_FALSE(stdfs::exists(tree / "stolen.txt"));
  EXPECT_EQ(read_text(tree / "in.txt"), "in");
  EXPECT_EQ(stdfs::status(elsewhere / "victim.txt").permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
  // The link itself is an entry of the tree: removing it removes only the link.
  EXPECT_TRUE(run(bfs::remove_forced(provider, P("link"))));
  EXPECT_EQ(read_text(elsewhere / "victim.txt"), "keep me");
}

// ---------------------------------------------------------------------------------------
// Virtual file system: answers from the mounted state

class FakeMount : public bfs::zuvi::MountResources {
 public:
  bool mounted = true;
  std::map<std::string, brel_revision::node::Node> nodes;
  std::map<std::string, uint64_t> mtimes;
  bool has_mounted_state() const override { return mounted; }
  asio::awaitable<es::Result<brel_revision::node::Node, es::StateError>> find_node(
      SharedNodePath path) const override {
    auto it = nodes.find(std::string(path.as_str()));
    if (it == nodes.end()) co_return es::fail<es::StateError>(es::NodeNotFound{});
    co_return it->second;
  }
  asio::awaitable<uint64_t> load_file_mtime(SharedNodePath path) const override {
    auto it = mtimes.find(std::string(path.as_str()));
    co_return it == mtimes.end() ? 0 : it->second;
  }
};

brel_revision::node::Node make_node(uint16_t flags, uint16_t mode, uint64_t size) {
  brel_revision::node::Node n;
  n.flags = flags;
  n.mode = mode;
  n.size = size;
  return n;
}

TEST(FsProvider, VirtualFileInfoFromTheMountedState) {
  using brel_revision::node::NodeFlags;
  auto mount = std::make_shared<FakeMount>();
  mount->nodes["d"] = make_node(0, 0, 0);
  mount->nodes["x"] = make_node(NodeFlags::File, 1, 10);
  mount->nodes["r"] = make_node(NodeFlags::File, 0, 3);
  mount->nodes["l"] = make_node(NodeFlags::Link, 0, 44);
  mount->mtimes["x"] = 1234;
  auto provider =
      std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::Zuvi{"/nowhere", "/nowhere", mount});
  struct Case {
    const char* path;
    FileSystemEntry entry;
  };
  const Case cases[] = {
      {"d", FileSystemEntry::directory()},
      {"x", FileSystemEntry::file(true, 10, 1234)},
      {"r", FileSystemEntry::file(false, 3, 0)},
      {"l", FileSystemEntry::file(false, 44, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = run(provider->file_info(P(c.path)));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, c.entry);
  }
  auto missing = run(provider->file_info(P("missing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(newest_message(missing.error()), "Getting node's file info");
  EXPECT_NE(missing.error().to_string().find("Unable to find file node"), std::string::npos);

  mount->mounted = false;
  for (const char* p : {"", "x", "missing"}) EXPECT_EQ(run(provider->file_info(P(p))).value(), FileSystemEntry());
}

TEST(FsProvider, MountPaths) {
  TempDir dir("fs-mount");
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "via");
  auto direct = bfs::zuvi::make_mount_path(dir / "real/Mount");
  auto through_link = bfs::zuvi::make_mount_path(dir / "via/Mount");
  ASSERT_TRUE(direct && through_link);
  EXPECT_EQ(*direct, *through_link);
  EXPECT_EQ(direct->filename(), "Mount");
  EXPECT_EQ(bfs::zuvi::make_mount_path("bare").value(), stdfs::path("bare"));
  auto no_parent = bfs::zuvi::make_mount_path(dir / "missing/Mount");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code(), es::InvalidArguments::code);

  EXPECT_EQ(bfs::zuvi::mount_path_c_string("\\\\?\\C:\\m").value(), "C:\\m");
  EXPECT_EQ(bfs::zuvi::mount_path_c_string("/m").value(), "/m");
  auto nul = bfs::zuvi::mount_path_c_string(std::string_view("/a\0b", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(newest_message(nul.error()), "Turning mount path into a CString");
}

}  // namespace

}  // namespace fs_provider_test_cases
