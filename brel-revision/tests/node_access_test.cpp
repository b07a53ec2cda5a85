// Reading the tree of a state: child walks and their chain checks, child lists and
// searches, path lookup across links, names and paths, the chain text of diagnostics,
// compared-pair entries and node references.
#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include "brel-revision/state_children.h"
#include "brel-revision/state_lookup.h"

namespace node_access_test_cases {

namespace {

using namespace state_test;
using st::State;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::uint32_t kNone = 0xFFFFFFFF;

template <class T>
bool is_hierarchy_error(const st::StateResult<T>& r, std::uint32_t node, std::uint32_t expected, std::uint32_t actual) {
  if (r) return false;
  const auto* kind = r.error().inner.template get_if<es::InvalidNodeHierarchy>();
  return kind != nullptr && kind->node == node && kind->expected_parent == expected && kind->actual_parent == actual;
}

template <class T>
bool is_not_found(const st::StateResult<T>& r) {
  return !r && r.error().inner.template is<es::NodeNotFound>();
}

// Every child the entry walk yields, and how it ended.
struct Walked {
  std::vector<std::uint32_t> ids;
  st::StateResult<void> end;
};
Walked walk_entries(Tree& t, std::uint32_t id) {
  Walked out{{}, {}};
  auto started = run(st::StateNodeChildrenIterator::start(t.state, t.f.repo, id));
  if (!started) {
    out.end = std::unexpected(started.error());
    return out;
  }
  for (int guard = 0; guard < 100; ++guard) {
    auto step = run(started->next());
    if (!step) {
      out.end = std::unexpected(step.error());
      return out;
    }
    if (!*step) return out;
    out.ids.push_back((*step)->id);
  }
  ADD_FAILURE() << "walk did not end";
  return out;
}

// ---------------------------------------------------------------------------------------
// Child walks

TEST(ChildWalk, ChainOrderAndBrokenChains) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> corrupt;
    std::vector<std::uint32_t> yielded;
    bool fails;
    std::uint32_t node, expected, actual;
  } cases[] = {
      {"intact: newest first", [](Tree&) {}, {3, 2, 1}, false, 0, 0, 0},
      {"child naming another parent", [](Tree& t) { t.change(2, [](node::Node& n) { n.parent = 9; }); },
       {3}, true, 2, 10, 9},
      {"a -> b -> c -> b", [](Tree& t) { t.change(1, [](node::Node& n) { n.sibling = 2; }); },
       {3, 2, 1}, true, 2, 10, 2},
      {"a -> b -> a", [](Tree& t) { t.change(2, [](node::Node& n) { n.sibling = 3; }); },
       {3, 2, 3}, true, 2, 10, 2},
      {"a child pointing to itself", [](Tree& t) { t.change(3, [](node::Node& n) { n.sibling = 3; }); },
       {3, 3}, true, 3, 10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(10, 0, "dir");
    t.add(9, 0, "other");
    t.add(1, 10, "a");
    t.add(2, 10, "b");
    t.add(3, 10, "c");
    c.corrupt(t);
    const Walked w = walk_entries(t, 10);
    EXPECT_EQ(w.ids, c.yielded);
    if (!c.fails) {
      EXPECT_TRUE(w.end);
      auto ids = run(State::child_ids(t.state, t.f.repo, 10));
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, c.yielded);
      continue;
    }
    EXPECT_TRUE(is_hierarchy_error(w.end, c.node, c.expected, c.actual)) << error_text(w.end);
    // The lists and searches stop the same way instead of looping.
    EXPECT_TRUE(is_hierarchy_error(run(State::child_ids(t.state, t.f.repo, 10)), c.node, c.expected, c.actual));
    EXPECT_TRUE(is_hierarchy_error(run(State::find_child(t.state, t.f.repo, 10, "nothing")), c.node, c.expected,
                                   c.actual));
    EXPECT_TRUE(is_hierarchy_error(run(State::find_path(t.state, t.f.repo, "dir/nothing", 0)), c.node, c.expected,
                                   c.actual));
  }
}

