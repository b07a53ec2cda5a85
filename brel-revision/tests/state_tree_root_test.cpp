// The tree root hash moves from the root node's entry into the tree header.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gtest/gtest.h>

namespace state_tree_root_test_cases {

namespace {

using namespace state_test;

st::Hash filled(std::uint8_t v) {
  st::Hash h;
  h.fill(v);
  return h;
}

TEST(TreeRootHash, MovesFromTheRootEntryIntoTheHeader) {
  struct Case {
    const char* name;
    st::Hash held;      // the header's root hash before
    st::Hash computed;  // what the rehash left in the root entry
    bool changes;
  } cases[] = {
      {"new hash", {}, filled(7), true},
      {"same hash", filled(7), filled(7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(0, 0xFFFFFFFF, "");
    ASSERT_TRUE(t.state->update_tree_header([&](st::TreeHeader& h) { h.set_root(1, c.held); }));
    t.state->clear_flags();
    t.change(0, [&](node::Node& n) {
      n.size = 4096;
      n.address.hash = c.computed;
      n.address.context.fill(0x5A);
    });
    const auto before = *t.state->tree_header();

    auto r = run(st::State::update_tree_root_hash(t.state, t.f.repo));
    ASSERT_TRUE(r) << r.error().to_string();

    const node::Node root = t.entry(0);
    EXPECT_EQ(root.size, 0u);
    EXPECT_EQ(root.address.hash, st::Hash{});
    EXPECT_EQ(root.address.context[0], 0x5A);  // the context stays
    const auto after = *t.state->tree_header();
    EXPECT_EQ(after.root_hash(), c.computed);
    if (c.changes) {
      EXPECT_EQ(after.root_size(), 4096u);
      EXPECT_TRUE(after.changed());
      EXPECT_TRUE(t.state->is_modified());
    } else {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(t.state->is_modified());
    }
  }
}

TEST(TreeRootHash, NothingHappensWithoutBlockZeroInMemory) {
  Fixture f;
  st::StateRef state = st::State::create();
  ASSERT_TRUE(run(st::State::read_tree_header(state, f.repo)));
  const auto before = *state->tree_header();
  ASSERT_TRUE(run(st::State::update_tree_root_hash(state, f.repo)));
  EXPECT_EQ(*state->tree_header(), before);
  EXPECT_FALSE(state->is_modified());
}

// The root size and hash are written with the header and read back.
TEST(TreeRootHash, StoredWithTheHeader) {
  st::TreeHeader h = st::TreeHeader::fresh();
  h.set_root(77, filled(3));
  auto back = st::TreeHeader::decode(h.bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->root_size(), 77u);
  EXPECT_EQ(back->root_hash(), filled(3));
}

}  // namespace

}  // namespace state_tree_root_test_cases
