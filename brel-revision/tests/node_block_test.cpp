// Node blocks: flag texts, the node-name rules, the name store, slot release, name
// compaction, the child-chain check, the conversions of the older stored layouts, and
// the round trip of blocks through the content store. File-metadata blocks beside them.
#include "brel-storage/tests/read_test_util.h"

#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brel-revision/node.h"
#include "brel-revision/state.h"
#include "brel-storage/hash.h"

namespace node_block_test_cases {

namespace {

namespace node = brel_revision::node;
namespace state = brel_revision::state;
namespace im = brel_revision::immutable;
using node::Node;
using node::NodeBlock;
using node::NodeFlags;
using read_test::MemoryStore;
using read_test::run;
using testing::HasSubstr;

template <class T>
void put(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
template <class T>
T get(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T, class E>
std::string newest_frame(const std::expected<T, brel_error_set::Traced<E>>& r) {
  const auto* m = r.error().trace.newest_message();
  return m == nullptr ? std::string() : std::string(m->view());
}

// A block whose slots 0 .. names.size()-1 are live with these names.
node::NodeBlockHandle block_with(const std::vector<std::string>& names, std::uint32_t block_index = 1) {
  auto block = NodeBlock::create();
  auto guard = block->write_lock();
  for (std::uint32_t slot = 0; slot < names.size(); ++slot) {
    auto stored = block->store_name(guard, names[slot], 0, 0);
    EXPECT_TRUE(stored) << stored.error().to_string();
    Node n;
    n.parent = block_index * 512;
    n.name_offset = stored->first;
    n.name_length = stored->second;
    block->set_entry(guard, slot, n);
  }
  block->set_header_u32(guard, node::kOffUsedCount, static_cast<std::uint32_t>(names.size()));
  return block;
}

// ---------------------------------------------------------------------------------------

TEST(NodeFlags, TextListsNamesInTableOrderThenLeftoverBits) {
  struct Case {
    std::uint16_t bits;
    const char* text;
  } cases[] = {
      {0x0C18, "Dirty | Staged | StagedMerge | StagedMergeConflict"},
      {0x0000, "0x0"},
      {0x0020, "0x20"},
      {0x0030, "Staged | StagedModify"},
      {0x8001, "File | Discarded"},
      {0x0028, "Dirty | DirtyModify"},
      {0x7FF0, "Staged | StagedModify | StagedAdd | StagedDelete | StagedMove | StagedCopy | StagedMerge | "
               "StagedMergeConflict | StagedMergeResolved | StagedMergeMine | StagedMergeTheirs"},
      {0x0802, "Link | 0x800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(NodeFlags{c.bits}.to_string(), c.text);
  }
}

TEST(NodeNames, RulesBeforeStoringAndOnReading) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"", true},       {"...", true},     {"a..b", true},    {".a", true},     {"a", true},
      {"..", false},    {"\0a"s, false},   {"a/b", false},    {"a\\b", false},  {"/", false},
      // A stored name becomes a working-tree path component: "." and an embedded NUL
      // would name another file than the one the name spells.
      {".", false},     {"a\0b"s, false},  {"a\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = node::validate_name(c.name);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid && !checked) {
      EXPECT_TRUE(checked.error().inner.is<brel_error_set::InvalidArguments>());
      EXPECT_EQ(checked.error().to_string(), "invalid arguments: invalid node name: " + c.name);
    }

    // The store refuses what the rules refuse, and a name planted in a block's name blob
    // by a stored or server-sent block is refused when read.
    auto block = NodeBlock::create();
    {
      auto guard = block->write_lock();
      EXPECT_EQ(block->store_name(guard, c.name, 0, 0).has_value(), c.valid);
    }
    if (!c.valid) {
      brel_base::allocator::HeapBuf names;
      names.extend_from_slice(c.name);
      auto planted = NodeBlock::from_entries(state::BlockBuffer::zeroed(node::kBlockBytes, 8));
      {
        auto guard = planted->write_lock();
        Node n;
        n.name_length = static_cast<std::uint32_t>(c.name.size());
        planted->set_entry(guard, 3, n);
      }
      ASSERT_TRUE(planted->install_names(std::move(names)));
      auto read = planted->node_name_string(3);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), "invalid arguments: invalid node name: " + c.name);
      EXPECT_FALSE(NodeBlock::node_name(planted, 3));
    }
  }
}

