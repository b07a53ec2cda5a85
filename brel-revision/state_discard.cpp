// Node discard: a discarded node's slot becomes Discarded on its block's free list, so
// that insertion hands it out again. Directories go bottom-up: the children of a node are
// discarded (in parallel where task permits allow) before the node itself.
//
// Freeing a slot twice, or freeing a slot its parent's chain still names, would chain the
// slot into the free list while it is still reachable: both are refused before any slot
// is touched. A freeing discard reads and checks the whole subtree first (holding its
// blocks), so that a failure leaves the state as it was.

#include "brel-revision/state_discard.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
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

StateResult<void> refuse_root(std::uint32_t id, std::source_location loc = std::source_location::current()) {
  if (id == 0) return es::fail<StateError>(es::Internal::message("The root node cannot be discarded"), loc);
  return {};
}

StateResult<void> refuse_discarded(std::uint32_t id, const node::Node& entry,
                                   std::source_location loc = std::source_location::current()) {
  if ((entry.flags & node::NodeFlags::Discarded) != 0)
    return es::fail<StateError>(es::Internal::message(fmt::format("Node {} is already discarded", id)), loc);
  return {};
}

// Frees the node's slot; the root and a slot already Discarded are refused.
asio::awaitable<StateResult<void>> free_node(StateRef state, Repository repository, std::uint32_t id) {
  BREL_CO_CHECK(refuse_root(id));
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

// Where a node sits in its parent's chain: the entry whose field names it.
struct ChainPlace {
  std::uint32_t holder = 0;
  bool first_child = false;
};

// The node's place in its parent's chain; none when the chain does not hold it (or the
// node has no parent). A block of the chain that cannot be read, or a looping chain,
// fails: "not found" is never concluded from a chain that was not read to its end.
asio::awaitable<StateResult<std::optional<ChainPlace>>> place_in_chain(StateRef state, Repository repository,
                                                                       std::uint32_t id, const node::Node& entry) {
  if (!node::names_node(entry.parent) && entry.parent != 0) co_return std::nullopt;
  auto parent_entry = State::node(state, repository, entry.parent);
  BREL_CO_TRY(const node::Node parent, co_await std::move(parent_entry));
  if (parent.child == id) co_return ChainPlace{entry.parent, true};
  node::CycleDetector detector = node::CycleDetector::starting_at(entry.parent);
  std::uint32_t at = parent.child;
  while (node::names_node(at)) {
    BREL_CO_CHECK(node::check_cycle(at, detector));
    auto read = State::node(state, repository, at);
    BREL_CO_TRY(const node::Node sibling, co_await std::move(read));
    if (sibling.sibling == id) co_return ChainPlace{at, false};
    at = sibling.sibling;
  }
  co_return std::nullopt;
}

// The node's place in its parent's chain; the hierarchy failure when the chain does not
// hold it.
asio::awaitable<StateResult<ChainPlace>> find_predecessor(StateRef state, Repository repository, std::uint32_t id,
                                                          const node::Node& entry) {
  auto placing = place_in_chain(state, repository, id, entry);
  BREL_CO_TRY(const std::optional<ChainPlace> place, co_await std::move(placing));
  if (place) co_return *place;
  auto describe = State::describe_child_chain(state, repository, entry.parent);
  const std::string observed = co_await std::move(describe);
  co_return es::fail<StateError>(es::Internal::message(fmt::format(
      "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
      "(observed: {})",
      id, entry.parent, entry.sibling, entry.flags, observed)));
}

// Takes the node out of its parent's chain at the place found for it.
asio::awaitable<StateResult<void>> unlink_at(StateRef state, Repository repository, const node::Node& entry,
                                             ChainPlace place) {
  const std::uint64_t index = place.holder / node::kSlotsPerBlock;
  auto fetch = State::block(state, repository, index);
  BREL_CO_TRY(const NodeBlockHandle b, co_await std::move(fetch));
  bool was_marked;
  {
    auto guard = b->write_lock();
    node::Node h = b->entry(place.holder % node::kSlotsPerBlock);
    (place.first_child ? h.child : h.sibling) = entry.sibling;
    b->set_entry(guard, place.holder % node::kSlotsPerBlock, h);
    was_marked = std::exchange(b->modified, true);
  }
  state->note_block_changed(b, index, was_marked);
  co_return StateResult<void>{};
}

// A subtree read and checked for a freeing discard: its nodes with their flags, children
// before their directory (the top node last), and the blocks that hold them, kept loaded
// until the slots are freed.
struct CheckedSubtree {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> order;
  std::map<std::uint64_t, NodeBlockHandle> blocks;
};

// Reads the node (and, when `recursive`, everything below it) and checks every link: each
// child names its directory as parent, no chain loops, no node is reached twice and none
// is discarded already.
asio::awaitable<StateResult<CheckedSubtree>> check_subtree(StateRef state, Repository repository, std::uint32_t id,
                                                           bool recursive) {
  CheckedSubtree out;
  auto read = [&](std::uint32_t at) -> asio::awaitable<StateResult<node::Node>> {
    const std::uint64_t index = at / node::kSlotsPerBlock;
    auto it = out.blocks.find(index);
    if (it == out.blocks.end()) {
      auto fetch = State::block(state, repository, index);
      BREL_CO_TRY(NodeBlockHandle b, co_await std::move(fetch));
      it = out.blocks.emplace(index, std::move(b)).first;
    }
    co_return it->second->read_entry(at % node::kSlotsPerBlock);
  };
  struct Frame {
    std::uint32_t id;
    std::uint16_t flags;
    std::uint32_t next;
    node::CycleDetector detector;
  };
  auto reading = read(id);
  BREL_CO_TRY(const node::Node top, co_await std::move(reading));
  BREL_CO_CHECK(refuse_discarded(id, top));
  std::unordered_set<std::uint32_t> seen{id};
  std::vector<Frame> stack;
  stack.push_back(Frame{id, top.flags, recursive && node::is_directory(top.flags) ? top.child : 0,
                        node::CycleDetector::starting_at(id)});
  while (!stack.empty()) {
    if (!node::names_node(stack.back().next)) {
      out.order.emplace_back(stack.back().id, stack.back().flags);
      stack.pop_back();
      continue;
    }
    const std::uint32_t child = stack.back().next;
    auto reading_child = read(child);
    BREL_CO_TRY(const node::Node entry, co_await std::move(reading_child));
    BREL_CO_CHECK(node::check_child_link(entry, child, stack.back().id, stack.back().detector));
    BREL_CO_CHECK(refuse_discarded(child, entry));
    if (!seen.insert(child).second)
      co_return es::fail<StateError>(es::Internal::message(fmt::format("Node {} is reached twice in the tree", child)));
    stack.back().next = entry.sibling;
    stack.push_back(Frame{child, entry.flags, node::is_directory(entry.flags) ? entry.child : 0,
                          node::CycleDetector::starting_at(child)});
  }
  co_return out;
}

// Frees the checked nodes in their order, up to (not including) the last `keep` ones.
asio::awaitable<StateResult<DiscardCounts>> free_checked(StateRef state, Repository repository,
                                                         const CheckedSubtree& checked, std::size_t keep,
                                                         const std::shared_ptr<DiscardRecorder>& recorder) {
  DiscardCounts totals{0, 0};
  for (std::size_t i = 0; i + keep < checked.order.size(); ++i) {
    const auto [id, flags] = checked.order[i];
    if (recorder) recorder->record(id, flags);
    BREL_CO_CHECK(co_await free_node(state, repository, id));
    if (node::is_directory(flags)) {
      totals.second += 1;
    } else {
      totals.first += 1;
    }
  }
  co_return totals;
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
  if (!free) {
    auto task = discard_subtree(std::move(state), std::move(repository), id, recursive, Discard{false, std::move(recorder)});
    co_return co_await std::move(task);
  }
  BREL_CO_CHECK(refuse_root(id));
  auto read = node(state, repository, id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(read));
  BREL_CO_CHECK(refuse_discarded(id, entry));
  // A parent that stays must no longer name the node, or its chain would run into the
  // block's free list.
  auto placing = place_in_chain(state, repository, id, entry);
  BREL_CO_TRY(const std::optional<ChainPlace> place, co_await std::move(placing));
  if (place)
    co_return es::fail<StateError>(
        es::Internal::message(fmt::format("Node {} is still in the child chain of its parent {}", id, entry.parent)));
  auto checking = check_subtree(state, repository, id, recursive);
  BREL_CO_TRY(const CheckedSubtree checked, co_await std::move(checking));
  auto freeing = free_checked(state, repository, checked, 0, recorder);
  co_return co_await std::move(freeing);
}

asio::awaitable<StateResult<void>> State::discard_nodes(StateRef state, Repository repository,
                                                        std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::uint32_t id : ids) {
    BREL_CO_CHECK(refuse_root(id));
    auto read = node(state, repository, id);
    auto entry = co_await std::move(read);
    if (!entry || (entry->flags & node::NodeFlags::Discarded) != 0) continue;
    // The chain and the subtree are checked before anything is freed: a node its parent
    // does not hold, or a subtree that cannot be read whole, fails with nothing changed.
    auto finding = find_predecessor(state, repository, id, *entry);
    BREL_CO_TRY(const ChainPlace place, co_await std::move(finding));
    auto checking = check_subtree(state, repository, id, true);
    BREL_CO_TRY(const CheckedSubtree checked, co_await std::move(checking));
    auto freeing = free_checked(state, repository, checked, 1, nullptr);
    BREL_CO_CHECK(co_await std::move(freeing));
    BREL_CO_CHECK(co_await unlink_at(state, repository, *entry, place));
    BREL_CO_CHECK(co_await free_node(state, repository, id));
    BREL_CO_CHECK(co_await clear_dirty_from(state, repository, entry->parent));
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> State::unlink_and_free(StateRef state, Repository repository, std::uint32_t id) {
  BREL_CO_CHECK(refuse_root(id));
  auto read = node(state, repository, id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(read));
  BREL_CO_CHECK(refuse_discarded(id, entry));
  auto finding = find_predecessor(state, repository, id, entry);
  BREL_CO_TRY(const ChainPlace place, co_await std::move(finding));
  // The slot's block is kept loaded from the unlink to the free.
  auto fetch = State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY(const NodeBlockHandle own, co_await std::move(fetch));
  BREL_CO_CHECK(co_await unlink_at(state, repository, entry, place));
  BREL_CO_CHECK(co_await free_node(state, repository, id));
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> State::free_detached(StateRef state, Repository repository, std::uint32_t id) {
  auto freeing = free_node(std::move(state), std::move(repository), id);
  co_return co_await std::move(freeing);
}

}  // namespace brel_revision::state
