// Consistency checks of a state: the chain verifier and the staged-directory verifier.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gtest/gtest.h>

#include "brel-revision/repository/verify.h"

namespace verify_state_test_cases {

namespace {

using namespace state_test;
namespace vf = brel_revision::repository::verify;
using F = node::NodeFlags;

constexpr std::uint32_t kNone = 0xFFFFFFFF;

vf::VerifyResult<void> chain(Tree& t, bool staged, std::uint32_t first, std::uint32_t parent,
                             std::shared_ptr<brel_base::sync::Semaphore> permits = nullptr) {
  return run(vf::verify_chain(t.f.repo, t.state, staged, first, parent, std::move(permits)));
}

vf::VerifyResult<void> staged_directory(Tree& t, std::uint32_t directory) {
  return run(vf::verify_staged_directory(t.f.repo, t.state, directory));
}

// root -> dir(1) -> {a(2), sub(3) -> {b(4)}}, c(5)
void build(Tree& t) {
  t.add(0, kNone, "");
  t.add(5, 0, "c", F::File);
  t.add(1, 0, "dir");
  t.add(3, 1, "sub");
  t.add(4, 3, "b", F::File);
  t.add(2, 1, "a", F::File);
}

TEST(VerifyChain, FlagsAStateMustNotCarry) {
  struct Case {
    const char* name;
    std::uint32_t node;
    std::uint16_t flags;
    const char* committed;  // the message when verified as a committed state
  } cases[] = {
      {"clean", 4, F::File, nullptr},
      {"staged", 4, F::File | F::StagedModify,
       "Repository verification failed: Block 0 node 4 has staged flag: dir/sub/b 0x31)"},
      {"deleted", 2, F::File | F::StagedDelete,
       "Repository verification failed: Block 0 node 2 has deleted flag: dir/a 0x91)"},
      {"discarded", 3, F::Discarded, "Repository verification failed: Block 0 node 3 is discarded: dir/sub 0x8000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    build(t);
    t.set_flags(c.node, c.flags);
    auto committed = chain(t, false, t.entry(0).child, 0);
    if (c.committed == nullptr) {
      EXPECT_TRUE(committed) << error_text(committed);
    } else {
      ASSERT_FALSE(committed);
      EXPECT_NE(error_text(committed).find(c.committed), std::string::npos) << error_text(committed);
    }
    auto as_staged = chain(t, true, t.entry(0).child, 0);
    EXPECT_TRUE(as_staged) << error_text(as_staged);
  }
}

TEST(VerifyChain, HierarchyAndNameHashes) {
  {
    SCOPED_TRACE("a parent field naming another node");
    Tree t;
    build(t);
    t.change(4, [](node::Node& n) { n.parent = 1; });
    auto r = chain(t, false, t.entry(0).child, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("Invalid node hierarchy in revision state"), std::string::npos) << error_text(r);
  }
  {
    SCOPED_TRACE("a stored name hash that does not match");
    Tree t;
    build(t);
    t.change(2, [](node::Node& n) { n.name_hash = 0xABC; });
    auto r = chain(t, false, t.entry(0).child, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("Repository verification failed: Block 0 node 2 has invalid name hash for name: a"),
              std::string::npos)
        << error_text(r);
    EXPECT_NE(error_text(r).find("found abc"), std::string::npos) << error_text(r);
  }
  {
    SCOPED_TRACE("a directory whose first child is 0xFFFFFFFF");
    Tree t;
    build(t);
    t.change(3, [](node::Node& n) { n.child = kNone; });
    EXPECT_TRUE(chain(t, false, t.entry(0).child, 0));
  }
}

// A wide tree is checked with no more tasks than the permits allow; a failure deep in one
// subtree is still found whatever runs inline.
TEST(VerifyChain, WideTreeWithFewPermits) {
  for (std::size_t permits : {std::size_t{0}, std::size_t{2}, std::size_t{256}}) {
    SCOPED_TRACE(permits);
    Tree t;
    t.add(0, kNone, "");
    for (std::uint32_t i = 1; i <= 100; ++i) {
      t.add(2 * i, 0, "d" + std::to_string(i));
      t.add(2 * i + 1, 2 * i, "f", F::File);
    }
    auto semaphore = brel_base::sync::Semaphore::create(permits);
    EXPECT_TRUE(chain(t, false, t.entry(0).child, 0, semaphore));
    EXPECT_EQ(semaphore->available_permits(), permits);
    t.set_flags(151, F::File | F::Staged);
    auto r = chain(t, false, t.entry(0).child, 0, semaphore);
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("Block 0 node 151 has staged flag: d75/f"), std::string::npos) << error_text(r);
  }
}

TEST(VerifyStagedDirectory, NamesOfStagedChildren) {
  struct Case {
    const char* name;
    std::uint16_t first_flags;
    std::uint16_t second_flags;
    const char* second_name;
    const char* message;
  } cases[] = {
      {"case-insensitive collision of staged children", F::File | F::StagedAdd, F::File | F::StagedAdd, "A",
       "shares a name with node"},
      {"one of the two staged", F::File, F::File | F::StagedAdd, "A", "shares a name with node"},
      {"neither staged", F::File, F::File, "A", nullptr},
      {"the other deleted", F::File | F::StagedDelete, F::File | F::StagedAdd, "A", nullptr},
      {"different names", F::File | F::StagedAdd, F::File | F::StagedAdd, "b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(0, kNone, "", F::Staged);
    t.add(1, 0, "dir", F::Staged);
    t.add(2, 1, "a", c.first_flags);
    t.add(3, 1, c.second_name, c.second_flags);
    auto r = staged_directory(t, 0);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << error_text(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(error_text(r).find(c.message), std::string::npos) << error_text(r);
      EXPECT_NE(error_text(r).find("Repository verification failed: Node "), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("a staged child with a wrong name hash, two levels down");
    Tree t;
    t.add(0, kNone, "", F::Staged);
    t.add(1, 0, "dir", F::Staged);
    t.add(2, 1, "x", F::File | F::StagedAdd);
    t.change(2, [](node::Node& n) { n.name_hash = 1; });
    auto r = staged_directory(t, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("Repository verification failed: Node 2 has invalid name hash for name: x"),
              std::string::npos)
        << error_text(r);
  }
}

}  // namespace

}  // namespace verify_state_test_cases