TEST(NodeNames, LengthLimitOfOneName) {
  auto block = NodeBlock::create();
  auto guard = block->write_lock();
  auto fits = block->store_name(guard, std::string(1000, 'n'), 0, 0);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, std::pair(0u, 1000u));

  auto over = block->store_name(guard, std::string(1001, 'n'), 0, 0);
  ASSERT_FALSE(over);
  ASSERT_TRUE(over.error().inner.is<brel_error_set::Oversized>());
  EXPECT_EQ(over.error().inner.get_if<brel_error_set::Oversized>()->context,
            "node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000");
  EXPECT_EQ(block->names_size(), 1000u);
}

TEST(NodeNameStore, ReuseInPlaceOrAppend) {
  const std::string twenty = "0123456789abcdefghij";
  struct Case {
    const char* name;
    std::string initial;  // the store before
    std::uint32_t old_offset, old_length;
    std::pair<std::uint32_t, std::uint32_t> result;
    std::string after;
    bool appended_flag;
  } cases[] = {
      {"in place", twenty, 10, 3, {10, 2}, "0123456789xycdefghij", false},
      {"old bytes end the store", twenty, 17, 3, {20, 2}, twenty + "xy", true},
      {"longer than the old name", twenty, 10, 1, {20, 2}, twenty + "xy", true},
      {"fresh slot", twenty, 0, 0, {20, 2}, twenty + "xy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = NodeBlock::create();
    auto guard = block->write_lock();
    ASSERT_TRUE(block->store_name(guard, c.initial, 0, 0));
    block->set_header_u32(guard, node::kOffBlockFlags, 0);
    auto stored = block->store_name(guard, "xy", c.old_offset, c.old_length);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.result);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->names_to_bytes({}).data()), block->names_size()),
              c.after);
    EXPECT_EQ((block->header_u32(node::kOffBlockFlags) & node::kNamesAppended) != 0, c.appended_flag);
  }

  // The empty name of a fresh slot in a non-empty store.
  auto block = NodeBlock::create();
  auto guard = block->write_lock();
  ASSERT_TRUE(block->store_name(guard, twenty, 0, 0));
  EXPECT_EQ(*block->store_name(guard, "", 0, 0), std::pair(0u, 0u));
}

TEST(NodeNameStore, StoreSizeLimit) {
  auto block = NodeBlock::create();
  auto guard = block->write_lock();
  const std::string chunk(1000, 'c');
  for (int i = 0; i < 4194; ++i) ASSERT_TRUE(block->store_name(guard, chunk, 0, 0));
  ASSERT_TRUE(block->store_name(guard, std::string(300, 'd'), 0, 0));
  ASSERT_EQ(block->names_size(), 4'194'300u);

  auto over = block->store_name(guard, "fives", 0, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().inner.get_if<brel_error_set::Oversized>()->context,
            "node name store would grow to 4194305 bytes, exceeds NODE_NAME_MAX_SIZE 4194304");
  EXPECT_EQ(block->names_size(), 4'194'300u);
  EXPECT_TRUE(block->store_name(guard, "four", 0, 0));
  EXPECT_EQ(block->names_size(), node::NODE_NAME_MAX_SIZE);
}

TEST(NodeNameRead, RangeAndEncodingFailures) {
  auto block = block_with({"twelve-bytes"});
  {
    auto guard = block->write_lock();
    Node n = block->entry(1);
    n.name_offset = 5;
    n.name_length = 10;
    block->set_entry(guard, 1, n);
  }
  auto out_of_range = block->node_name_string(1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().to_string(),
            "invalid arguments: node name offset 5 + length 10 exceeds name table size 12");

  auto bad_utf8 = NodeBlock::from_entries(state::BlockBuffer::zeroed(node::kBlockBytes, 8));
  brel_base::allocator::HeapBuf names;
  names.extend_from_slice(std::string_view("a\xff", 2));
  bad_utf8->install_names(std::move(names));
  {
    auto guard = bad_utf8->write_lock();
    Node n;
    n.name_length = 2;
    bad_utf8->set_entry(guard, 0, n);
  }
  auto read = NodeBlock::node_name(bad_utf8, 0);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().inner.is_internal());
  EXPECT_EQ(newest_frame(read), "Node name");

  // The view keeps the block read-locked until it is turned into a string.
  auto view = NodeBlock::node_name(block, 0);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->view(), "twelve-bytes");
  EXPECT_EQ(std::move(*view).into_string(), "twelve-bytes");
  EXPECT_TRUE(block->write_lock().owns_lock());  // released: does not wait
}

