// Staging, status and file information through one conversion of the host's paths (from
// the call's working directory) and one scan of the working tree: relative paths, entries
// the scan cannot take, files it cannot read, dry runs, and moves of staged nodes.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brel.h"
#include "host.h"

namespace scan_paths_test_cases {

using host::Scratch;
using host::text;

namespace fs = std::filesystem;

struct StageFile {
  std::optional<std::string> from;
  std::string path;
  uint32_t action = 0;
  friend bool operator==(const StageFile&, const StageFile&) = default;
};

struct StatusFile {
  std::string path;
  uint32_t action = 0;
  uint32_t type = 0;
  bool staged = false;
  friend bool operator==(const StatusFile&, const StatusFile&) = default;
  friend bool operator<(const StatusFile& a, const StatusFile& b) { return a.path < b.path; }
};

// Everything a staging, status or file information call sends, copied while the callback
// runs.
struct Recorder {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::vector<std::string> ignored;
  std::vector<std::string> excluded;
  std::vector<StageFile> staged;
  std::optional<BrelFileStageCountData> end;
  std::vector<StatusFile> files;
  std::optional<BrelRepositoryStatusRevisionEventData> revision;
  std::optional<BrelRepositoryStatusSummaryEventData> summary;
  std::vector<std::string> infos;
  std::vector<std::pair<uint32_t, std::string>> logs;  // level, message
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_LOG) {
      const auto& l = event->data.log;
      self->logs.emplace_back(l.level, std::string(l.message.ptr, l.message.len));
      return;
    }
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_PATH_IGNORE:
        self->ignored.emplace_back(event->data.path_ignore.path.ptr, event->data.path_ignore.path.len);
        break;
      case BREL_EVENT_FILTER_EXCLUDE:
        self->excluded.push_back(std::to_string(event->data.filter_exclude.reason) + " " +
                                 std::string(event->data.filter_exclude.path.ptr, event->data.filter_exclude.path.len));
        break;
      case BREL_EVENT_FILE_STAGE_FILE: {
        const auto& f = event->data.file_stage_file;
        StageFile e;
        if (f.from_path.ptr != nullptr) e.from = std::string(f.from_path.ptr, f.from_path.len);
        e.path.assign(f.path.ptr, f.path.len);
        e.action = f.action;
        self->staged.push_back(e);
        break;
      }
      case BREL_EVENT_FILE_STAGE_END:
        self->end = event->data.file_stage_end.count;
        break;
      case BREL_EVENT_REPOSITORY_STATUS_REVISION:
        self->revision = event->data.repository_status_revision;
        self->revision->branch_name = BrelText{nullptr, 0};
        break;
      case BREL_EVENT_REPOSITORY_STATUS_FILE: {
        const auto& f = event->data.repository_status_file;
        self->files.push_back(StatusFile{std::string(f.path.ptr, f.path.len), f.action, f.type, f.flag_staged != 0});
        break;
      }
      case BREL_EVENT_REPOSITORY_STATUS_SUMMARY:
        self->summary = event->data.repository_status_summary;
        break;
      case BREL_EVENT_FILE_INFO:
        self->infos.emplace_back(event->data.file_info.path.ptr, event->data.file_info.path.len);
        break;
      case BREL_EVENT_COMPLETE: {
        self->status = event->data.complete.status;
        const auto& d = event->data.complete.detail;
        if (d.message != nullptr) self->message.assign(d.message, d.message_len);
        break;
      }
      default:
        break;
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Recorder::record}; }
  std::vector<std::string> staged_paths(uint32_t action) {
    std::vector<std::string> out;
    for (const auto& f : staged)
      if (f.action == action) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<StatusFile> sorted_files() {
    std::vector<StatusFile> out = files;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Root reads every file whatever its mode. The tests of unreadable files run in a child of
// this program (BREL_TEST_UNPRIVILEGED set) that gives up that privilege here, before any
// other thread exists.
bool drop_read_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int bit : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[bit / 32].effective &= ~(1u << (bit % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}
const bool kUnprivileged = std::getenv("BREL_TEST_UNPRIVILEGED") != nullptr && drop_read_override();

// Under root, runs the tests matching `filter` in an unprivileged child; true when this
// process is to run the test itself.
bool run_unprivileged(const std::string& filter) {
  if (::geteuid() != 0 || std::getenv("BREL_TEST_UNPRIVILEGED") != nullptr) return true;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "BREL_TEST_UNPRIVILEGED=1 '" + self + "' --gtest_filter='" + filter + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return false;
}

const uint8_t kRepositoryId[16] = {0x58, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A working tree whose ".brel" holds the repository id and a current anchor at the empty
// state. The call's working directory is `working` (empty: unset).
struct Tree {
  fs::path root;
  std::string root_text;
  std::string working;
  std::string identity = "tester";
  bool dry_run = false;

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "scan" / name;
    fs::create_directories(root / ".brel");
    std::ofstream(root / ".brel" / "id", std::ios::binary).write(reinterpret_cast<const char*>(kRepositoryId), 16);
    char current[48] = {};
    for (int i = 32; i < 48; ++i) current[i] = static_cast<char>(0xD0 + i - 32);
    std::ofstream(root / ".brel" / "current", std::ios::binary).write(current, sizeof current);
    root_text = root.string();
  }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(root / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string abs(const std::string& path) const { return (root / path).string(); }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.working_directory = text(working);
    g.identity = text(identity);
    g.dry_run = dry_run ? 1 : 0;
    return g;
  }
};

std::vector<BrelText> texts_of(const std::vector<std::string>& paths) {
  std::vector<BrelText> texts;
  for (const std::string& p : paths) texts.push_back(text(p));
  return texts;
}

int32_t stage(const Tree& tree, const std::vector<std::string>& paths, Recorder& out, uint32_t case_change = 0) {
  const std::vector<BrelText> texts = texts_of(paths);
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{texts.data(), texts.size()};
  args.case_change = case_change;
  args.scan = 1;
  const BrelGlobals g = tree.globals();
  return brel_file_stage(&g, &args, out.callback());
}

int32_t stage_move(const Tree& tree, const std::string& from, const std::string& to, Recorder& out) {
  BrelFileStageMoveArgs args{};
  args.from_path = text(from);
  args.to_path = text(to);
  const BrelGlobals g = tree.globals();
  return brel_file_stage_move(&g, &args, out.callback());
}

struct Flags {
  bool staged = false, scan = false, reset = false;
};

int32_t status(const Tree& tree, Flags f, const std::vector<std::string>& paths, Recorder& out) {
  const std::vector<BrelText> texts = texts_of(paths);
  BrelRepositoryStatusArgs args{};
  args.staged = f.staged;
  args.scan = f.scan;
  args.reset = f.reset;
  args.paths = BrelTextArray{texts.empty() ? nullptr : texts.data(), texts.size()};
  const BrelGlobals g = tree.globals();
  return brel_repository_status(&g, &args, out.callback());
}

int32_t info(const Tree& tree, const std::vector<std::string>& paths, Recorder& out) {
  const std::vector<BrelText> texts = texts_of(paths);
  BrelFileInfoArgs args{};
  args.paths = BrelTextArray{texts.empty() ? nullptr : texts.data(), texts.size()};
  const BrelGlobals g = tree.globals();
  return brel_file_info(&g, &args, out.callback());
}

int32_t commit(const Tree& tree, std::string& message) {
  const std::string text_message = "commit";
  BrelRevisionCommitArgs args{};
  args.message = text(text_message);
  Recorder out;
  const BrelGlobals g = tree.globals();
  const int32_t status = brel_revision_commit(&g, &args, out.callback());
  message = out.message;
  return status;
}

// Relative paths start at the call's working directory, for every operation, whatever
// the process's current directory is.
TEST(UserPaths, RelativePathsStartAtTheCallsWorkingDirectory) {
  Tree tree("relative");
  tree.write("a.txt", "top");
  tree.write("sub/a.txt", "inner");
  tree.write("sub/b.bin", "bin");
  ASSERT_NE(fs::current_path(), tree.root);
  ASSERT_NE(fs::current_path(), tree.root / "sub");

  struct Case {
    std::string working;  // relative to the root
    std::string given;    // the path the host passes
    std::string expected;
  };
  const Case cases[] = {{"", "sub/a.txt", "sub/a.txt"}, {"sub", "a.txt", "sub/a.txt"}, {"sub", "./b.bin", "sub/b.bin"},
                        {"sub", "../a.txt", "a.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.working + " + " + c.given);
    tree.working = (tree.root / c.working).string();
    Recorder cleared;
    Flags reset;
    reset.reset = true;
    ASSERT_EQ(status(tree, reset, {}, cleared), 0) << cleared.message;

    Recorder staged;
    ASSERT_EQ(stage(tree, {c.given}, staged), 0) << staged.message;
    {
      std::lock_guard lock(staged.mutex);
      EXPECT_EQ(staged.staged_paths(1), std::vector<std::string>{c.expected});
      EXPECT_TRUE(staged.ignored.empty());
    }
    Recorder listed;
    Flags f;
    f.staged = true;
    ASSERT_EQ(status(tree, f, {c.given}, listed), 0) << listed.message;
    {
      std::lock_guard lock(listed.mutex);
      ASSERT_EQ(listed.files.size(), 1u);
      EXPECT_EQ(listed.files[0].path, c.expected);
    }
    Recorder described;
    ASSERT_EQ(info(tree, {c.given}, described), 0) << described.message;
    std::lock_guard lock(described.mutex);
    EXPECT_EQ(described.infos, std::vector<std::string>{c.expected});
  }

  // A relative working directory starts at the process's current directory.
  tree.working = fs::relative(tree.root / "sub", fs::current_path()).string();
  Recorder relative;
  ASSERT_EQ(info(tree, {"b.bin"}, relative), 0) << relative.message;
  {
    std::lock_guard lock(relative.mutex);
    EXPECT_EQ(relative.infos, std::vector<std::string>{"sub/b.bin"});
  }

  // The stage move converts both paths the same way.
  tree.working = (tree.root / "sub").string();
  Recorder added;
  ASSERT_EQ(stage(tree, {"b.bin"}, added), 0) << added.message;
  fs::rename(tree.root / "sub/b.bin", tree.root / "sub/c.bin");
  Recorder moved;
  ASSERT_EQ(stage_move(tree, "b.bin", "c.bin", moved), 0) << moved.message;
  Recorder after;
  Flags f;
  f.staged = true;
  ASSERT_EQ(status(tree, f, {"c.bin"}, after), 0) << after.message;
  std::lock_guard lock(after.mutex);
  ASSERT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.files[0].path, "sub/c.bin");
}

// A tracked file replaced by a symbolic link: staging the tree reports it passed over and
// stages no deletion (status and staging see the link the same way; links are not
// followed and not recorded).
TEST(OneScan, SymbolicLinkOverATrackedFileIsNotStagedAsADeletion) {
  Tree tree("link-over-file");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  tree.write("elsewhere.txt", "three");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("a.txt"), tree.abs("d")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  fs::remove(tree.root / "a.txt");
  fs::create_symlink(tree.root / "elsewhere.txt", tree.root / "a.txt");
  fs::remove(tree.root / "d/b.txt");
  fs::create_symlink("../elsewhere.txt", tree.root / "d/b.txt");

  // Named, then through the walk of the tree.
  Recorder named;
  ASSERT_EQ(stage(tree, {tree.abs("a.txt")}, named), 0) << named.message;
  {
    std::lock_guard lock(named.mutex);
    EXPECT_EQ(named.staged_paths(2), std::vector<std::string>{});
    EXPECT_EQ(named.ignored, std::vector<std::string>{"a.txt"});
  }
  Recorder staged;
  ASSERT_EQ(stage(tree, {tree.root_text}, staged), 0) << staged.message;
  {
    std::lock_guard lock(staged.mutex);
    EXPECT_EQ(staged.staged_paths(2), std::vector<std::string>{});
    std::vector<std::string> ignored = staged.ignored;
    std::sort(ignored.begin(), ignored.end());
    EXPECT_EQ(ignored, (std::vector<std::string>{"a.txt", "d/b.txt"}));
  }
  Recorder listed;
  Flags f;
  f.staged = true;
  ASSERT_EQ(status(tree, f, {}, listed), 0) << listed.message;
  std::lock_guard lock(listed.mutex);
  for (const auto& file : listed.files) {
    if (file.path == "a.txt" || file.path == "d/b.txt") ADD_FAILURE() << file.path << " is staged";
  }
}

// A committed file changed on disk (same size) that cannot be read: staging passes it over
// with a report, status lists it changed; neither takes it for unchanged.
TEST(OneScan, ChangedFileThatCannotBeReadIsNeverUnchanged) {
  if (!run_unprivileged("OneScan.ChangedFileThatCannotBeReadIsNeverUnchanged")) return;
  if (::geteuid() == 0 && !kUnprivileged) GTEST_SKIP() << "the read override could not be given up";
  Tree tree("unreadable");
  tree.write("a.txt", "one");
  tree.write("b.txt", "bee");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("a.txt"), tree.abs("b.txt")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  tree.write("a.txt", "two");
  fs::permissions(tree.root / "a.txt", fs::perms::none);
  if (std::ifstream(tree.root / "a.txt").good()) GTEST_SKIP() << "the file is still readable";

  Recorder scanned;
  Flags scan;
  scan.scan = true;
  ASSERT_EQ(status(tree, scan, {}, scanned), 0) << scanned.message;
  {
    std::lock_guard lock(scanned.mutex);
    EXPECT_EQ(scanned.sorted_files(), (std::vector<StatusFile>{{"a.txt", 0, 1, false}}));
  }
  Recorder staged;
  ASSERT_EQ(stage(tree, {tree.root_text}, staged), 0) << staged.message;
  fs::permissions(tree.root / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
  std::lock_guard lock(staged.mutex);
  EXPECT_EQ(staged.ignored, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(staged.staged.empty());
}

// A dry run writes nothing: a status reset leaves the staged anchor (the report shows
// nothing staged), and a scan stores no modification-time records.
TEST(DryRun, StatusWritesNothing) {
  Tree tree("dry");
  tree.write("a.txt", "one");
  tree.write("b.txt", "two");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("a.txt")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  Recorder again;
  ASSERT_EQ(stage(tree, {tree.abs("b.txt")}, again), 0) << again.message;
  // A new time, the same content: a scan reads the file and may record its time.
  fs::last_write_time(tree.root / "a.txt", fs::last_write_time(tree.root / "a.txt") + std::chrono::seconds(5));

  tree.dry_run = true;
  Recorder reset;
  Flags r;
  r.reset = true;
  r.staged = true;
  ASSERT_EQ(status(tree, r, {}, reset), 0) << reset.message;
  {
    std::lock_guard lock(reset.mutex);
    ASSERT_TRUE(reset.revision);
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(reset.revision->revision_staged, zero, 32), 0);
    EXPECT_TRUE(reset.files.empty());
  }
  // The first scan reads a.txt; had it recorded the new time, the second would match it.
  Flags scan;
  scan.scan = true;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Recorder dry_scan;
    ASSERT_EQ(status(tree, scan, {}, dry_scan), 0) << dry_scan.message;
    std::lock_guard lock(dry_scan.mutex);
    ASSERT_TRUE(dry_scan.summary);
    EXPECT_EQ(dry_scan.summary->mtime_matches, 0u) << "the dry run recorded a.txt's time";
  }

  tree.dry_run = false;
  Recorder listed;
  Flags f;
  f.staged = true;
  ASSERT_EQ(status(tree, f, {}, listed), 0) << listed.message;
  {
    std::lock_guard lock(listed.mutex);
    EXPECT_EQ(listed.sorted_files(), (std::vector<StatusFile>{{"b.txt", 1, 1, true}}));
  }
}

// The staged nodes as a staged status lists them: (path, action, type).
std::vector<StatusFile> staged_files(const Tree& tree) {
  Recorder listed;
  Flags f;
  f.staged = true;
  EXPECT_EQ(status(tree, f, {}, listed), 0) << listed.message;
  std::lock_guard lock(listed.mutex);
  return listed.sorted_files();
}

// A directory moved below itself is refused with nothing changed, whatever the spelling.
TEST(StageMove, DirectoryIntoItsOwnSubtreeIsRefused) {
  Tree tree("move-into-itself");
  tree.write("a/x.txt", "one");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("a")}, added), 0) << added.message;
  fs::create_directories(tree.root / "a/sub/a2");
  const std::vector<StatusFile> before = staged_files(tree);
  for (const char* to : {"a/sub/a2", "a/sub"}) {
    SCOPED_TRACE(to);
    Recorder moved;
    EXPECT_NE(stage_move(tree, tree.abs("a"), tree.abs(to), moved), 0);
    EXPECT_NE(moved.message.find("own subtree"), std::string::npos) << moved.message;
    EXPECT_EQ(staged_files(tree), before);
  }
}

