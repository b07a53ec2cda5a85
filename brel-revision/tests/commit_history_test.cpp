// The history weave: where the pointers of a file-metadata entry lie, which entries the
// parent's changes and a merge's changes point back to, and the revision number.
#include "brel-revision/commit_history.h"

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-revision/tests/state_tree_test_util.h"

namespace commit_history_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace ch = brel_revision::change;
namespace st = brel_revision::state;
using state_test::hash_of;
using state_test::run;
using state_test::Tree;
using F = brel_revision::node::NodeFlags;

TEST(FileHistory, LiesInTheLastEightyBytesOfTheEntry) {
  cm::FileHistory h;
  h.branch_revision = hash_of(0xA1);
  h.merge_revision = hash_of(0xB2);
  h.branch_node = 0x01020304;
  h.merge_node = 0x05060708;
  h.branch_action = 0x0A0B;
  h.merge_action = 0x0C0D;
  h.branch_bits = 0x0E0F;
  h.merge_bits = 0x1011;
  st::FileMetadataEntry entry{};
  entry.fill(0x77);
  h.write(entry);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(entry[i], 0x77) << i;
  EXPECT_EQ(entry[48], 0xA1);
  EXPECT_EQ(entry[80], 0xB2);
  EXPECT_EQ(entry[112], 0x04);
  EXPECT_EQ(entry[115], 0x01);
  EXPECT_EQ(entry[116], 0x08);
  EXPECT_EQ(entry[120], 0x0B);
  EXPECT_EQ(entry[122], 0x0D);
  EXPECT_EQ(entry[124], 0x0F);
  EXPECT_EQ(entry[127], 0x10);
  EXPECT_EQ(cm::FileHistory::read(entry), h);
}

// Builds states in one repository: each `fresh` starts a new one in the tree helper.
struct Weave {
  Tree t;

