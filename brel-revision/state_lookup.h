#pragma once

// Crossing between states: the repository handle of a linked repository, node references
// turned back into the state that holds the node, the cursor records of realization and
// layers, and the entry of one side of a state comparison.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

// The handle of the repository of `context`, derived from `repository`: the same store,
// remote session and settings, with `context` as its partition. The handle itself when
// the context is its own. Never fails; a failure to reach the store shows on use.
Repository connect_remote(const Repository& repository, const immutable::Context& context);

// The repository and state that hold the referenced node: the current ones for the
// reference -1 or for a reference to the current repository's context and state address;
// otherwise the linked repository and its state loaded by the reference's hash (a load
// failure is returned).
asio::awaitable<StateResult<std::pair<Repository, StateRef>>> read_node_ref(Repository repository, StateRef state,
                                                                           node::NodeRef ref);

// A position in a tree: a state, its repository, the repository path of the node and
// the node.
struct NodeCursor {
  StateRef state;
  Repository repository;
  util::path::SharedNodePath path;
  std::uint32_t node = 0;

  static NodeCursor at_root(StateRef state, Repository repository) {
    return NodeCursor{std::move(state), std::move(repository), util::path::SharedNodePath::root(), 0};
  }
};

// The node at `path` below the cursor: NodeRef::none when the path does not lie below
// the cursor's path; the all-zero reference (node 0, read by callers as no node) when the
// lookup fails. Never fails.
asio::awaitable<node::NodeRef> resolve_relative(NodeCursor cursor, std::string_view path);

// What a caller keeps of one node, valid beyond the walk that found it.
struct NodeRecord {
  StateRef state;
  Repository repository;
  util::path::SharedNodePath path;
  std::uint32_t node = node::kNoNode;
  Address address{};
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;
};

// The cursor's node as a record; a node that cannot be read gives a zero address and
// zero flags. Never fails.
asio::awaitable<NodeRecord> node_record(NodeCursor cursor);

// One side of a compared pair: a node of a state.
struct NodeSide {
  StateRef state;
  Repository repository;
  std::uint32_t node = node::kNoNode;
};

// The side's entry: an all-zero entry for no side, none when its block cannot be read
// (the failure is dropped). The slot is not checked for being in use.
asio::awaitable<std::optional<node::Node>> change_side_entry(std::optional<NodeSide> side);

// The two sides of a compared position and which one to read: 1 the second, 2 neither
// (an all-zero entry), any other value the first.
struct NodePair {
  NodeSide first;
  NodeSide second;
  std::uint8_t selector = 0;

  asio::awaitable<std::optional<node::Node>> entry() const;
};

}  // namespace brel_revision::state
