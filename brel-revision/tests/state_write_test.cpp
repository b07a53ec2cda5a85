// Storing revision states: the bottom-up write and its load back, clean states, the
// rewrite of version-1 states, failed and concurrent writes, and the bound on block tasks.
#include "brel-revision/tests/state_test_util.h"

#include <gmock/gmock.h>

namespace state_write_test_cases {

namespace {

using namespace state_test;
using brel_revision::node::Node;
using brel_revision::node::NodeBlock;
using st::State;
using st::StateRecord;
using st::TreeHeader;
using testing::HasSubstr;

namespace node = brel_revision::node;

// Gives the tree `count` blocks.
void grow_tree(Fixture& f, const st::StateRef& s, std::uint32_t count) {
  ASSERT_TRUE(run(State::read_tree_header(s, f.repo)));
  ASSERT_TRUE(s->update_tree_header([&](TreeHeader& t) { t.set_block_count(count); }));
}

// Changes slot 1 of the block (its size field set to `size`) and registers the change.
void edit_block(Fixture& f, const st::StateRef& s, std::uint64_t index, std::uint64_t size) {
  auto block = run(State::block(s, f.repo, index));
  ASSERT_TRUE(block) << block.error().to_string();
  bool was_clean;
  {
    auto guard = (*block)->write_lock();
    Node n = (*block)->entry(1);
    n.size = size;
    (*block)->set_entry(guard, 1, n);
    was_clean = !(*block)->modified;
    (*block)->modified = true;
  }
  if (was_clean) s->track_dirty_block(*block, index);
  s->mark_modified();
}

void edit_file_metadata(Fixture& f, const st::StateRef& s, std::uint64_t index, std::uint8_t fill) {
  auto block = run(State::load_file_metadata(s, f.repo, index));
  ASSERT_TRUE(block) << block.error().to_string();
  {
    std::unique_lock guard((*block)->lock);
    std::memset((*block)->buffer.data() + st::kBlockTableHeaderBytes, fill, st::kBlockTableEntryBytes);
    (*block)->flag = true;
  }
  s->track_dirty_file_metadata_block(*block, index);
  s->mark_modified();
}

std::uint64_t size_of_slot_1(Fixture& f, const st::StateRef& s, std::uint64_t index) {
  auto n = run(State::node(s, f.repo, static_cast<std::uint32_t>(index * 512 + 1)));
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? n->size : ~0ull;
}

bool is_record(const brel_storage::Fragment& fragment) { return fragment.size_content == st::kStateRecordBytes; }

TEST(StateWrite, BottomUpAndLoadsBackEqual) {
  Fixture f;
  auto s = State::create();
  grow_tree(f, s, 3);
  s->set_parent(hash_of(5));
  edit_block(f, s, 0, 100);
  edit_block(f, s, 2, 300);
  edit_file_metadata(f, s, 1, 0x61);

  auto written = f.write(s);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_NE(*written, st::Hash{});
  EXPECT_EQ(s->address(), *written);
  EXPECT_FALSE(s->is_modified());
  EXPECT_TRUE(s->dirty_lists().node_blocks.empty());
  EXPECT_TRUE(s->dirty_lists().file_metadata_blocks.empty());
  // The record is stored last: nothing stored after it.
  ASSERT_FALSE(f.store->stores.empty());
  EXPECT_EQ(f.store->stores.back().address.hash, *written);

  auto back = f.load(*written);
  ASSERT_TRUE(back) << back.error().to_string();
  const StateRecord record = (*back)->record();
  EXPECT_EQ(record.version(), 2u);
  EXPECT_EQ(record.flags(), 0u);
  EXPECT_EQ((*back)->parent(), hash_of(5));
  auto header = run(State::read_tree_header(*back, f.repo));
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(header->block_count(), 3u);
  EXPECT_TRUE(header->changed());

  auto list = run(State::read_node_block_list(*back, f.repo));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);  // block count × 32 bytes
  EXPECT_TRUE((*list)[1].hash_is_zero());  // never stored
  EXPECT_FALSE((*list)[2].hash_is_zero());
  EXPECT_EQ(size_of_slot_1(f, *back, 0), 100u);
  EXPECT_EQ(size_of_slot_1(f, *back, 1), 0u);
  EXPECT_EQ(size_of_slot_1(f, *back, 2), 300u);
  auto fm = run(State::load_file_metadata(*back, f.repo, 1));
  ASSERT_TRUE(fm);
  EXPECT_EQ((*fm)->read_entry(0)[5], 0x61);

  // Written again without a change: nothing is stored.
  const std::size_t stores = f.store->store_count();
  auto again = f.write(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *written);
  EXPECT_EQ(f.store->store_count(), stores);
}

TEST(StateWrite, CleanAndHeaderOnlyStates) {
  Fixture f;
  auto clean = f.write(State::create());
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, st::Hash{});
  EXPECT_EQ(f.store->store_count(), 0u);

