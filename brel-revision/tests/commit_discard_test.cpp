// Taking nodes out of a tree at commit: the patch-discard of unstaged dirty nodes (what
// leaves, what only loses its dirty marks, and a chain that runs in a circle), and the
// discard of a directory staged for delete (what it records and what it leaves alone).
#include "brel-revision/commit_discard.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brel-revision/tests/state_tree_test_util.h"

namespace commit_discard_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace ch = brel_revision::change;
using state_test::run;
using state_test::Tree;
using F = brel_revision::node::NodeFlags;

constexpr std::uint16_t kDirtyAddFile = F::File | F::DirtyAdd;
constexpr std::uint16_t kStagedModifiedDirtyFile = F::File | F::StagedModify | F::DirtyModify;

std::vector<std::uint32_t> chain(Tree& t, std::uint32_t parent) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t at = t.entry(parent).child; at != 0 && at != 0xFFFFFFFF && out.size() < 64;
       at = t.entry(at).sibling)
    out.push_back(at);
  return out;
}

TEST(PatchDiscardDirty, WhatLeavesAndWhatStays) {
  // root: new (1, unstaged addition), kept (2, staged and dirty), only (3, an unstaged
  // directory holding one unstaged addition 4), touched (5, unstaged modify), last (6,
  // unstaged addition at the end of the chain: added first).
  Tree t;
  t.set_flags(0, F::Staged | F::Dirty);
  t.add(6, 0, "last", kDirtyAddFile);
  t.add(5, 0, "touched", F::File | F::DirtyModify);
  t.add(3, 0, "only", F::Dirty);
  t.add(4, 3, "n", kDirtyAddFile);
  t.add(2, 0, "kept", kStagedModifiedDirtyFile);
  t.add(1, 0, "new", kDirtyAddFile);

  auto root_answer = run(cm::patch_discard_dirty(t.f.repo, t.state, 0));
  ASSERT_TRUE(root_answer) << root_answer.error().to_string();
  EXPECT_FALSE(*root_answer);

  EXPECT_EQ(chain(t, 0), (std::vector<std::uint32_t>{2, 5}));
  for (std::uint32_t gone : {1u, 3u, 4u, 6u}) EXPECT_EQ(t.flags(gone), F::Discarded) << gone;
  EXPECT_EQ(t.flags(2), F::File | F::StagedModify);
  EXPECT_EQ(t.flags(5), F::File);
  EXPECT_EQ(t.flags(0), F::Staged);
  EXPECT_EQ(t.entry(5).sibling, 0u);  // took over the sibling of the last node
}

TEST(PatchDiscardDirty, TheRootStaysEvenWhenEmptied) {
  Tree t;
  t.set_flags(0, F::Dirty);
  t.add(1, 0, "new", kDirtyAddFile);
  auto answer = run(cm::patch_discard_dirty_nodes(t.f.repo, t.state));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_TRUE(chain(t, 0).empty());
  EXPECT_EQ(t.flags(0), 0);
}

// A child chain that runs in a circle must end the walk with an error instead of walking
// for ever.
TEST(PatchDiscardDirty, ChainsThatRunInACircleFail) {
  struct Case {
    const char* name;
    std::uint32_t from;
    std::uint32_t to;
  };
  // Chain of the root: 3 -> 2 -> 1; 1 (an unstaged addition) is dropped, so both the walk
  // of the children and the predecessor search of the unlink follow the chain.
  const Case cases[] = {{"a node naming itself", 2, 2}, {"the last node naming the first", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.set_flags(0, F::Dirty);
    t.add(1, 0, "a", kDirtyAddFile);
    t.add(2, 0, "b", F::File | F::DirtyModify);
    t.add(3, 0, "c", F::File | F::DirtyModify);
    t.change(c.from, [&](brel_revision::node::Node& n) { n.sibling = c.to; });
    auto answer = run(cm::patch_discard_dirty(t.f.repo, t.state, 0));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().inner.is<brel_error_set::InvalidNodeHierarchy>()) << answer.error().to_string();
  }
}

