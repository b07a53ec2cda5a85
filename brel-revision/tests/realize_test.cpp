// Realization of change lists on temporary working trees: deletion order, moves, writes,
// the events and progress it reports, the removal retry, dry runs, and the cases where
// content the state does not know (an untracked file, a user directory) must survive.
#include "brel-revision/realize.h"

#include "brel-revision/tests/realize_test_util.h"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "brel-base/sync.h"

namespace realize_test_cases {

namespace {

using namespace realize_test;
using testing::ElementsAre;
using testing::HasSubstr;

struct Scene {
  PathTree cur;  // what the working tree holds now
  PathTree tgt;  // the target
  WorkTree wt;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::vector<DiffEntry> changes;

  rz::RealizeRequest request() {
    rz::RealizeRequest r;
    r.repository = cur.t.f.repo;
    r.provider = wt.provider;
    r.changes = std::make_shared<const std::vector<DiffEntry>>(changes);
    r.events = events;
    return r;
  }
  void removed(std::string_view path) { changes.push_back(change(DiffKind::Removed, cur.side(path), cur.absent(path))); }
  void added(std::string_view path) { changes.push_back(change(DiffKind::Added, tgt.absent(path), tgt.side(path))); }
  void modified(std::string_view path) { changes.push_back(change(DiffKind::Modified, cur.side(path), tgt.side(path))); }
  void moved(std::string_view from, std::string_view to) {
    changes.push_back(change(DiffKind::Moved, cur.side(from), tgt.side(to)));
  }
};

// A change list of every kind applied to a working tree: deletions remove a/b/c before
// a/b (so a/b, empty by then, goes too), moves rename, added directories and files and
// modified files are written; one revisionSyncFile per written entry with its size, its
// action and the file flag, and a last progress event with every counter.
TEST(Realize, AppliesEveryKindOfChangeAndReportsIt) {
  Scene s;
  s.cur.file("a/b/c", "c");
  s.cur.file("a-b", "dash");
  s.cur.file("old.txt", "moving");
  s.cur.file("m.txt", "before");
  s.tgt.directory("d");
  s.tgt.file("d/new.txt", "hello");
  s.tgt.file("new.txt", "moving");
  s.tgt.file("m.txt", "after!!");
  s.wt.put("a/b/c", "c");
  s.wt.put("a-b", "dash");
  s.wt.put("a/keep", "a stays: it is not deleted");
  s.wt.put("old.txt", "moving");
  s.wt.put("m.txt", "before");

  s.removed("a/b");
  s.removed("a-b");
  s.removed("a/b/c");
  s.added("d");
  s.added("d/new.txt");
  s.moved("old.txt", "new.txt");
  s.modified("m.txt");
  auto r = s.request();
  auto progress = r.progress;
  auto done = run(rz::realize(std::move(r)));
  ASSERT_TRUE(done) << all_text(done.error());

  EXPECT_FALSE(s.wt.exists("a/b"));
  EXPECT_FALSE(s.wt.exists("a-b"));
  EXPECT_EQ(s.wt.text("a/keep"), "a stays: it is not deleted");
  EXPECT_EQ(s.wt.text("d/new.txt"), "hello");
  EXPECT_FALSE(s.wt.exists("old.txt"));
  EXPECT_EQ(s.wt.text("new.txt"), "moving");
  EXPECT_EQ(s.wt.text("m.txt"), "after!!");

  // Deletions from the disk send no event; every other entry does, in list order.
  EXPECT_THAT(s.events->files(),
              ElementsAre(rz::SyncFileEvent{"d", 0, 1, false}, rz::SyncFileEvent{"d/new.txt", 5, 1, true},
                          rz::SyncFileEvent{"new.txt", 6, 3, true}, rz::SyncFileEvent{"m.txt", 7, 0, true}));
  const auto last = s.events->progress().back();
  EXPECT_EQ(last, progress->snapshot());
  EXPECT_EQ(last.file_delete_total, 3u);
  EXPECT_EQ(last.file_delete, 3u);
  EXPECT_EQ(last.file_update_total, 3u);
  EXPECT_EQ(last.bytes_update_total, 5u + 6u + 7u);
  EXPECT_EQ(last.file_update, 2u) << "the moved file with unchanged content is renamed, not written";
  EXPECT_EQ(last.bytes_update, 5u + 7u);
  EXPECT_TRUE(last.discovery_complete);
}

// Deletions are handled deepest path first: a/b/c, a/b, a-b ('/' sorts above '-'). With
// the working tree skipped every deletion is reported, which shows the order.
TEST(Realize, DeletesDeepestPathFirst) {
  Scene s;
  s.cur.file("a/b/c", "c");
  s.cur.file("a-b", "x");
  s.removed("a-b");
  s.removed("a/b");
  s.removed("a/b/c");
  auto r = s.request();
  r.skip_working_tree = true;
  ASSERT_TRUE(run(rz::realize(std::move(r))));
  EXPECT_THAT(s.events->files(),
              ElementsAre(rz::SyncFileEvent{"a/b/c", 0, 2, true}, rz::SyncFileEvent{"a/b", 0, 2, false},
                          rz::SyncFileEvent{"a-b", 0, 2, true}));
}

// An empty list still runs discovery and ends with a progress event showing discovery
// complete and nothing to do.
TEST(Realize, EmptyListReportsCompletedDiscovery) {
  Scene s;
  ASSERT_TRUE(run(rz::realize(s.request())));
  const auto progress = s.events->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (rz::SyncProgressData{0, 0, 0, 0, 0, 0, 0, 0, true}));
  EXPECT_TRUE(s.events->files().empty());
}

// A file that cannot be removed is tried 11 times, with waits of about 2, 4, ... 500 ms
// between the tries; then the realization fails and the deletions after it are not done.
// Progress events keep coming every 100 ms while it waits.
TEST(Realize, LockedFileIsTriedElevenTimesThenFails) {
  Scene s;
  s.cur.file("a", "a");
  s.cur.file("b", "b");
  s.wt.put("a", "a");
  // A non-empty directory where the state has the file "b": its removal always fails.
  s.wt.put("b/inside", "x");
  s.removed("a");
  s.removed("b");
  auto r = s.request();
  std::vector<std::chrono::nanoseconds> waits;
  r.retry_sleep = [&waits](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    waits.push_back(d);
    co_await brel_base::sync::sleep_for(std::chrono::milliseconds(40));
    co_return true;
  };
  auto done = run(rz::realize(std::move(r)));
  ASSERT_FALSE(done);
  EXPECT_THAT(all_text(done.error()), HasSubstr("Failed to remove file or directory from local file system b"));
  EXPECT_TRUE(s.wt.exists("a")) << "the deletion after the failing one is not done";
  ASSERT_EQ(waits.size(), 10u);
  const std::uint64_t nominal[] = {2, 4, 8, 16, 32, 64, 128, 256, 500, 500};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const double ms = std::chrono::duration<double, std::milli>(waits[i]).count();
    const double spread = std::min(nominal[i] * 0.5, 100.0);
    EXPECT_GE(ms, nominal[i] - spread - 1) << "wait " << i;
    EXPECT_LE(ms, nominal[i] + spread + 1) << "wait " << i;
  }
  EXPECT_GE(s.events->progress().size(), 3u) << "about 400 ms of waiting";
}