  void fresh() {
    t.state = st::State::create();
    t.held.clear();
    ASSERT_TRUE(run(st::State::read_tree_header(t.state, t.f.repo)));
  }
  void changes(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& records) {
    auto list = std::make_shared<ch::ChangeList>();
    for (const auto& [id, flags] : records) list->push(id, flags);
    auto written = run(cm::write_delta_block(t.f.repo, t.state, list, nullptr));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  void set_history(std::uint32_t id, const cm::FileHistory& h) {
    auto block = run(st::State::load_file_metadata(t.state, t.f.repo, id / 512));
    ASSERT_TRUE(block);
    {
      std::unique_lock g((*block)->lock);
      h.write((*block)->buffer.data() + st::kBlockTableHeaderBytes + st::kBlockTableEntryBytes * (id % 512));
      (*block)->flag = true;
    }
    t.state->track_dirty_file_metadata_block(*block, id / 512);
    t.state->mark_modified();
  }
  st::Hash store(std::uint64_t number) {
    // The helper writes entries straight into the blocks: mark them for the write.
    EXPECT_TRUE(run(st::mark_block_for_rewrite(t.state, t.f.repo, 0)));
    t.state->set_revision_number(number);
    t.state->mark_modified();
    auto written = t.f.write(t.state);
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }
  cm::FileHistory history(std::uint32_t id) {
    auto block = run(st::State::load_file_metadata(t.state, t.f.repo, id / 512));
    EXPECT_TRUE(block);
    return cm::FileHistory::read((*block)->read_entry(id % 512));
  }
};

TEST(WeaveHistory, ARevisionWithoutParentsIsNumberOne) {
  Weave w;
  auto woven = run(cm::weave_history(w.t.state, w.t.f.repo, false));
  ASSERT_TRUE(woven) << woven.error().to_string();
  EXPECT_EQ(w.t.state->revision_number(), 1u);
  EXPECT_TRUE(w.t.state->dirty_lists().file_metadata_blocks.empty());
}

TEST(WeaveHistory, NodesTheParentChangedPointToIt) {
  Weave w;
  w.changes({{2, F::File | F::StagedAdd}, {3, F::File | F::StagedModify}, {4, F::File | F::StagedDelete}});
  const st::Hash parent = w.store(12);

  w.fresh();
  cm::FileHistory earlier;
  earlier.branch_revision = hash_of(0x33);
  earlier.branch_node = 5;
  w.set_history(5, earlier);
  w.t.state->set_parent(parent);
  brel_base::test_support::LogCapture logs;
  auto woven = run(cm::weave_history(w.t.state, w.t.f.repo, false));
  ASSERT_TRUE(woven) << woven.error().to_string();

  cm::FileHistory added;
  added.branch_revision = parent;
  added.branch_node = 2;
  added.branch_action = 1;
  EXPECT_EQ(w.history(2), added);
  cm::FileHistory modified;
  modified.branch_revision = parent;
  modified.branch_node = 3;
  modified.branch_action = 0;
  modified.branch_bits = 1;
  EXPECT_EQ(w.history(3), modified);
  EXPECT_EQ(w.history(4), cm::FileHistory{});  // a deletion points nowhere
  EXPECT_EQ(w.history(5), earlier);            // untouched by the parent
  EXPECT_EQ(w.t.state->revision_number(), 13u);
  EXPECT_THAT(logs.messages(static_cast<std::uint32_t>(brel_base::log::LogLevel::Info)),
              testing::Contains("Stored history for 2 nodes"));
}

TEST(WeaveHistory, AParentThatOnlyDeletedWritesNothing) {
  Weave w;
  w.changes({{4, F::File | F::StagedDelete}});
  const st::Hash parent = w.store(3);
  w.fresh();
  w.t.state->set_parent(parent);
  brel_base::test_support::LogCapture logs;
  ASSERT_TRUE(run(cm::weave_history(w.t.state, w.t.f.repo, false)));
  EXPECT_TRUE(w.t.state->dirty_lists().file_metadata_blocks.empty());
  EXPECT_THAT(logs.messages(static_cast<std::uint32_t>(brel_base::log::LogLevel::Info)), testing::IsEmpty());
  EXPECT_EQ(w.t.state->revision_number(), 4u);
}

TEST(WeaveHistory, AMergePointsToTheMergedLine) {
  Weave w;
  // The merged line: "a" (1) and "moved" (2) changed there; "a" last changed before in X.
  w.fresh();
  w.t.add(1, 0, "a", F::File);
  w.t.add(2, 0, "moved", F::File);
  cm::FileHistory theirs;
  theirs.branch_revision = hash_of(0x58);
  theirs.branch_action = 3;
  theirs.branch_bits = 1;
  w.set_history(1, theirs);
  w.changes({{1, F::File | F::StagedModify}, {2, F::File | F::StagedModify}});
  const st::Hash other = w.store(40);
  // The own line's parent changed nothing.
  w.fresh();
  const st::Hash parent = w.store(12);
  // The merge: "a" is node 5 here and came in by the merge; "moved" is gone.
  w.fresh();
  w.t.add(5, 0, "a", F::File);
  w.changes({{5, F::File | F::StagedMerge}});
  w.t.state->set_parent(parent);
  w.t.state->set_other_parent(other);

  brel_base::test_support::LogCapture logs;
  auto woven = run(cm::weave_history(w.t.state, w.t.f.repo, false));
  ASSERT_TRUE(woven) << woven.error().to_string();
  const cm::FileHistory a = w.history(5);
  EXPECT_EQ(a.merge_revision, other);  // the merged line's own change wins
  EXPECT_EQ(a.merge_node, 1u);
  EXPECT_EQ(a.merge_action, 0);
  EXPECT_EQ(a.merge_bits, 3);
  EXPECT_EQ(a.branch_revision, st::Hash{});
  EXPECT_EQ(w.t.state->revision_number(), 41u);
  EXPECT_THAT(logs.messages(static_cast<std::uint32_t>(brel_base::log::LogLevel::Debug)),
              testing::Contains("Ignore weaving history for path that does not exist in current state: moved"));
}

TEST(WeaveHistory, MergedNodesTakeTheMergedLinesPointer) {
  Weave w;
  // The merged line changed nothing itself; its "a" (1) last changed in X.
  w.fresh();
  w.t.add(1, 0, "a", F::File);
  cm::FileHistory theirs;
  theirs.branch_revision = hash_of(0x58);
  theirs.branch_action = 3;
  theirs.branch_bits = 1;
  w.set_history(1, theirs);
  const st::Hash other = w.store(7);
  w.fresh();
  w.t.add(5, 0, "a", F::File);
  w.t.add(6, 0, "b", F::File);  // not in the merged line: left alone
  w.changes({{5, F::File | F::StagedMerge}, {6, F::File | F::StagedMerge}});
  w.t.state->set_other_parent(other);
  auto woven = run(cm::weave_history(w.t.state, w.t.f.repo, false));
  ASSERT_TRUE(woven) << woven.error().to_string();
  cm::FileHistory a;
  a.merge_revision = hash_of(0x58);
  a.merge_node = 1;
  a.merge_action = 3;
  a.merge_bits = 3;
  EXPECT_EQ(w.history(5), a);
  EXPECT_EQ(w.history(6), cm::FileHistory{});
  EXPECT_EQ(w.t.state->revision_number(), 8u);
}

TEST(WeaveHistory, AnUnreadableParentFails) {
  Weave w;
  w.t.state->set_parent(hash_of(0x99));
  auto woven = run(cm::weave_history(w.t.state, w.t.f.repo, false));
  ASSERT_FALSE(woven);
  EXPECT_THAT(woven.error().debug_string(),
              testing::HasSubstr("Failed deserializing parent state " + std::string(64, '9') + " when weaving history"));
}

}  // namespace

}  // namespace commit_history_test_cases
