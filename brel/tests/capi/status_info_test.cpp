// A host asks for the status of a temporary working tree and for file information: the
// events and their order, staged and scanned changes, counts, ignored paths, the staged
// write-back of a scan, the reset, and what file information reports for paths on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace status_info_test_cases {

using host::Scratch;
using host::text;

namespace fs = std::filesystem;

struct FileEvent {
  std::string path;
  uint64_t size = 0;
  uint32_t action = 0;
  uint32_t type = 0;
  bool staged = false;
  bool dirty = false;
  std::optional<std::string> from;
};

struct InfoEvent {
  std::string path;
  BrelFileInfoEventData data{};
};

// Everything a status or info call sends, copied while the callback runs.
struct Recorder {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::optional<BrelRepositoryStatusRevisionEventData> revision;
  std::string branch_name;
  std::optional<BrelRepositoryStatusCountEventData> count;
  std::optional<BrelRepositoryStatusSummaryEventData> summary;
  std::vector<FileEvent> files;
  std::vector<std::string> ignored;
  std::vector<InfoEvent> infos;
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_REPOSITORY_STATUS_REVISION: {
        self->revision = event->data.repository_status_revision;
        const BrelText& n = event->data.repository_status_revision.branch_name;
        self->branch_name.assign(n.ptr == nullptr ? "" : n.ptr, n.len);
        self->revision->branch_name = BrelText{nullptr, 0};
        break;
      }
      case BREL_EVENT_REPOSITORY_STATUS_COUNT:
        self->count = event->data.repository_status_count;
        break;
      case BREL_EVENT_REPOSITORY_STATUS_SUMMARY:
        self->summary = event->data.repository_status_summary;
        break;
      case BREL_EVENT_REPOSITORY_STATUS_FILE: {
        const auto& f = event->data.repository_status_file;
        FileEvent e;
        e.path.assign(f.path.ptr, f.path.len);
        e.size = f.size;
        e.action = f.action;
        e.type = f.type;
        e.staged = f.flag_staged != 0;
        e.dirty = f.flag_dirty != 0;
        if (f.from_path.ptr != nullptr) e.from = std::string(f.from_path.ptr, f.from_path.len);
        self->files.push_back(e);
        break;
      }
      case BREL_EVENT_PATH_IGNORE:
        self->ignored.emplace_back(event->data.path_ignore.path.ptr, event->data.path_ignore.path.len);
        break;
      case BREL_EVENT_FILE_INFO: {
        InfoEvent e;
        e.path.assign(event->data.file_info.path.ptr, event->data.file_info.path.len);
        e.data = event->data.file_info;
        e.data.path = BrelText{nullptr, 0};
        self->infos.push_back(e);
        break;
      }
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
  // The kinds without the frame's complete and end events.
  std::vector<uint32_t> operation_kinds() {
    std::vector<uint32_t> out;
    for (uint32_t k : kinds)
      if (k != BREL_EVENT_COMPLETE && k != BREL_EVENT_END) out.push_back(k);
    return out;
  }
  std::vector<std::string> file_paths() {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

const uint8_t kRepositoryId[16] = {0x51, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool all_zero(const uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// A working tree whose ".brel" holds the repository id and a current anchor (on a branch
// known nowhere) at the empty state.
struct Tree {
  fs::path root;
  std::string root_text;

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "status" / name;
    fs::create_directories(root / ".brel");
    std::ofstream(root / ".brel" / "id", std::ios::binary).write(reinterpret_cast<const char*>(kRepositoryId), 16);
    char current[48] = {};
    for (int i = 32; i < 48; ++i) current[i] = static_cast<char>(0xC0 + i - 32);
    std::ofstream(root / ".brel" / "current", std::ios::binary).write(current, sizeof current);
    root_text = root.string();
  }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  std::string abs(const std::string& path) const { return (root / path).string(); }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    return g;
  }
};

struct Flags {
  bool staged = false, scan = false, check_dirty = false, reset = false, revision_only = false, count = false;
};

int32_t status(const Tree& tree, Flags f, const std::vector<std::string>& paths, Recorder& out) {
  std::vector<BrelText> texts;
  for (const std::string& p : paths) texts.push_back(text(p));
  BrelRepositoryStatusArgs args{};
  args.staged = f.staged;
  args.scan = f.scan;
  args.check_dirty = f.check_dirty;
  args.reset = f.reset;
  args.revision_only = f.revision_only;
  args.count = f.count;
  args.paths = BrelTextArray{texts.empty() ? nullptr : texts.data(), texts.size()};
  const BrelGlobals g = tree.globals();
  return brel_repository_status(&g, &args, out.callback());
}

int32_t stage(const Tree& tree, const std::vector<std::string>& paths) {
  std::vector<BrelText> texts;
  for (const std::string& p : paths) texts.push_back(text(p));
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{texts.data(), texts.size()};
  args.scan = 1;
  const BrelGlobals g = tree.globals();
  return brel_file_stage(&g, &args, BrelCallback{nullptr, nullptr});
}

int32_t info(const Tree& tree, const std::vector<std::string>& paths, bool local, bool filtered, Recorder& out) {
  std::vector<BrelText> texts;
  for (const std::string& p : paths) texts.push_back(text(p));
  BrelFileInfoArgs args{};
  args.paths = BrelTextArray{texts.empty() ? nullptr : texts.data(), texts.size()};
  args.local = local;
  args.filtered = filtered;
  const BrelGlobals g = tree.globals();
  return brel_file_info(&g, &args, out.callback());
}

// No flags: only the revision report, from a repository without a remote and nothing
// staged.
TEST(RepositoryStatus, PlainStatusSendsOnlyTheRevision) {
  Tree tree("plain");
  tree.write("a.txt", "one");
  Recorder r;
  ASSERT_EQ(status(tree, {}, {}, r), 0) << r.message;
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.operation_kinds(), (std::vector<uint32_t>{BREL_EVENT_REPOSITORY_STATUS_REVISION}));
  ASSERT_TRUE(r.revision);
  EXPECT_EQ(std::memcmp(r.revision->repository, kRepositoryId, 16), 0);
  EXPECT_EQ(r.revision->branch[0], 0xC0);
  EXPECT_TRUE(all_zero(r.revision->revision_staged, 32));
  EXPECT_TRUE(all_zero(r.revision->revision_remote, 32));
  EXPECT_FALSE(r.revision->remote_available);
  EXPECT_FALSE(r.revision->remote_authorized);
  EXPECT_FALSE(r.revision->remote_branch_exist);
  EXPECT_FALSE(r.revision->is_local_ahead);
  EXPECT_FALSE(r.revision->is_remote_ahead);
}

// Staged changes are reported (staged, add, sizes from the nodes); the working tree is
// not scanned then. A reset drops them: the revision report shows nothing staged at once
// and afterwards.
TEST(RepositoryStatus, StagedChangesAndReset) {
  Tree tree("staged");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "four");
  ASSERT_EQ(stage(tree, {tree.abs("a.txt"), tree.abs("d")}), 0);
  tree.write("unstaged.txt", "x");

