#include "brel-revision/commit_discard.h"

#include <memory>
#include <utility>
#include <vector>

#include "brel-revision/commit_deletions_unlink.h"
#include "brel-revision/state_discard.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
using node::NodeFlags;
using state::NodeBlockHandle;
using state::State;
using state::StateRef;

namespace {

constexpr const char* kDiscardBlockFailed = "Failed deserializing state block";
constexpr const char* kPatchFailed = "Failed patch-discarding dirty node";
constexpr const char* kDiscardNodeFailed = "Failed discarding node staged for delete";


asio::awaitable<CommitResult<node::Node>> read_node(StateRef state, immutable::RepositoryRef repository,
                                                    std::uint32_t id) {
  auto fetch = State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(const NodeBlockHandle block, co_await std::move(fetch), kDiscardBlockFailed);
  co_return block->read_entry(id % node::kSlotsPerBlock);
}

// Unlinks and frees one node the patch-discard let go.
asio::awaitable<CommitResult<void>> drop_node(StateRef state, immutable::RepositoryRef repository, std::uint32_t id) {
  auto discarding = State::unlink_and_free(std::move(state), std::move(repository), id);
  co_return to_commit(co_await std::move(discarding));
}

// What the discard of a deleted directory records for each node below it.
struct DeferredRecorder final : state::DiscardRecorder {
  NodeCommitSharedRef shared;
  explicit DeferredRecorder(NodeCommitSharedRef s) : shared(std::move(s)) {}
  void record(std::uint32_t id, std::uint16_t flags) override {
    shared->changes->push(id, flags);
    shared->deferred->push(id);
    auto& total = is_file(flags) ? shared->counters->file_total : shared->counters->directory_total;
    total.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace

asio::awaitable<CommitResult<bool>> patch_discard_dirty(immutable::RepositoryRef repository, StateRef state,
                                                        std::uint32_t id) {
  auto reading = read_node(state, repository, id);
  BREL_CO_TRY(const node::Node start, co_await std::move(reading));

  std::vector<std::uint32_t> discard;
  if (node::is_directory(start.flags)) {
    node::CycleDetector detector = node::CycleDetector::starting_at(id);
    for (std::uint32_t child = start.child; node::names_node(child);) {
      BREL_CO_CHECK_CTX(node::check_cycle(child, detector), kDiscardBlockFailed);
      auto reading_child = read_node(state, repository, child);
      BREL_CO_TRY(const node::Node entry, co_await std::move(reading_child));
      if ((entry.flags & NodeFlags::Dirty) != 0) {
        auto nested = patch_discard_dirty(repository, state, child);
        BREL_CO_TRY(const bool drop, co_await std::move(nested));
        if (drop) discard.push_back(child);
      }
      child = entry.sibling;
    }
  }
  for (const std::uint32_t d : discard) {
    auto dropping = drop_node(state, repository, d);
    BREL_CO_CHECK_CTX(co_await std::move(dropping), kPatchFailed);
  }

  // Flags and first child again: the drops above may have changed them.
  const std::uint64_t index = id / node::kSlotsPerBlock;
  auto fetch = State::block(state, repository, index);
  BREL_CO_TRY_CTX(const NodeBlockHandle block, co_await std::move(fetch), kDiscardBlockFailed);
  node::Node entry = block->read_entry(id % node::kSlotsPerBlock);
  const bool root = id == 0;
  if (!root && (entry.flags & 0x58) == NodeFlags::DirtyAdd) co_return true;
  if ((entry.flags & NodeFlags::Dirty) != 0) {
    bool was_marked = false;
    {
      auto guard = block->write_lock();
      entry = block->entry(id % node::kSlotsPerBlock);
      entry.flags = static_cast<std::uint16_t>((entry.flags & NodeFlags::Staged) != 0 ? entry.flags & 0xFFF7
                                                                                      : entry.flags & 0xFC07);
      block->set_entry(guard, id % node::kSlotsPerBlock, entry);
      was_marked = std::exchange(block->modified, true);
    }
    if (!was_marked) state->track_dirty_block(block, index);
  }
  if (root || (entry.flags & NodeFlags::Staged) != 0 || !node::is_directory(entry.flags)) co_return false;
  co_return !node::names_node(entry.child);
}

asio::awaitable<CommitResult<void>> patch_discard_dirty_nodes(immutable::RepositoryRef repository, StateRef state) {
  auto discarding = patch_discard_dirty(std::move(repository), std::move(state), 0);
  BREL_CO_CHECK(co_await std::move(discarding));
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<void>> discard_directory(NodeCommitSharedRef shared, std::uint32_t directory) {
  auto listing = State::child_ids(shared->state, shared->store, directory);
  BREL_CO_TRY_CTX(const std::vector<std::uint32_t> children, co_await std::move(listing), kDiscardBlockFailed);
  auto recorder = std::make_shared<DeferredRecorder>(shared);
  for (const std::uint32_t child : children) {
    auto discard = State::discard_node(shared->state, shared->store, child, true, false, recorder);
    BREL_CO_CHECK_CTX(co_await std::move(discard), kDiscardNodeFailed);
  }
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