TEST(NodeSlots, ReleasePushesOnTheFreeListAndResets) {
  // Two releases, last in first out.
  auto block = NodeBlock::create();
  {
    auto guard = block->write_lock();
    block->set_header_u32(guard, node::kOffUsedCount, 12);
    Node live;
    live.flags = NodeFlags::File | NodeFlags::Dirty;
    live.child = 4;
    live.parent = 512;
    live.name_offset = 7;
    live.name_length = 3;
    live.size = 99;
    live.address.hash[0] = 1;
    block->set_entry(guard, 5, live);
    block->free_slot(guard, 1, 5);
    block->free_slot(guard, 1, 9);
  }
  EXPECT_EQ(block->header_u32(node::kOffFreeHead), 9u);
  EXPECT_EQ(block->header_u32(node::kOffFreeCount), 2u);
  EXPECT_EQ(block->read_entry(9).sibling, 5u);
  const Node five = block->read_entry(5);
  EXPECT_EQ(five.sibling, node::kNoNode);
  EXPECT_EQ(five.flags, NodeFlags::Discarded);
  EXPECT_EQ(five.child, 0u);
  EXPECT_EQ(five.address, node::Address{});
  EXPECT_EQ(five.parent, 512u);
  EXPECT_EQ(five.name_offset, 7u);
  EXPECT_EQ(five.size, 99u);
  EXPECT_NE(block->header_u32(node::kOffBlockFlags) & node::kSlotReleased, 0u);
  EXPECT_FALSE(block->freed_while_full);

  struct Case {
    const char* name;
    std::uint32_t block_index, used;
    std::vector<std::uint32_t> released;
    std::uint32_t used_after, free_after;
    bool freed_while_full;
  } cases[] = {
      {"last slot of block 3", 3, 2, {0, 1}, 0, 0, false},
      {"all but the root of block 0", 0, 3, {2, 1}, 1, 0, false},
      {"root of block 0 stays counted", 0, 3, {2}, 3, 1, false},
      {"full block", 2, 512, {100}, 512, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NodeBlock::create();
    auto guard = b->write_lock();
    b->set_header_u32(guard, node::kOffUsedCount, c.used);
    for (auto slot : c.released) b->free_slot(guard, c.block_index, slot);
    EXPECT_EQ(b->header_u32(node::kOffUsedCount), c.used_after);
    EXPECT_EQ(b->header_u32(node::kOffFreeCount), c.free_after);
    EXPECT_EQ(b->freed_while_full, c.freed_while_full);
  }
}

TEST(NodeNameStore, CompactionPacksLiveNamesInSlotOrder) {
  auto block = block_with({"root", "alpha", "beta", "gamma"});
  {
    auto guard = block->write_lock();
    // Rename beta to a longer name: appended, the old bytes dead.
    Node n = block->entry(2);
    auto moved = block->store_name(guard, "beta-longer", n.name_offset, n.name_length);
    ASSERT_TRUE(moved);
    n.name_offset = moved->first;
    n.name_length = moved->second;
    block->set_entry(guard, 2, n);
    // A discarded slot keeps its old name fields but is skipped.
    Node gone = block->entry(1);
    gone.flags = NodeFlags::Discarded;
    block->set_entry(guard, 1, gone);
  }
  // A released slot since reading keeps the store as it is.
  {
    auto guard = block->write_lock();
    block->set_header_u32(guard, node::kOffBlockFlags, node::kNamesAppended | node::kSlotReleased | 0x10000);
  }
  block->compact_names_locked();
  EXPECT_EQ(block->names_size(), 4u + 5 + 4 + 5 + 11);
  EXPECT_FALSE(block->modified);

  {
    auto guard = block->write_lock();
    block->set_header_u32(guard, node::kOffBlockFlags, node::kNamesAppended | 0x10000 | 0x20);
  }
  block->compact_names_locked();
  EXPECT_TRUE(block->modified);
  EXPECT_EQ(block->header_u32(node::kOffBlockFlags), 0x10000u);
  auto bytes = block->names_to_bytes({});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "rootbeta-longergamma");
  for (auto [slot, name] : std::vector<std::pair<std::uint32_t, std::string>>{{0, "root"}, {2, "beta-longer"}, {3, "gamma"}}) {
    auto read = block->node_name_string(slot);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, name);
  }
}

