// Node insertion: slot allocation over the free-block list, the new node's place in its
// parent's chain, slots given back on a refused name, reuse of discarded slots and their
// file-metadata records.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include "brel-revision/state_discard.h"

namespace state_insert_test_cases {

namespace {

using namespace state_test;
using st::State;
using testing::HasSubstr;
using F = node::NodeFlags;

st::StateResult<std::uint32_t> add(Tree& t, std::uint32_t parent, const std::string& name, std::uint16_t flags = 0) {
  node::Node entry{};
  entry.flags = flags;
  entry.name_hash = brel_storage::name_hash(name);
  return run(State::add_child(t.state, t.f.repo, parent, name, entry));
}

TEST(NodeInsertion, IdsFillBlockZeroThenOpenBlockOne) {
  Tree t;
  for (std::uint32_t expected = 1; expected <= 512; ++expected) {
    auto id = add(t, 0, "n" + std::to_string(expected));
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_EQ(*id, expected);
  }
  const auto header = t.state->tree_header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->block_count(), 2u);
  EXPECT_EQ(header->free_block_head(), 1u);
  EXPECT_TRUE(header->changed());
  // Block 0 left the list when found full; block 1 links to the empty rest.
  EXPECT_EQ(t.block(0)->header_u32(node::kOffNextFreeBlock), 0xFFFFFFFFu);
  EXPECT_EQ(t.block(1)->header_u32(node::kOffUsedCount), 1u);
  EXPECT_EQ(t.block(1)->header_u32(node::kOffNextFreeBlock), 0xFFFFFFFFu);
  // Newest first: the root names the last child, which names the one before it.
  EXPECT_EQ(t.entry(0).child, 512u);
  EXPECT_EQ(t.entry(512).sibling, 511u);
  EXPECT_EQ(t.entry(1).sibling, 0u);
  EXPECT_EQ(t.entry(512).parent, 0u);
  EXPECT_TRUE(t.state->is_modified());
}

TEST(NodeInsertion, EntryKeepsTemplateAndStoresName) {
  Tree t;
  node::Node entry{};
  entry.flags = F::File;
  entry.mode = 7;
  entry.child = 0;
  entry.size = 1234;
  entry.name_hash = brel_storage::name_hash("file.txt");
  entry.address.hash.fill(0x42);
  entry.sibling = 99;  // overwritten
  entry.parent = 77;   // overwritten
  auto id = run(State::add_child(t.state, t.f.repo, 0, "file.txt", entry));
  ASSERT_TRUE(id) << id.error().to_string();
  const node::Node stored = t.entry(*id);
  EXPECT_EQ(stored.flags, F::File);
  EXPECT_EQ(stored.mode, 7);
  EXPECT_EQ(stored.size, 1234u);
  EXPECT_EQ(stored.address.hash, entry.address.hash);
  EXPECT_EQ(stored.parent, 0u);
  EXPECT_EQ(stored.sibling, 0u);
  auto name = run(State::node_name_owned(t.state, t.f.repo, *id));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "file.txt");
  // Equal names are not merged: a second one is a second child.
  auto again = add(t, 0, "file.txt");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *id);
  EXPECT_EQ(t.entry(*again).sibling, *id);
}

