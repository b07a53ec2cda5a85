// The revision state: header accessors and flags, loading state data records, the tree
// header, block lists, the block caches, file-metadata blocks, the name table of old
// trees, delta blocks and legacy anchor files.
#include "brel-revision/tests/state_test_util.h"

#include <gmock/gmock.h>

#include <thread>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/nametable.h"
#include "brel-revision/state_anchor.h"

namespace state_load_test_cases {

namespace {

using namespace state_test;
using st::State;
using st::StateRecord;
using st::TreeHeader;
using testing::HasSubstr;

std::vector<std::uint8_t> record_bytes(std::uint32_t magic, std::uint32_t version, std::uint32_t flags) {
  std::vector<std::uint8_t> r(st::kStateRecordBytes, 0);
  put_le(r.data(), magic);
  put_le(r.data() + 4, version);
  put_le(r.data() + 8, flags);
  put_le<std::uint64_t>(r.data() + 24, 42);
  std::memset(r.data() + 32, 0xAB, 32);
  std::memset(r.data() + 224, 0x5C, 96);  // reserved bytes are kept as loaded
  return r;
}

std::vector<std::uint8_t> tree_bytes(std::uint32_t magic, std::uint32_t version, std::uint32_t block_count) {
  std::vector<std::uint8_t> t(st::kTreeHeaderBytes, 0);
  put_le(t.data(), magic);
  put_le(t.data() + 4, version);
  put_le(t.data() + 12, block_count);
  return t;
}

// A state whose record names a stored tree header.
st::StateRef state_with_tree(Fixture& f, const std::vector<std::uint8_t>& tree) {
  auto record = record_bytes(st::kStateMagic, 2, 0);
  const st::Hash tree_hash = f.put(tree);
  std::memcpy(record.data() + StateRecord::kOffTree, tree_hash.data(), 32);
  auto loaded = f.load(f.put(record));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return *loaded;
}

// ---------------------------------------------------------------------------------------
// Header

TEST(StateHeader, SettersAndTheModifiedBit) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::function<void(State&)> change;
    std::uint32_t flags;
  } cases[] = {
      {"same revision number leaves it clean", 0, [](State& s) { s.set_revision_number(42); }, 0x00},
      {"new revision number", 0, [](State& s) { s.set_revision_number(3); }, 0x01},
      {"same parent still marks", 0, [](State& s) { s.set_parent(st::Hash{}); }, 0x01},
      {"other parent set", 0, [](State& s) { s.set_other_parent(hash_of(1)); }, 0x05},
      {"other parent cleared keeps 1, 3, 4", 0x1E, [](State& s) { s.set_other_parent(st::Hash{}); }, 0x1B},
      {"cherry-pick flag alone", 0, [](State& s) { s.set_cherry_pick_flag(); }, 0x08},
      {"revert flag alone", 0, [](State& s) { s.set_revert_flag(); }, 0x10},
      {"merging", 0, [](State& s) { s.mark_merging(); }, 0x07},
      {"cherry-picking", 0, [](State& s) { s.mark_cherry_picking(); }, 0x0B},
      {"reverting", 0, [](State& s) { s.mark_reverting(); }, 0x13},
      {"clear flags keeps the modified bit", 0x1E, [](State& s) { s.mark_modified(); s.clear_flags(); }, 0x01},
      {"zero link merge state leaves it clean", 0, [](State& s) { s.clear_link_merge_state_address(); }, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto loaded = f.load(f.put(record_bytes(st::kStateMagic, 2, c.start)));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    c.change(**loaded);
    EXPECT_EQ((*loaded)->record().flags(), c.flags);
    EXPECT_EQ((*loaded)->is_modified(), (c.flags & 1) != 0);
  }
}

TEST(StateHeader, RebaseOntoOwnAddressDropsOtherParentAndMetadata) {
  Fixture f;
  auto loaded = f.load(f.put(record_bytes(st::kStateMagic, 2, 0)));
  ASSERT_TRUE(loaded);
  auto& s = **loaded;
  s.set_other_parent(hash_of(2));
  s.set_metadata_address(hash_of(3));

  s.rebase(hash_of(9));
  EXPECT_EQ(s.revision_number(), 0u);
  EXPECT_EQ(s.parent(), hash_of(9));
  EXPECT_EQ(s.other_parent(), hash_of(2));
  EXPECT_EQ(s.metadata_address(), hash_of(3));

  s.rebase(s.address());
  EXPECT_EQ(s.parent(), s.address());
  EXPECT_EQ(s.other_parent(), st::Hash{});
  EXPECT_EQ(s.metadata_address(), st::Hash{});
  EXPECT_FALSE(s.has_other_parent());
}

TEST(StateHeader, DirtyRegistrationKeepsTheFirstHandle) {
  auto s = State::create();
  auto first = brel_revision::node::NodeBlock::create();
  auto second = brel_revision::node::NodeBlock::create();
  s->track_dirty_block(first, 4);
  s->track_dirty_block(second, 4);
  auto lists = s->dirty_lists();
  ASSERT_EQ(lists.node_blocks.size(), 1u);
  EXPECT_EQ(lists.node_blocks[0].first, first);
  EXPECT_FALSE(s->is_modified());
}

// ---------------------------------------------------------------------------------------
// Loading

TEST(StateLoad, RecordChecks) {
  struct Case {
    std::uint32_t magic, version, flags;
    const char* error;  // null: loads
  } cases[] = {
      {st::kStateMagic, 2, 0x1F, nullptr},
      {st::kStateMagic, 1, 0x00, nullptr},
      {st::kStateMagic, 3, 0, "Upgrade format: 3"},
      {st::kStateMagic, 4094, 0, "Upgrade format: 4094"},
      {st::kStateMagic, 0, 0, "Invalid format: 0"},
      {st::kStateMagic, 4095, 0, "Invalid format: 4095"},
      {0xD37A208F, 7, 0, "Corrupt header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.magic << " v" << c.version);
    Fixture f;
    const st::Hash hash = f.put(record_bytes(c.magic, c.version, c.flags));
    auto loaded = f.load(hash);
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().inner.is_internal());
      EXPECT_THAT(error_text(loaded), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const auto& s = **loaded;
    // Only bits 1 to 4 survive: a loaded state is never modified.
    EXPECT_EQ(s.record().flags(), c.flags & 0x1E);
    EXPECT_FALSE(s.is_modified());
    EXPECT_EQ(s.record().version(), c.version);
    EXPECT_EQ(s.needs_name_hash_update(), c.version == 1);
    EXPECT_EQ(s.address(), hash);
    EXPECT_EQ(s.revision_number(), 42u);
    EXPECT_EQ(s.parent(), hash_of(0xAB));
    EXPECT_EQ(s.record().bytes[319], 0x5C);
  }
}

TEST(StateLoad, ZeroHashAndMissingRecord) {
  Fixture f;
  auto fresh = f.load(st::Hash{});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(f.store->gets, 0);
  EXPECT_EQ((*fresh)->address(), st::Hash{});
  EXPECT_EQ((*fresh)->record(), StateRecord{});
  EXPECT_EQ((*fresh)->block_count(), 0u);

  auto missing = f.load(hash_of(7));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().inner.is<es::NotFound>()) << missing.error().to_string();
  EXPECT_THAT(error_text(missing), HasSubstr("state data address not found"));
}

// ---------------------------------------------------------------------------------------
// Tree header

TEST(StateTree, NewTreeHeader) {
  Fixture f;
  auto s = State::create();
  EXPECT_EQ(s->free_block_head(), st::kNoBlock);
  auto early = s->set_delta_block(hash_of(1), 2);
  ASSERT_FALSE(early);
  EXPECT_THAT(error_text(early), HasSubstr("Tree not loaded"));

  auto header = run(State::read_tree_header(s, f.repo));
  ASSERT_TRUE(header) << header.error().to_string();
  TreeHeader expected;
  put_le(expected.bytes.data(), 0x3C71BF05u);
  put_le(expected.bytes.data() + 4, 1u);
  put_le(expected.bytes.data() + 12, 1u);
  EXPECT_EQ(*header, expected);
  EXPECT_EQ(s->block_count(), 1u);
  EXPECT_EQ(s->free_block_head(), 0u);
  ASSERT_TRUE(run(State::read_tree_header(s, f.repo)));
  EXPECT_EQ(s->block_count(), 1u);
  EXPECT_EQ(f.store->gets, 0);
}

TEST(StateTree, StoredHeaderChecks) {
  struct Case {
    std::uint32_t magic, version, block_count;
    const char* error;
  } cases[] = {
      {st::kTreeMagic, 1, 1'000'000, nullptr},
      {st::kTreeMagic, 1, 1'000'001, "tree block count 1000001 exceeds limit 1000000"},
      {0x3C71BF06, 2, 1, "Tree corrupt header"},
      {st::kTreeMagic, 2, 1, "Tree invalid format: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_count);
    Fixture f;
    auto s = state_with_tree(f, tree_bytes(c.magic, c.version, c.block_count));
    auto header = run(State::read_tree_header(s, f.repo));
    if (c.error == nullptr) {
      ASSERT_TRUE(header) << header.error().to_string();
      EXPECT_EQ(s->block_count(), c.block_count);
      continue;
    }
    ASSERT_FALSE(header);
    EXPECT_THAT(error_text(header), HasSubstr(c.error));
    EXPECT_EQ(header.error().inner.is<es::Oversized>(), c.block_count > st::kMaxBlockCount);
    EXPECT_FALSE(s->tree_header().has_value());
  }

  Fixture f;
  auto record = record_bytes(st::kStateMagic, 2, 0);
  std::memset(record.data() + StateRecord::kOffTree, 0x11, 32);
  auto s = f.load(f.put(record));
  ASSERT_TRUE(s);
  auto header = run(State::read_tree_header(*s, f.repo));
  ASSERT_FALSE(header);
  EXPECT_THAT(error_text(header), HasSubstr("Failed to deserialize tree"));
}

TEST(StateTree, DeltaBlockIsRecordedOnce) {
  Fixture f;
  auto s = state_with_tree(f, tree_bytes(st::kTreeMagic, 1, 1));
  ASSERT_TRUE(run(State::read_tree_header(s, f.repo)));
  ASSERT_TRUE(s->set_delta_block(st::Hash{}, 9));
  EXPECT_FALSE(s->tree_header()->changed());  // the address held already: nothing changes
  EXPECT_EQ(s->tree_header()->delta_entry_count(), 0u);

  std::vector<std::uint8_t> records(25, 3);  // two change records and a stray byte
  const st::Hash delta = f.put(records);
  ASSERT_TRUE(s->set_delta_block(delta, 2));
  EXPECT_TRUE(s->tree_header()->changed());
  EXPECT_EQ(s->tree_header()->delta_entry_count(), 2u);
  auto read = run(State::load_delta_block(s, f.repo));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 25u);
}

// Recording the delta block while another task changes the same tree header: neither
// change may be lost.
TEST(StateTree, DeltaBlockBesideOtherHeaderChanges) {
  Fixture f;
  auto s = State::create();
  ASSERT_TRUE(run(State::read_tree_header(s, f.repo)));
  constexpr int kRounds = 200'000;
  std::thread delta([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(s->set_delta_block(hash_of(static_cast<std::uint8_t>(i % 2 + 1)), 1));
  });
  for (int i = 0; i < kRounds; ++i)
    ASSERT_TRUE(s->update_tree_header([](TreeHeader& t) { t.set_free_block_head(t.free_block_head() + 1); }));
  delta.join();
  EXPECT_EQ(s->free_block_head(), static_cast<std::uint32_t>(kRounds));
}

// ---------------------------------------------------------------------------------------
// Block lists and caches

TEST(StateBlocks, ListsAndOwnAddresses) {
  Fixture f;
  std::vector<std::uint8_t> list(70, 0);
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint8_t>(i + 1);
  auto tree = tree_bytes(st::kTreeMagic, 1, 2);
  const st::Hash list_hash = f.put(list);
  std::memcpy(tree.data() + TreeHeader::kOffNodeBlockList, list_hash.data(), 32);
  auto s = state_with_tree(f, tree);

  auto nodes = run(State::read_node_block_list(s, f.repo));
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].hash[0], 33);
  const int gets = f.store->gets;
  auto metadata = run(State::read_file_metadata_block_list(s, f.repo));
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->empty());
  EXPECT_EQ(f.store->gets, gets);

  auto own = run(State::own_addresses(s, f.repo));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 7u);
  EXPECT_EQ((*own)[3].hash, list_hash);
  EXPECT_EQ(own->back().hash, s->address());

  put_le<std::uint8_t>(tree.data() + TreeHeader::kOffNameTable, 1);
  auto named = state_with_tree(f, tree);
  auto eight = run(State::own_addresses(named, f.repo));
  ASSERT_TRUE(eight);
  ASSERT_EQ(eight->size(), 8u);
  EXPECT_EQ((*eight)[6].hash[0], 1);
}

