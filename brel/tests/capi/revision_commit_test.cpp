// A host commits what it staged in a temporary working tree: the events of the commit in
// their order, the revision they report, a commit with nothing staged, a second commit on
// top of the first, per-link message lists of unequal length, and the statistics event.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brel.h"
#include "host.h"

namespace revision_commit_test_cases {

using host::CallResult;
using host::Scratch;
using host::stage_relative;
using host::text;
using host::write_instance_anchor;

namespace fs = std::filesystem;

// Everything a call sends, copied while the callback runs.
struct Events {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::vector<BrelRevisionCommitRevisionEventData> revisions;
  std::optional<BrelRevisionCommitCountData> end;
  std::optional<BrelRevisionCommitStatsEventData> stats;
  // (key, type, text of a string value) of each metadata event.
  std::vector<std::tuple<std::string, uint32_t, std::string>> metadata;
  std::vector<std::string> logs;
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_LOG) {
      self->logs.emplace_back(event->data.log.message.ptr, event->data.log.message.len);
      return;
    }
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_REVISION_COMMIT_REVISION:
        self->revisions.push_back(event->data.revision_commit_revision);
        break;
      case BREL_EVENT_REVISION_COMMIT_END:
        self->end = event->data.revision_commit_end.count;
        break;
      case BREL_EVENT_REVISION_COMMIT_STATS:
        self->stats = event->data.revision_commit_stats;
        break;
      case BREL_EVENT_METADATA: {
        const auto& m = event->data.metadata;
        std::string value;
        if (m.value.type == BREL_METADATA_STRING) value.assign(m.value.data.string.ptr, m.value.data.string.len);
        self->metadata.emplace_back(std::string(m.key.ptr, m.key.len), m.value.type, value);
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
  BrelCallback callback() { return BrelCallback{this, &Events::record}; }
  long at(uint32_t kind) {
    auto it = std::find(kinds.begin(), kinds.end(), kind);
    return it == kinds.end() ? -1 : it - kinds.begin();
  }
};

const uint8_t kRepositoryId[16] = {0xC0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kBranchId[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                               0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

// A working tree whose ".brel" holds the repository id and a current anchor (on a branch)
// at the empty state.
struct Tree {
  fs::path root;
  std::string root_text;
  std::string identity = "tester";

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "commit" / name;
    write_instance_anchor(root, kRepositoryId, kBranchId);
    root_text = root.string();
  }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.identity = text(identity);
    return g;
  }
  int32_t stage(const std::vector<std::string>& paths) const {
    const CallResult staged = stage_relative<Events>(globals(), root, paths);
    EXPECT_EQ(staged.status, 0) << staged.message;
    return staged.status;
  }
  int32_t commit(const std::string& message, Events& events, BrelGlobals g, const BrelRevisionCommitArgs* given = nullptr) const {
    BrelRevisionCommitArgs args{};
    if (given) args = *given;
    args.message = text(message);
    return brel_revision_commit(&g, &args, events.callback());
  }
};

TEST(RevisionCommit, CreateStageCommitThenCommitAgain) {
  Tree tree("road");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  ASSERT_EQ(tree.stage({"a.txt", "d"}), 0);

  Events first;
  BrelGlobals g = tree.globals();
  g.stats = 1;
  ASSERT_EQ(tree.commit("first", first, g), 0) << first.message;
  {
    std::lock_guard lock(first.mutex);
    EXPECT_EQ(first.at(BREL_EVENT_REVISION_COMMIT_BEGIN), 0);
    EXPECT_LT(first.at(BREL_EVENT_REVISION_COMMIT_BEGIN), first.at(BREL_EVENT_REVISION_COMMIT_END));
    EXPECT_LT(first.at(BREL_EVENT_REVISION_COMMIT_END), first.at(BREL_EVENT_REVISION_COMMIT_REVISION));
    EXPECT_LT(first.at(BREL_EVENT_REVISION_COMMIT_REVISION), first.at(BREL_EVENT_COMPLETE));
    EXPECT_GE(first.at(BREL_EVENT_REVISION_COMMIT_STATS), 0);
    ASSERT_EQ(first.revisions.size(), 1u);
    const auto& r = first.revisions[0];
    EXPECT_EQ(std::memcmp(r.repository, kRepositoryId, 16), 0);
    EXPECT_EQ(std::memcmp(r.branch, kBranchId, 16), 0);
    EXPECT_EQ(r.revision_number, 1u);
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(r.parent, zero, 32), 0);
    EXPECT_NE(std::memcmp(r.revision, zero, 32), 0);
    ASSERT_TRUE(first.end);
    EXPECT_TRUE(first.end->discovery_complete);
    ASSERT_TRUE(first.stats);
  }

  // Nothing is staged any more.
  Events nothing;
  EXPECT_EQ(tree.commit("again", nothing, tree.globals()), 40);
  EXPECT_EQ(nothing.message, "Nothing staged for commit");
  EXPECT_TRUE(nothing.revisions.empty());

