// Link list, link merge state and child listing across links: stored forms, edits of the
// in-memory list, what the writer stores, and the limits of link following.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <cstring>

#include "brel-revision/state_links.h"

namespace state_links_test_cases {

namespace {

using namespace state_test;
using st::LinkEntry;
using st::LinkId;
using st::LinkMergeEntry;
using st::State;
using testing::ElementsAre;
using testing::HasSubstr;
using F = node::NodeFlags;

LinkId id_of(std::uint8_t fill) {
  LinkId id;
  id.fill(fill);
  return id;
}

LinkEntry entry(std::uint8_t link, std::uint32_t node, std::uint8_t signature = 0x50) {
  return LinkEntry::make(id_of(link), id_of(0xB0), hash_of(signature), node, 9);
}

// A state whose record names a stored link list of the given bytes.
st::StateRef with_stored_links(Fixture& f, const std::vector<std::uint8_t>& list) {
  std::vector<std::uint8_t> record(st::kStateRecordBytes, 0);
  put_le(record.data(), st::kStateMagic);
  put_le(record.data() + 4, st::kStateVersion);
  const st::Hash h = f.put(list);
  std::memcpy(record.data() + st::StateRecord::kOffLinkList, h.data(), 32);
  auto loaded = f.load(f.put(record));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return *loaded;
}

TEST(LinkList, StoredFormTakesWholeEntriesOnly) {
  struct Case {
    std::size_t bytes;
    std::size_t entries;
  } cases[] = {{150, 1}, {75, 0}, {152, 2}, {76, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Fixture f;
    std::vector<std::uint8_t> list(c.bytes, 0x11);
    auto state = with_stored_links(f, list);
    auto read = run(State::link_list(state, f.repo));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->size(), c.entries);
  }
}

TEST(LinkList, EntryLayout) {
  const LinkEntry e = LinkEntry::make(id_of(1), id_of(2), hash_of(3), 0x01020304, 0x0A0B0C0D);
  const auto bytes = st::encode_link_list({e});
  ASSERT_EQ(bytes.size(), 76u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[16], 2);
  EXPECT_EQ(bytes[32], 3);
  EXPECT_EQ(bytes[63], 3);
  EXPECT_EQ(bytes[64], 0x04);
  EXPECT_EQ(bytes[67], 0x01);
  EXPECT_EQ(bytes[68], 0x0D);
  EXPECT_EQ(bytes[72], 0);
  EXPECT_EQ(st::decode_link_list(bytes), std::vector<LinkEntry>{e});
}

TEST(LinkList, EditsOfTheHeldList) {
  Fixture f;
  auto state = with_stored_links(f, st::encode_link_list({entry(1, 10), entry(2, 20), entry(3, 30)}));
  // Same link id at another node, same signature: a second entry.
  ASSERT_TRUE(run(State::add_link(state, f.repo, id_of(1), id_of(0xB0), hash_of(0x50), 11, 0)));
  // Same key again: nothing added.
  ASSERT_TRUE(run(State::add_link(state, f.repo, id_of(1), id_of(0xB0), hash_of(0x50), 11, 0)));
  // Another signature for a listed link id, whatever the node: divergence.
  for (std::uint32_t node : {10u, 99u}) {
    auto diverged = run(State::add_link(state, f.repo, id_of(1), id_of(0xB0), hash_of(0x51), node, 0));
    ASSERT_FALSE(diverged);
    EXPECT_THAT(diverged.error().to_string(), HasSubstr("Link divergence"));
  }
  ASSERT_TRUE(run(State::remove_link(state, f.repo, id_of(2), 20)));
  ASSERT_TRUE(run(State::update_link(state, f.repo, id_of(3), 30, id_of(0xB1), hash_of(0x77))));
  auto list = run(State::link_list(state, f.repo));
  ASSERT_TRUE(list);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> keys;
  for (const auto& e : *list) keys.emplace_back(e.link_id()[0], e.node());
  EXPECT_THAT(keys, ElementsAre(std::pair<std::uint8_t, std::uint32_t>(1, 10), std::pair<std::uint8_t, std::uint32_t>(3, 30),
                                std::pair<std::uint8_t, std::uint32_t>(1, 11)));
  auto updated = run(State::find_link(state, f.repo, id_of(3), 30));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->signature(), hash_of(0x77));
  EXPECT_EQ(updated->branch(), id_of(0xB1));
  EXPECT_EQ(updated->value(), 9u);
  // Both halves of the key must match.
  for (auto missing : {std::pair<std::uint8_t, std::uint32_t>(3, 10), {2, 20}}) {
    auto found = run(State::find_link(state, f.repo, id_of(missing.first), missing.second));
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error().to_string(), HasSubstr("Link not found"));
    auto removed = run(State::remove_link(state, f.repo, id_of(missing.first), missing.second));
    ASSERT_FALSE(removed);
  }
}