  Recorder r;
  Flags f;
  f.staged = true;
  f.scan = true;
  ASSERT_EQ(status(tree, f, {}, r), 0) << r.message;
  {
    std::lock_guard lock(r.mutex);
    ASSERT_TRUE(r.revision);
    EXPECT_FALSE(all_zero(r.revision->revision_staged, 32));
    ASSERT_FALSE(r.kinds.empty());
    EXPECT_EQ(r.kinds.front(), uint32_t{BREL_EVENT_REPOSITORY_STATUS_REVISION});
    // The staged changes, and the scan's unstaged file (the scan passes over staged ones).
    EXPECT_EQ(r.file_paths(), (std::vector<std::string>{"a.txt", "d", "d/b.txt", "unstaged.txt"}));
    for (const auto& e : r.files) {
      SCOPED_TRACE(e.path);
      EXPECT_EQ(e.staged, e.path != "unstaged.txt");
      EXPECT_EQ(e.action, 1u);
      EXPECT_EQ(e.type, e.path == "d" ? 0u : 1u);
      EXPECT_EQ(e.size, e.path == "a.txt" ? 3u : e.path == "d/b.txt" ? 4u : e.path == "unstaged.txt" ? 1u : 0u);
      EXPECT_FALSE(e.from);
    }
    ASSERT_TRUE(r.summary);
    EXPECT_EQ(r.operation_kinds().back(), uint32_t{BREL_EVENT_REPOSITORY_STATUS_SUMMARY});
  }