TEST(NodeChildWalk, ParentCheckAndCycleDetection) {
  // D = 3 with children 5 and 8 whose sibling links run 5 -> 8 -> 5 -> 8 ...
  auto walk = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> chain, std::size_t steps) {
    auto detector = node::CycleDetector::starting_at(3);
    for (std::size_t i = 0; i < steps; ++i) {
      const auto [id, parent] = chain[i % chain.size()];
      Node e;
      e.parent = parent;
      auto r = node::check_child_link(e, id, 3, detector);
      if (!r) return std::pair(i + 1, r.error().inner.get_if<brel_error_set::InvalidNodeHierarchy>() ? *r.error().inner.get_if<brel_error_set::InvalidNodeHierarchy>() : brel_error_set::InvalidNodeHierarchy{});
    }
    return std::pair(std::size_t{0}, brel_error_set::InvalidNodeHierarchy{});
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chain;  // (id, recorded parent), repeated
    std::size_t steps;
    std::size_t fails_at;  // 0: never
    brel_error_set::InvalidNodeHierarchy error;
  } cases[] = {
      {"two nodes in a circle", {{5, 3}, {8, 3}}, 10, 4, {8, 3, 8}},
      {"node whose sibling is itself", {{6, 3}}, 10, 3, {6, 3, 6}},
      {"wrong parent", {{7, 9}}, 1, 1, {7, 3, 9}},
      {"open chain", {{10, 3}, {11, 3}, {12, 3}, {13, 3}, {14, 3}, {15, 3}, {16, 3}}, 7, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [at, error] = walk(c.chain, c.steps);
    EXPECT_EQ(at, c.fails_at);
    EXPECT_EQ(error, c.error);
  }
  Node wrong;
  wrong.parent = 9;
  auto refused = node::check_parent(wrong, 7, 3);
  ASSERT_FALSE(refused);
  // The text names the node, the parent it records, then the directory it was reached from.
  std::string text;
  refused.error().inner.get_if<brel_error_set::InvalidNodeHierarchy>()->display(text);
  EXPECT_EQ(text, "Node 7 has parent 9 but was reached as a child of 3");
  EXPECT_EQ(node::NodeRef::none().node, -1);
  EXPECT_TRUE(node::NodeRef::none().is_none());
  EXPECT_EQ(node::ExtendedNodeRef::none_extended(), (node::ExtendedNodeRef{node::NodeRef::none(), {}}));
}

// ---------------------------------------------------------------------------------------
// Older layouts

std::vector<std::uint8_t> v2_block() {
  std::vector<std::uint8_t> b(node::kV2BlockBytes, 0);
  put<std::uint32_t>(b.data() + 0, 0xFFFFFFFF);
  put<std::uint32_t>(b.data() + 4, 6);
  put<std::uint32_t>(b.data() + 8, 1);
  put<std::uint32_t>(b.data() + 12, 4);
  put<std::uint32_t>(b.data() + 16, 77);
  put<std::uint32_t>(b.data() + 20, 9);  // not carried: the version becomes 1
  for (int i = 0; i < 32; ++i) b[32 + i] = static_cast<std::uint8_t>(i + 1);
  b[100] = 0xEE;  // outside the copied header fields
  return b;
}

