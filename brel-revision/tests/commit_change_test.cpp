// Change records, the change list and the delta block a commit writes from them.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "brel-revision/commit_change.h"

namespace commit_change_test_cases {

namespace {

using namespace state_test;
namespace ch = brel_revision::change;
namespace cm = brel_revision::commit;

TEST(ChangeRecord, ActionAndFlagsFollowTheStagedFlags) {
  struct Case {
    std::uint16_t node_flags;
    ch::ChangeAction action;
    std::uint16_t flags;
  } cases[] = {
      {0x0010, ch::ChangeAction::Modify, 0},  // staged only
      {0x0030, ch::ChangeAction::Modify, 1},  // modify
      {0x0050, ch::ChangeAction::Add, 0},
      {0x0070, ch::ChangeAction::Add, 1},     // add with modified content
      {0x0090, ch::ChangeAction::Delete, 0},
      {0x00D0, ch::ChangeAction::Delete, 0},  // delete wins over add
      {0x0110, ch::ChangeAction::Move, 0},
      {0x0310, ch::ChangeAction::Move, 0},    // move wins over copy
      {0x0210, ch::ChangeAction::Copy, 0},
      {0x0410, ch::ChangeAction::Modify, 2},  // merge
      {0x0430, ch::ChangeAction::Modify, 3},  // merge with modified content
      {0x0451, ch::ChangeAction::Add, 2},     // file bit does not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_flags);
    const auto record = ch::ChangeRecord::from_node_flags(7, c.node_flags);
    EXPECT_EQ(record.action, c.action);
    EXPECT_EQ(record.flags, c.flags);
  }
}

TEST(ChangeRecord, TwelveLittleEndianBytes) {
  const auto record = ch::ChangeRecord::from_node_flags(513, 0x0070);
  const auto bytes = record.encode();
  const std::array<std::uint8_t, 12> expected = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  EXPECT_EQ(bytes, expected);
  const auto back = ch::ChangeRecord::decode(bytes.data());
  EXPECT_EQ(back, record);
  EXPECT_EQ(back.block(), 1u);
  EXPECT_EQ(back.slot(), 1u);
}

TEST(ChangeList, PushesAppendWholeRecordsAndTakeEmptiesTheList) {
  ch::ChangeList list;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < kEach; ++i) list.push(static_cast<std::uint32_t>(t * kEach + i), 0x0050);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(list.record_count(), std::size_t{kThreads * kEach});
  const auto bytes = list.take();
  ASSERT_EQ(bytes.size(), std::size_t{kThreads * kEach} * 12);
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& r : ch::decode_delta_block(bytes)) {
    ASSERT_LT(r.node, seen.size());
    EXPECT_FALSE(seen[r.node]);
    seen[r.node] = true;
    EXPECT_EQ(r.action, ch::ChangeAction::Add);
  }
  EXPECT_EQ(list.record_count(), 0u);
  EXPECT_TRUE(list.take().empty());
}

TEST(DeltaBlock, WritesTheRecordsAndNamesThemInTheTreeHeader) {
  Tree t;
  auto list = std::make_shared<ch::ChangeList>();
  list->push(513, 0x0050);
  list->push(2, 0x0070);
  list->push(3, 0x00D0);
  auto r = run(cm::write_delta_block(t.f.repo, t.state, list, nullptr));
  ASSERT_TRUE(r) << error_text(r);

  const auto header = *t.state->tree_header();
  EXPECT_EQ(header.delta_entry_count(), 3u);
  EXPECT_NE(header.delta_block(), st::Hash{});
  EXPECT_EQ(list->record_count(), 0u);
  auto stored = run(st::State::load_delta_block(t.state, t.f.repo));
  ASSERT_TRUE(stored) << error_text(stored);
  ASSERT_EQ(stored->size(), 36u);
  const auto records = ch::decode_delta_block(stored->span());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], ch::ChangeRecord::from_node_flags(513, 0x0050));
  EXPECT_EQ(records[2].action, ch::ChangeAction::Delete);

  // The same records in the same order give the same hash.
  Tree other;
  auto again = std::make_shared<ch::ChangeList>();
  again->push(513, 0x0050);
  again->push(2, 0x0070);
  again->push(3, 0x00D0);
  ASSERT_TRUE(run(cm::write_delta_block(other.f.repo, other.state, again, nullptr)));
  EXPECT_EQ(other.state->tree_header()->delta_block(), header.delta_block());
}

TEST(DeltaBlock, NoRecordsWritesNothingAndRecordsTheZeroHash) {
  Tree t;
  ASSERT_TRUE(t.state->update_tree_header([](st::TreeHeader& h) { h.set_delta(hash_of(9), 4); }));
  const auto stores_before = t.f.store->entries.size();
  auto r = run(cm::write_delta_block(t.f.repo, t.state, std::make_shared<ch::ChangeList>(), nullptr));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(t.f.store->entries.size(), stores_before);
  EXPECT_EQ(t.state->tree_header()->delta_block(), st::Hash{});
  EXPECT_EQ(t.state->tree_header()->delta_entry_count(), 0u);
}

TEST(DeltaBlock, Failures) {
  {
    SCOPED_TRACE("the store refuses the object");
    Tree t;
    t.f.store->fail = [](const brel_storage::Fragment&) { return true; };
    auto list = std::make_shared<ch::ChangeList>();
    list->push(1, 0x0050);
    auto r = run(cm::write_delta_block(t.f.repo, t.state, list, nullptr));
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("Failed writing delta block to immutable store"), std::string::npos);
    EXPECT_EQ(t.state->tree_header()->delta_block(), st::Hash{});
  }
  {
    SCOPED_TRACE("no tree header loaded");
    Fixture f;
    auto state = st::State::create();
    auto list = std::make_shared<ch::ChangeList>();
    list->push(1, 0x0050);
    auto r = run(cm::write_delta_block(f.repo, state, list, nullptr));
    ASSERT_FALSE(r);
    EXPECT_NE(error_text(r).find("Failed setting delta block in state"), std::string::npos);
    EXPECT_NE(error_text(r).find("Tree not loaded"), std::string::npos);
    EXPECT_FALSE(f.store->entries.empty());  // the object stays written
  }
}

// A diff change is answered from its new side when that names a node, else from its old side.
TEST(ChangeIsDirectory, TakesTheSideThatNamesANode) {
  Tree t;
  t.add(0, 0xFFFFFFFF, "");
  t.add(1, 0, "dir");
  t.add(2, 0, "file", node::NodeFlags::File);
  t.add(3, 0, "link", node::NodeFlags::Link);
  auto side = [&](std::uint32_t id) {
    st::DiffSide s;
    s.repository = t.f.repo;
    s.state = t.state;
    s.node = id;
    return s;
  };
  struct Case {
    std::uint32_t old_node;
    std::uint32_t new_node;
    bool expected;
  } cases[] = {
      {2, 1, true},            // the new side
      {1, 2, false},
      {1, 3, false},           // a link is no directory
      {1, 0xFFFFFFFF, true},   // no new node: the old side
      {2, 0, false},           // node 0 on the new side counts as none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_node << " -> " << c.new_node);
    st::DiffEntry change;
    change.old_side = side(c.old_node);
    change.new_side = side(c.new_node);
    auto r = run(ch::is_directory(change));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.expected);
  }
  st::DiffEntry unreadable;
  unreadable.old_side = side(1);
  unreadable.new_side = side(5000);  // beyond the block count
  EXPECT_FALSE(run(ch::is_directory(unreadable)));
}

}  // namespace

}  // namespace commit_change_test_cases
