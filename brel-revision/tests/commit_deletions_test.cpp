// The deletions of a commit: unlinking each node staged for delete from wherever it sits
// in its parent's chain, its change record, its counts and its freed slot; and the
// failure when the parent's chain does not hold the node.
#include "brel-revision/commit_deletions.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "brel-revision/tests/state_tree_test_util.h"

namespace commit_deletions_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace ch = brel_revision::change;
using state_test::run;
using state_test::Tree;
using F = brel_revision::node::NodeFlags;

constexpr std::uint16_t kDeletedFile = F::File | F::StagedDelete;
constexpr std::uint16_t kDeletedDirectory = F::StagedDelete;

// d (1) holds the files 2, 3, 4 (chain 4 -> 3 -> 2); e (5) holds 6 alone; 7 is a file
// whose parent field names d although d's chain does not hold it.
struct Deletions {
  Tree t;
  std::shared_ptr<cm::NodeCommitShared> shared = std::make_shared<cm::NodeCommitShared>();

  Deletions() {
    t.add(1, 0, "d", F::Staged);
    t.add(2, 1, "a", kDeletedFile);
    t.add(3, 1, "b", kDeletedFile);
    t.add(4, 1, "c", kDeletedFile);
    t.add(5, 0, "e", kDeletedDirectory);
    t.add(6, 5, "f", kDeletedFile);
    t.add(7, 0xFFFFFFFF, "g", kDeletedFile);
    t.change(7, [](brel_revision::node::Node& n) { n.parent = 1; });
    shared->store = t.f.repo;
    shared->state = t.state;
    shared->changes = std::make_shared<ch::ChangeList>();
    shared->deleted = std::make_shared<cm::NodeIdList>();
    shared->deferred = std::make_shared<cm::NodeIdList>();
    shared->counters = std::make_shared<cm::CommitCounters>();
  }

  cm::CommitResult<void> apply(const std::vector<std::uint32_t>& ids) {
    for (auto id : ids) shared->deleted->push(id);
    return run(cm::commit_patched_deletions(shared));
  }
  std::vector<std::uint32_t> chain(std::uint32_t parent) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t at = t.entry(parent).child; at != 0 && at != 0xFFFFFFFF; at = t.entry(at).sibling)
      out.push_back(at);
    return out;
  }
  std::vector<std::uint32_t> recorded() {
    std::vector<std::uint32_t> out;
    for (const auto& r : ch::decode_delta_block(shared->changes->bytes())) {
      EXPECT_EQ(r.action, ch::ChangeAction::Delete);
      out.push_back(r.node);
    }
    return out;
  }
};

TEST(CommitDeletions, EachPlaceInTheChain) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> deleted;
    std::uint32_t parent;
    std::vector<std::uint32_t> chain_after;
  };
  const Case cases[] = {
      {"first child", {4}, 1, {3, 2}},
      {"middle", {3}, 1, {4, 2}},
      {"last", {2}, 1, {4, 3}},
      {"only child", {6}, 5, {}},
      {"two neighbours, one after the other", {3, 2}, 1, {4}},
      {"the whole chain", {4, 2, 3}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deletions d;
    auto done = d.apply(c.deleted);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(d.chain(c.parent), c.chain_after);
    EXPECT_EQ(d.recorded(), c.deleted);
    for (auto id : c.deleted) EXPECT_EQ(d.t.flags(id), F::Discarded) << id;
    EXPECT_EQ(d.shared->counters->file_count.load(), c.deleted.size());
    EXPECT_EQ(d.shared->counters->file_delete_count.load(), c.deleted.size());
    EXPECT_EQ(d.shared->counters->directory_delete_count.load(), 0u);
  }
}

TEST(CommitDeletions, DirectoriesAndLinksCountAsDirectories) {
  Deletions d;
  d.t.add(8, 0, "link", F::Link | F::StagedDelete);
  ASSERT_TRUE(d.apply({5, 8}));
  EXPECT_EQ(d.shared->counters->directory_count.load(), 2u);
  EXPECT_EQ(d.shared->counters->directory_delete_count.load(), 2u);
  EXPECT_EQ(d.shared->counters->file_count.load(), 0u);
  EXPECT_EQ(d.chain(0), std::vector<std::uint32_t>{1});
}

TEST(CommitDeletions, NothingToDeleteChangesNothing) {
  Deletions d;
  ASSERT_TRUE(d.apply({}));
  EXPECT_TRUE(d.recorded().empty());
  EXPECT_TRUE(d.t.dirty_indexes().empty());
}

// A deletion that was asked for must not drop out of the revision unnoticed: a node its
// parent's chain does not hold fails the commit, naming the node, its parent, its next
// sibling, its flags and the chain as found. Nodes before it stay removed; nodes after it
// are not touched.
TEST(CommitDeletions, NodeMissingFromItsParentsChainFailsTheCommit) {
  Deletions d;
  auto done = d.apply({2, 7, 3});
  ASSERT_FALSE(done);
  const std::string text = done.error().debug_string();
  EXPECT_THAT(text, testing::HasSubstr("Discard hierarchy broken: node 7 (parent=1, sibling_in_node=0, flags=0x91) "
                                       "not in parent.child chain (observed: 4 -> 3)"));
  EXPECT_THAT(text, testing::HasSubstr("Failed discarding node staged for delete"));
  EXPECT_EQ(d.recorded(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(d.t.flags(2), F::Discarded);
  EXPECT_EQ(d.t.flags(7), kDeletedFile);
  EXPECT_EQ(d.t.flags(3), kDeletedFile);
  EXPECT_EQ(d.chain(1), (std::vector<std::uint32_t>{4, 3}));
}

}  // namespace

}  // namespace commit_deletions_test_cases
