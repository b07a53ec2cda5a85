// A small in-memory tree for the node access tests: nodes are written straight into the
// blocks of a new state, children linked at the head of their parent's chain as the tree
// code links them.
#pragma once

#include "brel-revision/tests/state_test_util.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "brel-revision/node.h"
#include "brel-storage/hash.h"

namespace state_test {

namespace node = brel_revision::node;

struct Tree {
  Fixture f;
  st::StateRef state = st::State::create();
  // Blocks created in memory live only while someone holds them.
  std::map<std::uint64_t, st::NodeBlockHandle> held;

  explicit Tree(std::uint32_t blocks = 1) {
    EXPECT_TRUE(run(st::State::read_tree_header(state, f.repo)));
    if (blocks > 1) {
      EXPECT_TRUE(state->update_tree_header([&](st::TreeHeader& t) { t.set_block_count(blocks); }));
    }
  }

  st::NodeBlockHandle block(std::uint64_t index) {
    auto it = held.find(index);
    if (it != held.end()) return it->second;
    auto b = run(st::State::block(state, f.repo, index));
    EXPECT_TRUE(b) << b.error().to_string();
    held[index] = *b;
    return *b;
  }

  // Node `id` named `name` under `parent`, at the head of the parent's chain (a parent
  // 0xFFFFFFFF: a node cut off from the tree).
  void add(std::uint32_t id, std::uint32_t parent, std::string_view name, std::uint16_t flags = 0) {
    std::uint32_t first = 0;
    if (parent != 0xFFFFFFFF) {
      auto pb = block(parent / 512);
      auto g = pb->write_lock();
      node::Node p = pb->entry(parent % 512);
      first = p.child;
      p.child = id;
      pb->set_entry(g, parent % 512, p);
    }
    auto b = block(id / 512);
    auto g = b->write_lock();
    node::Node n{};
    n.flags = flags;
    n.parent = parent;
    n.sibling = first;
    auto stored = b->store_name(g, name, 0, 0);
    EXPECT_TRUE(stored) << stored.error().to_string();
    n.name_offset = stored->first;
    n.name_length = stored->second;
    n.name_hash = brel_storage::name_hash(name);
    b->set_entry(g, id % 512, n);
    b->set_header_u32(g, node::kOffUsedCount, std::max(b->header_u32(node::kOffUsedCount), id % 512 + 1));
  }

  node::Node entry(std::uint32_t id) { return block(id / 512)->read_entry(id % 512); }
  void change(std::uint32_t id, const std::function<void(node::Node&)>& edit) {
    auto b = block(id / 512);
    auto g = b->write_lock();
    node::Node n = b->entry(id % 512);
    edit(n);
    b->set_entry(g, id % 512, n);
    b->set_header_u32(g, node::kOffUsedCount, std::max(b->header_u32(node::kOffUsedCount), id % 512 + 1));
  }
  std::uint16_t flags(std::uint32_t id) { return entry(id).flags; }
  void set_flags(std::uint32_t id, std::uint16_t flags) {
    change(id, [&](node::Node& n) { n.flags = flags; });
  }

  // Makes the block unreadable: its stored hash names nothing in the store.
  void lose_block(std::uint64_t index) {
    const auto count = run(st::State::read_tree_header(state, f.repo))->block_count();
    auto list = std::make_shared<std::vector<std::uint8_t>>(std::size_t{count} * 32, 0);
    if (auto current = state->node_block_hashes()) std::copy(current->begin(), current->end(), list->begin());
    std::fill_n(list->begin() + static_cast<std::ptrdiff_t>(index * 32), 32, 0xEE);
    state->set_node_block_hashes(list);
  }

  // The indexes on the state's dirty-block list.
  std::vector<std::uint64_t> dirty_indexes() const {
    std::vector<std::uint64_t> out;
    for (const auto& pair : state->dirty_lists().node_blocks) out.push_back(pair.second);
    return out;
  }
};

}  // namespace state_test
