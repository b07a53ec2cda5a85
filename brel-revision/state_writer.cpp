#include "brel-revision/state_writer.h"

#include "brel-revision/log_targets.h"
#include "brel-revision/state_links.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/task_set.h"

namespace brel_revision::state {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using brel_base::sync::SemaphorePermit;

namespace {


using HashList = std::shared_ptr<const std::vector<std::uint8_t>>;
using BlockResult = StateResult<std::pair<Hash, std::uint64_t>>;
using Failure = es::Traced<StateError>;

// One state task permit; none only if the permits were ever closed (they never are).
asio::awaitable<std::optional<SemaphorePermit>> take_permit() {
  auto permit = co_await task_permits()->acquire();
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

Failure join_failure(const rt::JoinError& error, const char* message) {
  return Failure::from_source(es::string_error(error.to_string()), message);
}

asio::awaitable<StateResult<Hash>> write_item(Repository repository, brel_storage::Bytes bytes, bool flag1,
                                              bool flag2, const char* message) {
  auto task = immutable::write_content(item_write_options(*repository, flag1, flag2), repository, std::move(bytes), {});
  BREL_CO_TRY_CTX(const auto written, co_await std::move(task), message);
  co_return written.address.hash;
}

// The task bodies hold their permit until they end.
asio::awaitable<StateResult<void>> rewrite_task([[maybe_unused]] std::optional<SemaphorePermit> permit, StateRef state,
                                                Repository repository, std::uint64_t index) {
  auto task = mark_block_for_rewrite(std::move(state), std::move(repository), index);
  BREL_CO_CHECK(co_await std::move(task));
  co_return StateResult<void>{};
}

asio::awaitable<BlockResult> node_block_task([[maybe_unused]] std::optional<SemaphorePermit> permit, NodeBlockHandle block,
                                             Repository repository, std::uint64_t index) {
  auto task =
      node::serialize_node_block(std::move(block), repository, read_options(*repository), block_write_options(*repository));
  BREL_CO_TRY(const Address address, co_await std::move(task));
  co_return std::pair(address.hash, index);
}

asio::awaitable<BlockResult> file_metadata_task([[maybe_unused]] std::optional<SemaphorePermit> permit, FileMetadataBlockHandle block,
                                                Repository repository, std::uint64_t index) {
  auto task = serialize_file_metadata_block(std::move(block), std::move(repository), index);
  BREL_CO_TRY(const auto written, co_await std::move(task));
  co_return std::pair(written.first.hash, written.second);
}

// Runs one task per dirty block and builds the new hash list: `count` entries, starting
// from the current list, each written block's hash at its index. Every task is awaited;
// then a returned error (the last one) fails the group, else a task that did not complete.
template <class Handle, class MakeTask>
asio::awaitable<StateResult<std::vector<std::uint8_t>>> run_block_group(const DirtyList<Handle>& dirty,
                                                                        const HashList& current,
                                                                        std::uint32_t count, Repository repository,
                                                                        MakeTask make_task, const char* join_message) {
  std::vector<std::uint8_t> list(std::size_t{count} * kListEntryBytes, 0);
  if (current) std::memcpy(list.data(), current->data(), std::min(current->size(), list.size()));
  std::optional<Failure> task_error;
  std::optional<Failure> join_error;
  auto take = [&](rt::JoinResult<BlockResult>&& done) {
    if (!done) {
      join_error = join_failure(done.error(), join_message);
    } else if (!*done) {
      task_error = std::move(done->error());
    } else {
      const auto& [hash, index] = **done;
      if (index >= count) {
        task_error = Failure::from_message(fmt::format("block index {} beyond the block count {}", index, count));
      } else {
        std::memcpy(list.data() + index * kListEntryBytes, hash.data(), kListEntryBytes);
      }
    }
  };
  rt::TaskSet<BlockResult> tasks;
  for (const auto& [handle, index] : dirty) {
    auto permit = co_await take_permit();
    tasks.spawn(make_task(std::move(permit), handle, repository, index));
    while (auto done = co_await tasks.try_join_next()) take(std::move(*done));
  }
  while (auto done = co_await tasks.join_next()) take(std::move(*done));
  if (task_error) co_return std::unexpected(std::move(*task_error));
  if (join_error) co_return std::unexpected(std::move(*join_error));
  co_return list;
}

// Every block of the tree marked dirty (states loaded from a version-1 record).
asio::awaitable<StateResult<void>> mark_all_blocks(StateRef state, Repository repository) {
  BREL_LOG_INFO(log_targets::kState, "Updating all state block name hashes");
  BREL_CO_TRY(const TreeHeader header, co_await State::read_tree_header(state, repository));
  std::optional<Failure> kept;
  auto take = [&](rt::JoinResult<StateResult<void>>&& done) {
    if (!done) {
      kept = join_failure(done.error(), "Task failure");
    } else if (!*done && !kept) {
      kept = std::move(done->error());
    }
  };
  rt::TaskSet<StateResult<void>> tasks;
  for (std::uint64_t index = 0; index < header.block_count(); ++index) {
    auto permit = co_await take_permit();
    tasks.spawn(rewrite_task(std::move(permit), state, repository, index));
    while (auto done = co_await tasks.try_join_next()) take(std::move(*done));
  }
  while (auto done = co_await tasks.join_next()) take(std::move(*done));
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return StateResult<void>{};
}

brel_storage::Bytes bytes_of(const std::vector<std::uint8_t>& list) { return brel_storage::Bytes::copy_of(list); }

}  // namespace

asio::awaitable<StateResult<NodeBlockHandle>> mark_block_for_rewrite(StateRef state, Repository repository,
                                                                     std::uint64_t index) {
  auto task = State::block(state, std::move(repository), index);
  BREL_CO_TRY(NodeBlockHandle block, co_await std::move(task));
  {
    auto guard = block->write_lock();
    block->modified = true;
  }
  state->track_dirty_block(block, index);
  co_return block;
}

asio::awaitable<StateResult<std::pair<Address, std::uint64_t>>> serialize_file_metadata_block(
    FileMetadataBlockHandle block, Repository repository, std::uint64_t index) {
  // The image is copied under the read lock and written from the copy: the write may
  // resume on another thread, where a held lock could not be released.
  brel_storage::Bytes image;
  {
    std::shared_lock guard(block->lock);
    image = brel_storage::Bytes::copy_of(block->buffer.span());
  }
  auto task = immutable::write_content(block_write_options(*repository), repository, std::move(image), {});
  BREL_CO_TRY_CTX(const auto written, co_await std::move(task), "Failed to serialize file metadata block");
  co_return std::pair(written.address, index);
}

asio::awaitable<StateResult<Hash>> write_all(StateRef state, Repository repository) {
  if (!state->is_modified()) co_return state->address();
  // Changes counted from here on were possibly not stored by this write: they keep the
  // modified bit and the dirty lists.
  const std::uint64_t changes = state->change_count();

  if (state->needs_name_hash_update()) {
    auto task = mark_all_blocks(state, repository);
    BREL_CO_CHECK(co_await std::move(task));
  }

  const DirtyLists dirty = state->dirty_lists();
  BREL_CO_TRY(const TreeHeader header, co_await State::read_tree_header(state, repository));
  const std::uint32_t count = header.block_count();

  if (!dirty.node_blocks.empty()) {
    BREL_LOG_DEBUG(log_targets::kState, "Serializing {} dirty blocks", dirty.node_blocks.size());
    // A block that got a free slot while it was full joins the head of the free-block list.
    std::uint32_t free_head = header.free_block_head();
    bool relinked = false;
    for (const auto& [block, index] : dirty.node_blocks) {
      bool relink;
      {
        auto guard = block->read_lock();
        relink = block->freed_while_full;
      }
      if (!relink || free_head == index) continue;
      {
        auto guard = block->write_lock();
        block->set_header_u32(guard, node::kOffNextFreeBlock, free_head);
      }
      free_head = static_cast<std::uint32_t>(index);
      relinked = true;
    }
    BREL_CO_TRY(const HashList current, co_await State::load_node_block_hashes(state, repository, header));
    auto group = run_block_group(dirty.node_blocks, current, count, repository, &node_block_task,
                                 "Failed to serialize node block task");
    BREL_CO_TRY(auto list, co_await std::move(group));
    auto write = write_item(repository, bytes_of(list), false, false, "Failed to serialize node block list");
    BREL_CO_TRY(const Hash list_hash, co_await std::move(write));
    BREL_CO_CHECK(state->update_tree_header([&](TreeHeader& tree) {
      tree.set_hash_at(TreeHeader::kOffNodeBlockList, list_hash);
      if (relinked) tree.set_free_block_head(free_head);
      tree.mark_changed();
    }));
    state->set_node_block_hashes(std::make_shared<const std::vector<std::uint8_t>>(std::move(list)));
  }

  if (!dirty.file_metadata_blocks.empty()) {
    BREL_CO_TRY(const HashList current, co_await State::load_file_metadata_hashes(state, repository, header));
    auto group = run_block_group(dirty.file_metadata_blocks, current, count, repository, &file_metadata_task,
                                 "Failed to serialize file metadata block task");
    BREL_CO_TRY(auto list, co_await std::move(group));
    auto write = write_item(repository, bytes_of(list), false, false, "Failed to serialize file metadata block list");
    BREL_CO_TRY(const Hash list_hash, co_await std::move(write));
    BREL_CO_CHECK(state->update_tree_header([&](TreeHeader& tree) {
      tree.set_hash_at(TreeHeader::kOffFileMetadataList, list_hash);
      tree.mark_changed();
    }));
    state->set_file_metadata_hashes(std::make_shared<const std::vector<std::uint8_t>>(std::move(list)));
  }

  {
    auto links = write_link_list(state, repository);
    BREL_CO_CHECK(co_await std::move(links));
  }

  std::optional<Hash> tree_address;
  if (const auto tree = state->tree_header(); tree && tree->changed()) {
    auto write = write_item(repository, brel_storage::Bytes::copy_of(tree->bytes), false, true,
                            "Failed to serialize tree");
    BREL_CO_TRY(tree_address, co_await std::move(write));
  }

  const StateRecord record = state->prepare_record_for_write(tree_address);
  auto write = write_item(repository, brel_storage::Bytes::copy_of(record.bytes), true, true,
                          "Failed to serialize state");
  BREL_CO_TRY(const Hash hash, co_await std::move(write));
  state->set_address(hash);
  // Only now is everything stored; a change made meanwhile keeps all marks for the next write.
  if (state->clear_modified_if_unchanged(changes)) state->clear_dirty(dirty);
  co_return hash;
}

}  // namespace brel_revision::state