// A staged deletion below a moved directory stays a deletion: the next commit succeeds.
TEST(StageMove, StagedDeletionSurvivesTheMoveOfItsParent) {
  Tree tree("move-keeps-deletion");
  tree.write("d/gone.txt", "one");
  tree.write("d/keep.txt", "two");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("d")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  fs::remove(tree.root / "d/gone.txt");
  Recorder deleted;
  ASSERT_EQ(stage(tree, {tree.abs("d/gone.txt")}, deleted), 0) << deleted.message;
  fs::rename(tree.root / "d", tree.root / "e");
  Recorder moved;
  ASSERT_EQ(stage_move(tree, tree.abs("d"), tree.abs("e"), moved), 0) << moved.message;
  for (const StatusFile& f : staged_files(tree)) {
    if (f.path.ends_with("gone.txt")) {
      EXPECT_EQ(f.action, 2u) << f.path;
    }
  }
  ASSERT_EQ(commit(tree, message), 0) << message;
}

// A move that changes only the letter case of a name is one move: no deletion of the
// target (the look-up of the new name finds the node itself).
TEST(StageMove, CaseOnlyMoveIsOneMove) {
  Tree tree("case-move");
  tree.write("b.txt", "one");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("b.txt")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  fs::rename(tree.root / "b.txt", tree.root / "B.txt");
  Recorder moved;
  ASSERT_EQ(stage_move(tree, tree.abs("b.txt"), tree.abs("B.txt"), moved), 0) << moved.message;
  {
    std::lock_guard lock(moved.mutex);
    EXPECT_TRUE(moved.staged_paths(2).empty());
    ASSERT_TRUE(moved.end);
    EXPECT_EQ(moved.end->file_delete_count, 0u);
    EXPECT_EQ(moved.end->file_move_count, 1u);
    EXPECT_EQ(moved.end->total_count, 1u);
  }
  EXPECT_EQ(staged_files(tree), (std::vector<StatusFile>{{"B.txt", 3, 1, true}}));
}

