#include "brel-revision/util/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>
#include <string>

#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-base/log.h"
#include "brel-storage/fs_util.h"

namespace fs_util_test_cases {

namespace {

namespace ufs = brel_revision::util::fs;
namespace sfs = brel_storage::fs_util;
namespace stdfs = std::filesystem;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_io::IoError;
using brel_io::IoResult;

// Permission rows only mean something when the system enforces them: the superuser (as
// in some CI containers) passes every permission check.
bool permissions_enforced() { return ::geteuid() != 0; }

TEST(FsUtilText, PathTexts) {
  EXPECT_EQ(ufs::parent_text("a/b/c"), "a/b");
  EXPECT_EQ(ufs::parent_text("abc"), "");
  EXPECT_EQ(ufs::component_count(""), 1u);
  EXPECT_EQ(ufs::component_count("a/b"), 2u);
  EXPECT_EQ(ufs::component_count("a/"), 2u);
  EXPECT_EQ(ufs::join_text("", "x"), "x");
  EXPECT_EQ(ufs::join_text("d", "x"), "d/x");
  struct Case {
    const char* prefix;
    const char* path;
    bool below;
  };
  const Case cases[] = {{"a/b", "a/b", true},   {"a/b", "a/b/c", true}, {"a/b", "a/bc", false},
                        {"a/b", "a", false},    {"A/b", "a/b/c", false}, {"", "", true},
                        {"", "/x", true},       {"", "x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " | " + c.path);
    EXPECT_EQ(ufs::is_same_or_below(c.prefix, c.path), c.below);
  }
}

TEST(FsUtilText, NamesThatAreNotText) {
  auto bad = ufs::path_to_string(std::string("a\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), brel_error_set::InvalidPath::code);
  EXPECT_NE(bad.error().to_string().find("a\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(ufs::path_to_string("f\xC3\xA4.txt").value(), "f\xC3\xA4.txt");
}

TEST(FsUtilTime, MillisecondsSince1970) {
  constexpr uint64_t kEpoch = 116444736000000000ull;
  struct Case {
    uint64_t filetime;
    uint64_t millis;
  };
  const Case cases[] = {
      {0, 0},                       // 1601
      {kEpoch - 1, 0},              // just before 1970
      {kEpoch, 0},                  // 1970-01-01 00:00:00
      {kEpoch + 9000, 0},           // 00:00:00.0009
      {kEpoch + 15'000'000, 1500},  // 00:00:01.5
  };
  for (const Case& c : cases) EXPECT_EQ(ufs::unix_millis(c.filetime), c.millis) << c.filetime;
}

TEST(FsUtilTemp, TempFileIsCreatedExclusivelyForTheOwner) {
  auto first = run(ufs::temp_file_path("mine"));
  auto second = run(ufs::temp_file_path("mine"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    const std::string name = p.filename().string();
    EXPECT_EQ(p.parent_path(), stdfs::temp_directory_path());
    EXPECT_EQ(name.size(), 31u);
    EXPECT_TRUE(name.starts_with("mine-") && name.ends_with(".~breltemp")) << name;
    // The name is handed out only as a file of our own, so nobody can have put a file or
    // a link there in between.
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    stdfs::remove(p);
  }
}

// The working tree's temporary names have one length whatever the target's, and tell
// this process's own files (a running call may use them) from those an earlier process
// left behind; anything else is no temporary file of ours.
TEST(FsUtilTemp, TemporaryNamesAreMadeAndRecognised) {
  const std::string made = ufs::temp_file_name();
  EXPECT_EQ(made.size(), ufs::kTempNameLength);
  EXPECT_NE(made, ufs::temp_file_name());
  std::string foreign = made;
  foreign[6] = foreign[6] == 'A' ? 'B' : 'A';  // another process's letters
  struct Case {
    std::string name;
    ufs::TempName kind;
  };
  const Case cases[] = {
      {made, ufs::TempName::Ours},
      {foreign, ufs::TempName::Leftover},
      // Names a user may give: earlier versions' naming, and the naming of now without
      // check letters that match.
      {"a.txt-Q1w2E3r4T5y6U7i8.~breltemp", ufs::TempName::Other},
      {"x-0123456789abcdef.~breltemp", ufs::TempName::Other},
      {".brel-abcdefgh0123456789abcdef.~breltemp", ufs::TempName::Other},
      {made.substr(0, 33) + (made[33] == 'A' ? 'B' : 'A') + ".~breltemp", ufs::TempName::Other},
      {"a.txt.~breltemp", ufs::TempName::Other},
      {"a.txt-short.~breltemp", ufs::TempName::Other},
      {".brel-ZZZZZZZZabcdefgh1234567!.~breltemp", ufs::TempName::Other},
      {"a.txt", ufs::TempName::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(ufs::temp_name_kind(c.name), c.kind) << c.name;

  TempDir dir("brel-temp-names");
  auto created = ufs::create_working_temp_file(dir.path(), 0600);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(ufs::temp_name_kind(created->filename().string()), ufs::TempName::Ours);
}

// A held path acts in the directory that was checked: a link swapped in for that directory
// afterwards (another process in the working tree) is never followed, a link already in
// the way is refused, and missing directories are made on the way when asked.
TEST(FsUtilHeld, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
  TempDir dir("brel-held");
  const stdfs::path root = dir.path() / "tree";
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(root / "d");
  stdfs::create_directories(outside);
  const auto path = brel_revision::util::path::SharedNodePath::from_text("d/f.txt");

  auto held = ufs::hold_working_tree_path(root, path, false);
  ASSERT_TRUE(held) << held.error().detail;
  ASSERT_GE(held->directory(), 0);
  stdfs::rename(root / "d", root / "d.aside");
  stdfs::create_directory_symlink(outside, root / "d");
  write_text(held->path(), "written");
  ASSERT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(read_text(root / "d.aside" / "f.txt"), "written");

  auto refused = ufs::hold_working_tree_path(root, path, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, ufs::PathRefusal::ThroughLink);
  EXPECT_TRUE(stdfs::is_empty(outside));

  auto made = ufs::hold_working_tree_path(
      root, brel_revision::util::path::SharedNodePath::from_text("new/deeper/f.txt"), true);
  ASSERT_TRUE(made) << made.error().detail;
  EXPECT_TRUE(stdfs::is_directory(root / "new" / "deeper"));
  auto missing =
      ufs::hold_working_tree_path(root, brel_revision::util::path::SharedNodePath::from_text("none/f.txt"), false);
  ASSERT_TRUE(missing);
  EXPECT_LT(missing->directory(), 0);
  EXPECT_FALSE(stdfs::exists(root / "none"));
}

// ---------------------------------------------------------------------------------------
// Rename

TEST(FsUtilRename, PlainCasesOnDisk) {
  TempDir dir("fs-rename");
  const auto a = dir / "a";
  const auto b = dir / "b";
  struct Case {
    const char* name;
    void (*setup)(const stdfs::path& a, const stdfs::path& b);
    bool ok;
    std::string error_text;
  };
  const Case cases[] = {
      {"file onto file replaces it",
       [](const stdfs::path& a, const stdfs::path& b) {
         write_text(a, "new");
         write_text(b, "old");
       },
       true, ""},
      {"directory onto file",
       [](const stdfs::path& a, const stdfs::path& b) {
         stdfs::create_directory(a);
         write_text(b, "x");
       },
       false, "Unable to rename, file/directory mismatch"},
      {"file onto non-empty directory",
       [](const stdfs::path& a, const stdfs::path& b) {
         write_text(a, "x");
         write_text(b / "keep", "k");
       },
       false, "Unable to rename, file/directory mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(a);
    stdfs::remove_all(b);
    c.setup(a, b);
    auto r = run(ufs::rename(a, b));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error_text);
    }
  }
}

TEST(FsUtilRename, DirectoriesAreUnified) {
  TempDir dir("fs-rename");
  write_text(dir / "a/same.txt", "from a");
  write_text(dir / "a/only_a.txt", "only a");
  write_text(dir / "a/sub/deep.txt", "deep a");
  write_text(dir / "b/same.txt", "from b");
  write_text(dir / "b/only_b.txt", "only b");
  write_text(dir / "b/sub/other.txt", "other b");
  ASSERT_TRUE(run(ufs::rename(dir / "a", dir / "b")));
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_EQ(read_text(dir / "b/same.txt"), "from a");
  EXPECT_EQ(read_text(dir / "b/only_a.txt"), "only a");
  EXPECT_EQ(read_text(dir / "b/only_b.txt"), "only b");
  EXPECT_EQ(read_text(dir / "b/sub/deep.txt"), "deep a");
  EXPECT_EQ(read_text(dir / "b/sub/other.txt"), "other b");
}

TEST(FsUtilRename, LinkToADirectoryIsNeverEntered) {
  // A link in the working tree that points elsewhere: renaming it onto a directory must
  // not move the entries of the place it points to.
  TempDir tree("fs-rename");
  TempDir elsewhere("fs-elsewhere");
  write_text(elsewhere / "precious.txt", "keep me");
  stdfs::create_directory_symlink(elsewhere.path(), tree / "link");
  write_text(tree / "dir/x.txt", "x");
  auto r = run(ufs::rename(tree / "link", tree / "dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unable to rename, file/directory mismatch");
  EXPECT_EQ(read_text(elsewhere / "precious.txt"), "keep me");
  EXPECT_FALSE(stdfs::exists(tree / "dir/precious.txt"));
  EXPECT_TRUE(stdfs::is_symlink(tree / "link"));
}

TEST(FsUtilRename, MissingSourceOrTargetAfterAFailedRename) {
  TempDir dir("fs-rename");
  // The plain rename of a missing source fails; the source's metadata error is returned.
  auto r = run(ufs::rename(dir / "missing", dir / "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), brel_io::ErrorKind::NotFound);
}

// Native calls, with chosen calls failing.
class FailingCalls : public ufs::RenameCalls {
 public:
  std::map<std::string, int> fail_rename_from;  // source file name -> errno, every time
  bool fail_copy = false;
  IoResult<void> rename(const stdfs::path& from, const stdfs::path& to) const override {
    if (auto it = fail_rename_from.find(from.filename().string()); it != fail_rename_from.end()) {
      return brel_io::fail(IoError::os(it->second));
    }
    return RenameCalls::rename(from, to);
  }
  IoResult<void> copy(const stdfs::path& from, const stdfs::path& to) const override {
    if (fail_copy) return brel_io::fail(IoError::os(ENOSPC));
    return RenameCalls::copy(from, to);
  }
};

TEST(FsUtilRename, ReplacingKeepsTheTargetUntilTheCopyIsComplete) {
  TempDir dir("fs-rename");
  struct Case {
    const char* name;
    bool fail_copy;
    bool ok;
    const char* target_after;
  };
  const Case cases[] = {
      {"copy fails: target unchanged, source kept", true, false, "old"},
      {"copy succeeds: target replaced, source gone", false, true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "a", "new");
    write_text(dir / "b", "old");
    FailingCalls calls;
    calls.fail_rename_from["a"] = EXDEV;  // as across devices: "a" cannot be renamed
    calls.fail_copy = c.fail_copy;
    auto r = ufs::rename(calls, dir / "a", dir / "b");
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(read_text(dir / "b"), c.target_after);
    EXPECT_EQ(stdfs::exists(dir / "a"), !c.ok);
    // No temporary copy is left behind.
    size_t entries = 0;
    for (auto& e : stdfs::directory_iterator(dir.path())) entries += e.path().filename() != "a" ? 1 : 0;
    EXPECT_EQ(entries, 1u);
  }
}

// ---------------------------------------------------------------------------------------
// Removals

TEST(FsUtilRemove, TreesFilesAndMissingPaths) {
  TempDir dir("fs-remove");
  const auto& native = sfs::native_remove_calls();
  struct Case {
    const char* name;
    void (*setup)(const stdfs::path& p);
    bool forced;  // remove_forced, else delete_with_write_permission
    bool ok;
    bool gone;
  };
  const Case cases[] = {
      {"forced removes a tree", [](const stdfs::path& p) { write_text(p / "d/e/f.txt", "x"); }, true, true, true},
      {"delete refuses a non-empty directory", [](const stdfs::path& p) { write_text(p / "f.txt", "x"); }, false,
       false, false},
      {"delete removes an empty directory", [](const stdfs::path& p) { stdfs::create_directory(p); }, false, true,
       true},
      {"delete removes a file", [](const stdfs::path& p) { write_text(p, "x"); }, false, true, true},
      {"missing path, delete", [](const stdfs::path&) {}, false, true, true},
      {"missing path, forced", [](const stdfs::path&) {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir / "target";
    stdfs::remove_all(p);
    c.setup(p);
    auto r = c.forced ? ufs::remove_forced(native, p) : ufs::delete_with_write_permission(native, p);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(p)), c.gone);
  }
}

TEST(FsUtilRemove, LinksAreRemovedNotFollowed) {
  TempDir tree("fs-remove");
  TempDir elsewhere("fs-elsewhere");
  write_text(elsewhere / "precious.txt", "keep me");
  for (bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "forced" : "delete");
    stdfs::create_directory_symlink(elsewhere.path(), tree / "link");
    auto r = forced ? ufs::remove_forced(sfs::native_remove_calls(), tree / "link")
                    : ufs::delete_with_write_permission(sfs::native_remove_calls(), tree / "link");
    EXPECT_TRUE(r);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree / "link")));
    EXPECT_EQ(read_text(elsewhere / "precious.txt"), "keep me");
  }
}

TEST(FsUtilRemove, RetriesOnceAfterClearingWriteProtection) {
  if (!permissions_enforced()) GTEST_SKIP() << "the superuser removes write-protected entries at once";
  TempDir dir("fs-remove");
  // A write-protected directory cannot lose its entries until its write bit is back.
  write_text(dir / "ro/f.txt", "x");
  stdfs::permissions(dir / "ro", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  EXPECT_TRUE(ufs::remove_forced(sfs::native_remove_calls(), dir / "ro"));
  EXPECT_FALSE(stdfs::exists(dir / "ro"));
  // The same through the store's removal.
  write_text(dir / "ro2/f.txt", "x");
  stdfs::permissions(dir / "ro2", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  EXPECT_TRUE(run(sfs::remove_all(dir / "ro2")));
  EXPECT_FALSE(stdfs::exists(dir / "ro2"));
}

// Calls that report what a racing remover leaves: the entry is listed, then gone.
class VanishingCalls : public sfs::RemoveCalls {
 public:
  mutable int attempts = 0;
  mutable int permission_changes = 0;
  int first_errno = ENOENT;
  IoResult<brel_io::Metadata> entry_metadata(const stdfs::path&) const override {
    brel_io::Metadata m;
    m.attributes = brel_io::kAttrArchive | brel_io::kAttrReadonly;
    return m;
  }
  IoResult<void> remove_file(const stdfs::path&) const override {
    ++attempts;
    return brel_io::fail(IoError::os(attempts == 1 ? first_errno : ENOENT));
  }
  IoResult<void> set_permissions(const stdfs::path&, uint32_t attributes) const override {
    ++permission_changes;
    EXPECT_EQ(attributes & brel_io::kAttrReadonly, 0u);
    return {};
  }
};

TEST(FsUtilRemove, AVanishedPathCountsAsRemoved) {
  struct Case {
    const char* name;
    int first_errno;
    int attempts;
    int permission_changes;
  };
  const Case cases[] = {
      {"gone before the first removal", ENOENT, 1, 0},
      {"first removal refused, gone before the retry", EACCES, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VanishingCalls calls;
    calls.first_errno = c.first_errno;
    EXPECT_TRUE(ufs::delete_with_write_permission(calls, "/nowhere/x"));
    EXPECT_EQ(calls.attempts, c.attempts);
    EXPECT_EQ(calls.permission_changes, c.permission_changes);
  }
}

TEST(FsUtilRemove, StoreRemovalOfMissingPathAndFile) {
  TempDir dir("fs-remove");
  EXPECT_TRUE(run(sfs::remove_all(dir / "missing")));
  write_text(dir / "f", "x");
  stdfs::permissions(dir / "f", stdfs::perms::owner_read);
  EXPECT_TRUE(run(sfs::remove_all(dir / "f")));
  EXPECT_FALSE(stdfs::exists(dir / "f"));
}

// The debug lines of one target while alive.
class RemovalLog {
 public:
  // Each line as "<level> <message>"; the lines are then forgotten.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& r : capture_.take()) {
      if (r.target == ufs::kLogTarget) out.push_back(fmt::format("{} {}", r.level, r.message));
    }
    return out;
  }

 private:
  brel_base::test_support::LogCapture capture_{static_cast<uint32_t>(brel_base::log::LogLevel::Debug)};
};

// Calls whose answers are set per case: the metadata query's error (0: a file or a
// directory), and the errors of the removal attempts in order (0: success).
class ScriptedCalls : public sfs::RemoveCalls {
 public:
  int metadata_errno = 0;
  bool directory = false;
  std::vector<int> removals;
  mutable size_t attempt = 0;
  IoResult<brel_io::Metadata> entry_metadata(const stdfs::path&) const override {
    if (metadata_errno != 0) return brel_io::fail(IoError::os(metadata_errno));
    brel_io::Metadata m;
    m.attributes = directory ? brel_io::kAttrDirectory : brel_io::kAttrArchive;
    return m;
  }
  IoResult<void> remove_file(const stdfs::path&) const override { return next(); }
  IoResult<void> remove_dir(const stdfs::path&) const override { return next(); }
  IoResult<void> remove_dir_all(const stdfs::path&) const override { return next(); }
  IoResult<void> set_permissions(const stdfs::path&, uint32_t) const override { return {}; }

 private:
  IoResult<void> next() const {
    const int e = attempt < removals.size() ? removals[attempt] : 0;
    ++attempt;
    if (e == 0) return {};
    return brel_io::fail(IoError::os(e));
  }
};

TEST(FsUtilRemove, DebugLinesOfTheRetry) {
  const std::string denied = IoError::os(EACCES).message();
  const std::string not_empty = IoError::os(ENOTEMPTY).message();
  struct Case {
    const char* name;
    bool forced;
    int metadata_errno;
    bool directory;
    std::vector<int> removals;
    bool ok;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"file, retry succeeds", false, 0, false, {EACCES, 0}, true,
       {"2 Error deleting file /w/x: " + denied + " - retry after setting write permission"}},
      {"file, retry fails", true, 0, false, {EACCES, EACCES}, false,
       {"2 Error deleting file /w/x: " + denied + " - retry after setting write permission",
        "2 Error deleting file with write permissions /w/x: " + denied}},
      {"non-empty directory", false, 0, true, {ENOTEMPTY, ENOTEMPTY}, false,
       {"2 Error deleting directory /w/x: " + not_empty + " - retry after setting write permission",
        "2 Error deleting directory with write permissions /w/x: " + not_empty}},
      {"first attempt succeeds", true, 0, true, {0}, true, {}},
      {"missing path", false, ENOENT, false, {}, true, {}},
      {"metadata refused, delete", false, EACCES, false, {}, true,
       {"2 Delete metadata query failed for /w/x: " + denied}},
      {"metadata refused, forced", true, EACCES, false, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemovalLog log;
    ScriptedCalls calls;
    calls.metadata_errno = c.metadata_errno;
    calls.directory = c.directory;
    calls.removals = c.removals;
    auto r = c.forced ? ufs::remove_forced(calls, "/w/x") : ufs::delete_with_write_permission(calls, "/w/x");
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(calls.attempt, c.removals.size());
    EXPECT_EQ(log.take(), c.lines);
  }
}

}  // namespace

}  // namespace fs_util_test_cases
