#pragma once

// Walks over the children of a node of a State. A directory's children form a chain: the
// directory's entry names its first child, every child names its next sibling and, as its
// parent, the directory. A walk fetches a block only when the chain moves into another
// block, copies each entry under the block's read lock, and checks every step with
// node::check_child_link, so a chain that strays into another directory or runs in a
// circle ends in InvalidNodeHierarchy instead of a wrong answer or an endless walk.
//
// The walks do not look at the node's flags: for a link node they start at the link's
// target id as if it were a child in this state. Callers resolve links first.
//
// A failing step leaves the walk where it was; callers stop at the first error.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

// The children of a node as (id, entry copy); names are never read.
class StateNodeChildrenIterator {
 public:
  struct Child {
    std::uint32_t id = 0;
    node::Node entry;
  };

  // The walk over the node's children; 0xFFFFFFFF gives an empty walk without reading.
  // The first child's block is fetched at once (State::block).
  static asio::awaitable<StateResult<StateNodeChildrenIterator>> start(StateRef state, Repository repository,
                                                                       std::uint32_t id);
  // The same from an entry the caller read already (trusted to be the node's).
  static asio::awaitable<StateResult<StateNodeChildrenIterator>> from_entry(StateRef state, Repository repository,
                                                                            const node::Node& entry,
                                                                            std::uint32_t id);
  // The next child, or none at the end (and on every later call).
  asio::awaitable<StateResult<std::optional<Child>>> next();
  // The id the next step would visit; none when the walk is over.
  std::optional<std::uint32_t> pending() const {
    return has_current_ ? std::optional<std::uint32_t>(current_) : std::nullopt;
  }

 private:
  friend class StateNodeChildrenWithNameIterator;
  StateNodeChildrenIterator(StateRef state, Repository repository, std::uint32_t id, bool names)
      : state_(std::move(state)), repository_(std::move(repository)), walked_(id),
        guard_(node::CycleDetector::starting_at(id)), names_(names) {}
  static asio::awaitable<StateResult<StateNodeChildrenIterator>> begin(StateRef state, Repository repository,
                                                                       std::optional<node::Node> entry,
                                                                       std::uint32_t id, bool names);
  asio::awaitable<StateResult<NodeBlockHandle>> fetch(std::uint64_t index);

  bool has_current_ = false;
  std::uint32_t current_ = 0;
  StateRef state_;
  Repository repository_;
  NodeBlockHandle block_;
  std::uint64_t block_index_ = 0;
  std::uint32_t walked_;
  node::CycleDetector guard_;
  bool names_;  // blocks come through State::block_ref (names loaded)
};

// The children of a node as (id, entry copy, name). A child whose name cannot be read is
// skipped with the warning "Skipping node {} with invalid name: {}". The name is a copy:
// a view would have to hold the block's read lock between steps.
class StateNodeChildrenWithNameIterator {
 public:
  struct Child {
    std::uint32_t id = 0;
    node::Node entry;
    std::string name;
  };

  static asio::awaitable<StateResult<StateNodeChildrenWithNameIterator>> start(StateRef state, Repository repository,
                                                                               std::uint32_t id);
  asio::awaitable<StateResult<std::optional<Child>>> next();

 private:
  explicit StateNodeChildrenWithNameIterator(StateNodeChildrenIterator walk) : walk_(std::move(walk)) {}
  StateNodeChildrenIterator walk_;
};

}  // namespace brel_revision::state