// Unifying two spellings of a directory never replaces a file: where both hold a name,
// both stay as they are and the other spelling is reported; without such a name the
// entries move over.
TEST(CaseUnification, NeverReplacesAFile) {
  struct Case {
    uint32_t case_change;
    bool clash;
  };
  const Case cases[] = {{1, true}, {2, true}, {1, false}, {2, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case_change " << c.case_change << ", clash " << c.clash);
    Tree tree("unify-" + std::to_string(n++));
    tree.write("docs/readme.txt", "stored");
    Recorder added;
    ASSERT_EQ(stage(tree, {tree.abs("docs")}, added), 0) << added.message;
    tree.write("Docs/other.txt", "new");
    if (c.clash) tree.write("Docs/readme.txt", "edited");
    Recorder staged;
    ASSERT_EQ(stage(tree, {tree.root_text}, staged, c.case_change), 0) << staged.message;
    if (c.clash) {
      EXPECT_EQ(tree.read("docs/readme.txt"), "stored");
      EXPECT_EQ(tree.read("Docs/readme.txt"), "edited");
      EXPECT_EQ(tree.read("Docs/other.txt"), "new");
      std::lock_guard lock(staged.mutex);
      EXPECT_FALSE(staged.ignored.empty());
    } else {
      // Both keep "docs": the stored spelling, and the last of the sorted spellings.
      EXPECT_EQ(tree.read("docs/readme.txt"), "stored");
      EXPECT_EQ(tree.read("docs/other.txt"), "new");
      EXPECT_FALSE(fs::exists(tree.root / "Docs"));
    }
  }
}

// Entries no node can stand for (a name the node layer refuses, a pipe) are passed over by
// the scan with a pathIgnore report, in staging and in status alike; the rest of the tree is
// staged and committed.
TEST(OneScan, UnusualEntriesArePassedOverAlike) {
  Tree tree("unusual");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  tree.write("d/back\\slash.txt", "three");
  ASSERT_EQ(::mkfifo((tree.root / "d/pipe").c_str(), 0600), 0);
  const std::vector<std::string> passed = {"d/back\\slash.txt", "d/pipe"};

  Recorder scanned;
  Flags scan;
  scan.scan = true;
  ASSERT_EQ(status(tree, scan, {}, scanned), 0) << scanned.message;
  {
    std::lock_guard lock(scanned.mutex);
    std::vector<std::string> paths;
    for (const auto& f : scanned.files) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d/b.txt"}));
    std::sort(scanned.ignored.begin(), scanned.ignored.end());
    EXPECT_EQ(scanned.ignored, passed);
  }
  Recorder staged;
  ASSERT_EQ(stage(tree, {tree.root_text}, staged), 0) << staged.message;
  {
    std::lock_guard lock(staged.mutex);
    EXPECT_EQ(staged.staged_paths(1), (std::vector<std::string>{"a.txt", "d/b.txt"}));
    std::sort(staged.ignored.begin(), staged.ignored.end());
    EXPECT_EQ(staged.ignored, passed);
  }
  std::string message;
  EXPECT_EQ(commit(tree, message), 0) << message;
}

// Paths the ignore rules keep out reach the host as filterExclude (reason 0), from staging
// and from status.
TEST(WalkReports, ExcludedPathsReachTheHost) {
  Tree tree("excluded");
  tree.write(".brelignore", "*.log\n");
  tree.write("a.txt", "one");
  tree.write("d/x.log", "log");
  Recorder scanned;
  Flags scan;
  scan.scan = true;
  ASSERT_EQ(status(tree, scan, {}, scanned), 0) << scanned.message;
  {
    std::lock_guard lock(scanned.mutex);
    EXPECT_EQ(scanned.excluded, std::vector<std::string>{"0 d/x.log"});
  }
  Recorder staged;
  ASSERT_EQ(stage(tree, {tree.root_text}, staged), 0) << staged.message;
  std::lock_guard lock(staged.mutex);
  EXPECT_EQ(staged.excluded, std::vector<std::string>{"0 d/x.log"});
  EXPECT_EQ(staged.staged_paths(1), (std::vector<std::string>{".brelignore", "a.txt"}));
}

}  // namespace scan_paths_test_cases