  Recorder reset;
  Flags rf;
  rf.reset = true;
  ASSERT_EQ(status(tree, rf, {}, reset), 0) << reset.message;
  {
    std::lock_guard lock(reset.mutex);
    ASSERT_TRUE(reset.revision);
    EXPECT_TRUE(all_zero(reset.revision->revision_staged, 32));
  }
  Recorder after;
  Flags af;
  af.staged = true;
  ASSERT_EQ(status(tree, af, {}, after), 0) << after.message;
  std::lock_guard lock(after.mutex);
  ASSERT_TRUE(after.revision);
  EXPECT_TRUE(all_zero(after.revision->revision_staged, 32));
  EXPECT_TRUE(after.files.empty());
}

// A scan with nothing staged reports the working tree's new files (not staged), counts
// them in the summary, and, having changed nothing, stores no staged state.
TEST(RepositoryStatus, ScanReportsUnstagedFiles) {
  Tree tree("scan");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "four");
  Recorder r;
  Flags f;
  f.scan = true;
  ASSERT_EQ(status(tree, f, {}, r), 0) << r.message;
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.file_paths(), (std::vector<std::string>{"a.txt", "d/b.txt"}));
    for (const auto& e : r.files) {
      SCOPED_TRACE(e.path);
      EXPECT_FALSE(e.staged);
      EXPECT_EQ(e.action, 1u);
      EXPECT_EQ(e.size, e.path == "a.txt" ? 3u : 4u);
    }
    ASSERT_TRUE(r.summary);
    EXPECT_EQ(r.summary->adds, 2u);
    EXPECT_EQ(r.summary->modifies + r.summary->deletes + r.summary->moves + r.summary->copies, 0u);
  }
  Recorder next;
  ASSERT_EQ(status(tree, {}, {}, next), 0) << next.message;
  std::lock_guard lock(next.mutex);
  ASSERT_TRUE(next.revision);
  EXPECT_TRUE(all_zero(next.revision->revision_staged, 32));
}

// Staging leaves the staged files marked dirty. check_dirty reports the summary; staged
// additions are not verified (only modifications are), so they stay dirty and count.
TEST(RepositoryStatus, CheckDirtyCountsDirtyStagedAdditions) {
  Tree tree("dirty");
  tree.write("same.txt", "one");
  tree.write("edited.txt", "two");
  ASSERT_EQ(stage(tree, {tree.abs("same.txt"), tree.abs("edited.txt")}), 0);
  tree.write("edited.txt", "two, then more");

  Flags check;
  check.staged = true;
  check.check_dirty = true;
  Recorder checked;
  ASSERT_EQ(status(tree, check, {}, checked), 0) << checked.message;
  std::lock_guard lock(checked.mutex);
  std::vector<std::pair<std::string, bool>> dirty;
  for (const auto& e : checked.files) dirty.emplace_back(e.path, e.dirty);
  std::sort(dirty.begin(), dirty.end());
  EXPECT_EQ(dirty, (std::vector<std::pair<std::string, bool>>{{"edited.txt", true}, {"same.txt", true}}));
  ASSERT_TRUE(checked.summary);
  EXPECT_EQ(checked.summary->adds, 2u);
  EXPECT_EQ(checked.summary->hash_checks + checked.summary->mtime_matches, 0u);
}