  auto header_only = State::create();
  header_only->set_parent(hash_of(1));
  auto written = f.write(header_only);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(f.store->store_count(), 1u);  // the record alone, with a zero tree address
  auto back = f.load(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->record().hash_at(StateRecord::kOffTree), st::Hash{});
}

TEST(StateWrite, VersionOneStateRewritesEveryBlock) {
  Fixture f;
  auto s = State::create();
  grow_tree(f, s, 3);
  for (std::uint64_t i = 0; i < 3; ++i) edit_block(f, s, i, 10 + i);
  auto first = f.write(s);
  ASSERT_TRUE(first);

  // The same tree under a version-1 record.
  auto stored = f.load(*first);
  ASSERT_TRUE(stored);
  StateRecord record = (*stored)->record();
  record.set_u32(StateRecord::kOffVersion, 1);
  auto old = f.load(f.put(record.bytes));
  ASSERT_TRUE(old) << old.error().to_string();
  ASSERT_TRUE((*old)->needs_name_hash_update());
  (*old)->set_revision_number(1);

  auto rewritten = f.write(*old);
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  auto back = f.load(*rewritten);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->record().version(), 2u);
  auto list = run(State::read_node_block_list(*back, f.repo));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (const auto& a : *list) EXPECT_FALSE(a.hash_is_zero());
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(size_of_slot_1(f, *back, i), 10 + i);
}