TEST(ChildWalk, EmptyWalksAndTheWalkAcrossBlocks) {
  Tree t(4);
  t.add(10, 0, "dir");
  t.add(11, 0, "file", node::NodeFlags::File);
  EXPECT_TRUE(walk_entries(t, kNone).ids.empty());
  EXPECT_TRUE(walk_entries(t, kNone).end);
  EXPECT_TRUE(walk_entries(t, 10).ids.empty());
  EXPECT_TRUE(walk_entries(t, 11).ids.empty());

  // Chain order 5, 3 * 512 + 1, 7: block 0, block 3, block 0 again.
  t.add(7, 10, "c");
  t.add(3 * 512 + 1, 10, "b");
  t.add(5, 10, "a");
  EXPECT_THAT(walk_entries(t, 10).ids, ElementsAre(5, 3 * 512 + 1, 7));
  // A block of the chain that cannot be read ends the walk with the read's failure.
  Tree lost(4);
  lost.add(10, 0, "dir");
  lost.add(2 * 512, 10, "far");
  lost.held.erase(2);
  lost.lose_block(2);
  const Walked w = walk_entries(lost, 10);
  EXPECT_FALSE(w.end);
}

TEST(ChildWalk, NamedWalkSkipsUnreadableNames) {
  Tree t;
  t.add(10, 0, "dir");
  t.add(1, 10, "ok-1");
  t.add(2, 10, "bad-range");
  t.add(3, 10, "bad-text");
  t.add(4, 10, "ok-2");
  t.add(5, 10, "");
  // A name range past the store, and a name that breaks the name rules ("..").
  t.change(2, [](node::Node& n) { n.name_offset = 1 << 20; });
  {
    auto b = t.block(0);
    auto g = b->write_lock();
    auto stored = b->store_name(g, "..x", 0, 0);
    ASSERT_TRUE(stored);
    node::Node n = b->entry(3);
    n.name_offset = stored->first;
    n.name_length = 2;
    b->set_entry(g, 3, n);
  }
  auto walk = run(st::StateNodeChildrenWithNameIterator::start(t.state, t.f.repo, 10));
  ASSERT_TRUE(walk);
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  for (;;) {
    auto step = run(walk->next());
    ASSERT_TRUE(step) << error_text(step);
    if (!*step) break;
    seen.emplace_back((*step)->id, (*step)->name);
  }
  using Seen = std::pair<std::uint32_t, std::string>;
  EXPECT_THAT(seen, ElementsAre(Seen{5, ""}, Seen{4, "ok-2"}, Seen{1, "ok-1"}));
  // The entry walk does not read names.
  EXPECT_THAT(walk_entries(t, 10).ids, ElementsAre(5, 4, 3, 2, 1));
}

// ---------------------------------------------------------------------------------------
// Child lists and searches