void put_v2_entry(std::vector<std::uint8_t>& b, std::uint32_t slot, std::uint32_t flags, std::uint32_t child) {
  std::uint8_t* e = b.data() + node::kHeaderBytes + node::kV2EntryBytes * slot;
  put<std::uint32_t>(e + 0, flags);
  put<std::uint32_t>(e + 4, child);
  put<std::uint32_t>(e + 8, 1000 + slot);
  put<std::uint32_t>(e + 12, 2000 + slot);
  put<std::uint32_t>(e + 16, 10 * slot);
  put<std::uint32_t>(e + 20, 3);
  put<std::uint64_t>(e + 24, 0x1111111111111111ull * slot);
  put<std::uint64_t>(e + 32, 500 + slot);
  for (int i = 0; i < 48; ++i) e[40 + i] = static_cast<std::uint8_t>(slot + i);
}

TEST(NodeBlockLayouts, V2EntriesConvertFlagByFlag) {
  struct Case {
    std::uint32_t v2_flags, child;
    std::uint16_t flags, mode;
    std::uint32_t child_after;
  } cases[] = {
      {0x00010001, 7, NodeFlags::File | NodeFlags::Staged, 0, 0},  // a file's child is cleared
      {0x00008000, 7, NodeFlags::Dirty, 0, 7},
      {0x00000100, 0, NodeFlags::Discarded, 0, 0},
      {0x00000010, 3, 0, 1, 3},
      {0x00010011, 7, 0x0011, 1, 0},
      {0x00008100, 2, 0x8008, 0, 2},
      {0x07FF0002, 4, static_cast<std::uint16_t>(0x7FF0 | NodeFlags::Link), 0, 4},
      {0xF800FFEC, 5, 0x8008, 0, 5},  // every other bit dropped
  };
  auto stored = v2_block();
  for (std::uint32_t i = 0; i < std::size(cases); ++i) put_v2_entry(stored, i, cases[i].v2_flags, cases[i].child);

  auto image = NodeBlock::from_v2(stored);
  ASSERT_EQ(image.size(), node::kBlockBytes);
  EXPECT_EQ(get<std::uint32_t>(image.data() + 0), 0xFFFFFFFFu);
  EXPECT_EQ(get<std::uint32_t>(image.data() + 4), 6u);
  EXPECT_EQ(get<std::uint32_t>(image.data() + 8), 1u);
  EXPECT_EQ(get<std::uint32_t>(image.data() + 12), 4u);
  EXPECT_EQ(get<std::uint32_t>(image.data() + 16), 77u);
  EXPECT_EQ(get<std::uint32_t>(image.data() + 20), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(image.data() + 32, image.data() + 64),
            std::vector<std::uint8_t>(stored.begin() + 32, stored.begin() + 64));
  EXPECT_EQ(image.data()[100], 0);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Node n = Node::decode(image.data() + node::kHeaderBytes + node::kEntryBytes * i);
    EXPECT_EQ(n.flags, cases[i].flags);
    EXPECT_EQ(n.mode, cases[i].mode);
    EXPECT_EQ(n.child, cases[i].child_after);
    EXPECT_EQ(n.parent, 1000 + i);
    EXPECT_EQ(n.sibling, 2000 + i);
    EXPECT_EQ(n.name_offset, 10 * i);
    EXPECT_EQ(n.name_length, 3u);
    EXPECT_EQ(n.name_hash, 0x1111111111111111ull * i);
    EXPECT_EQ(n.size, 500 + i);
    EXPECT_EQ(n.address.hash[0], i);
    EXPECT_EQ(n.address.context[15], i + 47);
    EXPECT_EQ(n.unused, 0u);
    EXPECT_EQ(n.reserved, 0u);
  }
}

// The inline-name layout: 511 entries of 128 bytes after a 32-byte header.
struct InlineBlock {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(node::kInlineBlockBytes, 0);
  std::uint8_t* entry(std::uint32_t k) { return bytes.data() + node::kInlineHeaderBytes + node::kInlineEntryBytes * k; }
  void inline_name(std::uint32_t k, std::string_view name, std::uint16_t flags = NodeFlags::File) {
    std::uint8_t* e = entry(k);
    put<std::uint16_t>(e, flags);
    std::memcpy(e + 20, name.data(), name.size());
    e[63] = static_cast<std::uint8_t>(name.size());
    put<std::uint64_t>(e + 72, 40 + k);
  }
  void external_name(std::uint32_t k, std::uint64_t key, std::uint64_t fallback) {
    std::uint8_t* e = entry(k);
    put<std::uint16_t>(e, NodeFlags::File | NodeFlags::ExternalNameDeprecated);
    put<std::uint64_t>(e + 20, key);
    put<std::uint64_t>(e + 64, fallback);
  }
};