  // A change on top: revision 2, whose parent is the first.
  tree.write("a.txt", "changed");
  ASSERT_EQ(tree.stage({"a.txt"}), 0);
  Events second;
  ASSERT_EQ(tree.commit("second", second, tree.globals()), 0) << second.message;
  ASSERT_EQ(second.revisions.size(), 1u);
  EXPECT_EQ(second.revisions[0].revision_number, 2u);
  EXPECT_EQ(std::memcmp(second.revisions[0].parent, first.revisions[0].revision, 32), 0);
}

TEST(RevisionCommit, MessageListsOfUnequalLengthAreIgnoredWithAWarning) {
  BrelLogConfig log{};
  ASSERT_EQ(brel_log_configure(&log), 0);
  Tree tree("lists");
  tree.write("a.txt", "one");
  ASSERT_EQ(tree.stage({"a.txt"}), 0);
  const std::string p1 = "l1", p2 = "l2", p3 = "l3", m1 = "m1", m2 = "m2";
  const BrelText paths[] = {text(p1), text(p2), text(p3)};
  const BrelText messages[] = {text(m1), text(m2)};
  BrelRevisionCommitArgs args{};
  args.link_paths = BrelTextArray{paths, 3};
  args.link_messages = BrelTextArray{messages, 2};
  Events events;
  ASSERT_EQ(tree.commit("lists", events, tree.globals(), &args), 0) << events.message;
  EXPECT_EQ(events.revisions.size(), 1u);
  EXPECT_NE(std::find(events.logs.begin(), events.logs.end(),
                      "link_paths length (3) does not match link_messages length (2), ignoring per-link messages"),
            events.logs.end());
}


// The commit reads a staged file only inside the working tree: with the file's directory
// replaced by a link to a directory outside it, the commit fails and stores nothing.
TEST(RevisionCommit, RefusesAFileReachedThroughALinkedDirectory) {
  Tree tree("linked-parent");
  tree.write("d/x.txt", "inside");
  ASSERT_EQ(tree.stage({"d"}), 0);
  Events first;
  ASSERT_EQ(tree.commit("first", first, tree.globals()), 0) << first.message;
  tree.write("d/x.txt", "changed inside");
  ASSERT_EQ(tree.stage({"d/x.txt"}), 0);

  const fs::path outside = tree.root.parent_path() / "linked-parent-outside";
  fs::create_directories(outside);
  std::ofstream(outside / "x.txt", std::ios::binary) << "outside the tree";
  fs::rename(tree.root / "d", tree.root / "d-was");
  fs::create_directory_symlink(outside, tree.root / "d");

  Events second;
  EXPECT_NE(tree.commit("through the link", second, tree.globals()), 0);
  EXPECT_TRUE(second.revisions.empty());
}

