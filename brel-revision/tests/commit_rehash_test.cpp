// The commit's tree rehash: directory hashes over sorted child records, the checks for
// nodes a commit left unfinished, and the bound on its tasks.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "brel-revision/commit_rehash.h"
#include "brel-storage/hash.h"

namespace commit_rehash_test_cases {

namespace {

using namespace state_test;
namespace cm = brel_revision::commit;
using F = node::NodeFlags;

constexpr std::uint32_t kNone = 0xFFFFFFFF;

// The 72-byte record of a child, written out field by field.
std::vector<std::uint8_t> record_of(const node::Node& n) {
  std::vector<std::uint8_t> r(72, 0);
  put_le<std::uint64_t>(r.data(), n.name_hash);
  put_le<std::uint32_t>(r.data() + 8, n.mode);
  std::copy(n.address.hash.begin(), n.address.hash.end(), r.begin() + 12);
  std::copy(n.address.context.begin(), n.address.context.end(), r.begin() + 44);
  put_le<std::uint64_t>(r.data() + 64, n.size);
  return r;
}

// BLAKE3 over the children's records, sorted by name hash.
st::Hash expected_hash(std::vector<node::Node> children) {
  std::sort(children.begin(), children.end(),
            [](const node::Node& a, const node::Node& b) { return a.name_hash < b.name_hash; });
  std::vector<std::uint8_t> all;
  for (const auto& c : children) {
    const auto r = record_of(c);
    all.insert(all.end(), r.begin(), r.end());
  }
  return brel_storage::hash::blake3(std::span<const std::uint8_t>(all));
}

void give_content(Tree& t, std::uint32_t id, std::uint64_t size, std::uint8_t fill, std::uint16_t mode = 0) {
  t.change(id, [&](node::Node& n) {
    n.size = size;
    n.mode = mode;
    n.address.hash.fill(fill);
    n.address.context.fill(static_cast<std::uint8_t>(fill + 1));
  });
}

cm::CommitResult<void> rehash(Tree& t, std::uint32_t id = 0, std::shared_ptr<cm::RehashBound> bound = nullptr) {
  return run(cm::rehash_node(t.f.repo, t.state, id, std::move(bound)));
}

TEST(TreeRehash, DirectoryHashOverSortedChildRecords) {
  Tree t;
  t.add(0, kNone, "", F::Dirty);  // the root keeps Dirty
  t.add(1, 0, "dir", F::StagedModify);
  t.add(2, 1, "b.txt", F::File);
  t.add(3, 1, "a.txt", F::File);
  t.add(4, 1, "link", F::Link);
  t.add(5, 1, "empty", F::StagedAdd);
  t.add(6, 0, "kept", 0);  // not staged: its stored record counts
  give_content(t, 2, 10, 0x22, 1);
  give_content(t, 3, 5, 0x33);
  t.change(4, [](node::Node& n) { n.size = 7; });  // a link with a zero hash passes
  give_content(t, 6, 1000, 0x66);
  const node::Node kept_before = t.entry(6);

  auto r = rehash(t);
  ASSERT_TRUE(r) << error_text(r);

  // The empty staged directory: BLAKE3 of empty input, size 0, staged bits gone.
  EXPECT_EQ(t.entry(5).address.hash, brel_storage::hash::blake3(std::span<const std::uint8_t>()));
  EXPECT_EQ(t.entry(5).size, 0u);
  EXPECT_EQ(t.flags(5), 0);

  const node::Node dir = t.entry(1);
  EXPECT_EQ(dir.address.hash, expected_hash({t.entry(2), t.entry(3), t.entry(4), t.entry(5)}));
  EXPECT_EQ(dir.size, 10u + 5u + 7u + 0u);
  EXPECT_EQ(dir.flags, 0);

  EXPECT_EQ(t.entry(6), kept_before);
  const node::Node root = t.entry(0);
  EXPECT_EQ(root.address.hash, expected_hash({dir, t.entry(6)}));
  EXPECT_EQ(root.size, 22u + 1000u);
  EXPECT_EQ(root.flags, F::Dirty);
  EXPECT_TRUE(t.state->is_modified());
  EXPECT_NE(std::find(t.dirty_indexes().begin(), t.dirty_indexes().end(), 0u), t.dirty_indexes().end());
}

TEST(TreeRehash, RootAlwaysOtherUnstagedDirectoriesNever) {
  Tree t;
  t.add(0, kNone, "");
  t.add(1, 0, "quiet", 0);
  t.add(2, 1, "f", F::File);
  give_content(t, 2, 3, 0x44);
  give_content(t, 1, 77, 0x55);
  const node::Node quiet = t.entry(1);
  ASSERT_TRUE(rehash(t, 1));
  EXPECT_EQ(t.entry(1), quiet);  // not staged: left alone when asked directly
  ASSERT_TRUE(rehash(t, 0));
  EXPECT_EQ(t.entry(1), quiet);
  EXPECT_EQ(t.entry(0).address.hash, expected_hash({quiet}));
  EXPECT_EQ(t.entry(0).size, 77u);
}

TEST(TreeRehash, NodesLeftUnfinishedFailTheRehash) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    std::uint64_t size;
    bool zero_hash;
    const char* message;  // null: passes
  } cases[] = {
      {"deleted file", F::File | F::StagedDelete, 1, false, "Deleted node remains after nodes were committed"},
      {"deleted and dirty", F::File | F::StagedDelete | F::Dirty, 1, false,
       "Deleted node remains after nodes were committed"},
      {"dirty directory", F::Dirty, 0, false, "Dirty node remain after nodes were committed"},
      {"dirty file", F::File | F::Dirty, 1, false, "Dirty node remain after nodes were committed"},
      {"staged file", F::File | F::StagedModify, 1, false, "Staged node remain after nodes were committed"},
      {"staged link", F::Link | F::Staged, 1, false, "Staged node remain after nodes were committed"},
      {"file with size and zero hash", F::File, 1, true, "Node with zero hash remain after nodes were committed"},
      {"empty file with zero hash", F::File, 0, true, nullptr},
      {"link with zero hash", F::Link, 1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(0, kNone, "");
    t.add(1, 0, "dir", F::Staged);
    t.add(2, 1, "child", c.flags);
    if (!c.zero_hash) give_content(t, 2, c.size, 0x77);
    t.change(2, [&](node::Node& n) { n.size = c.size; });
    auto r = rehash(t);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << error_text(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find(c.message), std::string::npos) << error_text(r);
    EXPECT_EQ(t.flags(1), F::Staged);  // the failed directory keeps its staged bit
  }
}

// However wide the tree, no more child tasks run at once than the bound allows, and the
// result does not depend on how many ran.
TEST(TreeRehash, ChildTasksStayWithinTheBound) {
  constexpr std::uint32_t kDirectories = 300;
  auto build = [] {
    auto t = std::make_unique<Tree>();
    t->add(0, kNone, "");
    for (std::uint32_t i = 1; i <= kDirectories; ++i) {
      t->add(i, 0, "d" + std::to_string(i), F::Staged);
    }
    return t;
  };
  st::Hash reference{};
  for (std::size_t permits : {std::size_t{0}, std::size_t{4}, std::size_t{10'000}}) {
    SCOPED_TRACE(permits);
    auto t = build();
    auto bound = std::make_shared<cm::RehashBound>(permits);
    auto r = rehash(*t, 0, bound);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_LE(bound->peak_tasks(), permits);
    EXPECT_EQ(bound->permits()->available_permits(), permits);
    if (permits == 0) {
      reference = t->entry(0).address.hash;
    } else {
      EXPECT_EQ(t->entry(0).address.hash, reference);
    }
    for (std::uint32_t i = 1; i <= kDirectories; ++i) ASSERT_EQ(t->flags(i), 0) << i;
  }
}

}  // namespace

}  // namespace commit_rehash_test_cases