struct Table : NodeBlock::ExternalNames {
  std::map<std::uint64_t, std::string> names;
  std::optional<std::string_view> lookup(std::uint64_t key) const override {
    auto it = names.find(key);
    if (it == names.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

TEST(NodeBlockLayouts, InlineNamesMoveIntoTheNameStore) {
  InlineBlock b;
  put<std::uint32_t>(b.bytes.data() + 0, 0xFFFFFFFF);
  put<std::uint32_t>(b.bytes.data() + 4, 5);
  b.inline_name(0, "");
  b.inline_name(1, "readme.md");
  b.inline_name(2, std::string(43, 'x'));
  b.external_name(3, 11, 12);  // key present
  b.external_name(4, 21, 22);  // only the fallback present
  b.external_name(5, 31, 32);  // neither: empty name
  std::memset(b.entry(510), 0xAB, 8);
  Table table;
  table.names = {{11, "eleven"}, {22, "twenty-two"}, {21, ""}};

  auto converted = NodeBlock::from_inline(b.bytes, &table);
  ASSERT_TRUE(converted) << converted.error().to_string();
  auto block = NodeBlock::from_parts(std::move(converted->first), std::move(converted->second));
  EXPECT_TRUE(block->is_loaded());
  EXPECT_EQ(block->header_u32(node::kOffBlockFlags), node::kNamesAppended);
  EXPECT_EQ(block->header_u32(node::kOffUsedCount), 5u);
  EXPECT_EQ(block->header_u32(node::kOffFormatVersion), 1u);
  EXPECT_EQ(block->names_hash(), (std::array<std::uint8_t, 32>{}));
  const std::vector<std::string> expected = {"", "readme.md", std::string(43, 'x'), "eleven", "twenty-two", ""};
  for (std::uint32_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    auto name = block->node_name_string(k);
    ASSERT_TRUE(name) << name.error().to_string();
    EXPECT_EQ(*name, expected[k]);
    EXPECT_EQ(block->read_entry(k).name_hash, brel_storage::name_hash(expected[k]));
  }
  EXPECT_EQ(block->read_entry(1).size, 41u);
  EXPECT_NE(block->read_entry(3).flags & NodeFlags::ExternalNameDeprecated, 0);
  EXPECT_EQ(block->read_entry(511), Node{});
}

TEST(NodeBlockLayouts, InlineEntriesThatAreRefused) {
  struct Case {
    const char* name;
    std::uint8_t length_byte;
    std::string bytes;
    std::string text;
  } cases[] = {
      // The length byte follows the 43 name bytes; a larger value would read the entry's
      // other fields and the next entry as name.
      {"length byte above 43", 44, std::string(43, 'a'), "inline node name length 44 of slot 1 exceeds 43 bytes"},
      {"length byte 255", 255, "abc", "inline node name length 255 of slot 1 exceeds 43 bytes"},
      {"not UTF-8", 2, "\xc3(", "Invalid UTF-8 string"},
      {"dot dot", 2, "..", "invalid node name: .."},
      {"dot", 1, ".", "invalid node name: ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InlineBlock b;
    b.inline_name(1, c.bytes);
    b.entry(1)[63] = c.length_byte;
    auto converted = NodeBlock::from_inline(b.bytes, nullptr);
    ASSERT_FALSE(converted);
    EXPECT_THAT(converted.error().to_string() + " / " + newest_frame(converted), HasSubstr(c.text));
  }
}

// ---------------------------------------------------------------------------------------
// Through the content store

struct StoreFixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  im::RepositoryRef repo = [this] {
    auto r = std::make_shared<im::Repository>(store, brel_storage::fragment::Partition{1});
    r->retry_sleep = read_test::no_sleep();
    return std::shared_ptr<const im::Repository>(r);
  }();

  std::array<std::uint8_t, 32> put_bytes(std::span<const std::uint8_t> bytes) {
    auto written = run(im::write_content(im::state_block_options(false), repo, brel_storage::Bytes::copy_of(bytes), {}));
    EXPECT_TRUE(written) << written.error().to_string();
    return written->address.hash;
  }
  node::StateResult<node::NodeBlockHandle> read(std::array<std::uint8_t, 32> hash,
                                                node::ExternalNamesLoader names = {}) {
    return run(node::read_node_block(repo, im::ReadOptions::standard(), hash, std::move(names)));
  }
};

TEST(NodeBlockStore, CurrentLayoutRoundTrip) {
  StoreFixture f;
  auto block = block_with({"", "docs", "readme.md"}, 0);
  {
    auto guard = block->write_lock();
    block->set_header_u32(guard, node::kOffBlockFlags, node::kNamesAppended | 0x1 | 0x2 | 0x10000 | 0x8);
  }
  auto address = run(node::serialize_node_block(block, f.repo, im::ReadOptions::standard(),
                                                im::state_block_options(false)));
  ASSERT_TRUE(address) << address.error().to_string();
  EXPECT_NE(block->names_hash(), (std::array<std::uint8_t, 32>{}));

  auto back = f.read(address->hash);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_FALSE((*back)->is_loaded());
  EXPECT_EQ((*back)->header_u32(node::kOffBlockFlags), node::kNamesAppended);
  ASSERT_TRUE(run(node::load_deprecated_name_table(*back, f.repo, im::ReadOptions::standard())));
  EXPECT_TRUE((*back)->is_loaded());
  for (auto [slot, name] : std::vector<std::pair<std::uint32_t, std::string>>{{0, ""}, {1, "docs"}, {2, "readme.md"}}) {
    auto read = (*back)->node_name_string(slot);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, name);
  }

  // An empty name store writes no name blob; such a block reads back usable.
  auto empty = NodeBlock::create();
  auto empty_address = run(node::serialize_node_block(empty, f.repo, im::ReadOptions::standard(),
                                                      im::state_block_options(false)));
  ASSERT_TRUE(empty_address);
  EXPECT_EQ(empty->names_hash(), (std::array<std::uint8_t, 32>{}));
  auto empty_back = f.read(empty_address->hash);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(run(node::load_deprecated_name_table(*empty_back, f.repo, im::ReadOptions::standard())));
  EXPECT_EQ((*empty_back)->header_u32(node::kOffNextFreeBlock), node::kNoNode);
}

TEST(NodeBlockStore, LayoutBySizeVersionAndFailures) {
  StoreFixture f;
  // Versions 0 and 1 load; 2 is refused.
  for (std::uint32_t version : {0u, 1u, 2u}) {
    SCOPED_TRACE(version);
    std::vector<std::uint8_t> image(node::kBlockBytes, 0);
    put<std::uint32_t>(image.data(), 0xFFFFFFFF);
    put<std::uint32_t>(image.data() + 20, version);
    auto read = f.read(f.put_bytes(image));
    if (version <= 1) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ((*read)->header_u32(node::kOffBlockFlags), 4u);
      EXPECT_EQ((*read)->header_u32(node::kOffFormatVersion), version);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().inner.is_internal());
      EXPECT_THAT(read.error().to_string(),
                  HasSubstr("New revision state node block format encountered, please update your yoz client: version 2"));
    }
  }