// A deleted directory that still holds a file the state does not know stays with that
// file; only what was removed is counted and staged as deleted.
TEST(Realize, DirectoryWithUntrackedContentStaysAndIsNotStaged) {
  Scene s;
  s.cur.file("keep/tracked.txt", "t");
  s.wt.put("keep/tracked.txt", "t");
  s.wt.put("keep/untracked.txt", "mine");
  s.removed("keep");
  s.removed("keep/tracked.txt");
  auto r = s.request();
  r.staged = s.cur.t.state;
  auto progress = r.progress;
  auto done = run(rz::realize(std::move(r)));
  ASSERT_TRUE(done) << all_text(done.error());
  EXPECT_FALSE(s.wt.exists("keep/tracked.txt"));
  EXPECT_EQ(s.wt.text("keep/untracked.txt"), "mine");
  EXPECT_EQ(progress->file_delete.load(), 1u);
  EXPECT_EQ(progress->file_delete_total.load(), 2u);
  EXPECT_EQ(s.cur.t.flags(s.cur.id("keep/tracked.txt")) & F::StagedDelete, F::StagedDelete);
  EXPECT_EQ(s.cur.t.flags(s.cur.id("keep")) & F::StagedDelete & ~F::Staged, 0)
      << "the directory stayed on disk: its deletion is not staged";
}

