#include "brel-revision/commit_deletions_unlink.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace brel_revision::commit {

namespace es = brel_error_set;
using state::NodeBlockHandle;
using state::State;
using state::StateRef;

namespace {


// Sets one field of the holder's entry and registers its block as changed.
asio::awaitable<CommitResult<void>> relink(StateRef state, immutable::RepositoryRef repository,
                                           std::uint32_t holder, bool first_child, std::uint32_t next) {
  const std::uint64_t index = holder / node::kSlotsPerBlock;
  auto fetch = State::block(state, repository, index);
  BREL_CO_TRY(const NodeBlockHandle block, to_commit(co_await std::move(fetch)));
  bool was_marked = false;
  {
    auto guard = block->write_lock();
    node::Node h = block->entry(holder % node::kSlotsPerBlock);
    (first_child ? h.child : h.sibling) = next;
    block->set_entry(guard, holder % node::kSlotsPerBlock, h);
    was_marked = std::exchange(block->modified, true);
  }
  if (!was_marked) state->track_dirty_block(block, index);
  co_return CommitResult<void>{};
}

}  // namespace

asio::awaitable<CommitResult<void>> unlink_from_parent(StateRef state, immutable::RepositoryRef repository,
                                                       std::uint32_t id, const node::Node& entry) {
  auto read_parent = State::node(state, repository, entry.parent);
  BREL_CO_TRY(const node::Node parent, to_commit(co_await std::move(read_parent)));
  if (parent.child == id) {
    auto relinking = relink(state, repository, entry.parent, true, entry.sibling);
    co_return co_await std::move(relinking);
  }
  node::CycleDetector detector = node::CycleDetector::starting_at(entry.parent);
  for (std::uint32_t at = parent.child; node::names_node(at);) {
    BREL_CO_CHECK(to_commit(node::check_cycle(at, detector)));
    auto read = State::node(state, repository, at);
    BREL_CO_TRY(const node::Node sibling, to_commit(co_await std::move(read)));
    if (sibling.sibling == id) {
      auto relinking = relink(state, repository, at, false, entry.sibling);
      co_return co_await std::move(relinking);
    }
    at = sibling.sibling;
  }
  auto describe = State::describe_child_chain(state, repository, entry.parent);
  const std::string observed = co_await std::move(describe);
  co_return es::fail<es::CommitError>(es::Internal::message(fmt::format(
      "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
      "(observed: {})",
      id, entry.parent, entry.sibling, entry.flags, observed)));
}

asio::awaitable<CommitResult<void>> free_node_slot(StateRef state, immutable::RepositoryRef repository,
                                                   std::uint32_t id) {
  const std::uint64_t index = id / node::kSlotsPerBlock;
  auto fetch = State::block(state, repository, index);
  BREL_CO_TRY(const NodeBlockHandle block, to_commit(co_await std::move(fetch)));
  bool was_marked = false;
  {
    auto guard = block->write_lock();
    block->free_slot(guard, static_cast<std::uint32_t>(index), id % node::kSlotsPerBlock);
    was_marked = std::exchange(block->modified, true);
  }
  state->note_block_changed(block, index, was_marked);
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