// ".brel/mtime-probe" made a link to a file elsewhere: the commit's clock probe leaves that
// file as it was.
TEST(RevisionCommit, ClockProbeNeverWritesThroughALink) {
  Tree tree("probe-link");
  const fs::path target = tree.root.parent_path() / "probe-link-target";
  std::ofstream(target, std::ios::binary) << "precious";
  fs::create_symlink(target, tree.root / ".brel" / "mtime-probe");
  tree.write("a.txt", "one");
  ASSERT_EQ(tree.stage({"a.txt"}), 0);
  Events events;
  ASSERT_EQ(tree.commit("first", events, tree.globals()), 0) << events.message;
  std::ifstream in(target, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

// Run in a process of its own whose open-file limit is 512 (the test starts itself again
// with the limit in BREL_TEST_OPEN_FILES): committing many more files than that stays
// within it, and the next status still finds the repository. The content store keeps one
// pack file open per index group (256 of them) besides the files the permits admit, so a
// limit of 256 leaves no room for the commit's own files.
TEST(RevisionCommit, ManyFilesStayWithinTheOpenFileLimit) {
  const char* limit = std::getenv("BREL_TEST_OPEN_FILES");
  if (limit == nullptr) {
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
    env_texts.emplace_back("BREL_TEST_OPEN_FILES=512");
    std::vector<char*> env;
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=RevisionCommit.ManyFilesStayWithinTheOpenFileLimit";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run with 512 open files failed";
    return;
  }
  rlimit lowered{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lowered), 0);
  lowered.rlim_cur = std::strtoul(limit, nullptr, 10);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  Tree tree("open-files");
  for (int i = 0; i < 1200; ++i) tree.write("many/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  ASSERT_EQ(tree.stage({"many"}), 0);
  Events committed;
  ASSERT_EQ(tree.commit("many", committed, tree.globals()), 0) << committed.message;
  Events status;
  BrelGlobals g = tree.globals();
  BrelRepositoryStatusArgs args{};
  EXPECT_EQ(brel_repository_status(&g, &args, status.callback()), 0) << status.message;
}

// Deleting a directory that holds two files: the statistics event counts the two files
// (deleted with the directory, below it) as the end event does.
TEST(RevisionCommit, StatisticsCountFilesDeletedWithTheirDirectory) {
  Tree tree("deleted-directory");
  tree.write("d/a.txt", "one");
  tree.write("d/b.txt", "two");
  tree.write("keep.txt", "kept");
  ASSERT_EQ(tree.stage({"d", "keep.txt"}), 0);
  Events first;
  ASSERT_EQ(tree.commit("first", first, tree.globals()), 0) << first.message;

  fs::remove_all(tree.root / "d");
  ASSERT_EQ(tree.stage({"d"}), 0);
  Events second;
  BrelGlobals g = tree.globals();
  g.stats = 1;
  ASSERT_EQ(tree.commit("delete", second, g), 0) << second.message;
  std::lock_guard lock(second.mutex);
  ASSERT_TRUE(second.end);
  EXPECT_EQ(second.end->file_delete_count, 2u);
  ASSERT_TRUE(second.stats);
  EXPECT_EQ(second.stats->files.deleted, 2u);
  EXPECT_EQ(second.stats->files.directories_deleted, 1u);
}

// A rename that changes only the letter case, staged on its own (by a staging with case
// rename, or by a staged move), is committed: the new revision holds the new spelling.
TEST(RevisionCommit, CaseOnlyRenameIsCommittedOnItsOwn) {
  struct Case {
    const char* name;
    bool by_move;
  };
  const Case cases[] = {{"case-rename", false}, {"case-move", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.name);
    tree.write("README.txt", "read me");
    ASSERT_EQ(tree.stage({"README.txt"}), 0);
    Events first;
    ASSERT_EQ(tree.commit("first", first, tree.globals()), 0) << first.message;

    fs::rename(tree.root / "README.txt", tree.root / "Readme.txt");
    const BrelGlobals g = tree.globals();
    Events staged;
    int32_t status = 0;
    if (c.by_move) {
      const std::string from = (tree.root / "README.txt").string();
      const std::string to = (tree.root / "Readme.txt").string();
      BrelFileStageMoveArgs args{};
      args.from_path = text(from);
      args.to_path = text(to);
      status = brel_file_stage_move(&g, &args, staged.callback());
    } else {
      const std::string path = (tree.root / "Readme.txt").string();
      BrelText paths[] = {text(path)};
      BrelFileStageArgs args{};
      args.paths = BrelTextArray{paths, 1};
      args.case_change = 2;
      args.scan = 1;
      status = brel_file_stage(&g, &args, staged.callback());
    }
    ASSERT_EQ(status, 0) << staged.message;

    Events second;
    ASSERT_EQ(tree.commit("rename", second, tree.globals()), 0) << second.message;
    ASSERT_EQ(second.revisions.size(), 1u);
    EXPECT_EQ(second.revisions[0].revision_number, 2u);
  }
}

// The commit reports the new revision's metadata, one event per entry, after the revision
// event: the message and the committer among them.
TEST(RevisionCommit, SendsTheRevisionMetadataEntryByEntry) {
  Tree tree("metadata-events");
  tree.write("a.txt", "one");
  ASSERT_EQ(tree.stage({"a.txt"}), 0);
  Events events;
  ASSERT_EQ(tree.commit("with metadata", events, tree.globals()), 0) << events.message;
  std::lock_guard lock(events.mutex);
  EXPECT_LT(events.at(BREL_EVENT_REVISION_COMMIT_REVISION), events.at(BREL_EVENT_METADATA));
  EXPECT_LT(events.at(BREL_EVENT_METADATA), events.at(BREL_EVENT_COMPLETE));
  auto has = [&](const std::string& key, const std::string& value) {
    return std::find(events.metadata.begin(), events.metadata.end(),
                     std::tuple<std::string, uint32_t, std::string>(key, BREL_METADATA_STRING, value)) !=
           events.metadata.end();
  };
  EXPECT_TRUE(has("message", "with metadata"));
  EXPECT_TRUE(has("committed-by", "tester"));
}

// Special files in the working tree are never read as content: a FIFO put in place of a
// staged file, or ".brel/mtime-probe" made a FIFO, leave the commit finishing instead of
// waiting for a writer that never comes.
TEST(RevisionCommit, FifosNeverHoldTheCommit) {
  struct Case {
    const char* name;
    bool fifo_as_probe;
  };
  for (const Case c : {Case{"fifo-staged", false}, Case{"fifo-probe", true}}) {
    SCOPED_TRACE(c.name);
    Tree tree(c.name);
    tree.write("a.txt", "one");
    if (c.fifo_as_probe) {
      ASSERT_EQ(::mkfifo((tree.root / ".brel" / "mtime-probe").c_str(), 0600), 0);
      ASSERT_EQ(tree.stage({"a.txt"}), 0);
    } else {
      ASSERT_EQ(tree.stage({"a.txt"}), 0);
      fs::remove(tree.root / "a.txt");
      ASSERT_EQ(::mkfifo((tree.root / "a.txt").c_str(), 0600), 0);
    }
    Events events;
    const int rc = tree.commit("fifo", events, tree.globals());
    // A FIFO in place of staged content is refused; a FIFO probe only costs the clock check.
    EXPECT_EQ(rc == 0, c.fifo_as_probe) << events.message;
    EXPECT_EQ(events.revisions.size(), c.fifo_as_probe ? 1u : 0u);
  }
}

}  // namespace revision_commit_test_cases
