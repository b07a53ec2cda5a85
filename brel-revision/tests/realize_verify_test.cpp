// The check of each change against the working tree before realization: realize, skip
// (the local version stays) or refuse with LocalModifications, for every combination of
// what the disk holds, what the current revision holds and what comes in.
#include "brel-revision/realize.h"

#include "brel-revision/tests/realize_test_util.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "brel-base/test_support/log_capture.h"
#include "brel-revision/state_lookup.h"
#include "brel-revision/state_writer.h"

namespace realize_verify_test_cases {

namespace {

using namespace realize_test;
using brel_base::test_support::LogCapture;
using testing::HasSubstr;

enum class Disk { Missing, File, Dir, DirEditedFile, DirUntracked };
enum class Held { None, File, Dir, DirWithFile };
enum class Outcome { Realize, Skip, Refuse };

struct Verify {
  PathTree cur;
  PathTree tgt;
  WorkTree wt;
  std::shared_ptr<rz::VerifyContext> context = std::make_shared<rz::VerifyContext>();

  Verify() {
    context->repository = cur.t.f.repo;
    context->current = cur.t.state;
    context->provider = wt.provider;
    auto records = std::make_shared<st::FileMtimeRecords>();
    records->instance.fill(7);
    context->mtime_records = records;
  }
  rz::RealizeResult<std::optional<DiffEntry>> check(DiffEntry c) { return run(rz::verify_change(context, std::move(c))); }
  bool mtime_queued() { return !wt.provider->take_file_mtimes().empty(); }
};

struct Row {
  const char* name;
  Disk disk;
  const char* disk_text;
  Held held;  // the current revision's node at "p"
  DiffKind kind;
  Held incoming;
  const char* incoming_text;
  bool keep_local;
  Outcome outcome;
  const char* line;  // a log line the check writes ("" none checked)
  bool mtime_queued;
};

// One row per decision of the check. Rows "12" and "14" refuse: an incoming file never
// replaces a directory the current revision does not hold, and an incoming directory
// never replaces a modified file.
const Row kRows[] = {
    {"1 missing, kept", Disk::Missing, "", Held::File, DiffKind::Modified, Held::File, "new", true, Outcome::Skip,
     "Keeping modified file as locally deleted: p", false},
    {"2 missing", Disk::Missing, "", Held::File, DiffKind::Modified, Held::File, "new", false, Outcome::Realize, "",
     false},
    {"2 missing, deleted, kept", Disk::Missing, "", Held::File, DiffKind::Removed, Held::None, "", true,
     Outcome::Realize, "", false},
    {"3 unchanged, content kept", Disk::File, "base", Held::File, DiffKind::Modified, Held::File, "base", false,
     Outcome::Skip, "", true},
    {"4 unchanged, new content", Disk::File, "base", Held::File, DiffKind::Modified, Held::File, "new", false,
     Outcome::Realize, "", false},
    {"4 unchanged, deleted", Disk::File, "base", Held::File, DiffKind::Removed, Held::None, "", false,
     Outcome::Realize, "", false},
    {"6 edited, deleted, kept", Disk::File, "edited", Held::File, DiffKind::Removed, Held::None, "", true,
     Outcome::Skip, "Keeping deleted file as locally modified: p", false},
    {"7 edited, deleted", Disk::File, "edited", Held::File, DiffKind::Removed, Held::None, "", false,
     Outcome::Refuse, "Deleted file is currently modified in file system: p", false},
    {"8 directory, deleted, kept", Disk::Dir, "", Held::Dir, DiffKind::Removed, Held::None, "", true, Outcome::Skip,
     "Keeping modified/deleted file as a local directory: p", false},
    {"9 directory with an edited file, deleted", Disk::DirEditedFile, "", Held::DirWithFile, DiffKind::Removed,
     Held::None, "", false, Outcome::Refuse, "Deleted directory has modified files in file system: p", false},
    {"9 directory with an untracked file, deleted", Disk::DirUntracked, "", Held::DirWithFile, DiffKind::Removed,
     Held::None, "", false, Outcome::Realize, "", false},
    {"10 directory, incoming directory", Disk::Dir, "", Held::None, DiffKind::Added, Held::Dir, "", false,
     Outcome::Realize, "", false},
    {"11 directory, incoming file, kept", Disk::Dir, "", Held::None, DiffKind::Added, Held::File, "new", true,
     Outcome::Skip, "Keeping modified/deleted file as a local directory: p", false},
    {"12 user directory, incoming file", Disk::Dir, "", Held::None, DiffKind::Added, Held::File, "new", false,
     Outcome::Refuse, "Local directory is in the way of an incoming file: p", false},
    {"12 tracked directory, incoming file", Disk::Dir, "", Held::Dir, DiffKind::Added, Held::File, "new", false,
     Outcome::Realize, "", false},
    {"13 edited file, incoming directory, kept", Disk::File, "edited", Held::File, DiffKind::Modified, Held::Dir, "",
     true, Outcome::Skip, "Keeping created directory as a locally modified file: p", false},
    {"14 edited file, incoming directory", Disk::File, "edited", Held::File, DiffKind::Modified, Held::Dir, "", false,
     Outcome::Refuse, "Locally modified file is in the way of an incoming directory: p", false},
    {"15 edited file equal to the incoming one", Disk::File, "new", Held::File, DiffKind::Modified, Held::File, "new",
     false, Outcome::Skip, "", true},
    {"15 untracked file equal to an added one", Disk::File, "new", Held::None, DiffKind::Added, Held::File, "new",
     false, Outcome::Skip, "", true},
    {"15 edited file, kept", Disk::File, "edited", Held::File, DiffKind::Modified, Held::File, "new", true,
     Outcome::Skip, "Keeping modified file as locally modified: p", false},
    {"15 edited file", Disk::File, "edited", Held::File, DiffKind::Modified, Held::File, "new", false, Outcome::Refuse,
     "File has local changes: p (incoming size 3 bytes, file system size 6 bytes)", false},
    {"15 untracked file, added", Disk::File, "edited", Held::None, DiffKind::Added, Held::File, "new", false,
     Outcome::Refuse, "File has local changes: p (incoming size 3 bytes, file system size 6 bytes)", false},
};

TEST(VerifyChange, DecisionTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Verify v;
    v.context->keep_local = row.keep_local;
    switch (row.held) {
      case Held::None:
        break;
      case Held::File:
        v.cur.file("p", "base");
        break;
      case Held::Dir:
        v.cur.directory("p");
        break;
      case Held::DirWithFile:
        v.cur.file("p/f", "base");
        break;
    }
    switch (row.disk) {
      case Disk::Missing:
        break;
      case Disk::File:
        v.wt.put("p", row.disk_text);
        break;
      case Disk::Dir:
        v.wt.mkdir("p");
        break;
      case Disk::DirEditedFile:
        v.wt.put("p/f", "edited");
        break;
      case Disk::DirUntracked:
        v.wt.put("p/f", "base");
        v.wt.put("p/extra", "new");
        break;
    }
    if (row.incoming == Held::File) v.tgt.file("p", row.incoming_text);
    if (row.incoming == Held::Dir) v.tgt.directory("p");
    const DiffSide old_side = row.held == Held::None ? v.cur.absent("p") : v.cur.side("p");
    const DiffSide new_side = row.incoming == Held::None ? v.cur.absent("p") : v.tgt.side("p");
    const DiffEntry c = change(row.kind, old_side, new_side);

    LogCapture log(2);
    auto verdict = v.check(c);
    // Every row runs, whatever an earlier row gave.
    switch (row.outcome) {
      case Outcome::Realize:
        EXPECT_TRUE(verdict && verdict->has_value()) << (verdict ? "skipped" : all_text(verdict.error()));
        break;
      case Outcome::Skip:
        EXPECT_TRUE(verdict && !verdict->has_value()) << (verdict ? "realized" : all_text(verdict.error()));
        break;
      case Outcome::Refuse:
        EXPECT_FALSE(verdict) << "realized or skipped";
        if (!verdict) {
          EXPECT_TRUE(verdict.error().inner.is<es::LocalModifications>()) << all_text(verdict.error());
          EXPECT_THAT(verdict.error().to_string(), HasSubstr("Local modifications prevent synchronization"));
        }
        break;
    }
    if (*row.line) {
      EXPECT_EQ(log.count(row.line), 1u) << row.line;
    }
    EXPECT_EQ(v.mtime_queued(), row.mtime_queued);
  }
}

// A file found unchanged counts in the unchanged counter when its change is realized; a
// file found modified counts in the modified counter.
TEST(VerifyChange, CountsUnchangedAndModifiedFiles) {
  Verify v;
  v.cur.file("same", "base");
  v.cur.file("edited", "base");
  v.tgt.file("same", "new");
  v.tgt.file("edited", "base2");
  v.wt.put("same", "base");
  v.wt.put("edited", "base!");
  v.context->keep_local = true;
  ASSERT_TRUE(v.check(change(DiffKind::Modified, v.cur.side("same"), v.tgt.side("same"))));
  ASSERT_TRUE(v.check(change(DiffKind::Modified, v.cur.side("edited"), v.tgt.side("edited"))));
  EXPECT_EQ(v.context->counters->unchanged(), 1u);
  EXPECT_EQ(v.context->counters->modified(), 1u);
}

// In a dry run a file that already holds the incoming content is skipped without queueing
// its modification time.
TEST(VerifyChange, DryRunQueuesNoModificationTime) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    Verify v;
    v.cur.file("p", "base");
    v.tgt.file("p", "new");
    v.wt.put("p", "new");
    v.context->dry_run = dry_run;
    auto verdict = v.check(change(DiffKind::Modified, v.cur.side("p"), v.tgt.side("p")));
    ASSERT_TRUE(verdict) << all_text(verdict.error());
    EXPECT_FALSE(verdict->has_value());
    EXPECT_EQ(v.mtime_queued(), !dry_run);
  }
}

