#include "brel-revision/state_children.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/state_lookup.h"
#include "brel-storage/hash.h"

namespace brel_revision::state {

namespace es = brel_error_set;

namespace {


// Both 0 and 0xFFFFFFFF end a chain (0 is the root, never a child).

std::string lower_of(std::string_view text) {
  std::string out;
  util::path::append_lowercase(out, text);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The entry walk

asio::awaitable<StateResult<StateNodeChildrenIterator>> StateNodeChildrenIterator::begin(
    StateRef state, Repository repository, std::optional<node::Node> entry, std::uint32_t id, bool names) {
  StateNodeChildrenIterator walk(state, repository, id, names);
  if (!entry) {
    if (id == node::kNoNode) {
      walk.walked_ = node::kNoNode;
      co_return walk;
    }
    auto task = State::node(state, repository, id);
    BREL_CO_TRY(entry, co_await std::move(task));
  }
  walk.current_ = entry->child;
  walk.has_current_ = node::names_node(entry->child);
  if (walk.has_current_) {
    auto task = walk.fetch(walk.current_ / node::kSlotsPerBlock);
    BREL_CO_TRY(walk.block_, co_await std::move(task));
    walk.block_index_ = walk.current_ / node::kSlotsPerBlock;
  }
  co_return walk;
}

asio::awaitable<StateResult<StateNodeChildrenIterator>> StateNodeChildrenIterator::start(StateRef state,
                                                                                         Repository repository,
                                                                                         std::uint32_t id) {
  auto task = begin(std::move(state), std::move(repository), std::nullopt, id, false);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<StateNodeChildrenIterator>> StateNodeChildrenIterator::from_entry(
    StateRef state, Repository repository, const node::Node& entry, std::uint32_t id) {
  auto task = begin(std::move(state), std::move(repository), entry, id, false);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<NodeBlockHandle>> StateNodeChildrenIterator::fetch(std::uint64_t index) {
  if (names_) {
    auto task = State::block_ref(state_, repository_, index);
    co_return co_await std::move(task);
  }
  auto task = State::block(state_, repository_, index);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<std::optional<StateNodeChildrenIterator::Child>>> StateNodeChildrenIterator::next() {
  if (!has_current_) co_return std::nullopt;
  const std::uint32_t c = current_;
  const std::uint64_t index = c / node::kSlotsPerBlock;
  if (!block_ || block_index_ != index) {
    auto task = fetch(index);
    BREL_CO_TRY(NodeBlockHandle fetched, co_await std::move(task));
    block_ = std::move(fetched);
    block_index_ = index;
  }
  const node::Node entry = block_->read_entry(c % node::kSlotsPerBlock);
  BREL_CO_CHECK(node::check_child_link(entry, c, walked_, guard_));
  current_ = entry.sibling;
  has_current_ = node::names_node(entry.sibling);
  co_return Child{c, entry};
}

// ---------------------------------------------------------------------------------------
// The named walk

asio::awaitable<StateResult<StateNodeChildrenWithNameIterator>> StateNodeChildrenWithNameIterator::start(
    StateRef state, Repository repository, std::uint32_t id) {
  auto task = StateNodeChildrenIterator::begin(std::move(state), std::move(repository), std::nullopt, id, true);
  BREL_CO_TRY(StateNodeChildrenIterator walk, co_await std::move(task));
  co_return StateNodeChildrenWithNameIterator(std::move(walk));
}

asio::awaitable<StateResult<std::optional<StateNodeChildrenWithNameIterator::Child>>>
StateNodeChildrenWithNameIterator::next() {
  for (;;) {
    auto task = walk_.next();
    BREL_CO_TRY(auto step, co_await std::move(task));
    if (!step) co_return std::nullopt;
    auto name = walk_.block_->node_name_string(step->id % node::kSlotsPerBlock);
    if (!name) {
      BREL_LOG_WARN(log_targets::kState, "Skipping node {} with invalid name: {}", step->id, name.error().to_string());
      continue;
    }
    co_return Child{step->id, step->entry, std::move(*name)};
  }
}

// ---------------------------------------------------------------------------------------
// Child lists

namespace {

// A link passed on the way to the listed node: its target state and node.
using PassedLink = std::tuple<immutable::Context, Hash, std::uint32_t>;

// The children of the node with their entries, read in the state that holds them: none
// for a file, the target's children in the linked state for a link. At most
// kMaxLinkLevels links are followed one into the next, and none twice.
asio::awaitable<StateResult<std::vector<StateNodeChildrenIterator::Child>>> list_children(
    StateRef state, Repository repository, std::uint32_t id, std::optional<std::uint32_t> stop,
    std::vector<PassedLink> passed = {}) {
  std::vector<StateNodeChildrenIterator::Child> out;
  auto node_task = State::node(state, repository, id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(node_task));
  if ((entry.flags & node::NodeFlags::Link) != 0) {
    if (passed.size() >= static_cast<std::size_t>(kMaxLinkLevels))
      co_return es::fail<StateError>(es::Internal::message("Maximum link nesting depth exceeded"));
    const PassedLink target{entry.address.context, entry.address.hash, entry.child};
    if (std::find(passed.begin(), passed.end(), target) != passed.end())
      co_return es::fail<StateError>(es::Internal::message("Cyclic link nesting detected"));
    passed.push_back(target);
    Repository linked = connect_remote(repository, entry.address.context);
    auto load = State::load(linked, entry.address.hash);
    BREL_CO_TRY(StateRef linked_state, co_await std::move(load));
    auto task = list_children(std::move(linked_state), std::move(linked), entry.child, stop, std::move(passed));
    co_return co_await std::move(task);
  }
  if ((entry.flags & node::NodeFlags::File) != 0) co_return out;
  auto start = StateNodeChildrenIterator::from_entry(state, repository, entry, id);
  BREL_CO_TRY(StateNodeChildrenIterator walk, co_await std::move(start));
  for (;;) {
    if (stop && walk.pending() == stop) break;
    auto task = walk.next();
    BREL_CO_TRY(auto child, co_await std::move(task));
    if (!child) break;
    out.push_back(std::move(*child));
  }
  co_return out;
}

asio::awaitable<StateResult<bool>> has_child_with(StateRef state, Repository repository, std::uint32_t id,
                                                  std::uint16_t bit) {
  auto task = list_children(std::move(state), std::move(repository), id, std::nullopt);
  BREL_CO_TRY_CTX(const auto children, co_await std::move(task), "Node not found");
  for (const auto& child : children)
    if ((child.entry.flags & bit) != 0) co_return true;
  co_return false;
}

// Whether the child's stored name equals the wanted name ignoring case. A name that
// cannot be read matches nothing.
asio::awaitable<StateResult<bool>> name_matches(StateRef state, Repository repository, std::uint32_t id,
                                                std::string_view wanted_lower) {
  auto task = State::block_ref(std::move(state), std::move(repository), id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle block, co_await std::move(task));
  auto name = block->node_name_string(id % node::kSlotsPerBlock);
  if (!name) co_return false;
  co_return lower_of(*name) == wanted_lower;
}

// The first child of the walk whose hash (and name, when given) match; none at the end
// of the chain or at the stop child.
asio::awaitable<StateResult<std::optional<std::uint32_t>>> search(StateNodeChildrenIterator walk, StateRef state,
                                                                  Repository repository, std::uint64_t hash,
                                                                  std::optional<std::string> wanted_lower,
                                                                  std::optional<std::uint32_t> stop) {
  for (;;) {
    if (stop && walk.pending() == stop) co_return std::nullopt;
    auto task = walk.next();
    BREL_CO_TRY(auto child, co_await std::move(task));
    if (!child) co_return std::nullopt;
    if (child->entry.name_hash != hash) continue;
    if (!wanted_lower) co_return child->id;
    auto match = name_matches(state, repository, child->id, *wanted_lower);
    BREL_CO_TRY(const bool same, co_await std::move(match));
    if (same) co_return child->id;
  }
}

}  // namespace

asio::awaitable<StateResult<std::vector<std::uint32_t>>> State::child_ids(StateRef state, Repository repository,
                                                                          std::uint32_t id,
                                                                          std::optional<std::uint32_t> stop) {
  auto task = list_children(std::move(state), std::move(repository), id, stop);
  BREL_CO_TRY(const auto children, co_await std::move(task));
  std::vector<std::uint32_t> out;
  out.reserve(children.size());
  for (const auto& child : children) out.push_back(child.id);
  co_return out;
}

asio::awaitable<StateResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>>> State::children_with_hashes(
    StateRef state, Repository repository, std::uint32_t id) {
  auto task = list_children(std::move(state), std::move(repository), id, std::nullopt);
  BREL_CO_TRY(const auto children, co_await std::move(task));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  out.reserve(children.size());
  for (const auto& child : children) out.emplace_back(child.id, child.entry.name_hash);
  co_return out;
}

asio::awaitable<StateResult<bool>> State::has_dirty_child(StateRef state, Repository repository, std::uint32_t id) {
  auto task = has_child_with(std::move(state), std::move(repository), id, node::NodeFlags::Dirty);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<bool>> State::has_staged_child(StateRef state, Repository repository, std::uint32_t id) {
  auto task = has_child_with(std::move(state), std::move(repository), id, node::NodeFlags::Staged);
  co_return co_await std::move(task);
}

// ---------------------------------------------------------------------------------------
// Child searches

asio::awaitable<StateResult<std::uint32_t>> State::find_child(StateRef state, Repository repository,
                                                              std::uint32_t directory, std::string_view name) {
  // Copies first: the caller's text may not outlive the first suspension of a caller
  // that did not await at once.
  std::string wanted_lower = lower_of(name);
  const std::uint64_t hash = brel_storage::name_hash(name);
  auto block_task = block(state, repository, directory / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle dir_block, co_await std::move(block_task));
  const node::Node entry = dir_block->read_entry(directory % node::kSlotsPerBlock);
  dir_block.reset();
  if ((entry.flags & (node::NodeFlags::File | node::NodeFlags::Link)) != 0)
    co_return es::fail<StateError>(es::NodeNotFound{});
  auto start = StateNodeChildrenIterator::from_entry(state, repository, entry, directory);
  BREL_CO_TRY(StateNodeChildrenIterator walk, co_await std::move(start));
  auto task = search(std::move(walk), state, repository, hash, std::move(wanted_lower), std::nullopt);
  BREL_CO_TRY(const std::optional<std::uint32_t> found, co_await std::move(task));
  if (!found) co_return es::fail<StateError>(es::NodeNotFound{});
  co_return *found;
}

asio::awaitable<StateResult<std::optional<std::uint32_t>>> State::find_child_in_directory(
    StateRef state, Repository repository, std::uint32_t directory, std::uint64_t hash,
    std::optional<std::string_view> name, std::optional<std::uint32_t> stop) {
  std::optional<std::string> wanted_lower;
  if (name) wanted_lower = lower_of(*name);
  auto node_task = node(state, repository, directory);
  BREL_CO_TRY(const node::Node entry, co_await std::move(node_task));
  if ((entry.flags & (node::NodeFlags::File | node::NodeFlags::Link)) != 0) co_return std::nullopt;
  auto start = StateNodeChildrenIterator::from_entry(state, repository, entry, directory);
  BREL_CO_TRY(StateNodeChildrenIterator walk, co_await std::move(start));
  auto task = search(std::move(walk), state, repository, hash, std::move(wanted_lower), stop);
  co_return co_await std::move(task);
}

// ---------------------------------------------------------------------------------------
// Chain text

asio::awaitable<std::string> State::describe_child_chain(StateRef state, Repository repository, std::uint32_t id) {
  auto first_task = block(state, repository, id / node::kSlotsPerBlock);
  auto first_block = co_await std::move(first_task);
  if (!first_block) co_return std::string("<parent block unreadable>");
  std::uint32_t at = (*first_block)->read_entry(id % node::kSlotsPerBlock).child;
  first_block->reset();
  if (!node::names_node(at)) co_return std::string("<empty>");
  // No parent test and no cycle check here: the bound of 64 ids ends any chain.
  std::string text;
  for (std::size_t count = 0; node::names_node(at); ++count) {
    if (count == 64) {
      text += " -> \xE2\x80\xA6(truncated)";
      co_return text;
    }
    if (count > 0) text += " -> ";
    text += fmt::format("{}", at);
    auto task = block(state, repository, at / node::kSlotsPerBlock);
    auto held = co_await std::move(task);
    if (!held) {
      text += " -> <unreadable>";
      co_return text;
    }
    at = (*held)->read_entry(at % node::kSlotsPerBlock).sibling;
  }
  co_return text;
}

}  // namespace brel_revision::state
