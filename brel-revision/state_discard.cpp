// Node discard: a discarded node's slot becomes Discarded on its block's free list, so
// that insertion hands it out again. Directories go bottom-up: the children of a node are
// discarded (in parallel where task permits allow) before the node itself.
//
// Freeing a slot twice, or freeing a slot its parent's chain still names, would chain the
// slot into the free list while it is still reachable: both are refused before any slot
// is touched.

#include "brel-revision/state_discard.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/task_set.h"

namespace brel_revision::state {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;

namespace {


struct Discard {
  bool free = false;
  std::shared_ptr<DiscardRecorder> recorder;
};

asio::awaitable<StateResult<DiscardCounts>> discard_subtree(StateRef state, Repository repository, std::uint32_t id,
                                                            bool recursive, Discard how);

// The task body of one child: holds its task permit until it ends.
asio::awaitable<StateResult<DiscardCounts>> child_task([[maybe_unused]] brel_base::sync::SemaphorePermit permit,
                                                       StateRef state, Repository repository, std::uint32_t id,
                                                       Discard how) {
  auto task = discard_subtree(std::move(state), std::move(repository), id, true, std::move(how));
  co_return co_await std::move(task);
}

// Discards every child of the directory with its subtree. A child runs as a task when a
// state task permit is free and on the calling task otherwise, so a wide or deep tree
// never has more tasks under way than there are permits.
asio::awaitable<StateResult<DiscardCounts>> discard_children(StateRef state, Repository repository,
                                                             std::uint32_t id, std::uint32_t first_child,
                                                             Discard how) {
  DiscardCounts totals{0, 0};
  auto add = [&](const DiscardCounts& c) {
    totals.first += c.first;
    totals.second += c.second;
  };
  std::optional<std::string> lost;  // a task that ended without a result
  rt::TaskSet<StateResult<DiscardCounts>> tasks;
  auto take = [&](rt::JoinResult<StateResult<DiscardCounts>>&& done) -> StateResult<void> {
    if (!done) {
      lost = done.error().to_string();
      return {};
    }
    if (!*done) return std::unexpected(std::move(done->error()));
    add(**done);
    return {};
  };

  node::CycleDetector detector = node::CycleDetector::starting_at(id);
  std::uint32_t child = first_child;
  while (node::names_node(child)) {
    auto fetch = State::block(state, repository, child / node::kSlotsPerBlock);
    BREL_CO_TRY(const NodeBlockHandle b, co_await std::move(fetch));
    const node::Node entry = b->read_entry(child % node::kSlotsPerBlock);
    BREL_CO_CHECK(node::check_child_link(entry, child, id, detector));
    if (auto permit = task_permits()->try_acquire()) {
      tasks.spawn(child_task(std::move(*permit), state, repository, child, how));
    } else {
      auto inline_task = discard_subtree(state, repository, child, true, how);
      BREL_CO_TRY(const DiscardCounts c, co_await std::move(inline_task));
      add(c);
    }
    while (auto done = co_await tasks.try_join_next()) BREL_CO_CHECK(take(std::move(*done)));
    child = entry.sibling;
  }
  while (auto done = co_await tasks.join_next()) BREL_CO_CHECK(take(std::move(*done)));
  if (lost)
    co_return std::unexpected(es::Traced<StateError>::from_source(es::string_error(*lost), "Discard node task"));
  co_return totals;
}

// Frees the node's slot; a slot already Discarded is refused.
asio::awaitable<StateResult<void>> free_node(StateRef state, Repository repository, std::uint32_t id) {
  const std::uint64_t index = id / node::kSlotsPerBlock;
  const std::uint32_t slot = id % node::kSlotsPerBlock;
  auto fetch = State::block(state, repository, index);
  BREL_CO_TRY(const NodeBlockHandle b, co_await std::move(fetch));
  bool was_marked;
  {
    auto guard = b->write_lock();
    if ((b->entry(slot).flags & node::NodeFlags::Discarded) != 0)
      co_return es::fail<StateError>(es::Internal::message(fmt::format("Node {} is already discarded", id)));
    b->free_slot(guard, static_cast<std::uint32_t>(index), slot);
    was_marked = std::exchange(b->modified, true);
  }
  state->note_block_changed(b, index, was_marked);
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<DiscardCounts>> discard_subtree(StateRef state, Repository repository, std::uint32_t id,
                                                            bool recursive, Discard how) {
  auto fetch = State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle b, co_await std::move(fetch));
  const node::Node entry = b->read_entry(id % node::kSlotsPerBlock);
  b.reset();

  DiscardCounts totals{0, 0};
  if (recursive && node::is_directory(entry.flags)) {
    auto children = discard_children(state, repository, id, entry.child, how);
    BREL_CO_TRY(totals, co_await std::move(children));
  }
  if (how.recorder) how.recorder->record(id, entry.flags);
  if (how.free) BREL_CO_CHECK(co_await free_node(state, repository, id));
  if (node::is_directory(entry.flags)) {
    totals.second += 1;
  } else {
    totals.first += 1;
  }
  co_return totals;
}

// The sibling whose next-sibling field names the node (none: the parent's first child
// does); the hierarchy failure when the parent's chain does not hold the node.
asio::awaitable<StateResult<std::optional<std::uint32_t>>> find_predecessor(StateRef state, Repository repository,
                                                                            std::uint32_t id,
                                                                            const node::Node& entry) {
  auto broken = [&]() -> asio::awaitable<StateResult<std::optional<std::uint32_t>>> {
    auto describe = State::describe_child_chain(state, repository, entry.parent);
    const std::string observed = co_await std::move(describe);
    co_return es::fail<StateError>(es::Internal::message(fmt::format(
        "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={}) not in parent.child chain "
        "(observed: {})",
        id, entry.parent, entry.sibling, node::NodeFlags{entry.flags}.to_string(), observed)));
  };
  if (!node::names_node(entry.parent) && entry.parent != 0) co_return co_await broken();
  auto parent_entry = State::node(state, repository, entry.parent);
  BREL_CO_TRY(const node::Node parent, co_await std::move(parent_entry));
  if (parent.child == id) co_return std::nullopt;
  node::CycleDetector detector = node::CycleDetector::starting_at(entry.parent);
  std::uint32_t at = parent.child;
  while (node::names_node(at)) {
    BREL_CO_CHECK(node::check_cycle(at, detector));
    auto read = State::node(state, repository, at);
    BREL_CO_TRY(const node::Node sibling, co_await std::move(read));
    if (sibling.sibling == id) co_return at;
    at = sibling.sibling;
  }
  co_return co_await broken();
}

// Takes the node out of its parent's chain.
asio::awaitable<StateResult<void>> unlink(StateRef state, Repository repository, std::uint32_t id) {
  auto read = State::node(state, repository, id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(read));
  auto find = find_predecessor(state, repository, id, entry);
  BREL_CO_TRY(const std::optional<std::uint32_t> before, co_await std::move(find));
  const std::uint32_t holder = before ? *before : entry.parent;
  const std::uint64_t index = holder / node::kSlotsPerBlock;
  auto fetch = State::block(state, repository, index);
  BREL_CO_TRY(const NodeBlockHandle b, co_await std::move(fetch));
  bool was_marked;
  {
    auto guard = b->write_lock();
    node::Node h = b->entry(holder % node::kSlotsPerBlock);
    if (before) {
      h.sibling = entry.sibling;
    } else {
      h.child = entry.sibling;
    }
    b->set_entry(guard, holder % node::kSlotsPerBlock, h);
    was_marked = std::exchange(b->modified, true);
  }
  state->note_block_changed(b, index, was_marked);
  co_return StateResult<void>{};
}

// Clears Dirty (with the action bits of an unstaged node) from the node and each ancestor
// below the root that no dirty child keeps dirty.
asio::awaitable<StateResult<void>> clear_dirty_from(StateRef state, Repository repository, std::uint32_t id) {
  node::CycleDetector detector = node::CycleDetector::starting_at(id);
  while (node::names_node(id)) {
    BREL_CO_CHECK(node::check_cycle(id, detector));
    auto test = State::has_dirty_child(state, repository, id);
    BREL_CO_TRY(const bool dirty, co_await std::move(test));
    if (dirty) break;
    const std::uint64_t index = id / node::kSlotsPerBlock;
    auto fetch = State::block(state, repository, index);
    BREL_CO_TRY(const NodeBlockHandle b, co_await std::move(fetch));
    bool was_marked;
    {
      auto guard = b->write_lock();
      node::Node n = b->entry(id % node::kSlotsPerBlock);
      n.flags = static_cast<std::uint16_t>((n.flags & node::NodeFlags::Staged) != 0 ? n.flags & 0xFFF7
                                                                                     : n.flags & 0xFC07);
      b->set_entry(guard, id % node::kSlotsPerBlock, n);
      id = n.parent;
      was_marked = std::exchange(b->modified, true);
    }
    state->note_block_changed(b, index, was_marked);
  }
  co_return StateResult<void>{};
}

}  // namespace

asio::awaitable<StateResult<DiscardCounts>> State::discard_node(StateRef state, Repository repository,
                                                                std::uint32_t id, bool recursive, bool free,
                                                                std::shared_ptr<DiscardRecorder> recorder) {
  if (free) {
    auto read = node(state, repository, id);
    BREL_CO_TRY(const node::Node entry, co_await std::move(read));
    if ((entry.flags & node::NodeFlags::Discarded) != 0)
      co_return es::fail<StateError>(es::Internal::message(fmt::format("Node {} is already discarded", id)));
    // A parent that stays must no longer name the node, or its chain would run into the
    // block's free list. A parent that is discarded, or staged for delete (its subtree
    // goes with it in the same commit), is exempt.
    if (node::names_node(entry.parent) || entry.parent == 0) {
      auto parent_read = node(state, repository, entry.parent);
      BREL_CO_TRY(const node::Node parent, co_await std::move(parent_read));
      const node::NodeFlags parent_flags{parent.flags};
      if (!parent_flags.contains(node::NodeFlags::Discarded) && !parent_flags.contains(node::NodeFlags::StagedDelete)) {
        auto find = find_predecessor(state, repository, id, entry);
        if (auto found = co_await std::move(find); found)
          co_return es::fail<StateError>(es::Internal::message(
              fmt::format("Node {} is still in the child chain of its parent {}", id, entry.parent)));
      }
    }
  }
  auto task = discard_subtree(std::move(state), std::move(repository), id, recursive, Discard{free, std::move(recorder)});
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> State::discard_nodes(StateRef state, Repository repository,
                                                        std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::uint32_t id : ids) {
    auto read = node(state, repository, id);
    auto entry = co_await std::move(read);
    if (!entry || (entry->flags & node::NodeFlags::Discarded) != 0) continue;
    // The chain is checked before anything is freed: a node its parent does not hold
    // fails with its subtree untouched.
    auto check = find_predecessor(state, repository, id, *entry);
    BREL_CO_CHECK(co_await std::move(check));
    if (node::is_directory(entry->flags)) {
      auto children = discard_children(state, repository, id, entry->child, Discard{true, nullptr});
      BREL_CO_CHECK(co_await std::move(children));
    }
    BREL_CO_CHECK(co_await unlink(state, repository, id));
    BREL_CO_CHECK(co_await free_node(state, repository, id));
    BREL_CO_CHECK(co_await clear_dirty_from(state, repository, entry->parent));
  }
  co_return StateResult<void>{};
}

}  // namespace brel_revision::state