// A local file that equals the node the change starts from (not the current revision's)
// is what the change replaces: realized.
TEST(VerifyChange, FileEqualToTheStartingNodeIsRealized) {
  Verify v;
  PathTree other;
  v.cur.file("p", "base");
  other.file("p", "older");
  v.tgt.file("p", "new");
  v.wt.put("p", "older");
  auto verdict = v.check(change(DiffKind::Modified, other.side("p"), v.tgt.side("p")));
  ASSERT_TRUE(verdict) << all_text(verdict.error());
  EXPECT_TRUE(verdict->has_value());
}

// A deleted link is checked like a directory whose whole tree goes: a file the user added
// below it refuses the deletion; keep_local skips it; force realizes it unchecked.
TEST(VerifyChange, DeletedLinkIsCheckedLikeADirectory) {
  struct Case {
    bool keep_local;
    bool force;
    Outcome outcome;
  };
  const Case cases[] = {{false, false, Outcome::Refuse}, {true, false, Outcome::Skip}, {false, true, Outcome::Realize}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("keep_local {} force {}", k.keep_local, k.force));
    Verify v;
    const brel_storage::fragment::Context linked_id{9, 9, 9};
    auto linked_repo = st::connect_remote(v.cur.t.f.repo, linked_id);
    Tree linked;
    auto pinned = run(st::write_all(linked.state, linked_repo));
    ASSERT_TRUE(pinned) << pinned.error().to_string();
    v.cur.t.add(1, 0, "lnk", F::Link);
    v.cur.t.change(1, [&](node::Node& n) { n.address = node::Address{*pinned, linked_id}; });
    v.cur.ids["lnk"] = 1;
    v.cur.next_id = 2;
    v.wt.put("lnk/mine.txt", "not in the linked state");
    v.context->keep_local = k.keep_local;
    v.context->force = k.force;
    auto verdict = v.check(change(DiffKind::Removed, v.cur.side("lnk"), v.cur.absent("lnk")));
    switch (k.outcome) {
      case Outcome::Refuse:
        ASSERT_FALSE(verdict);
        EXPECT_TRUE(verdict.error().inner.is<es::LocalModifications>()) << all_text(verdict.error());
        break;
      case Outcome::Skip:
        ASSERT_TRUE(verdict) << all_text(verdict.error());
        EXPECT_FALSE(verdict->has_value());
        break;
      case Outcome::Realize:
        ASSERT_TRUE(verdict) << all_text(verdict.error());
        EXPECT_TRUE(verdict->has_value());
        break;
    }
  }
}

// verify_changes keeps what is to be realized, sorted by path, and returns the first
// refusal.
TEST(VerifyChange, VerifyChangesSortsAndStopsAtARefusal) {
  Verify v;
  v.cur.file("b", "base");
  v.cur.file("a", "base");
  v.tgt.file("b", "new");
  v.tgt.file("a", "new");
  v.wt.put("a", "base");
  v.wt.put("b", "base");
  auto changes = std::make_shared<const std::vector<DiffEntry>>(std::vector<DiffEntry>{
      change(DiffKind::Modified, v.cur.side("b"), v.tgt.side("b")),
      change(DiffKind::Modified, v.cur.side("a"), v.tgt.side("a"))});
  auto kept = run(rz::verify_changes(changes, v.context));
  ASSERT_TRUE(kept) << all_text(kept.error());
  ASSERT_EQ((*kept)->size(), 2u);
  EXPECT_EQ((**kept)[0].path().as_str(), "a");
  EXPECT_EQ((**kept)[1].path().as_str(), "b");

  v.wt.put("b", "edited");
  auto refused = run(rz::verify_changes(changes, v.context));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().inner.is<es::LocalModifications>());
}

}  // namespace
}  // namespace realize_verify_test_cases
