// The working-tree side of a sync: conflict side files, realization inside one provider
// operation (its start and finish failures), and the working-tree update of a revision
// sync, dry run included.
#include "brel-revision/sync_realize.h"

#include "brel-revision/tests/realize_test_util.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace sync_realize_test_cases {

namespace {

using namespace realize_test;
namespace sy = brel_revision::sync;
using testing::HasSubstr;

// The side files named in `present` are made next to a.txt; afterwards none of the three
// is left and a.txt is untouched. A read-only side file goes too.
TEST(RemoveConflictFiles, RemovesWhicheverSideFilesExist) {
  const std::vector<std::vector<std::string>> cases = {
      {"a.txt~mine", "a.txt~theirs", "a.txt~base"}, {"a.txt~theirs"}, {"a.txt~base"}, {}};
  for (const auto& present : cases) {
    SCOPED_TRACE(present.size());
    WorkTree wt;
    wt.put("a.txt", "merged");
    for (const auto& name : present) wt.put(name, "side");
    if (!present.empty()) ::chmod((wt.root() / present.front()).c_str(), 0444);
    run(sy::remove_conflict_files(wt.provider, SharedNodePath::from_text("a.txt")));
    for (const char* name : {"a.txt~mine", "a.txt~theirs", "a.txt~base"}) EXPECT_FALSE(wt.exists(name)) << name;
    EXPECT_EQ(wt.text("a.txt"), "merged");
  }
}

// A factory whose providers are already finished: finishing the operation fails.
class FinishedFactory final : public bfs::FilesystemProviderFactory {
 public:
  explicit FinishedFactory(stdfs::path root) : root_(std::move(root)) {}
  asio::awaitable<bfs::ProviderResult<bfs::FilesystemProviderRef>> start_operation() const override {
    auto provider = std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{root_});
    auto finishing = provider->finalize(true);
    co_await std::move(finishing);
    co_return provider;
  }

 private:
  stdfs::path root_;
};

struct Changes {
  PathTree cur;
  PathTree tgt;
  WorkTree wt;

  sy::RealizeChangesRequest request(std::vector<DiffEntry> changes) {
    sy::RealizeChangesRequest r;
    r.state = cur.t.state;
    r.repository = cur.t.f.repo;
    r.factory = bfs::operating_system_factory(wt.root());
    r.changes = std::make_shared<const std::vector<DiffEntry>>(std::move(changes));
    return r;
  }
};

// A provider that cannot start an operation: nothing is realized and the caller sees
// "Failed during internal filesystem operation".
TEST(RealizeChanges, FailedStartRealizesNothing) {
  Changes c;
  c.tgt.file("new.txt", "n");
  auto r = c.request({change(DiffKind::Added, c.tgt.absent("new.txt"), c.tgt.side("new.txt"))});
  r.factory = bfs::invalid_factory();
  auto done = run(sy::realize_changes(std::move(r)));
  ASSERT_FALSE(done);
  EXPECT_THAT(all_text(done.error()), HasSubstr("Failed during internal filesystem operation"));
  EXPECT_FALSE(c.wt.exists("new.txt"));
}

// A failure to finish the operation wins over the realization's own failure.
TEST(RealizeChanges, FinishFailureWinsOverTheRealizationsFailure) {
  Changes c;
  c.tgt.directory("blocked");
  c.wt.put("blocked", "a file");
  auto r = c.request({change(DiffKind::Added, c.tgt.absent("blocked"), c.tgt.side("blocked"))});
  r.factory = std::make_shared<FinishedFactory>(c.wt.root());
  auto done = run(sy::realize_changes(std::move(r)));
  ASSERT_FALSE(done);
  const std::string text = all_text(done.error());
  EXPECT_THAT(text, HasSubstr("Failed during internal filesystem operation"));
  EXPECT_THAT(text, HasSubstr("Failed to finish filesystem operation"));
  EXPECT_THAT(text, testing::Not(HasSubstr("Failed to create directory")));
}

// Applied changes are written and their file-mtime records handed back; state-only
// realization writes nothing to the working tree but stages.
TEST(RealizeChanges, WritesOrOnlyStages) {
  for (const bool state_only : {false, true}) {
    SCOPED_TRACE(state_only);
    Changes c;
    c.cur.directory("d");
    c.tgt.file("d/new.txt", "hello");
    auto r = c.request({change(DiffKind::Added, c.cur.absent("d/new.txt"), c.tgt.side("d/new.txt"))});
    auto records = std::make_shared<st::FileMtimeRecords>();
    records->instance.fill(3);
    r.mtime_records = records;
    r.state_only = state_only;
    auto done = run(sy::realize_changes(std::move(r)));
    ASSERT_TRUE(done) << all_text(done.error());
    EXPECT_EQ(c.wt.exists("d/new.txt"), !state_only);
    EXPECT_EQ(done->written.empty(), state_only);
    auto staged = run(st::State::find_path(c.cur.t.state, c.cur.t.f.repo, "d/new.txt", 0));
    ASSERT_TRUE(staged) << staged.error().to_string();
    EXPECT_EQ(c.cur.t.flags(static_cast<std::uint32_t>(staged->node)) & F::StagedAdd, F::StagedAdd);
  }
}

// The working-tree update of a revision sync: the target is written unless it is a dry
// run, which leaves every file and the file-mtime queue alone; a local edit refuses the
// update before anything is written.
TEST(UpdateWorkingTree, WritesTheTargetOrNothing) {
  struct Case {
    const char* name;
    bool dry_run;
    bool edit;
  };
  const Case cases[] = {{"sync", false, false}, {"dry run", true, false}, {"local edit", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PathTree cur;
    PathTree tgt;
    tgt.t.f = cur.t.f;  // one repository holds both states
    WorkTree wt;
    cur.file("keep.txt", "k");
    cur.file("del.txt", "d");
    cur.file("mod.txt", "old");
    tgt.file("keep.txt", "k");
    tgt.file("mod.txt", "new!");
    tgt.file("add/new.txt", "a");
    wt.put("keep.txt", "k");
    wt.put("del.txt", "d");
    wt.put("mod.txt", k.edit ? "mine" : "old");

    sy::UpdateRequest r;
    r.repository = cur.t.f.repo;
    r.factory = bfs::operating_system_factory(wt.root());
    r.current = cur.t.state;
    r.target = tgt.t.state;
    auto records = std::make_shared<st::FileMtimeRecords>();
    records->instance.fill(5);
    r.mtime_records = records;
    r.dry_run = k.dry_run;
    auto done = run(sy::update_working_tree(std::move(r)));
    if (k.edit) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().inner.is<es::LocalModifications>()) << all_text(done.error());
      EXPECT_TRUE(wt.exists("del.txt"));
      EXPECT_FALSE(wt.exists("add/new.txt"));
      EXPECT_EQ(wt.text("mod.txt"), "mine");
      continue;
    }
    ASSERT_TRUE(done) << all_text(done.error());
    EXPECT_EQ(wt.text("keep.txt"), "k");
    if (k.dry_run) {
      EXPECT_TRUE(done->empty());
      EXPECT_EQ(wt.text("del.txt"), "d");
      EXPECT_EQ(wt.text("mod.txt"), "old");
      EXPECT_FALSE(wt.exists("add"));
    } else {
      EXPECT_FALSE(done->empty());
      EXPECT_FALSE(wt.exists("del.txt"));
      EXPECT_EQ(wt.text("mod.txt"), "new!");
      EXPECT_EQ(wt.text("add/new.txt"), "a");
    }
  }
}

}  // namespace
}  // namespace sync_realize_test_cases