  // A v2 block is converted, its names left in its name blob.
  auto v2 = v2_block();
  put_v2_entry(v2, 1, 0x00010001, 7);
  auto from_v2 = f.read(f.put_bytes(v2));
  ASSERT_TRUE(from_v2) << from_v2.error().to_string();
  EXPECT_FALSE((*from_v2)->is_loaded());
  EXPECT_EQ((*from_v2)->header_u32(node::kOffBlockFlags), 4u);
  EXPECT_EQ((*from_v2)->read_entry(1).flags, NodeFlags::File | NodeFlags::Staged);

  // An inline-name block: names loaded, the name table asked for only when needed.
  int table_loads = 0;
  auto loader = [&]() -> asio::awaitable<node::StateResult<std::shared_ptr<const NodeBlock::ExternalNames>>> {
    ++table_loads;
    auto t = std::make_shared<Table>();
    t->names[5] = "external";
    co_return std::shared_ptr<const NodeBlock::ExternalNames>(t);
  };
  InlineBlock plain;
  plain.inline_name(1, "inline");
  auto from_inline = f.read(f.put_bytes(plain.bytes), loader);
  ASSERT_TRUE(from_inline) << from_inline.error().to_string();
  EXPECT_TRUE((*from_inline)->is_loaded());
  EXPECT_EQ(*(*from_inline)->node_name_string(1), "inline");
  EXPECT_EQ(table_loads, 0);
  InlineBlock external;
  external.external_name(2, 5, 6);
  auto with_table = f.read(f.put_bytes(external.bytes), loader);
  ASSERT_TRUE(with_table) << with_table.error().to_string();
  EXPECT_EQ(*(*with_table)->node_name_string(2), "external");
  EXPECT_EQ(table_loads, 1);