// A move whose rename fails (the source is gone) never removes what is at the target: a
// user's directory there stays with its content. A moved file with unchanged content
// whose rename failed is written from its node, so it exists afterwards.
TEST(Realize, FailedMoveKeepsTargetAndWritesTheFile) {
  Scene s;
  s.cur.file("gone.txt", "same");
  s.cur.file("gone2.txt", "other");
  s.tgt.file("here.txt", "same");
  s.tgt.file("userdir", "other");
  s.wt.put("userdir/precious.txt", "do not lose");
  s.moved("gone.txt", "here.txt");
  s.moved("gone2.txt", "userdir");
  auto done = run(rz::realize(s.request()));
  EXPECT_EQ(s.wt.text("userdir/precious.txt"), "do not lose");
  EXPECT_EQ(s.wt.text("here.txt"), "same");
  ASSERT_FALSE(done) << "a file cannot be written over the user's directory";
  EXPECT_THAT(all_text(done.error()), HasSubstr("Failed to sync file userdir"));
}

// With the working tree skipped (a dry run) nothing on disk changes and no file-mtime
// record is queued; every change is still reported and counted.
TEST(Realize, SkippedWorkingTreeWritesNothing) {
  Scene s;
  s.cur.file("del.txt", "d");
  s.cur.file("old.txt", "o");
  s.tgt.file("new.txt", "o");
  s.tgt.file("add.txt", "added");
  s.tgt.directory("dir");
  s.wt.put("del.txt", "d");
  s.wt.put("old.txt", "o");
  s.removed("del.txt");
  s.moved("old.txt", "new.txt");
  s.added("add.txt");
  s.added("dir");
  auto r = s.request();
  r.skip_working_tree = true;
  auto records = std::make_shared<st::FileMtimeRecords>();
  records->instance.fill(7);
  r.mtime_records = records;
  auto progress = r.progress;
  ASSERT_TRUE(run(rz::realize(std::move(r))));
  EXPECT_TRUE(s.wt.exists("del.txt"));
  EXPECT_TRUE(s.wt.exists("old.txt"));
  EXPECT_FALSE(s.wt.exists("new.txt"));
  EXPECT_FALSE(s.wt.exists("add.txt"));
  EXPECT_FALSE(s.wt.exists("dir"));
  EXPECT_TRUE(s.wt.provider->take_file_mtimes().empty());
  EXPECT_EQ(s.events->file_paths(), (std::vector<std::string>{"del.txt", "new.txt", "add.txt", "dir"}));
  EXPECT_EQ(progress->file_delete.load(), 1u);
}

// Written files queue their file-mtime records under the repository's instance.
TEST(Realize, WrittenFilesQueueTheirModificationTimes) {
  Scene s;
  s.tgt.file("a.txt", "aaa");
  s.added("a.txt");
  auto r = s.request();
  auto records = std::make_shared<st::FileMtimeRecords>();
  records->instance.fill(7);
  r.mtime_records = records;
  ASSERT_TRUE(run(rz::realize(std::move(r))));
  auto queued = s.wt.provider->take_file_mtimes();
  auto list = std::move(queued).into_records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, bfs::realize::file_mtime_key(records->instance, "a.txt"));
  EXPECT_NE(list[0].mtime, 0u);
}

// A directory entry where a file stands fails with "Failed to create directory {}"; one
// that exists as a directory is accepted.
TEST(Realize, DirectoryEntryOverAFileFails) {
  Scene s;
  s.tgt.directory("there");
  s.tgt.directory("blocked");
  s.wt.mkdir("there");
  s.wt.put("blocked", "a file");
  s.added("there");
  auto ok = run(rz::realize(s.request()));
  EXPECT_TRUE(ok);
  s.changes.clear();
  s.added("blocked");
  auto failed = run(rz::realize(s.request()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(all_text(failed.error()), HasSubstr("Failed to create directory blocked"));
  EXPECT_EQ(s.wt.text("blocked"), "a file");
}

// The event record of a change: the old path for a deletion, the new path otherwise;
// actions 1 to 4 as they are, anything else 0.
TEST(Realize, SyncFileEventRecord) {
  PathTree t;
  t.file("old", "x");
  t.file("new", "x");
  struct Case {
    DiffKind kind;
    const char* path;
    std::uint32_t action;
  };
  const Case cases[] = {
      {DiffKind::Removed, "old", 2},
      {DiffKind::Moved, "new", 3},
      {DiffKind::Added, "new", 1},
      {DiffKind::Modified, "new", 0},
  };
  for (const auto& c : cases) {
    const auto e = rz::sync_file_event(change(c.kind, t.side("old"), t.side("new")), 9, true);
    EXPECT_EQ(e, (rz::SyncFileEvent{c.path, 9, c.action, true})) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(rz::event_action(4), 4u);
  EXPECT_EQ(rz::event_action(5), 0u);
}

}  // namespace
}  // namespace realize_test_cases