TEST(StateBlocks, NewStateBlocksAndNodes) {
  Fixture f;
  auto s = State::create();
  auto root_block = run(State::block(s, f.repo, 0));
  ASSERT_TRUE(root_block) << root_block.error().to_string();
  EXPECT_EQ((*root_block)->header_u32(brel_revision::node::kOffUsedCount), 1u);
  auto root = run(State::node(s, f.repo, 0));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, brel_revision::node::Node{});

  auto beyond = run(State::block(s, f.repo, 1));
  ASSERT_FALSE(beyond);
  EXPECT_THAT(error_text(beyond), HasSubstr("Invalid block index: 1"));
  EXPECT_FALSE(run(State::try_block(s, f.repo, 1)).has_value());

  auto none = run(State::node(State::create(), f.repo, 0xFFFFFFFF));
  ASSERT_FALSE(none);
  EXPECT_THAT(error_text(none), HasSubstr("Invalid node"));
  EXPECT_EQ(f.store->gets, 0);
}

// ---------------------------------------------------------------------------------------
// File-metadata blocks

TEST(StateFileMetadata, StoredFormsAndShortList) {
  Fixture f;
  std::vector<std::uint8_t> current(st::kBlockTableBytes, 0x21);
  std::vector<std::uint8_t> legacy(st::kLegacyBlockTableBytes, 0x42);
  std::vector<std::uint8_t> list;
  for (const auto& image : {current, legacy}) {
    const st::Hash h = f.put(image);
    list.insert(list.end(), h.begin(), h.end());
  }
  auto tree = tree_bytes(st::kTreeMagic, 1, 3);  // block 2 is beyond the stored list
  const st::Hash list_hash = f.put(list);
  std::memcpy(tree.data() + TreeHeader::kOffFileMetadataList, list_hash.data(), 32);
  auto s = state_with_tree(f, tree);

  struct Case {
    std::uint64_t index;
    std::uint8_t header_tail, record_0, record_511;
  } cases[] = {{0, 0x21, 0x21, 0x21}, {1, 0, 0x42, 0}, {2, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto block = run(State::load_file_metadata(s, f.repo, c.index));
    ASSERT_TRUE(block) << block.error().to_string();
    const std::uint8_t* image = (*block)->buffer.data();
    EXPECT_EQ(std::memcmp(image, "\0\0\0\0", 4), 0);  // the header word is cleared
    EXPECT_EQ(image[8], c.header_tail);
    EXPECT_EQ((*block)->read_entry(0)[0], c.record_0);
    EXPECT_EQ((*block)->read_entry(511)[127], c.record_511);
    auto again = run(State::load_file_metadata(s, f.repo, c.index));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *block);
  }
  auto beyond = run(State::load_file_metadata(s, f.repo, 3));
  ASSERT_FALSE(beyond);
  EXPECT_THAT(error_text(beyond), HasSubstr("Invalid block index: 3"));
}