struct DirectoryDiscard {
  Tree t;
  std::shared_ptr<cm::NodeCommitShared> shared = std::make_shared<cm::NodeCommitShared>();
  DirectoryDiscard() {
    shared->store = t.f.repo;
    shared->state = t.state;
    shared->changes = std::make_shared<ch::ChangeList>();
    shared->deleted = std::make_shared<cm::NodeIdList>();
    shared->deferred = std::make_shared<cm::NodeIdList>();
    shared->counters = std::make_shared<cm::CommitCounters>();
  }
  std::vector<std::uint32_t> recorded() {
    std::vector<std::uint32_t> out;
    for (const auto& r : ch::decode_delta_block(shared->changes->bytes())) out.push_back(r.node);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::uint32_t> deferred() {
    auto ids = shared->deferred->copy();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST(DiscardDirectory, RecordsEverythingBelowAndFreesNothing) {
  DirectoryDiscard d;
  d.t.add(10, 0, "gone", F::StagedDelete);
  d.t.add(11, 10, "a", F::File | F::StagedDelete);
  d.t.add(12, 10, "b", F::File | F::StagedDelete);
  d.t.add(13, 10, "sub", F::StagedDelete);
  d.t.add(14, 13, "c", F::File | F::StagedDelete);
  d.t.add(15, 10, "link", F::Link | F::StagedDelete);
  auto done = run(cm::discard_directory(d.shared, 10));
  ASSERT_TRUE(done) << done.error().to_string();
  const std::vector<std::uint32_t> below{11, 12, 13, 14, 15};
  EXPECT_EQ(d.recorded(), below);
  EXPECT_EQ(d.deferred(), below);
  EXPECT_EQ(d.shared->counters->file_total.load(), 3u);
  EXPECT_EQ(d.shared->counters->directory_total.load(), 2u);  // the subdirectory and the link
  for (std::uint32_t id = 10; id <= 15; ++id) EXPECT_NE(d.t.flags(id) & F::Discarded, F::Discarded) << id;
  EXPECT_EQ(chain(d.t, 10), (std::vector<std::uint32_t>{15, 13, 12, 11}));
}

TEST(DiscardDirectory, AnEmptyDirectoryRecordsNothing) {
  DirectoryDiscard d;
  d.t.add(10, 0, "gone", F::StagedDelete);
  ASSERT_TRUE(run(cm::discard_directory(d.shared, 10)));
  EXPECT_TRUE(d.recorded().empty());
  EXPECT_TRUE(d.deferred().empty());
}

TEST(DiscardDirectory, AChildNamingAnotherParentFails) {
  DirectoryDiscard d;
  d.t.add(10, 0, "gone", F::StagedDelete);
  d.t.add(11, 10, "a", F::File | F::StagedDelete);
  d.t.add(12, 10, "b", F::File | F::StagedDelete);
  d.t.change(11, [](brel_revision::node::Node& n) { n.parent = 0; });
  auto done = run(cm::discard_directory(d.shared, 10));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().debug_string(), testing::HasSubstr("Failed deserializing state block"));
}

TEST(DiscardDirectory, AnUnreadableSubtreeStopsTheDiscard) {
  DirectoryDiscard d;
  d.t.add(10, 0, "gone", F::StagedDelete);
  d.t.add(11, 10, "a", F::File | F::StagedDelete);
  d.t.add(12, 10, "sub", F::StagedDelete);
  d.t.change(12, [](brel_revision::node::Node& n) { n.child = 600; });  // a block that does not exist
  d.t.add(13, 10, "c", F::File | F::StagedDelete);
  auto done = run(cm::discard_directory(d.shared, 10));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().debug_string(), testing::HasSubstr("Failed discarding node staged for delete"));
  // Chain 13 -> 12 -> 11: the first child's subtree stays recorded, the third is not reached.
  EXPECT_EQ(d.recorded(), std::vector<std::uint32_t>{13});
}

}  // namespace

}  // namespace commit_discard_test_cases