TEST(NodeInsertion, RefusedParentsAndNamesTakeNoSlot) {
  struct Case {
    const char* label;
    bool discard_parent;
    const char* name;
    const char* message;
  } cases[] = {
      {"discarded parent", true, "x", "cannot add a child to a discarded node"},
      {"name with a slash", false, "a/b", "Storing new node name"},
      {"dot-dot", false, "..", "Storing new node name"},
      {"name too long", false, nullptr, "Storing new node name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Tree t;
    t.add(1, 0, "dir");
    t.add(2, 1, "kept");
    if (c.discard_parent) t.set_flags(1, F::Discarded);
    const std::string name = c.name ? c.name : std::string(1001, 'a');
    auto id = add(t, 1, name);
    ASSERT_FALSE(id);
    EXPECT_THAT(error_text(id), HasSubstr(c.message));
    auto b = t.block(0);
    if (c.discard_parent) {
      EXPECT_EQ(b->header_u32(node::kOffUsedCount), 3u);
      EXPECT_EQ(b->header_u32(node::kOffFreeCount), 0u);
    } else {
      // Slot 3 was handed out and went back to the free list.
      EXPECT_EQ(b->header_u32(node::kOffUsedCount), 4u);
      EXPECT_EQ(b->header_u32(node::kOffFreeCount), 1u);
      EXPECT_EQ(b->header_u32(node::kOffFreeHead), 3u);
      EXPECT_EQ(t.flags(3), F::Discarded);
    }
    EXPECT_EQ(t.entry(1).child, 2u);
    EXPECT_EQ(t.entry(2).sibling, 0u);
  }
}

TEST(NodeInsertion, DiscardedSlotIsHandedOutAgain) {
  Tree t;
  auto a = add(t, 0, "a");
  auto b = add(t, 0, "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(run(State::discard_nodes(t.state, t.f.repo, {*a})));
  EXPECT_EQ(t.entry(*a).flags, F::Discarded);
  auto c = add(t, 0, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *a);
  EXPECT_EQ(t.block(0)->header_u32(node::kOffFreeCount), 0u);
  auto name = run(State::node_name_owned(t.state, t.f.repo, *c));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "c");
  EXPECT_EQ(t.entry(*c).sibling, *b);
}

TEST(NodeInsertion, ReusedSlotLosesItsStaleFileMetadata) {
  Tree t;
  auto a = add(t, 0, "a");
  auto keep = add(t, 0, "keep");
  ASSERT_TRUE(a && keep);
  auto fm = run(State::load_file_metadata(t.state, t.f.repo, 0));
  ASSERT_TRUE(fm);
  auto record_at = [&](std::uint32_t id) {
    return (*fm)->buffer.data() + st::kBlockTableHeaderBytes + st::kBlockTableEntryBytes * id;
  };
  std::memset(record_at(*a), 0x33, 40);
  ASSERT_TRUE(run(State::discard_nodes(t.state, t.f.repo, {*a})));
  auto again = add(t, 0, "again");
  ASSERT_TRUE(again);
  ASSERT_EQ(*again, *a);
  const std::uint8_t* r = record_at(*a);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(r[32], 0x33);  // only the hash part is cleared
  EXPECT_EQ(t.state->dirty_lists().file_metadata_blocks.size(), 1u);
}

TEST(NodeInsertion, AllocatedTreeSurvivesWriteAndLoad) {
  Tree t;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(add(t, 0, "n" + std::to_string(i)));
  auto hash = t.f.write(t.state);
  ASSERT_TRUE(hash) << hash.error().to_string();
  auto loaded = t.f.load(*hash);
  ASSERT_TRUE(loaded);
  auto header = run(State::read_tree_header(*loaded, t.f.repo));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->block_count(), 2u);
  EXPECT_EQ(header->free_block_head(), 1u);
  // The next insertion into the loaded state continues in block 1.
  node::Node entry{};
  auto next = run(State::add_child(*loaded, t.f.repo, 0, "late", entry));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(*next, 600u + 1u);
  auto children = run(State::child_ids(*loaded, t.f.repo, 0));
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 601u);
}

// A stored state whose block header names a live node as free (through the free list or
// a used count too small) is refused as damaged: no insertion overwrites the node, and the
// root's children stay listable.
TEST(NodeInsertion, DamagedFreeListIsRefusedNotWrittenOver) {
  struct Case {
    const char* what;
    std::uint32_t free_count;
    std::uint32_t free_head;
    std::uint32_t used;
  };
  const Case cases[] = {
      {"free list names a live slot", 1, 2, 4},
      {"used count names a live slot", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(add(t, 0, name));
    {
      auto b = t.block(0);
      auto g = b->write_lock();
      b->set_header_u32(g, node::kOffFreeCount, c.free_count);
      b->set_header_u32(g, node::kOffFreeHead, c.free_head);
      b->set_header_u32(g, node::kOffUsedCount, c.used);
    }
    auto hash = t.f.write(t.state);
    ASSERT_TRUE(hash) << hash.error().to_string();
    auto loaded = t.f.load(*hash);
    ASSERT_TRUE(loaded);
    node::Node entry{};
    auto added = run(State::add_child(*loaded, t.f.repo, 0, "late", entry));
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error().to_string(), HasSubstr("not free"));
    auto children = run(State::child_ids(*loaded, t.f.repo, 0));
    ASSERT_TRUE(children) << children.error().to_string();
    EXPECT_EQ(children->size(), 3u);
    auto b = run(State::node(*loaded, t.f.repo, 2));
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->parent, 0u);
    EXPECT_NE(b->name_length, 0u);
  }
}

TEST(NodeInsertion, ConcurrentInsertionsUnderOneParentAllLand) {
  Tree t;
  std::vector<brel_base::runtime::JoinHandle<st::StateResult<std::uint32_t>>> handles;
  for (int i = 0; i < 700; ++i) {
    node::Node entry{};
    handles.push_back(brel_base::runtime::spawn(
        brel_base::runtime::worker_handle(), State::add_child(t.state, t.f.repo, 0, "c" + std::to_string(i), entry)));
  }
  std::vector<std::uint32_t> ids;
  for (auto& h : handles) {
    auto r = h.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    ids.push_back(**r);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  auto children = run(State::child_ids(t.state, t.f.repo, 0));
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 700u);
}

}  // namespace

}  // namespace state_insert_test_cases