// ---------------------------------------------------------------------------------------
// Name table of old trees

std::vector<std::uint8_t> slots(std::size_t count, std::vector<std::pair<std::uint64_t, std::uint64_t>> at) {
  std::vector<std::uint8_t> out(count * 16, 0);
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::uint64_t slot = at[i].first % count;
    put_le(out.data() + slot * 16, at[i].first);
    put_le(out.data() + slot * 16 + 8, at[i].second);
  }
  return out;
}

TEST(NameTable, LookupAndWidening) {
  // Names: "alpha" at 0, "b" at 9, a record running past the end at 14, invalid UTF-8 at 22.
  std::vector<std::uint8_t> data;
  auto record = [&](std::uint32_t length, std::string_view text) {
    std::uint8_t len[4];
    put_le(len, length);
    data.insert(data.end(), len, len + 4);
    data.insert(data.end(), text.begin(), text.end());
  };
  record(5, "alpha");
  record(1, "b");
  record(200, "zz");
  record(2, "\xC3\x28");
  // 100 stored slots are widened to 3943 before any lookup: the key 3950 lies in slot 7
  // (3950 % 3943), taken by the key 7, and is found in slot 8; unwidened it would be
  // looked for in slot 50 (3950 % 100).
  std::vector<std::uint8_t> entries(100 * 16, 0);
  auto place = [&](std::size_t slot, std::uint64_t key, std::uint64_t offset) {
    put_le(entries.data() + slot * 16, key);
    put_le(entries.data() + slot * 16 + 8, offset);
  };
  place(7, 7, 0);
  place(8, 3950, 9);
  place(20, 20, 14);
  place(21, 21, 22);
  auto table = brel_revision::nametable::NameTable::from_buffers(Bytes::copy_of(entries), Bytes::copy_of(data));
  EXPECT_EQ(table->slot_count(), 3943u);

  struct Case {
    std::uint64_t key;
    std::optional<std::string_view> name;
  } cases[] = {{7, "alpha"}, {3950, "b"}, {20, std::nullopt}, {21, std::nullopt}, {99, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(table->lookup(c.key), c.name);
  }

  auto exact = brel_revision::nametable::NameTable::from_buffers(Bytes::copy_of(slots(33211, {})), Bytes::copy_of(data));
  EXPECT_EQ(exact->slot_count(), 33211u);
  EXPECT_EQ(brel_revision::nametable::NameTable::empty()->slot_count(), 3943u);
}

TEST(NameTable, StateLoadsItOnce) {
  Fixture f;
  std::vector<std::uint8_t> data = {5, 0, 0, 0, 'o', 'l', 'd', 'e', 'r'};
  std::vector<std::uint8_t> root(brel_revision::nametable::kRootBytes, 0);
  const st::Hash entries_hash = f.put(slots(3943, {{11, 0}}));
  const st::Hash data_hash = f.put(data);
  std::memcpy(root.data() + 16, entries_hash.data(), 32);
  std::memcpy(root.data() + 64, data_hash.data(), 32);
  auto tree = tree_bytes(st::kTreeMagic, 1, 1);
  const st::Hash root_hash = f.put(root);
  std::memcpy(tree.data() + TreeHeader::kOffNameTable, root_hash.data(), 32);
  auto s = state_with_tree(f, tree);
  ASSERT_TRUE(run(State::read_tree_header(s, f.repo)));

  const int before = f.store->gets;
  std::vector<std::thread> loaders;
  std::vector<std::shared_ptr<brel_revision::nametable::NameTable>> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i)
    loaders.emplace_back([&, i] {
      auto t = run(State::name_table(s, f.repo));
      ASSERT_TRUE(t) << t.error().to_string();
      seen[i] = *t;
    });
  for (auto& t : loaders) t.join();
  for (const auto& t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_EQ(seen[0]->lookup(11), std::optional<std::string_view>("older"));
  EXPECT_EQ(f.store->gets - before, 3);  // root, entries and data, once

  // A root record that is not there.
  std::memset(tree.data() + TreeHeader::kOffNameTable, 0x77, 32);
  auto broken = state_with_tree(f, tree);
  auto failed = run(State::name_table(broken, f.repo));
  ASSERT_FALSE(failed);
  EXPECT_THAT(error_text(failed), HasSubstr("deserializing name table / Failed to deserialize name table"));
}

// ---------------------------------------------------------------------------------------
// Legacy anchor files

TEST(AnchorFile, ReadsTheFirst48Bytes) {
  brel_base::test_support::TempDir dir;
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{47, false}, {48, true}, {60, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    brel_base::test_support::write_file(dir / "anchor", bytes);
    auto read = run(brel_revision::anchor::read_anchor_file(dir / "anchor"));
    if (!c.ok) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), brel_io::ErrorKind::UnexpectedEof);
      EXPECT_THAT(read.error().message(), HasSubstr("anchor file ended before the anchor length"));
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[47], 47);
  }
  EXPECT_FALSE(run(brel_revision::anchor::read_anchor_file(dir / "missing")));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Walking nodes