namespace scan_paths_test_cases {
// Two files whose names differ only in letter case: one is staged, the other is reported
// to the host (pathIgnore, and a warning naming both, for a host that takes log records),
// and the call succeeds.
TEST(CaseClash, TheFileNotStagedIsReported) {
  BrelLogConfig config{};
  ASSERT_EQ(brel_log_configure(&config), 0);
  Tree tree("case-clash");
  tree.write("a.txt", "one");
  tree.write("A.txt", "two");
  Recorder staged;
  ASSERT_EQ(stage(tree, {tree.root_text}, staged), 0) << staged.message;
  std::lock_guard lock(staged.mutex);
  const std::vector<std::string> added = staged.staged_paths(1);
  ASSERT_EQ(added.size(), 1u);
  const std::string other = added[0] == "a.txt" ? "A.txt" : "a.txt";
  EXPECT_EQ(staged.ignored, std::vector<std::string>{other});
  bool warned = false;
  for (const auto& [level, message] : staged.logs) {
    EXPECT_LT(level, 5u) << message;
    if (level == 4 && message.find("a.txt") != std::string::npos && message.find("A.txt") != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);
}

// Every file below ".brel", path → content.
std::vector<std::pair<std::string, std::string>> dot_contents(const Tree& tree) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root / ".brel")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Host paths that lead out of the working tree (through "..", through a symbolic link in
// the call's working directory, a NUL byte) stage nothing, list nothing and describe nothing.
TEST(UserPaths, PathsLeadingOutOfTheTreeAreRefused) {
  Tree tree("escape");
  tree.write("a.txt", "top");
  tree.write("sub/a.txt", "inner");
  const fs::path outside = Scratch::get().root / "scan" / "escape-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "x.txt") << "outside";
  std::error_code ec;
  fs::create_directory_symlink(outside, tree.root / "out", ec);

  struct Case {
    std::string working;
    std::string given;
  };
  const Case cases[] = {
      {tree.abs("sub"), "../../escape-outside/x.txt"},
      {tree.abs("sub"), "../.."},
      {tree.abs("out"), "x.txt"},
      {tree.root_text, "out/x.txt"},
      {tree.root_text, std::string("a.txt\0/../sub/a.txt", 19)},
      {tree.root_text, std::string("sub\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.working + " + " + c.given);
    tree.working = c.working;
    Recorder cleared;
    Flags reset;
    reset.reset = true;
    ASSERT_EQ(status(tree, reset, {}, cleared), 0) << cleared.message;

    Recorder staged;
    stage(tree, {c.given}, staged);
    {
      std::lock_guard lock(staged.mutex);
      EXPECT_TRUE(staged.staged.empty()) << staged.staged.front().path;
    }
    EXPECT_EQ(staged_files(tree), std::vector<StatusFile>{});
    Recorder described;
    info(tree, {c.given}, described);
    std::lock_guard lock(described.mutex);
    EXPECT_TRUE(described.infos.empty()) << described.infos.front();
  }
}

// The files below ".brel" whose content differs between two snapshots, or that only one has.
std::vector<std::string> changed_files(const std::vector<std::pair<std::string, std::string>>& a,
                                       const std::vector<std::pair<std::string, std::string>>& b) {
  std::vector<std::string> out;
  std::vector<std::pair<std::string, std::string>> only;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  for (const auto& [path, content] : only) out.push_back(path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The contents of ".brel" once writes that finish after a call have settled.
std::vector<std::pair<std::string, std::string>> settled_contents(const Tree& tree) {
  auto last = dot_contents(tree);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = dot_contents(tree);
    if (now == last) return now;
    last = std::move(now);
  }
  return last;
}

// A dry run of staging and of status leaves ".brel" as it was, byte for byte.
TEST(DryRun, StageAndStatusLeaveTheRepositoryAsItWas) {
  Tree tree("dry-bytes");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("a.txt")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  tree.write("a.txt", "changed");
  Recorder more;
  ASSERT_EQ(stage(tree, {tree.abs("d")}, more), 0) << more.message;
  fs::last_write_time(tree.root / "d/b.txt", fs::last_write_time(tree.root / "d/b.txt") + std::chrono::seconds(5));
  tree.write("c.txt", "three");
  auto before = settled_contents(tree);

  tree.dry_run = true;
  Recorder staged;
  EXPECT_EQ(stage(tree, {tree.root_text}, staged), 0) << staged.message;
  auto after = settled_contents(tree);
  // A dry stage still stores the content and state blocks it would reference (unreferenced
  // and content-addressed); everything else stays as it was.
  std::vector<std::string> changed = changed_files(before, after);
  std::erase_if(changed, [](const std::string& path) { return path.find("/.brel/immutable/") != std::string::npos; });
  EXPECT_EQ(changed, std::vector<std::string>{}) << "dry stage";
  before = after;
  Recorder moved;
  stage_move(tree, "d", "e", moved);
  after = settled_contents(tree);
  EXPECT_EQ(changed_files(before, after), std::vector<std::string>{}) << "dry move";
  EXPECT_TRUE(fs::exists(tree.root / "d/b.txt"));
  for (const Flags f : {Flags{false, true, false}, Flags{true, true, false}, Flags{true, false, true}}) {
    before = after;
    Recorder listed;
    EXPECT_EQ(status(tree, f, {}, listed), 0) << listed.message;
    after = settled_contents(tree);
    EXPECT_EQ(changed_files(before, after), std::vector<std::string>{})
        << "dry status " << f.staged << f.scan << f.reset;
  }
}

// Entries that are neither files, directories nor links, given by name: passed over with a
// report, never staged as added.
TEST(OneScan, UnusualEntriesGivenByNameArePassedOver) {
  Tree tree("unusual-named");
  tree.write("a.txt", "one");
  ASSERT_EQ(::mkfifo((tree.root / "pipe").c_str(), 0600), 0);
  const std::string long_name(255, 'n');
  tree.write(long_name, "long");

  for (const std::string& given : {std::string("pipe"), std::string("./pipe")}) {
    SCOPED_TRACE(given);
    tree.working = tree.root_text;
    Recorder staged;
    stage(tree, {given}, staged);
    std::lock_guard lock(staged.mutex);
    EXPECT_EQ(staged.staged_paths(1), std::vector<std::string>{});
  }
  {
    Recorder listed;
    Flags scan;
    scan.scan = true;
    EXPECT_EQ(status(tree, scan, {"pipe"}, listed), 0) << listed.message;
    std::lock_guard lock(listed.mutex);
    for (const auto& f : listed.files)
      if (f.path == "pipe") ADD_FAILURE() << "status lists the pipe";
  }
  Recorder named;
  EXPECT_EQ(stage(tree, {tree.abs(long_name)}, named), 0) << named.message;
  {
    std::lock_guard lock(named.mutex);
    EXPECT_EQ(named.staged_paths(1), std::vector<std::string>{long_name});
  }
  std::string message;
  EXPECT_EQ(commit(tree, message), 0) << message;
}

// A tracked directory replaced by a link to a directory outside the tree: nothing from the
// other side is staged, and status and staging agree on it.
TEST(OneScan, TrackedDirectoryReplacedByALinkOut) {
  Tree tree("dir-link-out");
  tree.write("d/b.txt", "two");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("d")}, added), 0) << added.message;
  std::string message;
  ASSERT_EQ(commit(tree, message), 0) << message;
  const fs::path outside = Scratch::get().root / "scan" / "dir-link-out-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "b.txt") << "changed outside";
  std::ofstream(outside / "secret.txt") << "secret";
  fs::remove_all(tree.root / "d");
  fs::create_directory_symlink(outside, tree.root / "d");

  for (const std::vector<std::string>& given :
       {std::vector<std::string>{tree.root_text}, std::vector<std::string>{tree.abs("d")},
        std::vector<std::string>{tree.abs("d/secret.txt")}, std::vector<std::string>{tree.abs("d/b.txt")}}) {
    SCOPED_TRACE(given.front());
    Recorder staged;
    stage(tree, given, staged);
    std::lock_guard lock(staged.mutex);
    for (const auto& f : staged.staged)
      if (f.action != 0) ADD_FAILURE() << f.path << " staged with action " << f.action;
  }
  Recorder scanned;
  Flags scan;
  scan.scan = true;
  ASSERT_EQ(status(tree, scan, {}, scanned), 0) << scanned.message;
  std::lock_guard lock(scanned.mutex);
  for (const auto& f : scanned.files)
    if (f.path == "d/secret.txt") ADD_FAILURE() << "status lists a file behind the link";
}

// A directory moved below itself through other spellings of either path (letter case,
// "..", ".", doubled separators, a trailing separator, relative to the call's working
// directory) is refused with nothing changed.
TEST(StageMove, IntoItsOwnSubtreeThroughOtherSpellings) {
  Tree tree("move-into-itself-spelled");
  tree.write("a/x.txt", "one");
  Recorder added;
  ASSERT_EQ(stage(tree, {tree.abs("a")}, added), 0) << added.message;
  fs::create_directories(tree.root / "a/sub/a2");
  const std::vector<StatusFile> before = staged_files(tree);
  tree.working = tree.root_text;
  const std::pair<std::string, std::string> cases[] = {
      {"a", "A/sub"},        {"A", "a/sub"},      {"a", "a/../a/sub"}, {"a", "./a/./sub"},
      {"a/", "a//sub/a2"},   {"a/.", "a/sub"},    {"sub/..", "a/sub"}, {"a", tree.abs("a") + "/sub"},
      {"a/sub/../", "a/sub"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    Recorder moved;
    stage_move(tree, from, to, moved);
    EXPECT_EQ(staged_files(tree), before);
    EXPECT_TRUE(fs::exists(tree.root / "a/x.txt"));
  }
}

}  // namespace scan_paths_test_cases