TEST(StateWrite, FailedBlockKeepsEverythingForTheNextWrite) {
  Fixture f;
  auto s = State::create();
  grow_tree(f, s, 2);
  edit_block(f, s, 0, 1);
  edit_block(f, s, 1, 2);
  f.store->fail = [](const brel_storage::Fragment& fr) { return fr.size_content == node::kBlockBytes; };
  auto failed = f.write(s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(error_text(failed), HasSubstr("Failed to serialize node block"));
  EXPECT_EQ(s->dirty_lists().node_blocks.size(), 2u);
  EXPECT_TRUE(s->is_modified());

  f.store->fail = nullptr;
  auto written = f.write(s);
  ASSERT_TRUE(written) << written.error().to_string();
  auto back = f.load(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(size_of_slot_1(f, *back, 0), 1u);
  EXPECT_EQ(size_of_slot_1(f, *back, 1), 2u);
}

// The modified bit and the dirty marks go only once the record is stored, and only when
// nothing changed while the write ran: a failed record write and an edit made during the
// write both leave the state to be written again, and nothing of it is lost.
TEST(StateWrite, ChangesSurviveAFailedOrConcurrentRecordWrite) {
  // Changes slot 1 of the block held in the dirty list, as an edit on another task does.
  auto edit_held_block = [](const st::StateRef& s, std::uint64_t size) {
    auto block = s->dirty_lists().node_blocks.at(0).first;
    {
      auto guard = block->write_lock();
      Node n = block->entry(1);
      n.size = size;
      block->set_entry(guard, 1, n);
      block->modified = true;  // already set: no new registration
    }
    s->mark_modified();
  };
  struct Case {
    const char* name;
    bool fail_record;
    // Runs while the record is being stored.
    std::function<void(const st::StateRef&)> during;
    st::Hash parent;
    std::uint64_t size;
  } cases[] = {
      {"record write fails", true, nullptr, hash_of(4), 5},
      {"parent set during the write", false, [](const st::StateRef& s) { s->set_parent(hash_of(8)); }, hash_of(8), 5},
      {"written block changed during the write", false, [&](const st::StateRef& s) { edit_held_block(s, 77); },
       hash_of(4), 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s = State::create();
    grow_tree(f, s, 1);
    s->set_parent(hash_of(4));
    edit_block(f, s, 0, 5);

    bool ran = false;
    f.store->fail = [&](const brel_storage::Fragment& fr) { return c.fail_record && is_record(fr); };
    f.store->before = [&](const brel_storage::Fragment& fr) {
      if (!is_record(fr) || ran || !c.during) return;
      ran = true;
      c.during(s);
    };
    auto first = f.write(s);
    EXPECT_EQ(first.has_value(), !c.fail_record);
    if (!first) {
      EXPECT_THAT(error_text(first), HasSubstr("Failed to serialize state"));
    }
    EXPECT_TRUE(s->is_modified());

    f.store->fail = nullptr;
    f.store->before = nullptr;
    auto second = f.write(s);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(s->is_modified());
    auto back = f.load(*second);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->parent(), c.parent);
    EXPECT_EQ(size_of_slot_1(f, *back, 0), c.size);
  }
}

// A file-metadata block edited again while the write runs (its mark already set, so the
// edit registers nothing) keeps its mark and the state's modified bit: the next write
// stores the edit.
TEST(StateWrite, FileMetadataEditDuringTheWriteIsKept) {
  Fixture f;
  auto s = State::create();
  grow_tree(f, s, 1);
  edit_file_metadata(f, s, 0, 0x11);
  bool ran = false;
  f.store->before = [&](const brel_storage::Fragment& fr) {
    if (!is_record(fr) || ran) return;
    ran = true;
    auto block = s->dirty_lists().file_metadata_blocks.at(0).first;
    std::unique_lock guard(block->lock);
    std::memset(block->buffer.data() + st::kBlockTableHeaderBytes, 0x22, st::kBlockTableEntryBytes);
    EXPECT_TRUE(block->note_change());
  };
  auto first = f.write(s);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(s->is_modified());
  f.store->before = nullptr;
  auto second = f.write(s);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(s->is_modified());
  auto back = f.load(*second);
  ASSERT_TRUE(back);
  auto block = run(State::load_file_metadata(*back, f.repo, 0));
  ASSERT_TRUE(block) << block.error().to_string();
  EXPECT_EQ((*block)->buffer.data()[st::kBlockTableHeaderBytes], 0x22);
}

// A name stored in a block while the block's names are being written: the stored image
// never names bytes past its stored names, and the new node is stored by the next write.
TEST(StateWrite, NameAddedWhileTheBlockIsWrittenIsStoredWithItsImage) {
  Fixture f;
  auto s = State::create();
  grow_tree(f, s, 1);
  auto add_named = [](const node::NodeBlockHandle& block, std::uint32_t slot, std::string_view name) {
    auto guard = block->write_lock();
    auto stored = block->store_name(guard, name, 0, 0);
    ASSERT_TRUE(stored) << stored.error().to_string();
    Node n{};
    n.flags = node::NodeFlags::File;
    n.parent = 0xFFFFFFFF;
    n.name_offset = stored->first;
    n.name_length = stored->second;
    block->set_entry(guard, slot, n);
    block->set_header_u32(guard, node::kOffUsedCount, slot + 1);
    block->modified = true;
  };
  auto block = run(State::block(s, f.repo, 0));
  ASSERT_TRUE(block) << block.error().to_string();
  add_named(*block, 1, "first");
  s->track_dirty_block(*block, 0);
  s->mark_modified();

  bool ran = false;
  f.store->before = [&](const brel_storage::Fragment&) {
    if (ran) return;  // the first fragment written is the block's name store
    ran = true;
    add_named(*block, 2, "added-while-writing");
  };
  auto first = f.write(s);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(ran);
  f.store->before = nullptr;
  auto back = f.load(*first);
  ASSERT_TRUE(back);
  for (std::uint32_t id : {1u, 2u}) {
    auto entry = run(State::node(*back, f.repo, id));
    ASSERT_TRUE(entry) << entry.error().to_string();
    if (entry->name_length == 0) continue;
    auto name = run(State::node_name_owned(*back, f.repo, id));
    EXPECT_TRUE(name) << id << ": " << name.error().to_string();
  }
  EXPECT_TRUE(s->is_modified());
  auto second = f.write(s);
  ASSERT_TRUE(second) << second.error().to_string();
  auto again = f.load(*second);
  ASSERT_TRUE(again);
  auto name = run(State::node_name_owned(*again, f.repo, 2));
  ASSERT_TRUE(name) << name.error().to_string();
  EXPECT_EQ(*name, "added-while-writing");
}

// Block tasks of one write are bounded by the state task permits. A running task holds
// its block's handle, so the handles held beyond the state's own (its dirty list, the
// writer's copy of it and the copy taken here) count the tasks under way.
TEST(StateWrite, BlockTasksAreBounded) {
  Fixture f;
  f.store->delay = std::chrono::milliseconds(100);
  auto s = State::create();
  constexpr std::uint32_t kBlocks = 300;
  grow_tree(f, s, kBlocks);
  for (std::uint64_t i = 0; i < kBlocks; ++i) edit_block(f, s, i, i + 1);
  std::atomic<long> most_tasks{0};
  f.store->before = [&](const brel_storage::Fragment&) {
    long tasks = 0;
    for (const auto& [block, index] : s->dirty_lists().node_blocks) tasks += block.use_count() > 3 ? 1 : 0;
    long seen = most_tasks.load();
    while (tasks > seen && !most_tasks.compare_exchange_weak(seen, tasks)) {
    }
  };
  auto written = f.write(s);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_LE(most_tasks.load(), static_cast<long>(st::kStateTaskPermits));
  EXPECT_GT(most_tasks.load(), 1);
  auto back = f.load(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(size_of_slot_1(f, *back, kBlocks - 1), kBlocks);
}

}  // namespace

}  // namespace state_write_test_cases