  // Any other size, or nothing stored: the last attempt's failure.
  for (std::size_t size : {std::size_t{node::kBlockBytes - 1}, std::size_t{1}}) {
    SCOPED_TRACE(size);
    auto read = f.read(f.put_bytes(std::vector<std::uint8_t>(size, 1)));
    ASSERT_FALSE(read);
    EXPECT_EQ(newest_frame(read), "Deserialize node block failed");
  }
  std::array<std::uint8_t, 32> missing{};
  missing[0] = 0x42;
  auto absent = f.read(missing);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().inner.is<brel_error_set::AddressNotFound>());
  EXPECT_EQ(newest_frame(absent), "Deserialize node block failed");
}

// ---------------------------------------------------------------------------------------
// File-metadata blocks

TEST(FileMetadataBlock, NewBlockIsZeroFilled) {
  auto block = state::new_block_table();
  ASSERT_NE(block->buffer.data(), nullptr);
  ASSERT_EQ(block->buffer.size(), state::kBlockTableBytes);
  std::vector<std::uint8_t> zeros(state::kBlockTableBytes, 0);
  EXPECT_EQ(std::memcmp(block->buffer.data(), zeros.data(), zeros.size()), 0);
  EXPECT_TRUE(block->lock.try_lock());
  block->lock.unlock();
  EXPECT_FALSE(block->flag);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->buffer.data()) % state::kBlockTableAlignment, 0u);
}

TEST(FileMetadataBlock, StoredFormsAreWidenedAndTheHeaderWordCleared) {
  std::vector<std::uint8_t> legacy(state::kLegacyBlockTableBytes);
  for (std::size_t i = 0; i < legacy.size(); ++i) legacy[i] = static_cast<std::uint8_t>(i % 251 + 1);
  auto widened = state::FileMetadataBlock::from_stored(legacy);
  ASSERT_TRUE(widened);
  const std::uint8_t* b = widened->buffer.data();
  EXPECT_EQ(get<std::uint32_t>(b), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(b + 4, b + 8), std::vector<std::uint8_t>(legacy.begin() + 4, legacy.begin() + 8));
  EXPECT_EQ(std::vector<std::uint8_t>(b + 8, b + 32), std::vector<std::uint8_t>(24, 0));
  auto entry = widened->read_entry(510);
  EXPECT_EQ(std::vector<std::uint8_t>(entry.begin(), entry.end()),
            std::vector<std::uint8_t>(legacy.end() - 128, legacy.end()));
  auto last = widened->read_entry(511);
  EXPECT_EQ(std::vector<std::uint8_t>(last.begin(), last.end()), std::vector<std::uint8_t>(128, 0));

  std::vector<std::uint8_t> current(state::kBlockTableBytes, 7);
  auto kept = state::FileMetadataBlock::from_stored(current);
  ASSERT_TRUE(kept);
  EXPECT_EQ(get<std::uint32_t>(kept->buffer.data()), 0u);
  EXPECT_EQ(kept->buffer.data()[state::kBlockTableBytes - 1], 7);

  EXPECT_FALSE(state::FileMetadataBlock::from_stored(std::vector<std::uint8_t>(100)));
}

}  // namespace

}  // namespace node_block_test_cases
