// Node flag updates and dirty-mark clearing: the values written, the marker bits of the
// ancestors, the blocks registered with the state, and a change made while the state is
// being written.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace state_flags_test_cases {

namespace {

using namespace state_test;
using st::State;
using testing::ElementsAre;
using F = node::NodeFlags;

constexpr std::uint32_t kA = 512 + 1;  // under the root
constexpr std::uint32_t kB = 512 + 2;  // under A
constexpr std::uint32_t kC = 512 + 3;  // under B

// root -> A -> B -> C, all in block 1, so that block 0 is marked only when a walk
// reaches the root.
Tree chain(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  Tree t(2);
  t.add(kA, 0, "a", a);
  t.add(kB, kA, "b", b);
  t.add(kC, kB, "c", c);
  return t;
}

bool listed(const Tree& t, std::uint64_t index) {
  const auto dirty = t.dirty_indexes();
  return std::find(dirty.begin(), dirty.end(), index) != dirty.end();
}

TEST(NodeFlagUpdate, ValuesAncestorsAndMarkedBlocks) {
  enum Op { Staged, Dirty };
  struct Case {
    const char* name;
    Op op;
    std::uint16_t a, b, c;  // before
    std::uint16_t requested;
    bool force;
    std::uint16_t a_after, b_after, c_after;
    bool node_block_marked, root_block_marked;
  } cases[] = {
      {"modify keeps a conflict", Staged, 0, 0, F::StagedMergeConflict, F::StagedModify, true,
       0x10, 0x10, 0x0C30, true, true},
      {"modify drops resolved, keeps conflict", Staged, 0, 0, F::StagedMergeResolved, F::StagedModify, true,
       0x10, 0x10, 0x0C30, true, true},
      {"modify keeps a merge", Staged, 0, 0, F::StagedMerge, F::StagedModify, true,
       0x10, 0x10, 0x0430, true, true},
      {"add over a dirty modify", Staged, 0, 0, F::DirtyModify, F::StagedAdd, true,
       0x10, 0x10, 0x0058, true, true},
      {"an ancestor with a dirty add", Staged, 0, F::DirtyAdd, 0, F::StagedAdd, true,
       0x10, 0x0018, 0x0050, true, true},
      {"stops at a marked ancestor", Staged, 0x10, 0, 0, F::StagedAdd, true,
       0x10, 0x10, 0x50, true, false},
      {"nothing new without force", Staged, 0, 0, F::StagedModify, F::Staged, false,
       0, 0, F::StagedModify, false, false},
      {"forced same value still walks", Staged, 0, 0, F::StagedAdd, F::StagedAdd, true,
       0x10, 0x10, F::StagedAdd, true, true},
      {"dirty add over a staged modify", Dirty, 0, 0, F::StagedModify, F::DirtyAdd, true,
       0x08, 0x08, 0x0058, true, true},
      {"forced dirty over a dirty add", Dirty, 0, 0, F::DirtyAdd, F::Dirty, true,
       0x08, 0x08, 0x0008, true, true},
      {"dirty modify replaces a staged add's action", Dirty, 0, 0, F::StagedAdd, F::DirtyModify, true,
       0x08, 0x08, 0x0038, true, true},
      {"dirty keeps every merge bit", Dirty, 0, 0, F::StagedMergeResolved, F::DirtyModify, true,
       0x08, 0x08, 0x1C38, true, true},
      {"forced zero clears the dirty group", Dirty, 0, 0, 0x0038, 0, true,
       0x08, 0x08, 0x0010, true, true},
      {"file, link and discarded bits stay", Dirty, 0, 0, 0x8007, F::DirtyAdd, true,
       0x08, 0x08, 0x804F, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t = chain(c.a, c.b, c.c);
    auto r = c.op == Staged ? run(State::set_node_flags(t.state, t.f.repo, kC, c.requested, c.force))
                            : run(State::set_dirty_flags(t.state, t.f.repo, kC, c.requested, c.force));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(t.flags(kC), c.c_after);
    EXPECT_EQ(t.flags(kB), c.b_after);
    EXPECT_EQ(t.flags(kA), c.a_after);
    EXPECT_EQ(t.flags(0), 0);  // the root's own flags are never written
    EXPECT_EQ(listed(t, 1), c.node_block_marked);
    EXPECT_EQ(t.block(1)->modified, c.node_block_marked);
    EXPECT_EQ(listed(t, 0), c.root_block_marked);
    EXPECT_EQ(t.state->is_modified(), c.node_block_marked || c.root_block_marked);
  }
}

TEST(NodeFlagUpdate, RootNoNodeAndBothGroups) {
  for (std::uint32_t id : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    Tree t = chain(0, 0, 0);
    ASSERT_TRUE(run(State::set_node_flags(t.state, t.f.repo, id, F::StagedAdd, true)));
    EXPECT_THAT(t.dirty_indexes(), ElementsAre(0));
    EXPECT_TRUE(t.state->is_modified());
    EXPECT_EQ(t.flags(0), 0);
  }
  Tree t = chain(0, 0, 0);
  ASSERT_TRUE(run(State::set_flags(t.state, t.f.repo, kC, F::StagedModify, F::DirtyModify)));
  EXPECT_EQ(t.flags(kC), 0x38);
  EXPECT_EQ(t.flags(kA), 0x18);
  // Each block is listed once however many of its nodes changed.
  EXPECT_THAT(t.dirty_indexes(), ElementsAre(1, 0));
}

TEST(NodeFlagUpdate, FailedAncestorKeepsTheLowerPart) {
  Tree t(3);
  t.add(2 * 512 + 1, 0, "far");
  t.add(kA, 2 * 512 + 1, "a");
  t.held.erase(2);
  t.lose_block(2);
  EXPECT_FALSE(run(State::set_node_flags(t.state, t.f.repo, kA, F::StagedAdd, true)));
  EXPECT_EQ(t.flags(kA), F::StagedAdd);
  EXPECT_THAT(t.dirty_indexes(), ElementsAre(1));
}

TEST(DirtyMarkClearing, NodesAndAncestors) {
  // root -> a -> b -> f, and a second file g under a.
  struct Case {
    const char* name;
    std::uint16_t a, b, f;
    std::optional<std::uint16_t> g;
    std::uint32_t start;
    std::uint16_t a_after, b_after, f_after;
  } cases[] = {
      {"unstaged file and its directories", 0x08, 0x08, 0x29, std::nullopt, 12, 0, 0, 0x01},
      {"staged file keeps its action", 0x18, 0x18, 0x39, std::nullopt, 12, 0x10, 0x10, 0x31},
      {"another dirty child keeps a", 0x08, 0x08, 0x29, 0x29, 12, 0x08, 0, 0x01},
      {"a directory with a dirty add", 0x08, 0x48, 0x29, std::nullopt, 11, 0, 0, 0x29},
      {"the root", 0x08, 0x08, 0x29, std::nullopt, 0, 0x08, 0x08, 0x29},
      {"no node", 0x08, 0x08, 0x29, std::nullopt, 0xFFFFFFFF, 0x08, 0x08, 0x29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(10, 0, "a", c.a);
    t.add(11, 10, "b", c.b);
    t.add(12, 11, "f", c.f);
    if (c.g) {
      t.add(13, 10, "g", *c.g);
    }
    t.set_flags(0, 0x08);
    ASSERT_TRUE(run(State::clear_dirty_upward(t.state, t.f.repo, c.start)));
    EXPECT_EQ(t.flags(10), c.a_after);
    EXPECT_EQ(t.flags(11), c.b_after);
    EXPECT_EQ(t.flags(12), c.f_after);
    EXPECT_EQ(t.flags(0), 0x08);
    const bool changed = c.start != 0 && c.start != 0xFFFFFFFF;
    EXPECT_EQ(t.dirty_indexes(), changed ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{});
    EXPECT_EQ(t.state->is_modified(), changed);
  }
  // A directory's own mark goes even when a child of it is still dirty.
  Tree t;
  t.add(10, 0, "a", 0x48);
  t.add(11, 10, "f", 0x29);
  ASSERT_TRUE(run(State::clear_dirty_upward(t.state, t.f.repo, 10)));
  EXPECT_EQ(t.flags(10), 0);
}

TEST(DirtyMarkClearing, ParentCircleFails) {
  Tree t;
  t.add(10, 0, "a", 0x08);
  t.add(11, 10, "b", 0x08);
  t.add(12, 11, "f", 0x29);
  t.change(10, [](node::Node& n) { n.parent = 11; });
  auto r = run(State::clear_dirty_upward(t.state, t.f.repo, 12));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().inner.is<es::InvalidNodeHierarchy>()) << error_text(r);
}

// The writer copies the dirty lists, stores the blocks, then clears what it stored. A flag
// update on a block that is already marked registers nothing; when it lands between the
// copy and the clear, the block must stay dirty and the state modified, or the change
// never reaches a stored state.
TEST(NodeFlagUpdate, ChangeDuringAWriteIsKeptForTheNext) {
  struct Case {
    const char* name;
    bool change_during_write;
  } cases[] = {{"no change meanwhile: cleared", false}, {"change meanwhile: kept", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(10, 0, "a");
    t.add(11, 0, "b");
    ASSERT_TRUE(run(State::set_dirty_flags(t.state, t.f.repo, 10, F::DirtyModify, true)));
    auto first = t.f.write(t.state);
    ASSERT_TRUE(first) << error_text(first);

    ASSERT_TRUE(run(State::set_dirty_flags(t.state, t.f.repo, 10, F::DirtyAdd, true)));
    // The writer's steps, with the update in between.
    const std::uint64_t changes = t.state->change_count();
    const st::DirtyLists copied = t.state->dirty_lists();
    if (c.change_during_write) {
      ASSERT_TRUE(run(State::set_dirty_flags(t.state, t.f.repo, 11, F::DirtyAdd, true)));
    }
    ASSERT_TRUE(t.state->clear_modified_if_unchanged(changes));
    t.state->clear_dirty(copied);

    EXPECT_EQ(t.state->is_modified(), c.change_during_write);
    EXPECT_EQ(t.block(0)->modified, c.change_during_write);
    EXPECT_EQ(t.dirty_indexes(), c.change_during_write ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{});
    if (!c.change_during_write) continue;
    // The next write stores the change.
    auto second = t.f.write(t.state);
    ASSERT_TRUE(second) << error_text(second);
    auto loaded = t.f.load(*second);
    ASSERT_TRUE(loaded);
    auto entry = run(State::node(*loaded, t.f.repo, 11));
    ASSERT_TRUE(entry) << error_text(entry);
    EXPECT_EQ(entry->flags, F::DirtyAdd);
  }
}

}  // namespace

}  // namespace state_flags_test_cases