// Block 0 of a new state holding: root 0 → "docs" (1) → "readme" (3); root 0 → "a" (2,
// staged file).
st::StateRef small_tree(Fixture& f) {
  auto s = State::create();
  auto block = run(State::block(s, f.repo, 0));
  EXPECT_TRUE(block) << block.error().to_string();
  auto guard = (*block)->write_lock();
  auto add = [&](std::uint32_t id, std::uint32_t parent, std::uint32_t sibling, std::uint16_t flags,
                 std::string_view name) {
    auto stored = (*block)->store_name(guard, name, 0, 0);
    ASSERT_TRUE(stored);
    brel_revision::node::Node n;
    n.parent = parent;
    n.sibling = sibling;
    n.flags = flags;
    n.name_offset = stored->first;
    n.name_length = stored->second;
    (*block)->set_entry(guard, id, n);
  };
  add(1, 0, 2, 0, "docs");
  add(2, 0, 0, brel_revision::node::NodeFlags::File | brel_revision::node::NodeFlags::Staged, "a");
  add(3, 1, 0, brel_revision::node::NodeFlags::File, "readme");
  auto root = (*block)->entry(0);
  root.child = 1;
  (*block)->set_entry(guard, 0, root);
  auto docs = (*block)->entry(1);
  docs.child = 3;
  (*block)->set_entry(guard, 1, docs);
  (*block)->set_header_u32(guard, brel_revision::node::kOffUsedCount, 4);
  (*block)->modified = true;
  s->track_dirty_block(*block, 0);  // a new block lives while something holds it
  return s;
}

