// Node insertion: slot allocation over the free-block list and linking a new node as its
// parent's first child.
//
// The free-block list chains the node blocks that may have free slots: the tree header
// names its head, each block its successor (0xFFFFFFFF ends it; a head at or above the
// block count is an empty list). Taking a slot from the head block needs only that
// block's write lock; changing the list or creating a block needs the node-allocation
// permit, which is never held while a block is fetched.

#include "brel-revision/state_object.h"
#include "brel-revision/log_targets.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"

namespace brel_revision::state {

namespace es = brel_error_set;

namespace {


bool is_zero_hash(const Hash& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

// A block that has handed out every slot and has none free.
bool is_full(const node::NodeBlock& block) {
  return block.header_u32(node::kOffFreeCount) == 0 && block.header_u32(node::kOffUsedCount) >= node::kSlotsPerBlock;
}

}  // namespace

asio::awaitable<StateResult<brel_base::sync::SemaphorePermit>> State::node_allocation_permit(StateRef state) {
  auto permit = co_await state->allocation_semaphore_->acquire();
  if (!permit)
    co_return es::fail<StateError>(es::Internal::message("node allocation semaphore is closed: the semaphore was closed"));
  co_return std::move(*permit);
}

std::pair<std::uint32_t, std::uint64_t> State::free_head_and_count() const {
  std::shared_lock g(list_lock_);
  const std::uint32_t head = tree_ ? tree_->free_block_head() : node::kNoNode;
  std::uint64_t count = blocks_.size();
  if (tree_ && tree_->block_count() > count) count = tree_->block_count();
  return {head, count};
}

StateResult<std::uint32_t> State::grab_node_unused(const NodeBlockHandle& block, std::uint64_t index) {
  std::uint32_t slot;
  bool was_marked;
  {
    auto guard = block->write_lock();
    const std::uint32_t free_count = block->header_u32(node::kOffFreeCount);
    const std::uint32_t used = block->header_u32(node::kOffUsedCount);
    bool from_list = false;
    if (free_count != 0) {
      slot = block->header_u32(node::kOffFreeHead);
      from_list = true;
    } else if (used >= node::kSlotsPerBlock) {
      return node::kNoNode;
    } else {
      slot = used;
    }
    // A stored state whose free list or used count names a live node is damaged: the slot
    // is refused rather than written over (a free slot was discarded, or never used).
    const node::Node current = slot < node::kSlotsPerBlock ? block->entry(slot) : node::Node{};
    const bool free = slot < node::kSlotsPerBlock && (index != 0 || slot != 0) &&
                      ((current.flags & node::NodeFlags::Discarded) != 0 || (!from_list && current.name_length == 0));
    if (!free) {
      return es::fail<StateError>(es::Internal::message(
          fmt::format("Corrupt node block {}: its {} names slot {}, which is not free", index,
                      from_list ? "free list" : "used count", slot)));
    }
    if (from_list) {
      block->set_header_u32(guard, node::kOffFreeHead, current.sibling);
      block->set_header_u32(guard, node::kOffFreeCount, free_count - 1);
    } else {
      block->set_header_u32(guard, node::kOffUsedCount, used + 1);
    }
    const std::uint64_t id = index * node::kSlotsPerBlock + slot;
    block->set_entry(guard, slot, node::Node{});
    if (id >= node::kNoNode) return node::kNoNode;
    was_marked = block->modified;
    block->modified = true;
    slot = static_cast<std::uint32_t>(id);
  }
  note_block_changed(block, index, was_marked);
  return slot;
}

void State::drop_full_free_block(std::uint64_t index, const NodeBlockHandle& block) {
  bool was_marked = true;
  {
    std::unique_lock g(list_lock_);
    if (!tree_ || tree_->free_block_head() != index) return;
    auto guard = block->write_lock();
    if (!is_full(*block)) return;
    tree_->set_free_block_head(block->header_u32(node::kOffNextFreeBlock));
    block->set_header_u32(guard, node::kOffNextFreeBlock, node::kNoNode);
    tree_->mark_changed();
    was_marked = block->modified;
    block->modified = true;
  }
  note_block_changed(block, index, was_marked);
}

std::optional<std::pair<std::uint64_t, NodeBlockHandle>> State::last_block_with_room() const {
  std::shared_lock g(list_lock_);
  if (blocks_.empty()) return std::nullopt;
  const std::uint64_t index = blocks_.size() - 1;
  auto live = blocks_[index].lock();
  if (!live) return std::nullopt;
  auto guard = live->read_lock();
  if (is_full(*live)) return std::nullopt;
  return std::pair(index, std::move(live));
}

void State::push_free_block(std::uint64_t index, const NodeBlockHandle& block) {
  bool was_marked = true;
  {
    std::unique_lock g(list_lock_);
    if (!tree_ || tree_->free_block_head() == index) return;
    const std::uint32_t old_head = tree_->free_block_head();
    tree_->set_free_block_head(static_cast<std::uint32_t>(index));
    tree_->mark_changed();
    auto guard = block->write_lock();
    block->set_header_u32(guard, node::kOffNextFreeBlock, old_head);
    was_marked = block->modified;
    block->modified = true;
  }
  if (!was_marked) track_dirty_block(block, index);
}

StateResult<std::pair<std::uint64_t, NodeBlockHandle>> State::new_block() {
  constexpr std::uint64_t kBlockLimit = 1'000'000;
  NodeBlockHandle block = node::NodeBlock::create();
  std::uint64_t n;
  {
    std::unique_lock g(list_lock_);
    // The list may not reach every stored block yet (blocks are listed as they load):
    // the new block goes after the last one the tree header counts.
    n = blocks_.size();
    if (tree_ && tree_->block_count() > n) n = tree_->block_count();
    if (n >= kBlockLimit)
      return es::fail<StateError>(es::Oversized{fmt::format("tree block count limit reached: {}", kBlockLimit)});
    auto guard = block->write_lock();
    if (n == 0) block->set_header_u32(guard, node::kOffUsedCount, 1);
    blocks_.resize(n + 1);
    blocks_[n] = block;
    if (tree_) {
      block->set_header_u32(guard, node::kOffNextFreeBlock, tree_->free_block_head());
      tree_->set_free_block_head(static_cast<std::uint32_t>(n));
      tree_->set_block_count(static_cast<std::uint32_t>(n + 1));
      tree_->mark_changed();
    } else {
      block->set_header_u32(guard, node::kOffNextFreeBlock, node::kNoNode);
    }
    block->modified = true;
  }
  track_dirty_block(block, n);
  mark_modified();
  return std::pair(n, std::move(block));
}

asio::awaitable<StateResult<std::uint32_t>> State::allocate_node(StateRef state, Repository repository) {
  for (;;) {
    const auto [head, count] = state->free_head_and_count();
    if (head < count) {
      auto fetch = block(state, repository, head);
      BREL_CO_TRY(NodeBlockHandle head_block, co_await std::move(fetch));
      BREL_CO_TRY(const std::uint32_t id, state->grab_node_unused(head_block, head));
      if (id != node::kNoNode) co_return id;
      BREL_CO_TRY(auto permit, co_await node_allocation_permit(state));
      state->drop_full_free_block(head, head_block);
      continue;
    }
    BREL_CO_TRY(auto permit, co_await node_allocation_permit(state));
    if (state->free_head_and_count().first != head) continue;
    if (auto last = state->last_block_with_room()) {
      BREL_CO_TRY(const std::uint32_t id, state->grab_node_unused(last->second, last->first));
      if (id != node::kNoNode) {
        state->push_free_block(last->first, last->second);
        co_return id;
      }
    }
    BREL_CO_TRY(auto created, state->new_block());
    BREL_CO_TRY(const std::uint32_t id, state->grab_node_unused(created.second, created.first));
    if (id == node::kNoNode)
      co_return es::fail<StateError>(
          es::Internal::message("grab_node_unused returned INVALID on a freshly-allocated block"));
    co_return id;
  }
}

asio::awaitable<void> State::give_back_slot(StateRef state, Repository repository, std::uint32_t id) {
  auto fetch = block(state, repository, id / node::kSlotsPerBlock);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    BREL_LOG_WARN(log_targets::kState, "Node {}, slot lost: its block could not be read back", id);
    co_return;
  }
  auto permit = co_await state->allocation_semaphore_->acquire();
  const NodeBlockHandle& b = *fetched;
  bool was_marked;
  {
    auto guard = b->write_lock();
    b->free_slot(guard, id / node::kSlotsPerBlock, id % node::kSlotsPerBlock);
    was_marked = b->modified;
    b->modified = true;
  }
  state->note_block_changed(b, id / node::kSlotsPerBlock, was_marked);
}

asio::awaitable<StateResult<void>> State::clear_stale_file_metadata(StateRef state, Repository repository,
                                                                    std::uint32_t id) {
  const std::uint64_t index = id / node::kSlotsPerBlock;
  const std::uint32_t slot = id % node::kSlotsPerBlock;
  std::optional<FileMetadataBlockHandle> fm = state->cached_file_metadata(index);
  if (!fm) {
    BREL_CO_TRY(const TreeHeader header, co_await read_tree_header(state, repository));
    if (index >= header.block_count())
      co_return es::fail<StateError>(es::Internal::message(fmt::format("Invalid block index: {}", index)));
    if (is_zero_hash(header.file_metadata_list())) co_return StateResult<void>{};
    const auto hashes = state->file_metadata_hashes();
    if (hashes && (index + 1) * kListEntryBytes <= hashes->size() &&
        std::all_of(hashes->begin() + static_cast<std::ptrdiff_t>(index * kListEntryBytes),
                    hashes->begin() + static_cast<std::ptrdiff_t>((index + 1) * kListEntryBytes),
                    [](std::uint8_t b) { return b == 0; }))
      co_return StateResult<void>{};
    auto load = load_file_metadata(state, repository, index);
    BREL_CO_TRY(fm, co_await std::move(load));
  }
  const FileMetadataBlockHandle& b = *fm;
  bool was_marked = true;
  {
    std::unique_lock guard(b->lock);
    std::uint8_t* record = b->buffer.data() + kBlockTableHeaderBytes + kBlockTableEntryBytes * slot;
    if (std::any_of(record, record + 32, [](std::uint8_t v) { return v != 0; })) {
      std::memset(record, 0, 32);
      was_marked = b->note_change();
    }
  }
  if (!was_marked) {
    state->track_dirty_file_metadata_block(b, index);
    state->mark_modified();
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<std::uint32_t>> State::add_child(StateRef state, Repository repository,
                                                             std::uint32_t parent, std::string name,
                                                             node::Node entry) {
  BREL_CO_CHECK(co_await read_tree_header(state, repository));
  const std::uint64_t parent_index = parent / node::kSlotsPerBlock;
  const std::uint32_t parent_slot = parent % node::kSlotsPerBlock;
  {
    auto fetch = block(state, repository, parent_index);
    BREL_CO_TRY(NodeBlockHandle parent_block, co_await std::move(fetch));
    if ((parent_block->read_entry(parent_slot).flags & node::NodeFlags::Discarded) != 0)
      co_return es::fail<StateError>(es::Internal::message("cannot add a child to a discarded node"));
  }

  auto allocation = allocate_node(state, repository);
  BREL_CO_TRY(const std::uint32_t id, co_await std::move(allocation));
  const std::uint64_t index = id / node::kSlotsPerBlock;
  const std::uint32_t slot = id % node::kSlotsPerBlock;

  auto fetch_new = block_ref(state, repository, index);
  auto new_block = co_await std::move(fetch_new);
  if (!new_block) {
    co_await give_back_slot(state, repository, id);
    co_return std::unexpected(std::move(new_block.error()));
  }
  const NodeBlockHandle nb = std::move(*new_block);
  {
    bool was_marked;
    std::optional<es::Traced<StateError>> name_error;
    {
      auto guard = nb->write_lock();
      auto stored = nb->store_name(guard, name, 0, 0);
      if (stored) {
        node::Node n = entry;
        n.parent = parent;
        n.name_offset = stored->first;
        n.name_length = stored->second;
        nb->set_entry(guard, slot, n);
        was_marked = nb->modified;
        nb->modified = true;
      } else {
        name_error = es::convert<StateError>(
            std::move(stored.error()), es::Location::at(std::source_location::current(), "Storing new node name"));
      }
    }
    if (name_error) {
      co_await give_back_slot(state, repository, id);
      co_return std::unexpected(std::move(*name_error));
    }
    state->note_block_changed(nb, index, was_marked);
  }

  // Linked at the head of the parent's chain; another insertion under the same parent
  // in between makes the attempt start over.
  auto fetch_parent = block(state, repository, parent_index);
  BREL_CO_TRY(const NodeBlockHandle pb, co_await std::move(fetch_parent));
  for (;;) {
    const std::uint32_t first = pb->read_entry(parent_slot).child;
    {
      auto guard = nb->write_lock();
      node::Node n = nb->entry(slot);
      n.sibling = first;
      nb->set_entry(guard, slot, n);
      nb->modified = true;
    }
    bool was_marked;
    {
      auto guard = pb->write_lock();
      node::Node p = pb->entry(parent_slot);
      if (p.child != first) continue;
      p.child = id;
      pb->set_entry(guard, parent_slot, p);
      was_marked = pb->modified;
      pb->modified = true;
    }
    state->note_block_changed(pb, parent_index, was_marked);
    break;
  }

  BREL_CO_CHECK(co_await clear_stale_file_metadata(state, repository, id));
  co_return id;
}

}  // namespace brel_revision::state