TEST(LinkList, WriterStoresTheEditedList) {
  Fixture f;
  auto state = with_stored_links(f, st::encode_link_list({entry(1, 10), entry(2, 20)}));
  const st::Hash before = state->link_list_hash();
  // Not edited: a write keeps the stored list's hash.
  state->mark_modified();
  ASSERT_TRUE(f.write(state));
  EXPECT_EQ(state->link_list_hash(), before);

  ASSERT_TRUE(run(State::remove_link(state, f.repo, id_of(1), 10)));
  state->mark_modified();
  auto written = f.write(state);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_FALSE(state->is_modified());
  auto reloaded = f.load(*written);
  ASSERT_TRUE(reloaded);
  auto list = run(State::link_list(*reloaded, f.repo));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<LinkEntry>{entry(2, 20)});

  // The last entry removed: the zero hash, nothing to read.
  ASSERT_TRUE(run(State::remove_link(*reloaded, f.repo, id_of(2), 20)));
  (*reloaded)->mark_modified();
  ASSERT_TRUE(f.write(*reloaded));
  EXPECT_EQ((*reloaded)->link_list_hash(), st::Hash{});
}

TEST(LinkList, PinUpdateWritesNodeAndEntry) {
  Tree t;
  t.add(1, 0, "lib", F::Link);
  ASSERT_TRUE(run(State::add_link(t.state, t.f.repo, id_of(4), id_of(0xB0), hash_of(0x50), 1, 0)));
  ASSERT_TRUE(run(State::update_link_pin(t.state, t.f.repo, 1, id_of(4), id_of(0xB2), hash_of(0x60))));
  EXPECT_EQ(t.entry(1).address.hash, hash_of(0x60));
  auto e = run(State::find_link(t.state, t.f.repo, id_of(4), 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signature(), hash_of(0x60));
  EXPECT_EQ(e->branch(), id_of(0xB2));
  auto wrong_node = run(State::update_link_pin(t.state, t.f.repo, 1, id_of(5), id_of(0xB2), hash_of(0x60)));
  EXPECT_FALSE(wrong_node);
  auto paths = run(State::link_node_paths(t.state, t.f.repo));
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre("lib"));
}

