// A host syncs and switches a working tree it committed, and the working tree keeps what it
// must: an edit of a moved file, the executable bit, names of the longest length a
// directory allows; and the temporary files an interrupted call left behind go away
// without ever being reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brel.h"
#include "host.h"

namespace working_tree_realize_test_cases {

using host::CallResult;
using host::Scratch;
using host::stage_relative;
using host::text;

namespace fs = std::filesystem;

struct Events {
  std::mutex mutex;
  std::vector<uint8_t> committed;
  // Working-tree status reports: path and action.
  std::vector<std::pair<std::string, uint32_t>> status_files;
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_REVISION_COMMIT_REVISION) {
      const auto& r = event->data.revision_commit_revision.revision;
      self->committed.assign(r, r + 32);
    }
    if (event->kind == BREL_EVENT_REPOSITORY_STATUS_FILE) {
      const auto& f = event->data.repository_status_file;
      self->status_files.emplace_back(std::string(f.path.ptr, f.path.len), f.action);
    }
    if (event->kind == BREL_EVENT_COMPLETE) {
      self->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) self->message.assign(d.message, d.message_len);
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Events::record}; }
};

std::string hex(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// A created repository on "main", offline.
struct Tree {
  fs::path root;
  std::string root_text;
  std::string identity = "tester";

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "realize" / name;
    fs::create_directories(root);
    root_text = root.string();
    BrelRepositoryCreateArgs create{};
    Events created;
    const BrelGlobals g = globals();
    EXPECT_EQ(brel_repository_create(&g, &create, created.callback()), 0) << created.message;
  }
  BrelGlobals globals(bool force = false) const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.identity = text(identity);
    g.offline = 1;
    g.force = force ? 1 : 0;
    return g;
  }
  std::string abs(const std::string& path) const { return (root / path).string(); }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  std::string read(const std::string& path) const {
    if (!fs::exists(root / path)) return "<none>";
    std::ifstream in(root / path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  unsigned mode(const std::string& path) const {
    struct stat st {};
    if (::stat((root / path).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  void stage(const std::vector<std::string>& paths) const {
    const CallResult staged = stage_relative<Events>(globals(), root, paths);
    EXPECT_EQ(staged.status, 0) << staged.message;
  }
  void stage_move(const std::string& from, const std::string& to) const {
    const std::string f = abs(from);
    const std::string t = abs(to);
    BrelFileStageMoveArgs args{};
    args.from_path = text(f);
    args.to_path = text(t);
    const BrelGlobals g = globals();
    Events events;
    EXPECT_EQ(brel_file_stage_move(&g, &args, events.callback()), 0) << events.message;
  }
  std::vector<uint8_t> commit() const {
    BrelRevisionCommitArgs args{};
    const std::string message = "m";
    args.message = text(message);
    const BrelGlobals g = globals();
    Events events;
    EXPECT_EQ(brel_revision_commit(&g, &args, events.callback()), 0) << events.message;
    return events.committed;
  }
  std::vector<uint8_t> commit(const std::vector<std::string>& paths) const {
    stage(paths);
    return commit();
  }
  void branch(const std::string& name) const {
    BrelBranchCreateArgs args{};
    args.branch = text(name);
    const BrelGlobals g = globals();
    Events events;
    EXPECT_EQ(brel_branch_create(&g, &args, events.callback()), 0) << events.message;
  }
  CallResult sync(const std::vector<uint8_t>& revision, bool force = false) const {
    const std::string target = hex(revision);
    BrelRevisionSyncArgs args{};
    args.revision = text(target);
    const BrelGlobals g = globals(force);
    Events events;
    const int32_t status = brel_revision_sync(&g, &args, events.callback());
    return CallResult{status, events.message};
  }
  CallResult switch_to(const std::string& branch, bool force = false) const {
    BrelBranchSwitchArgs args{};
    args.branch = text(branch);
    const BrelGlobals g = globals(force);
    Events events;
    const int32_t status = brel_branch_switch(&g, &args, events.callback());
    return CallResult{status, events.message};
  }
  // What a working-tree scan reports: path and action, sorted.
  std::vector<std::pair<std::string, uint32_t>> scan_status() const {
    BrelRepositoryStatusArgs args{};
    args.scan = 1;
    const BrelGlobals g = globals();
    Events events;
    EXPECT_EQ(brel_repository_status(&g, &args, events.callback()), 0) << events.message;
    std::lock_guard lock(events.mutex);
    auto files = events.status_files;
    std::sort(files.begin(), files.end());
    return files;
  }
};

// "a.txt" committed on main (revision one); "feature" made from it moves it to "b.txt"
// with new content (revision two); "b.txt" is then edited without staging. Going back to
// revision one, by sync or by switching to main, would rename "b.txt" to "a.txt" and write
// over it: refused with 44 and nothing touched, unless forced.
TEST(WorkingTreeRealize, AnEditOfAMovedFileIsNeverWrittenOver) {
  struct Case {
    const char* name;
    bool by_switch;
    bool force;
  };
  const Case cases[] = {
      {"sync", false, false},
      {"switch", true, false},
      {"forced sync", false, true},
      {"forced switch", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree("moved-edit-" + std::to_string(n++));
    tree.write("a.txt", "one");
    const auto one = tree.commit({"a.txt"});
    tree.branch("feature");
    fs::rename(tree.root / "a.txt", tree.root / "b.txt");
    tree.stage_move("a.txt", "b.txt");
    tree.write("b.txt", "two");
    tree.stage({"b.txt"});
    const auto two = tree.commit();
    ASSERT_EQ(two.size(), 32u);
    tree.write("b.txt", "edited");

    const CallResult done = c.by_switch ? tree.switch_to("main", c.force) : tree.sync(one, c.force);
    if (c.force) {
      EXPECT_EQ(done.status, 0) << done.message;
      EXPECT_EQ(tree.read("a.txt"), "one");
      EXPECT_EQ(tree.read("b.txt"), "<none>");
    } else {
      EXPECT_EQ(done.status, 44) << done.message;
      EXPECT_EQ(done.message, "Local modifications prevent synchronization");
      EXPECT_EQ(tree.read("b.txt"), "edited");
      EXPECT_EQ(tree.read("a.txt"), "<none>");
    }
  }
}

// The moved file left as it was committed moves back without complaint.
TEST(WorkingTreeRealize, AnUneditedMovedFileMovesBack) {
  Tree tree("moved-clean");
  tree.write("a.txt", "one");
  const auto one = tree.commit({"a.txt"});
  fs::rename(tree.root / "a.txt", tree.root / "b.txt");
  tree.stage_move("a.txt", "b.txt");
  tree.write("b.txt", "two");
  tree.stage({"b.txt"});
  tree.commit();
  const CallResult back = tree.sync(one);
  ASSERT_EQ(back.status, 0) << back.message;
  EXPECT_EQ(tree.read("a.txt"), "one");
  EXPECT_EQ(tree.read("b.txt"), "<none>");
}

// The executable bit is committed and written back by sync and switch; a changed bit alone
// is a modification the scan reports.
TEST(WorkingTreeRealize, TheExecutableBitIsCommittedAndWrittenBack) {
  Tree tree("executable");
  tree.write("run.sh", "#!/bin/sh\n");
  tree.write("plain.txt", "text");
  fs::permissions(tree.root / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  const auto one = tree.commit({"run.sh", "plain.txt"});
  tree.branch("feature");
  tree.write("run.sh", "#!/bin/sh\nexit 1\n");
  tree.write("plain.txt", "more text");
  const auto two = tree.commit({"run.sh", "plain.txt"});
  EXPECT_TRUE(tree.scan_status().empty());

  const CallResult back = tree.sync(one);
  ASSERT_EQ(back.status, 0) << back.message;
  EXPECT_EQ(tree.read("run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(tree.mode("run.sh") & 0111, 0111u);
  EXPECT_EQ(tree.mode("plain.txt") & 0111, 0u);
  EXPECT_TRUE(tree.scan_status().empty());

  const CallResult to_main = tree.switch_to("main");
  ASSERT_EQ(to_main.status, 0) << to_main.message;
  const CallResult to_feature = tree.switch_to("feature");
  ASSERT_EQ(to_feature.status, 0) << to_feature.message;
  EXPECT_EQ(tree.read("run.sh"), "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(tree.mode("run.sh") & 0111, 0111u);

  // Only the bit changes: the content and the modification time stay.
  const auto before = fs::last_write_time(tree.root / "plain.txt");
  fs::permissions(tree.root / "plain.txt", fs::perms::owner_exec, fs::perm_options::add);
  fs::last_write_time(tree.root / "plain.txt", before);
  const auto changed = tree.scan_status();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, "plain.txt");

  // Staged and committed, the new bit is what a sync back to it writes.
  const auto three = tree.commit({"plain.txt"});
  EXPECT_TRUE(tree.scan_status().empty());
  ASSERT_EQ(tree.sync(two).status, 0);
  EXPECT_EQ(tree.mode("plain.txt") & 0100, 0u);
  ASSERT_EQ(tree.sync(three).status, 0);
  EXPECT_EQ(tree.mode("plain.txt") & 0100, 0100u);
}

// A name of 255 bytes (the most a directory entry may have) goes through stage, commit,
// sync and switch; so does one in a directory whose name is as long.
TEST(WorkingTreeRealize, NamesOfTheLongestLengthAreWrittenBack) {
  Tree tree("long-names");
  const std::string name(255, 'n');
  const std::string nested = std::string(255, 'd') + "/" + std::string(251, 'f') + ".txt";
  tree.write("a.txt", "one");
  const auto one = tree.commit({"a.txt"});
  tree.branch("feature");
  tree.write(name, "long");
  tree.write(nested, "nested");
  const auto two = tree.commit({name, nested});
  ASSERT_EQ(two.size(), 32u);

  const CallResult back = tree.sync(one);
  ASSERT_EQ(back.status, 0) << back.message;
  EXPECT_EQ(tree.read(name), "<none>");
  const CallResult forward = tree.sync(two);
  ASSERT_EQ(forward.status, 0) << forward.message;
  EXPECT_EQ(tree.read(name), "long");
  EXPECT_EQ(tree.read(nested), "nested");

  ASSERT_EQ(tree.switch_to("main").status, 0);
  EXPECT_EQ(tree.read(name), "<none>");
  const CallResult again = tree.switch_to("feature");
  ASSERT_EQ(again.status, 0) << again.message;
  EXPECT_EQ(tree.read(name), "long");
  EXPECT_EQ(tree.read(nested), "nested");
  EXPECT_TRUE(tree.scan_status().empty());
}

// Files of the user whose names look like the library's temporary files (the names it
// makes now, another process's letters, and the naming of earlier versions) sit in the
// directories a sync writes into: the clean-up of leftovers never deletes them, tracked or
// not, and they are never reported.
TEST(WorkingTreeRealize, UserFilesNamedLikeTemporaryFilesAreKept) {
  Tree tree("leftovers");
  tree.write("d/a.txt", "one");
  tree.write("top.txt", "top");
  const auto one = tree.commit({"d/a.txt", "top.txt"});
  tree.write("d/a.txt", "two");
  tree.write("top.txt", "TOP");
  const auto two = tree.commit({"d/a.txt", "top.txt"});

  const std::vector<std::string> look_alikes = {
      "d/a.txt-Q1w2E3r4T5y6U7i8.~breltemp",          // the naming of earlier versions
      "d/.brel-ZZZZZZZZabcdefgh12345678.~breltemp",  // the naming of now, another process's letters
      "d/.brel-abcdefgh0123456789abcdef.~breltemp",
      "top.txt-AAAAAAAAAAAAAAAA.~breltemp",
      "x-0123456789abcdef.~breltemp",
  };
  for (const auto& path : look_alikes) tree.write(path, "user's own");
  tree.write("d/mine.txt", "user");
  tree.stage({"d/mine.txt"});
  tree.commit();
  EXPECT_TRUE(tree.scan_status().empty());

  const CallResult back = tree.sync(one);
  ASSERT_EQ(back.status, 0) << back.message;
  EXPECT_EQ(tree.read("d/a.txt"), "one");
  for (const auto& path : look_alikes) EXPECT_EQ(tree.read(path), "user's own") << path;
  EXPECT_EQ(tree.read("d/mine.txt"), "<none>");
  EXPECT_TRUE(tree.scan_status().empty());
  const CallResult forward = tree.sync(two);
  ASSERT_EQ(forward.status, 0) << forward.message;
  for (const auto& path : look_alikes) EXPECT_EQ(tree.read(path), "user's own") << path;
}

// Local files where incoming directories go are refused with 44 every time, whichever
// check of the directories and the many files below them finishes first.
TEST(WorkingTreeRealize, AFileWhereADirectoryComesIsAlwaysRefused) {
  Tree tree("file-over-directory");
  tree.write("a.txt", "one");
  const auto one = tree.commit({"a.txt"});
  std::vector<std::string> paths;
  for (int d = 0; d < 10; ++d) {
    for (int i = 0; i < 4; ++i) {
      paths.push_back("d" + std::to_string(d) + "/e/f" + std::to_string(i) + ".txt");
      tree.write(paths.back(), "content " + std::to_string(i));
    }
  }
  const auto two = tree.commit(paths);
  ASSERT_EQ(tree.sync(one).status, 0);
  for (int d = 0; d < 10; ++d) tree.write("d" + std::to_string(d), "a user's file");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const CallResult refused = tree.sync(two);
    EXPECT_EQ(refused.status, 44) << refused.message;
    EXPECT_EQ(tree.read("d0"), "a user's file");
  }
}

// A branch named with 32 zero digits (the zero id names no branch) is found by its name
// again: switched to and asked about.
TEST(WorkingTreeRealize, ABranchNamedWithZeroDigitsIsFoundByName) {
  Tree tree("zero-name");
  const std::string zeros(32, '0');
  tree.write("a.txt", "one");
  tree.commit({"a.txt"});
  tree.branch(zeros);
  tree.write("a.txt", "two");
  tree.commit({"a.txt"});
  ASSERT_EQ(tree.switch_to("main").status, 0);
  EXPECT_EQ(tree.read("a.txt"), "one");
  const CallResult back = tree.switch_to(zeros);
  ASSERT_EQ(back.status, 0) << back.message;
  EXPECT_EQ(tree.read("a.txt"), "two");

  BrelBranchInfoArgs args{};
  args.branch = text(zeros);
  const BrelGlobals g = tree.globals();
  Events info;
  EXPECT_EQ(brel_branch_info(&g, &args, info.callback()), 0) << info.message;
}

// What a host is answered for things that exist nowhere: a revision named by a full hash
// (alone or on a branch) is 88 either way, a branch 87, and branch information about an
// unknown branch 79.
TEST(WorkingTreeRealize, CodesOfWhatExistsNowhere) {
  Tree tree("codes");
  tree.write("a.txt", "one");
  tree.commit({"a.txt"});
  const std::string nowhere(64, 'e');
  struct Row {
    const char* name;
    std::string revision;  // sync to it, unless empty
    std::string branch;    // else switch to it, or ask about it
    bool info;
    int32_t status;
  };
  const Row rows[] = {
      {"a full hash", nowhere, "", false, 88},
      {"a full hash on a branch", "main@" + nowhere, "", false, 88},
      {"switch to an unknown branch", "", "nobody", false, 87},
      {"information about an unknown branch", "", "nobody", true, 79},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BrelGlobals g = tree.globals();
    Events events;
    int32_t status = 0;
    if (!row.revision.empty()) {
      BrelRevisionSyncArgs args{};
      args.revision = text(row.revision);
      status = brel_revision_sync(&g, &args, events.callback());
    } else if (row.info) {
      BrelBranchInfoArgs args{};
      args.branch = text(row.branch);
      status = brel_branch_info(&g, &args, events.callback());
    } else {
      BrelBranchSwitchArgs args{};
      args.branch = text(row.branch);
      status = brel_branch_switch(&g, &args, events.callback());
    }
    EXPECT_EQ(status, row.status) << events.message;
    EXPECT_EQ(tree.read("a.txt"), "one");
  }
}

// Another process swaps the directory a sync writes into for a link to a directory outside
// the working tree, over and over, while the sync runs: the sync may fail, but nothing it
// writes, renames or removes lands outside the working tree.
TEST(WorkingTreeRealize, ALinkSwappedInDuringASyncIsNeverFollowed) {
  Tree tree("swapped-link");
  tree.write("a.txt", "one");
  const auto one = tree.commit({"a.txt"});
  std::vector<std::string> paths;
  const std::string content(64 * 1024, 'x');
  for (int i = 0; i < 120; ++i) {
    paths.push_back("d/f" + std::to_string(i) + ".bin");
    tree.write(paths.back(), content + std::to_string(i));
  }
  const auto two = tree.commit(paths);
  const fs::path outside = Scratch::get().root / "realize" / "swapped-link-outside";
  fs::create_directories(outside);

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(tree.sync(one).status, 0);
    fs::create_directories(tree.root / "d");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const fs::path real = tree.root / "d";
      const fs::path aside = tree.root / "d.aside";
      while (!stop.load()) {
        std::error_code ec;
        fs::rename(real, aside, ec);
        if (ec) {
          std::this_thread::yield();
          continue;
        }
        fs::create_directory_symlink(outside, real, ec);
        std::this_thread::yield();
        fs::remove(real, ec);
        fs::rename(aside, real, ec);
      }
    });
    const CallResult synced = tree.sync(two);
    stop.store(true);
    swapper.join();
    std::error_code ec;
    if (fs::is_symlink(tree.root / "d")) fs::remove(tree.root / "d", ec);
    if (fs::exists(tree.root / "d.aside")) fs::rename(tree.root / "d.aside", tree.root / "d", ec);
    EXPECT_TRUE(fs::is_empty(outside)) << "sync status " << synced.status << ": " << synced.message;
    for (const auto& entry : fs::directory_iterator(outside)) fs::remove_all(entry.path(), ec);
    // Whatever the sync did not finish, a forced sync completes.
    const CallResult settled = tree.sync(two, true);
    EXPECT_EQ(settled.status, 0) << settled.message;
  }
}

// A hostile tree: an executable bit flipped by hand is a local modification a sync keeps
// (refused with 44 unless forced); a dry run of sync or switch leaves the tree and ".brel"
// byte for byte; a FIFO where a file comes is refused and never opened.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + ":";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream b;
      b << in.rdbuf();
      value += b.str();
    }
    out[fs::relative(it->path(), root).string()] = value;
  }
  return out;
}

TEST(WorkingTreeRealize, HostileLocalStateIsKept) {
  Tree tree("hostile-local");
  tree.write("run.sh", "one");
  tree.write("f.txt", "one");
  const auto one = tree.commit({"run.sh", "f.txt"});
  tree.branch("side");
  tree.write("run.sh", "two");
  tree.write("f.txt", "two");
  const auto two = tree.commit({"run.sh", "f.txt"});

  // A chmod by hand is a modification: a sync that would write the file over is refused.
  ASSERT_EQ(::chmod(tree.abs("run.sh").c_str(), 0755), 0);
  EXPECT_FALSE(tree.scan_status().empty());
  EXPECT_EQ(tree.sync(one).status, 44);
  EXPECT_EQ(tree.mode("run.sh"), 0755u);
  EXPECT_EQ(tree.read("run.sh"), "two");

  // The bit set back by hand, the sync goes on.
  ASSERT_EQ(::chmod(tree.abs("run.sh").c_str(), 0644), 0);
  ASSERT_EQ(tree.sync(one).status, 0);
  EXPECT_EQ(tree.mode("run.sh") & 0111, 0u);
  EXPECT_EQ(tree.read("run.sh"), "one");

  // Dry runs write nothing, in the tree or in ".brel".
  const auto before = snapshot(tree.root);
  {
    BrelGlobals g = tree.globals();
    g.dry_run = 1;
    const std::string target = hex(two);
    BrelRevisionSyncArgs args{};
    args.revision = text(target);
    Events events;
    EXPECT_EQ(brel_revision_sync(&g, &args, events.callback()), 0) << events.message;
    BrelBranchSwitchArgs sw{};
    const std::string side = "main";
    sw.branch = text(side);
    Events switched;
    EXPECT_EQ(brel_branch_switch(&g, &sw, switched.callback()), 0) << switched.message;
  }
  EXPECT_EQ(snapshot(tree.root), before);

  // A FIFO where an incoming file goes: refused, nothing blocks, the FIFO stays.
  fs::remove(tree.root / "f.txt");
  ASSERT_EQ(::mkfifo(tree.abs("f.txt").c_str(), 0644), 0);
  const CallResult fifo = tree.sync(two);
  EXPECT_NE(fifo.status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(tree.abs("f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  (void)two;
}

// A directory of the tree replaced by a link to a directory outside before a sync and a
// switch (deletions, writes and the leftover sweep all reach it): nothing outside is
// written, renamed or deleted.
TEST(WorkingTreeRealize, ADirectoryReplacedByALinkLeavesTheOutsideAlone) {
  Tree tree("linked-dir");
  tree.write("d/a.txt", "one");
  tree.write("d/gone.txt", "one");
  const auto one = tree.commit({"d/a.txt", "d/gone.txt"});
  tree.branch("side");
  tree.write("d/a.txt", "two");
  tree.write("d/new.txt", "two");
  tree.stage({"d/a.txt", "d/new.txt"});
  const fs::path gone = tree.root / "d/gone.txt";
  fs::remove(gone);
  tree.stage({"d/gone.txt"});
  tree.commit();

  const fs::path outside = Scratch::get().root / "realize" / "linked-dir-outside";
  fs::create_directories(outside);
  for (const char* name : {"a.txt", "gone.txt", "new.txt"}) std::ofstream(outside / name) << "outside";
  const auto before = snapshot(outside);
  fs::remove_all(tree.root / "d");
  fs::create_directory_symlink(outside, tree.root / "d");

  (void)tree.sync(one);
  EXPECT_EQ(snapshot(outside), before);
  (void)tree.switch_to("side");
  EXPECT_EQ(snapshot(outside), before);
  (void)tree.sync(one, true);
  EXPECT_EQ(snapshot(outside), before);
}

}  // namespace working_tree_realize_test_cases
