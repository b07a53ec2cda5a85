#include "brel-revision/state_lookup.h"

#include <memory>
#include <string>
#include <utility>

namespace brel_revision::state {

namespace es = brel_error_set;

Repository connect_remote(const Repository& repository, const immutable::Context& context) {
  if (repository->partition() == context) return repository;
  Repository current = repository;
  auto linked = std::make_shared<immutable::Repository>(
      repository->store(), context, [current] { return immutable::store_handle(*current); },
      repository->writes_local_only(), [current] { return current->write_counts(); });
  linked->retry_sleep = repository->retry_sleep;
  return linked;
}

asio::awaitable<StateResult<std::pair<Repository, StateRef>>> read_node_ref(Repository repository, StateRef state,
                                                                           node::NodeRef ref) {
  if (ref.is_none()) co_return std::pair(std::move(repository), std::move(state));
  if (ref.context == repository->partition() && ref.hash == state->address())
    co_return std::pair(std::move(repository), std::move(state));
  Repository linked = connect_remote(repository, ref.context);
  auto load = State::load(linked, ref.hash);
  BREL_CO_TRY(StateRef linked_state, co_await std::move(load));
  co_return std::pair(std::move(linked), std::move(linked_state));
}

// ---------------------------------------------------------------------------------------
// Path lookup

asio::awaitable<StateResult<node::NodeRef>> State::find_path(StateRef state, Repository repository,
                                                             std::string_view path, std::uint32_t start) {
  util::path::SharedNodePath rest = util::path::SharedNodePath::from_text(path);
  std::uint32_t current = start;
  while (!rest.is_root()) {
    // A '/' that ends the path goes with the last component; an empty component (a
    // leading '/' or "//") is looked up like any name and is not found.
    const std::string component(rest.next_component());
    auto child_task = find_child(state, repository, current, component);
    BREL_CO_TRY(current, co_await std::move(child_task));
    if (rest.is_root()) break;
    auto block_task = block(state, repository, current / node::kSlotsPerBlock);
    BREL_CO_TRY(NodeBlockHandle held, co_await std::move(block_task));
    const node::Node entry = held->read_entry(current % node::kSlotsPerBlock);
    held.reset();
    if ((entry.flags & node::NodeFlags::Link) == 0) continue;
    // A link followed by more components: the rest is looked up in the linked state,
    // from the link's target node.
    Repository linked = connect_remote(repository, entry.address.context);
    auto load = State::load(linked, entry.address.hash);
    BREL_CO_TRY(StateRef linked_state, co_await std::move(load));
    const std::string remaining(rest.as_str());
    auto inner = find_path(std::move(linked_state), std::move(linked), remaining, entry.child);
    co_return co_await std::move(inner);
  }
  node::NodeRef ref;
  ref.node = static_cast<std::int32_t>(current);
  ref.context = repository->partition();
  ref.hash = state->address();
  co_return ref;
}

asio::awaitable<StateResult<node::NodeRef>> State::resolve_path(StateRef state, Repository repository,
                                                                std::string_view path) {
  auto task = find_path(std::move(state), std::move(repository), path, 0);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<node::Node>> State::node_entry_at_path(StateRef state, Repository repository,
                                                                   std::string_view path) {
  auto find = find_path(state, repository, path, 0);
  BREL_CO_TRY(const node::NodeRef ref, co_await std::move(find));
  const auto id = static_cast<std::uint32_t>(ref.node);
  // Only the state hash decides where the node lives.
  if (ref.hash != state->address()) {
    repository = connect_remote(repository, ref.context);
    auto load = State::load(repository, ref.hash);
    BREL_CO_TRY(state, co_await std::move(load));
  }
  auto task = block(std::move(state), std::move(repository), id / node::kSlotsPerBlock);
  BREL_CO_TRY(const NodeBlockHandle held, co_await std::move(task));
  co_return held->read_entry(id % node::kSlotsPerBlock);
}

// ---------------------------------------------------------------------------------------
// Cursors and records

asio::awaitable<node::NodeRef> resolve_relative(NodeCursor cursor, std::string_view path) {
  const util::path::SharedNodePath full = util::path::SharedNodePath::from_text(path);
  const std::optional<std::string_view> below = full.strip_prefix(cursor.path);
  if (!below) {
    node::NodeRef none = node::NodeRef::none();
    co_return none;
  }
  const std::string remainder(*below);
  auto task = State::find_path(cursor.state, cursor.repository, remainder, cursor.node);
  auto found = co_await std::move(task);
  if (!found) {
    node::NodeRef zero;
    zero.node = 0;
    co_return zero;
  }
  co_return *found;
}

asio::awaitable<NodeRecord> node_record(NodeCursor cursor) {
  NodeRecord record{cursor.state, cursor.repository, cursor.path, cursor.node, Address{}, 0, 0};
  auto task = State::node(cursor.state, cursor.repository, cursor.node);
  auto entry = co_await std::move(task);
  if (entry) {
    record.address = entry->address;
    record.flags = entry->flags;
    record.mode = entry->mode;
  }
  co_return record;
}

// ---------------------------------------------------------------------------------------
// Compared pairs

asio::awaitable<std::optional<node::Node>> change_side_entry(std::optional<NodeSide> side) {
  if (!side) co_return node::Node{};
  auto task = State::block(side->state, side->repository, side->node / node::kSlotsPerBlock);
  auto held = co_await std::move(task);
  if (!held) co_return std::nullopt;
  co_return (*held)->read_entry(side->node % node::kSlotsPerBlock);
}

asio::awaitable<std::optional<node::Node>> NodePair::entry() const {
  std::optional<NodeSide> side;
  if (selector == 1) {
    side = second;
  } else if (selector != 2) {
    side = first;
  }
  auto task = change_side_entry(std::move(side));
  co_return co_await std::move(task);
}

}  // namespace brel_revision::state