TEST(LinkMergeState, StoredFormAndReadBack) {
  Fixture f;
  auto state = State::create();
  const std::vector<LinkMergeEntry> entries{LinkMergeEntry::make(entry(1, 10)), LinkMergeEntry::make(entry(2, 20))};
  const auto bytes = st::encode_link_merge_state(entries);
  ASSERT_EQ(bytes.size(), 8u + 2 * 84u);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4], 0);
  EXPECT_EQ(bytes[8], 10);           // the node id
  EXPECT_EQ(bytes[8 + 8], 1);        // the entry's link id
  EXPECT_EQ(bytes[8 + 84], 20);

  auto empty = run(st::read_link_merge_state(state, f.repo));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto address = run(st::write_link_merge_state(state, f.repo, entries));
  ASSERT_TRUE(address) << address.error().to_string();
  EXPECT_EQ(state->link_merge_state_address(), address->hash);
  EXPECT_TRUE(state->is_modified());
  auto read = run(st::read_link_merge_state(state, f.repo));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, entries);

  struct Case {
    const char* label;
    std::vector<std::uint8_t> stored;
    std::size_t entries;
  } cases[] = {
      {"count above the records present", [&] {
         auto b = bytes;
         b[0] = 3;
         b.resize(b.size() + 10, 0);
         return b;
       }(), 2},
      {"count below the records present", [&] {
         auto b = bytes;
         b[0] = 1;
         return b;
       }(), 1},
      {"shorter than the header", {1, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(st::decode_link_merge_state(c.stored).size(), c.entries);
  }
}

// A stored chain of states, each holding one link node at id 1 that points at node 1 of
// the state before; the first holds a directory with one file.
std::vector<st::Hash> link_chain(Tree& base, int links) {
  base.add(1, 0, "dir");
  base.add(2, 1, "file", F::File);
  base.add(3, 1, "gone", F::File | F::StagedDelete);
  base.state->note_block_changed(base.block(0), 0, false);
  std::vector<st::Hash> hashes{*base.f.write(base.state)};
  for (int i = 0; i < links; ++i) {
    st::StateRef s = State::create();
    EXPECT_TRUE(run(State::read_tree_header(s, base.f.repo)));
    auto b = run(State::block(s, base.f.repo, 0));
    {
      auto g = (*b)->write_lock();
      node::Node root = (*b)->entry(0);
      root.child = 1;
      (*b)->set_entry(g, 0, root);
      node::Node link{};
      link.flags = F::Link;
      link.child = 1;
      link.address.hash = hashes.back();
      link.address.context = base.f.repo->partition();
      (*b)->set_entry(g, 1, link);
      (*b)->set_header_u32(g, node::kOffUsedCount, 2);
    }
    s->note_block_changed(*b, 0, false);
    auto h = base.f.write(s);
    EXPECT_TRUE(h);
    hashes.push_back(*h);
  }
  return hashes;
}

TEST(ChildNameHashes, ListsAcrossLinksUpToTheLimit) {
  Tree base;
  const auto hashes = link_chain(base, st::kMaxLinkLevels + 1);
  struct Case {
    const char* label;
    std::size_t level;  // state holding the listed node
    bool staged_deletions, follow;
    std::size_t children;
    const char* error;
  } cases[] = {
      {"directory", 0, false, true, 1, nullptr},
      {"directory with staged deletions", 0, true, true, 2, nullptr},
      {"link not followed", 1, true, false, 0, nullptr},
      {"one link", 1, false, true, 1, nullptr},
      {"eight links", st::kMaxLinkLevels, false, true, 1, nullptr},
      {"nine links", st::kMaxLinkLevels + 1, false, true, 0, "Maximum link nesting depth exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto state = base.f.load(hashes[c.level]);
    ASSERT_TRUE(state);
    auto listed = run(st::child_name_hashes(*state, base.f.repo, 1, c.staged_deletions, c.follow));
    if (c.error) {
      ASSERT_FALSE(listed);
      EXPECT_THAT(listed.error().to_string(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->children.size(), c.children);
    if (c.children > 0 && c.follow) {
      EXPECT_EQ(listed->state->address(), hashes[0]);
      EXPECT_EQ(listed->children.back(), (std::pair<std::uint64_t, std::uint32_t>(brel_storage::name_hash("file"), 2)));
    }
  }
  // The child lists follow links under the same limit.
  for (const std::size_t level : {std::size_t{1}, std::size_t{st::kMaxLinkLevels}, std::size_t{st::kMaxLinkLevels} + 1}) {
    SCOPED_TRACE(level);
    auto state = base.f.load(hashes[level]);
    ASSERT_TRUE(state);
    auto ids = run(st::State::child_ids(*state, base.f.repo, 1));
    if (level > static_cast<std::size_t>(st::kMaxLinkLevels)) {
      ASSERT_FALSE(ids);
      EXPECT_THAT(ids.error().to_string(), HasSubstr("Maximum link nesting depth exceeded"));
    } else {
      ASSERT_TRUE(ids) << ids.error().to_string();
      EXPECT_FALSE(ids->empty());
    }
  }
  auto file = run(st::child_name_hashes(*base.f.load(hashes[0]), base.f.repo, 2, true, true));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->children.empty());
}

}  // namespace

}  // namespace state_links_test_cases