// revision_only with count: the revision and the count, nothing else, even with scan.
// Counting a single file path starts no worker and counts one file.
TEST(RepositoryStatus, RevisionOnlyWithCount) {
  Tree tree("count");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  tree.write("d/e/c.txt", "three");
  ASSERT_EQ(stage(tree, {tree.abs("a.txt"), tree.abs("d")}), 0);
  struct Case {
    std::vector<std::string> paths;
    uint64_t directories, files;
  };
  const Case cases[] = {{{}, 2, 3}, {{tree.abs("d")}, 2, 2}, {{tree.abs("a.txt")}, 0, 1}};
  for (const Case& c : cases) {
    Recorder r;
    Flags f;
    f.revision_only = true;
    f.count = true;
    f.scan = true;
    ASSERT_EQ(status(tree, f, c.paths, r), 0) << r.message;
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.operation_kinds(),
              (std::vector<uint32_t>{BREL_EVENT_REPOSITORY_STATUS_REVISION, BREL_EVENT_REPOSITORY_STATUS_COUNT}));
    ASSERT_TRUE(r.count);
    EXPECT_EQ(r.count->directories, c.directories);
    EXPECT_EQ(r.count->files, c.files);
  }
}

// A path known neither to the state nor to the disk gives pathIgnore and no file event;
// a path outside the working tree fails the call with the conversion's context.
TEST(RepositoryStatus, IgnoredAndInvalidPaths) {
  Tree tree("paths");
  tree.write("a.txt", "one");
  Recorder r;
  Flags f;
  f.scan = true;
  ASSERT_EQ(status(tree, f, {tree.abs("missing"), tree.abs("a.txt")}, r), 0) << r.message;
  {
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.ignored, std::vector<std::string>{"missing"});
    EXPECT_EQ(r.file_paths(), std::vector<std::string>{"a.txt"});
  }
  Recorder bad;
  EXPECT_NE(status(tree, f, {"/outside/of/the/tree"}, bad), 0);
  std::lock_guard lock(bad.mutex);
  EXPECT_FALSE(bad.revision) << "nothing is reported before the paths are converted";
}

// File information of paths only on disk: one event each with flagAdded, the disk's kind
// and size; a path nowhere gives none. The root's local size leaves out ".brel".
TEST(FileInfo, PathsOnDiskAndTheRoot) {
  Tree tree("info");
  tree.write("a.txt", "hello");
  tree.write("d/b.txt", "four");
  tree.write(".brel/extra", "0123456789");
  Recorder r;
  ASSERT_EQ(info(tree, {tree.abs("a.txt"), tree.abs("d"), tree.abs("nowhere")}, false, false, r), 0) << r.message;
  {
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.infos.size(), 2u);
    std::sort(r.infos.begin(), r.infos.end(), [](const InfoEvent& a, const InfoEvent& b) { return a.path < b.path; });
    const auto& file = r.infos[0];
    EXPECT_EQ(file.path, "a.txt");
    EXPECT_TRUE(file.data.flag_added);
    EXPECT_TRUE(file.data.is_file);
    EXPECT_FALSE(file.data.is_dir);
    EXPECT_EQ(file.data.local_size, 5u);
    EXPECT_EQ(file.data.size, 0u);
    EXPECT_TRUE(all_zero(file.data.hash, 32));
    EXPECT_FALSE(file.data.flag_conflict);
    const auto& dir = r.infos[1];
    EXPECT_EQ(dir.path, "d");
    EXPECT_TRUE(dir.data.flag_added);
    EXPECT_TRUE(dir.data.is_dir);
    EXPECT_EQ(dir.data.local_size, 0u);
  }
  Recorder root;
  ASSERT_EQ(info(tree, {tree.root_text}, true, true, root), 0) << root.message;
  std::lock_guard lock(root.mutex);
  ASSERT_EQ(root.infos.size(), 1u);
  EXPECT_EQ(root.infos[0].path, "");
  EXPECT_TRUE(root.infos[0].data.is_dir);
  EXPECT_FALSE(root.infos[0].data.flag_added);
  EXPECT_EQ(root.infos[0].data.local_size, 9u) << "a.txt and d/b.txt, not .brel";
}

}  // namespace status_info_test_cases
