// Node discard: counts, freed slots and block headers, recorders, refusal of frees that
// would corrupt a free list, bounded fan-out, and taking listed nodes out of the tree.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <functional>

#include "brel-revision/state_discard.h"

namespace state_insert_discard_test_cases {

namespace {

using namespace state_test;
using st::State;
using testing::ElementsAre;
using testing::HasSubstr;
using F = node::NodeFlags;

// root -> d(1) -> {f1(2), f2(3), e(4)}, plus a sibling s(5) of d under the root.
// d is cut out of the root's chain unless `linked`.
void directory(Tree& t, bool linked) {
  t.add(5, 0, "s", F::File);
  t.add(1, 0, "d");
  t.add(2, 1, "f1", F::File);
  t.add(3, 1, "f2", F::File);
  t.add(4, 1, "e");
  if (!linked) t.change(0, [](node::Node& n) { n.child = 5; });
}

TEST(NodeDiscard, CountsAndFreedSlots) {
  struct Case {
    const char* label;
    std::uint32_t id;
    bool recursive, free;
    st::DiscardCounts counts;
    std::vector<std::uint32_t> freed;
  } cases[] = {
      {"directory, recursive", 1, true, true, {2, 2}, {1, 2, 3, 4}},
      {"directory alone", 1, false, true, {0, 1}, {1}},
      {"free off", 1, true, false, {2, 2}, {}},
      {"file", 2, true, true, {1, 0}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree t;
    directory(t, false);
    if (c.id == 2) t.change(3, [](node::Node& n) { n.sibling = 0; });  // f1 out of d's chain
    const auto before = t.dirty_indexes();
    auto counts = run(State::discard_node(t.state, t.f.repo, c.id, c.recursive, c.free));
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, c.counts);
    for (std::uint32_t id = 1; id <= 5; ++id) {
      const bool freed = std::find(c.freed.begin(), c.freed.end(), id) != c.freed.end();
      EXPECT_EQ(t.flags(id) == F::Discarded, freed) << id;
    }
    if (!c.free) {
      EXPECT_EQ(t.dirty_indexes(), before);
    }
  }
}

TEST(NodeDiscard, SlotsAndBlockHeader) {
  {
    Tree t;  // the only node besides the root: block 0 starts over at used count 1
    t.add(1, 0xFFFFFFFF, "lone", F::File);
    ASSERT_TRUE(run(State::discard_node(t.state, t.f.repo, 1, false, true)));
    auto b = t.block(0);
    EXPECT_EQ(b->header_u32(node::kOffUsedCount), 1u);
    EXPECT_EQ(b->header_u32(node::kOffFreeCount), 0u);
    EXPECT_THAT(t.dirty_indexes(), ElementsAre(0u));
    EXPECT_TRUE(t.state->is_modified());
  }
  {
    Tree t;  // a full block: the first freed slot ends the free list and asks for a relink
    for (std::uint32_t id = 1; id < 512; ++id) t.add(id, 0xFFFFFFFF, "n" + std::to_string(id), F::File);
    ASSERT_TRUE(run(State::discard_node(t.state, t.f.repo, 7, false, true)));
    auto b = t.block(0);
    EXPECT_TRUE(b->freed_while_full);
    EXPECT_EQ(t.entry(7).sibling, 0xFFFFFFFFu);
    EXPECT_EQ(b->header_u32(node::kOffFreeHead), 7u);
    ASSERT_TRUE(run(State::discard_node(t.state, t.f.repo, 9, false, true)));
    EXPECT_EQ(t.entry(9).sibling, 7u);
  }
}

// Freeing twice or freeing a slot its parent still names would put a reachable slot on
// the free list; both are refused and nothing changes, whatever the parent's flags.
TEST(NodeDiscard, RefusesFreesThatWouldCorruptTheFreeList) {
  struct Case {
    const char* label;
    bool linked;
    bool discarded_first;
    std::uint16_t parent_flags;
    const char* message;  // none: the free goes ahead
  } cases[] = {
      {"already discarded", false, true, 0, "already discarded"},
      {"still in its parent's chain", true, false, 0, "still in the child chain"},
      {"parent staged for delete", true, false, F::StagedDelete, "still in the child chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree t;
    directory(t, c.linked);
    t.set_flags(0, c.parent_flags);
    if (c.discarded_first) {
      ASSERT_TRUE(run(State::discard_node(t.state, t.f.repo, 1, true, true)));
    }
    const std::uint32_t free_count = t.block(0)->header_u32(node::kOffFreeCount);
    auto again = run(State::discard_node(t.state, t.f.repo, 1, true, true));
    if (!c.message) {
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(t.flags(1), F::Discarded);
      continue;
    }
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().to_string(), HasSubstr(c.message));
    EXPECT_EQ(t.block(0)->header_u32(node::kOffFreeCount), free_count);
  }
}

// A discard that fails changes nothing: the root is refused, a broken link anywhere in the
// subtree is found before the first slot is freed, and a parent chain that cannot be read
// is no proof that the node is out of it.
TEST(NodeDiscard, FailuresLeaveTheStateAsItWas) {
  struct Case {
    const char* label;
    std::function<void(Tree&)> damage;
    std::function<st::StateResult<void>(Tree&)> discard;
    const char* message;
  };
  auto list = [](std::vector<std::uint32_t> ids) {
    return [ids](Tree& t) { return run(State::discard_nodes(t.state, t.f.repo, ids)); };
  };
  auto one = [](std::uint32_t id) {
    return [id](Tree& t) -> st::StateResult<void> {
      auto r = run(State::discard_node(t.state, t.f.repo, id, true, true));
      if (!r) return std::unexpected(std::move(r).error());
      return {};
    };
  };
  auto nothing = [](Tree&) {};
  auto orphan_f1 = [](Tree& t) { t.change(2, [](node::Node& n) { n.parent = 5; }); };
  const Case cases[] = {
      {"the root, listed", nothing, list({0}), "root"},
      {"the root, alone", nothing, one(0), "root"},
      {"broken link at the end of the subtree, listed", orphan_f1, list({1}), "Node 2 has parent 5"},
      {"broken link at the end of the subtree, alone",
       [&](Tree& t) {
         orphan_f1(t);
         t.change(0, [](node::Node& n) { n.child = 5; });
       },
       one(1), "Node 2 has parent 5"},
      {"unreadable block in the parent's chain",
       [](Tree& t) {
         t.change(0, [](node::Node& n) { n.child = 600; });
         t.lose_block(1);
       },
       one(1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree t(2);
    directory(t, true);
    c.damage(t);
    std::vector<node::Node> before;
    for (std::uint32_t id = 0; id <= 5; ++id) before.push_back(t.entry(id));
    const std::uint32_t free_count = t.block(0)->header_u32(node::kOffFreeCount);
    auto r = c.discard(t);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.message));
    for (std::uint32_t id = 0; id <= 5; ++id) EXPECT_EQ(t.entry(id), before[id]) << id;
    EXPECT_EQ(t.block(0)->header_u32(node::kOffFreeCount), free_count);
  }
}

TEST(NodeDiscard, ChangeRecorderListsChildrenBeforeTheirDirectory) {
  Tree t;
  directory(t, false);
  auto changes = std::make_shared<st::DiscardChanges>();
  auto counts = run(State::discard_node(t.state, t.f.repo, 1, true, false, changes));
  ASSERT_TRUE(counts);
  ASSERT_EQ(changes->ids.size(), 4u);
  EXPECT_EQ(changes->ids.back(), 1u);
  EXPECT_EQ(changes->files.load(), 2u);
  EXPECT_EQ(changes->others.load(), 2u);
  EXPECT_EQ(changes->changes.back(), (std::pair<std::uint32_t, std::uint16_t>(1, 0)));
}

TEST(NodeDiscard, BrokenChildChainFailsAndKeepsTheNode) {
  Tree t;
  directory(t, false);
  t.change(3, [](node::Node& n) { n.parent = 5; });  // f2 claims another parent
  auto counts = run(State::discard_node(t.state, t.f.repo, 1, true, true));
  ASSERT_FALSE(counts);
  EXPECT_THAT(counts.error().to_string(), HasSubstr("Node 3 has parent 5 but was reached as a child of 1"));
  EXPECT_NE(t.flags(1), F::Discarded);
}

// A wide tree discarded while every task permit is taken still completes: children then
// run on the discarding task instead of waiting for permits.
TEST(NodeDiscard, WideTreeWithoutFreePermits) {
  Tree t(2);
  t.add(1, 0xFFFFFFFF, "top");
  std::uint32_t next = 2;
  for (std::uint32_t d = 0; d < 20; ++d) {
    const std::uint32_t dir = next++;
    t.add(dir, 1, "d" + std::to_string(d));
    for (int f = 0; f < 30; ++f) t.add(next++, dir, "f" + std::to_string(f), F::File);
  }
  for (bool hold_permits : {true, false}) {
    SCOPED_TRACE(hold_permits);
    std::optional<brel_base::sync::SemaphorePermit> held;
    if (hold_permits) {
      held = st::task_permits()->try_acquire(st::kStateTaskPermits);
      ASSERT_TRUE(held);
    }
    auto counts = run(State::discard_node(t.state, t.f.repo, 1, true, false));
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, st::DiscardCounts(600, 21));
  }
  auto freed = run(State::discard_node(t.state, t.f.repo, 1, true, true));
  ASSERT_TRUE(freed);
  for (std::uint32_t id = 1; id < next; ++id) ASSERT_EQ(t.flags(id), F::Discarded) << id;
}

TEST(NodeDiscardList, UnlinksFreesAndClearsDirtyMarks) {
  Tree t;
  // root -> a(1, dirty) -> {x(2, dirty add), y(3), z(4)}; b(5, dirty) -> w(6, dirty)
  t.add(1, 0, "a", F::Dirty);
  t.add(2, 1, "x", F::File | F::DirtyAdd);
  t.add(3, 1, "y", F::File);
  t.add(4, 1, "z", F::File);  // chain of a: z, y, x
  t.add(5, 0, "b", F::Dirty | F::StagedModify);
  t.add(6, 5, "w", F::DirtyAdd);
  t.add(7, 6, "deep", F::File);
  t.change(0, [](node::Node& n) { n.flags = F::Dirty; });
  ASSERT_TRUE(run(State::discard_nodes(t.state, t.f.repo, {3, 2, 3, 6})));
  // y (middle) and x (last) are out of a's chain; w and its child are freed.
  EXPECT_EQ(t.entry(1).child, 4u);
  EXPECT_EQ(t.entry(4).sibling, 0u);
  for (std::uint32_t id : {2u, 3u, 6u, 7u}) EXPECT_EQ(t.flags(id), F::Discarded) << id;
  EXPECT_EQ(t.entry(5).child, 0u);
  // a lost its last dirty child: Dirty and action bits go; b is staged: only Dirty goes.
  EXPECT_EQ(t.flags(1), 0);
  EXPECT_EQ(t.flags(5), F::StagedModify);
  // Discarded ids are skipped on a second call.
  EXPECT_TRUE(run(State::discard_nodes(t.state, t.f.repo, {2, 6})));
}

TEST(NodeDiscardList, NodeMissingFromItsParentsChainFails) {
  Tree t;
  t.add(1, 0, "a");
  t.add(2, 1, "x", F::File);
  t.add(3, 1, "y", F::File);
  t.change(1, [](node::Node& n) { n.child = 3; });
  t.change(3, [](node::Node& n) { n.sibling = 0; });  // x fell out of a's chain
  auto r = run(State::discard_nodes(t.state, t.f.repo, {2}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("Discard hierarchy broken: node 2 (parent=1, sibling_in_node=0, flags="));
  EXPECT_THAT(r.error().to_string(), HasSubstr("not in parent.child chain (observed: 3)"));
  EXPECT_EQ(t.flags(2), F::File);
}

}  // namespace

}  // namespace state_insert_discard_test_cases