TEST(ChildLists, ListsFlagsAndSearches) {
  Tree t;
  t.add(10, 0, "dir");
  t.add(11, 0, "file", node::NodeFlags::File);
  t.add(12, 0, "empty");
  t.add(1, 10, "a");
  t.add(2, 10, "b", node::NodeFlags::DirtyModify | node::NodeFlags::File);
  t.add(3, 10, "c");

  auto hashes = run(State::children_with_hashes(t.state, t.f.repo, 10));
  ASSERT_TRUE(hashes);
  EXPECT_THAT(*hashes, ElementsAre(std::pair<std::uint32_t, std::uint64_t>{3, brel_storage::name_hash("c")},
                                   std::pair<std::uint32_t, std::uint64_t>{2, brel_storage::name_hash("b")},
                                   std::pair<std::uint32_t, std::uint64_t>{1, brel_storage::name_hash("a")}));
  EXPECT_THAT(*run(State::child_ids(t.state, t.f.repo, 10, 2u)), ElementsAre(3));
  EXPECT_TRUE(run(State::child_ids(t.state, t.f.repo, 11))->empty());

  struct Flags {
    std::uint32_t id;
    bool dirty, staged;
  } flag_cases[] = {{10, true, false}, {11, false, false}, {12, false, false}};
  for (const auto& c : flag_cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(*run(State::has_dirty_child(t.state, t.f.repo, c.id)), c.dirty);
    EXPECT_EQ(*run(State::has_staged_child(t.state, t.f.repo, c.id)), c.staged);
  }
  t.change(1, [](node::Node& n) { n.parent = 12; });
  auto broken = run(State::has_dirty_child(t.state, t.f.repo, 10));
  EXPECT_TRUE(is_hierarchy_error(broken, 1, 10, 12));
  EXPECT_THAT(error_text(broken), HasSubstr("Node not found"));
  t.change(1, [](node::Node& n) { n.parent = 10; });

  const std::uint64_t hash_b = brel_storage::name_hash("b");
  EXPECT_EQ(*run(State::find_child_in_directory(t.state, t.f.repo, 10, hash_b)), 2u);
  EXPECT_EQ(*run(State::find_child_in_directory(t.state, t.f.repo, 10, hash_b, std::nullopt, 2u)), std::nullopt);
  EXPECT_EQ(*run(State::find_child_in_directory(t.state, t.f.repo, 11, hash_b)), std::nullopt);
  EXPECT_TRUE(is_not_found(run(State::find_child(t.state, t.f.repo, 11, "b"))));
  EXPECT_TRUE(is_not_found(run(State::find_child(t.state, t.f.repo, 12, "b"))));
  EXPECT_TRUE(is_not_found(run(State::find_child(t.state, t.f.repo, 0, "nothing"))));
}

// Two names with one hash: the stored name decides, not the hash alone.
TEST(ChildLists, HashMatchIsConfirmedByTheName) {
  Tree t;
  t.add(10, 0, "dir");
  t.add(1, 10, "wanted");
  t.add(2, 10, "impostor");  // linked last, so met first
  t.change(2, [](node::Node& n) { n.name_hash = brel_storage::name_hash("wanted"); });
  auto found = run(State::find_child(t.state, t.f.repo, 10, "wanted"));
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(*found, 1u);
  auto by_path = run(State::find_path(t.state, t.f.repo, "dir/WANTED", 0));
  ASSERT_TRUE(by_path) << error_text(by_path);
  EXPECT_EQ(by_path->node, 1);
  EXPECT_EQ(*run(State::find_child_in_directory(t.state, t.f.repo, 10, brel_storage::name_hash("wanted"), "Wanted")),
            1u);
  // Alone, the colliding child is not taken for the wanted name.
  t.change(10, [](node::Node& n) { n.child = 2; });
  t.change(2, [](node::Node& n) { n.sibling = 0; });
  EXPECT_TRUE(is_not_found(run(State::find_child(t.state, t.f.repo, 10, "wanted"))));
}

// ---------------------------------------------------------------------------------------
// Path lookup