TEST(StateNodes, PathsChildrenAndStagedChildren) {
  Fixture f;
  auto s = small_tree(f);
  struct PathCase {
    std::uint32_t id, ancestor;
    std::optional<std::string> path;
  } paths[] = {{3, 0, "docs/readme"}, {3, 1, "readme"}, {3, 2, std::nullopt}, {0, 0, ""}};
  for (const auto& c : paths) {
    SCOPED_TRACE(testing::Message() << c.id << " below " << c.ancestor);
    auto path = run(State::node_path(s, f.repo, c.id, c.ancestor));
    ASSERT_TRUE(path) << path.error().to_string();
    ASSERT_EQ(path->has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ((*path)->as_str(), *c.path);
    }
  }

  auto children = run(State::child_ids(s, f.repo, 0));
  ASSERT_TRUE(children);
  EXPECT_EQ(*children, (std::vector<std::uint32_t>{1, 2}));
  auto until = run(State::child_ids(s, f.repo, 0, 2u));
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, (std::vector<std::uint32_t>{1}));

  struct StagedCase {
    std::uint32_t id;
    bool staged;
  } staged[] = {{0, true}, {1, false}, {3, false}};
  for (const auto& c : staged) {
    auto answer = run(State::has_staged_child(s, f.repo, c.id));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, c.staged) << c.id;
  }

  // A sibling chain that loops back: refused, not walked forever.
  {
    auto block = run(State::block(s, f.repo, 0));
    ASSERT_TRUE(block);
    auto guard = (*block)->write_lock();
    auto a = (*block)->entry(2);
    a.sibling = 1;
    (*block)->set_entry(guard, 2, a);
  }
  auto looped = run(State::child_ids(s, f.repo, 0));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().inner.is<es::InvalidNodeHierarchy>()) << looped.error().to_string();
  auto staged_failure = run(State::has_staged_child(s, f.repo, 0));
  ASSERT_FALSE(staged_failure);
  EXPECT_THAT(error_text(staged_failure), HasSubstr("Node not found"));
}

}  // namespace

}  // namespace state_load_test_cases
