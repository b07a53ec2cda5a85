// Node flag updates: the staged and the dirty group of a node's flags, the marker bits
// its ancestors carry so that a walk from the root can skip untouched subtrees, and the
// registration of every changed block with the state.
//
// Each step holds one block's write lock only for the read-modify-write of one entry and
// the test-and-set of the block's dirty mark; the state is told (track_dirty_block, then
// mark_modified) after that lock is released, so no two of these locks are held at once.
#include <cstdint>
#include <utility>

#include "brel-revision/state_object.h"

namespace brel_revision::state {

namespace {

using node::NodeFlags;

struct FlagRule {
  std::uint16_t kept;       // bits of the old flags that stay
  std::uint16_t taken;      // bits of the requested flags that are written
  std::uint16_t always;     // bits always set
  std::uint16_t marker;     // the bit ancestors are given
  bool keeps_merge_state;   // StagedMerge / StagedMergeConflict survive a staged write
};

constexpr FlagRule kStagedRule{0x800F, 0x7FE0, NodeFlags::Staged, NodeFlags::Staged, true};
constexpr FlagRule kDirtyRule{0xFC17, NodeFlags::DirtyBits, 0, NodeFlags::Dirty, false};

std::uint16_t apply_rule(const FlagRule& rule, std::uint16_t old_flags, std::uint16_t requested) {
  if (rule.keeps_merge_state) {
    if ((old_flags & NodeFlags::StagedMerge) == NodeFlags::StagedMerge) requested |= NodeFlags::StagedMerge;
    if ((old_flags & NodeFlags::StagedMergeConflict) == NodeFlags::StagedMergeConflict)
      requested |= NodeFlags::StagedMergeConflict;
  }
  return static_cast<std::uint16_t>((old_flags & rule.kept) | (requested & rule.taken) | rule.always);
}

bool is_node(std::uint32_t id) { return id != 0 && id != node::kNoNode; }

// Sets the block's dirty mark under its write lock; the mark as it was.
bool take_dirty_mark(const NodeBlockHandle& block) {
  auto guard = block->write_lock();
  return std::exchange(block->modified, true);
}

asio::awaitable<StateResult<void>> mark_root_block(StateRef state, Repository repository) {
  auto task = State::block(state, std::move(repository), 0);
  BREL_CO_TRY(NodeBlockHandle root, co_await std::move(task));
  const bool was_marked = take_dirty_mark(root);
  state->note_block_changed(root, 0, was_marked);
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> update_upward(StateRef state, Repository repository, std::uint32_t id,
                                                 std::uint16_t requested, bool force, FlagRule rule) {
  while (is_node(id)) {
    const std::uint64_t index = id / node::kSlotsPerBlock;
    const std::uint32_t slot = id % node::kSlotsPerBlock;
    auto task = State::block(state, repository, index);
    BREL_CO_TRY(NodeBlockHandle held, co_await std::move(task));
    std::uint32_t parent;
    bool was_marked;
    {
      auto guard = held->write_lock();
      node::Node entry = held->entry(slot);
      // Every requested bit set already: nothing to write, and the ancestors carry the
      // marker already (the walk stopped below them the last time).
      if (!force && (requested & ~entry.flags) == 0) co_return StateResult<void>{};
      entry.flags = apply_rule(rule, entry.flags, requested);
      held->set_entry(guard, slot, entry);
      parent = entry.parent;
      was_marked = std::exchange(held->modified, true);
    }
    state->note_block_changed(held, index, was_marked);
    id = parent;
    requested = rule.marker;
    force = false;
  }
  auto task = mark_root_block(std::move(state), std::move(repository));
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<StateResult<void>> State::set_node_flags(StateRef state, Repository repository, std::uint32_t id,
                                                         std::uint16_t flags, bool force) {
  auto task = update_upward(std::move(state), std::move(repository), id, flags, force, kStagedRule);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> State::set_dirty_flags(StateRef state, Repository repository, std::uint32_t id,
                                                          std::uint16_t flags, bool force) {
  auto task = update_upward(std::move(state), std::move(repository), id, flags, force, kDirtyRule);
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> State::set_flags(StateRef state, Repository repository, std::uint32_t id,
                                                    std::uint16_t staged, std::uint16_t dirty) {
  auto staged_task = set_node_flags(state, repository, id, staged, true);
  BREL_CO_CHECK(co_await std::move(staged_task));
  auto dirty_task = set_dirty_flags(std::move(state), std::move(repository), id, dirty, true);
  co_return co_await std::move(dirty_task);
}

namespace {

// Takes the dirty mark off one node; its parent.
asio::awaitable<StateResult<std::uint32_t>> clear_one(StateRef state, Repository repository, std::uint32_t id) {
  const std::uint64_t index = id / node::kSlotsPerBlock;
  const std::uint32_t slot = id % node::kSlotsPerBlock;
  auto task = State::block(state, std::move(repository), index);
  BREL_CO_TRY(NodeBlockHandle held, co_await std::move(task));
  std::uint32_t parent;
  bool was_marked;
  {
    auto guard = held->write_lock();
    node::Node entry = held->entry(slot);
    parent = entry.parent;
    // A staged node keeps its action bits: they describe the staged change.
    if ((entry.flags & NodeFlags::Staged) != 0) {
      entry.flags = static_cast<std::uint16_t>(entry.flags & ~NodeFlags::Dirty);
    } else {
      entry.flags = static_cast<std::uint16_t>(entry.flags & 0xFC07);
    }
    held->set_entry(guard, slot, entry);
    was_marked = std::exchange(held->modified, true);
  }
  state->note_block_changed(held, index, was_marked);
  co_return parent;
}

}  // namespace

asio::awaitable<StateResult<void>> State::clear_dirty_upward(StateRef state, Repository repository,
                                                             std::uint32_t id) {
  if (!is_node(id)) co_return StateResult<void>{};
  auto first = clear_one(state, repository, id);
  BREL_CO_TRY(std::uint32_t parent, co_await std::move(first));
  // A circle among stored parent fields would never reach the root: it fails instead.
  node::CycleDetector detector = node::CycleDetector::starting_at(id);
  while (is_node(parent)) {
    BREL_CO_CHECK(node::check_cycle(parent, detector));
    auto test = has_dirty_child(state, repository, parent);
    BREL_CO_TRY(const bool still_dirty, co_await std::move(test));
    if (still_dirty) break;
    auto clear = clear_one(state, repository, parent);
    BREL_CO_TRY(parent, co_await std::move(clear));
  }
  co_return StateResult<void>{};
}

}  // namespace brel_revision::state