TEST(PathLookup, ComponentsCaseAndSeparators) {
  Tree t;
  t.add(10, 0, "Dir");
  t.add(11, 10, "File.txt", node::NodeFlags::File);
  t.add(12, 0, "README");
  t.add(13, 0, "readme");  // linked last
  const st::Hash own = t.state->address();
  struct Case {
    const char* path;
    std::int32_t node;  // -1: NodeNotFound
  } cases[] = {
      {"", 0},
      {"Dir/File.txt", 11},
      {"dir/file.TXT", 11},
      {"dir/", 10},
      {"dir", 10},
      {"/dir", -1},
      {"dir//File.txt", -1},
      {"dir/File.txt/x", -1},
      {"missing", -1},
      {"README", 13},
      {"readme", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(State::resolve_path(t.state, t.f.repo, c.path));
    if (c.node < 0) {
      EXPECT_TRUE(is_not_found(r)) << (r ? "found" : error_text(r));
      continue;
    }
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->node, c.node);
    EXPECT_EQ(r->context, t.f.repo->partition());
    EXPECT_EQ(r->hash, own);
  }
  auto entry = run(State::node_entry_at_path(t.state, t.f.repo, "DIR/file.txt"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->flags, node::NodeFlags::File);
  EXPECT_TRUE(is_not_found(run(State::node_entry_at_path(t.state, t.f.repo, "dir/nope"))));
}

TEST(PathLookup, LinksAreCrossedOnlyWhenComponentsFollow) {
  Tree t;
  // The linked repository's state: sub/f.
  const brel_storage::fragment::Context linked_context = [] {
    brel_storage::fragment::Context c{};
    c[0] = 7;
    return c;
  }();
  st::Repository linked_repo = st::connect_remote(t.f.repo, linked_context);
  st::StateRef linked = State::create();
  ASSERT_TRUE(run(State::read_tree_header(linked, linked_repo)));
  {
    auto b = run(State::block(linked, linked_repo, 0));
    ASSERT_TRUE(b);
    auto g = (*b)->write_lock();
    auto add = [&](std::uint32_t id, std::uint32_t parent, std::string_view name) {
      node::Node p = (*b)->entry(parent);
      node::Node n{};
      n.parent = parent;
      n.sibling = p.child;
      auto stored = (*b)->store_name(g, name, 0, 0);
      n.name_offset = stored->first;
      n.name_length = stored->second;
      n.name_hash = brel_storage::name_hash(name);
      (*b)->set_entry(g, id, n);
      // Slots above the used count are not in use: the writer drops their names.
      (*b)->set_header_u32(g, node::kOffUsedCount, std::max((*b)->header_u32(node::kOffUsedCount), id + 1));
      p.child = id;
      (*b)->set_entry(g, parent, p);
    };
    add(20, 0, "target");
    add(21, 20, "sub");
    add(22, 21, "f");
    (*b)->modified = true;
    g.unlock();
    linked->track_dirty_block(*b, 0);
    linked->mark_modified();
  }
  auto linked_hash = run(st::write_all(linked, linked_repo));
  ASSERT_TRUE(linked_hash) << error_text(linked_hash);

  t.add(10, 0, "lnk", node::NodeFlags::Link);
  t.change(10, [&](node::Node& n) {
    n.child = 20;
    n.address.hash = *linked_hash;
    n.address.context = linked_context;
  });

  auto link_itself = run(State::resolve_path(t.state, t.f.repo, "lnk"));
  ASSERT_TRUE(link_itself);
  EXPECT_EQ(link_itself->node, 10);
  EXPECT_EQ(link_itself->hash, t.state->address());

  auto through = run(State::resolve_path(t.state, t.f.repo, "lnk/SUB/f"));
  ASSERT_TRUE(through) << error_text(through);
  EXPECT_EQ(through->node, 22);
  EXPECT_EQ(through->context, linked_context);
  EXPECT_EQ(through->hash, *linked_hash);
  auto entry = run(State::node_entry_at_path(t.state, t.f.repo, "lnk/sub"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->parent, 20u);
  EXPECT_EQ(entry->child, 22u);

  // Lists of a link are the target's children in the linked state.
  EXPECT_THAT(*run(State::child_ids(t.state, t.f.repo, 10)), ElementsAre(21));

  // Node references back into states.
  auto same = run(st::read_node_ref(t.f.repo, t.state, node::NodeRef{5, t.f.repo->partition(), t.state->address()}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->second, t.state);
  auto none = run(st::read_node_ref(t.f.repo, t.state, node::NodeRef::none()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->second, t.state);
  auto other = run(st::read_node_ref(t.f.repo, t.state, *through));
  ASSERT_TRUE(other) << error_text(other);
  EXPECT_EQ(other->second->address(), *linked_hash);
  EXPECT_EQ(other->first->partition(), linked_context);
}

TEST(PathLookup, RelativeLookupsAndRecords) {
  Tree t;
  t.add(10, 0, "a");
  t.add(11, 10, "b");
  t.add(12, 11, "f", node::NodeFlags::File);
  t.change(12, [](node::Node& n) { n.mode = 0x1ED; n.address.hash[0] = 0x42; });
  st::NodeCursor cursor{t.state, t.f.repo, brel_revision::util::path::SharedNodePath::from_text("a/b"), 11};
  struct Case {
    const char* path;
    std::int32_t node;
  } cases[] = {{"a/b", 11}, {"a/b/f", 12}, {"a/bc", -1}, {"x", -1}, {"a/b/missing", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run(st::resolve_relative(cursor, c.path)).node, c.node);
  }
  cursor.node = 12;
  const st::NodeRecord record = run(st::node_record(cursor));
  EXPECT_EQ(record.flags, node::NodeFlags::File);
  EXPECT_EQ(record.mode, 0x1ED);
  EXPECT_EQ(record.address.hash[0], 0x42);
  cursor.node = kNone;
  const st::NodeRecord nothing = run(st::node_record(cursor));
  EXPECT_EQ(nothing.flags, 0);
  EXPECT_EQ(nothing.address, st::Address{});
}

// ---------------------------------------------------------------------------------------
// Names and paths

TEST(StateNodeNames, NamesAndPaths) {
  Tree t;
  t.add(10, 0, "Alpha");
  t.add(11, 10, "Beta");
  t.add(12, 11, "Gamma");
  t.add(13, kNone, "orphan");
  t.add(14, 13, "below-orphan");
  EXPECT_EQ(*run(State::node_name_owned(t.state, t.f.repo, 12)), "Gamma");
  struct Case {
    std::uint32_t id;
    std::uint32_t ancestor;
    std::optional<std::string> path;
  } cases[] = {
      {12, 0, "Alpha/Beta/Gamma"}, {12, 10, "Beta/Gamma"}, {12, 12, ""}, {12, 13, std::nullopt},
      {14, 0, std::nullopt},       {kNone, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = run(State::node_path(t.state, t.f.repo, c.id, c.ancestor));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->has_value(), c.path.has_value());
    if (*r && c.path) {
      EXPECT_EQ((*r)->as_str(), *c.path);
    }
  }
  EXPECT_EQ(*run(State::node_path_string(t.state, t.f.repo, 0)), "");
  EXPECT_EQ(*run(State::node_path_string(t.state, t.f.repo, 14)), "");
  EXPECT_EQ(*run(State::node_path_string(t.state, t.f.repo, 12)), "Alpha/Beta/Gamma");
  EXPECT_EQ((*run(State::node_path(t.state, t.f.repo, 12, 0)))->as_lower_str(), "alpha/beta/gamma");

  t.change(11, [](node::Node& n) { n.name_offset = 1 << 20; });
  auto bad = run(State::node_path(t.state, t.f.repo, 12, 0));
  ASSERT_FALSE(bad);
  EXPECT_THAT(error_text(bad), HasSubstr("Node name"));
}

// A parent chain running in a circle (a damaged tree) ends in an error, not a hang.
TEST(StateNodeNames, ParentCircleFailsInsteadOfLooping) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parents;  // node, parent
    std::uint32_t start;
  } cases[] = {
      {"node is its own parent", {{12, 12}}, 12},
      {"two nodes", {{11, 12}, {12, 11}}, 12},
      {"circle above the node", {{10, 11}, {11, 10}}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.add(10, 0, "a");
    t.add(11, 10, "b");
    t.add(12, 11, "c");
    for (const auto& [id, parent] : c.parents) t.change(id, [&](node::Node& n) { n.parent = parent; });
    auto r = run(State::node_path(t.state, t.f.repo, c.start, 0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().inner.is<es::InvalidNodeHierarchy>()) << error_text(r);
    EXPECT_FALSE(run(State::node_path_string(t.state, t.f.repo, c.start)));
  }
}

// ---------------------------------------------------------------------------------------
// Chain text

TEST(ChildChainText, TextsOfChains) {
  const std::string ellipsis = "\xE2\x80\xA6";
  auto chain_of = [](Tree& t, std::uint32_t count) {
    t.add(1000, 0, "dir");
    for (std::uint32_t i = count; i >= 1; --i) t.add(i, 1000, "n" + std::to_string(i));
  };
  struct Case {
    const char* name;
    std::function<void(Tree&)> build;
    std::function<std::string()> text;
  } cases[] = {
      {"three", [](Tree& t) {
         t.add(1000, 0, "dir");
         t.add(9, 1000, "c");
         t.add(7, 1000, "b");
         t.add(5, 1000, "a");
       }, [] { return std::string("5 -> 7 -> 9"); }},
      {"none", [](Tree& t) { t.add(1000, 0, "dir"); }, [] { return std::string("<empty>"); }},
      {"64", [&](Tree& t) { chain_of(t, 64); },
       [] {
         std::string s = "1";
         for (int i = 2; i <= 64; ++i) s += " -> " + std::to_string(i);
         return s;
       }},
      {"65", [&](Tree& t) { chain_of(t, 65); },
       [&] {
         std::string s = "1";
         for (int i = 2; i <= 64; ++i) s += " -> " + std::to_string(i);
         return s + " -> " + ellipsis + "(truncated)";
       }},
      {"loop", [](Tree& t) {
         t.add(1000, 0, "dir");
         t.add(6, 1000, "b");
         t.add(4, 1000, "a");
         t.change(6, [](node::Node& n) { n.sibling = 4; });
       },
       [&] {
         std::string s = "4";
         for (int i = 2; i <= 64; ++i) s += i % 2 == 0 ? " -> 6" : " -> 4";
         return s + " -> " + ellipsis + "(truncated)";
       }},
      {"child block unreadable", [](Tree& t) {
         t.add(1000, 0, "dir");
         t.add(3 * 512, 1000, "far");
         t.add(5, 1000, "a");
         t.held.erase(3);
         t.lose_block(3);
       }, [] { return std::string("5 -> 1536 -> <unreadable>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(4);
    c.build(t);
    EXPECT_EQ(run(State::describe_child_chain(t.state, t.f.repo, 1000)), c.text());
  }
  Tree t(4);
  t.lose_block(2);
  EXPECT_EQ(run(State::describe_child_chain(t.state, t.f.repo, 2 * 512 + 1)), "<parent block unreadable>");
}

// ---------------------------------------------------------------------------------------
// Compared pairs

TEST(NodePairEntry, SelectorsAndUnreadableBlocks) {
  Tree t;
  t.add(10, 0, "first", node::NodeFlags::File);
  t.add(11, 0, "second", node::NodeFlags::Link);
  st::NodeSide first{t.state, t.f.repo, 10};
  st::NodeSide second{t.state, t.f.repo, 11};
  struct Case {
    std::uint8_t selector;
    std::uint16_t flags;
  } cases[] = {{0, node::NodeFlags::File}, {3, node::NodeFlags::File}, {1, node::NodeFlags::Link}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.selector));
    auto e = run(st::NodePair{first, second, c.selector}.entry());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->flags, c.flags);
    if (c.selector == 2) {
      EXPECT_EQ(*e, node::Node{});
    }
  }
  EXPECT_EQ(run(st::change_side_entry(st::NodeSide{t.state, t.f.repo, 5 * 512})), std::nullopt);
  EXPECT_EQ(run(st::change_side_entry(std::nullopt)), node::Node{});
}

}  // namespace

}  // namespace node_access_test_cases
