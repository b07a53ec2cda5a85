#include "brel-revision/state_object.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "brel-base/runtime.h"
#include "brel-storage/read_fragment.h"

namespace brel_revision::state {

namespace es = brel_error_set;
namespace sync = brel_base::sync;

namespace {

using HashList = std::shared_ptr<const std::vector<std::uint8_t>>;

std::shared_ptr<sync::Semaphore> one_permit() { return sync::Semaphore::create(1); }

bool list_has(const HashList& list, std::uint64_t index) {
  return list && (index + 1) * kListEntryBytes <= list->size();
}
Hash list_entry(const HashList& list, std::uint64_t index) {
  return detail::load_hash(list->data() + index * kListEntryBytes);
}

// The semaphores of a state are never closed; a failed acquire still reports as the
// step that waited.
asio::awaitable<StateResult<sync::SemaphorePermit>> acquire(const std::shared_ptr<sync::Semaphore>& semaphore,
                                                            const char* message) {
  auto permit = co_await semaphore->acquire();
  if (!permit) co_return std::unexpected(es::Traced<StateError>::from_source(es::string_error("semaphore closed"), message));
  co_return std::move(*permit);
}

// The stored list widened with zero hashes to the block count.
HashList widened_list(const brel_storage::Bytes& stored, std::uint32_t block_count) {
  auto list = std::make_shared<std::vector<std::uint8_t>>(stored.data(), stored.data() + stored.size());
  const std::size_t want = std::size_t{block_count} * kListEntryBytes;
  if (list->size() < want) list->resize(want, 0);
  return list;
}

// Asks the store about a file-metadata block and, when it holds no full match or the
// question fails, reads the content and drops it, so that the block is local when it is
// loaded. Holds one of the state's task permits while it runs.
asio::awaitable<bool> warm_file_metadata(sync::SemaphorePermit permit, Repository repository, Address address) {
  auto permit_held = std::move(permit);
  auto query = brel_storage::read_fragment::query_one(repository->store(), repository->partition(), address);
  auto answer = co_await std::move(query);
  if (answer && answer->is_full()) co_return true;
  auto task = immutable::read_data(repository, address, std::nullopt, std::nullopt, read_options(*repository));
  auto read = co_await std::move(task);
  co_return read.has_value();
}

}  // namespace

asio::awaitable<std::optional<brel_base::runtime::JoinHandle<bool>>> State::start_file_metadata_prefetch(
    StateRef state, Repository repository, std::uint64_t index, TreeHeader header) {
  if (is_zero(header.file_metadata_list())) co_return std::nullopt;
  auto list_task = load_file_metadata_hashes(state, repository, header);
  auto list = co_await std::move(list_task);
  // A list that cannot be read only skips the warm-up; the loader reports it later.
  if (!list || !list_has(*list, index) || is_zero(list_entry(*list, index))) co_return std::nullopt;
  // Bounded by the process-wide task permits; none free: no warm-up. Waiting here could
  // hold up the writer's own block tasks, which take the same permits.
  auto permit = task_permits()->try_acquire();
  if (!permit) co_return std::nullopt;
  co_return brel_base::runtime::spawn(warm_file_metadata(std::move(*permit), std::move(repository),
                                                         address_of(list_entry(*list, index))));
}

const std::shared_ptr<sync::Semaphore>& task_permits() {
  static const std::shared_ptr<sync::Semaphore> permits = sync::Semaphore::create(kStateTaskPermits);
  return permits;
}

immutable::ReadOptions read_options(const immutable::Repository&) { return immutable::ReadOptions::standard(); }

immutable::WriteOptions item_write_options(const immutable::Repository& repository, bool flag1, bool flag2) {
  immutable::WriteOptions options;
  options.set_fixed_size_chunk(immutable::kStateBlockChunkSize);
  options.header_bit17 = flag1 ? 1 : 0;
  options.local_cache = flag2 ? 1 : 0;
  options.use_remote = immutable::release_options(repository).use_remote;
  return options;
}

immutable::WriteOptions block_write_options(const immutable::Repository& repository) {
  return item_write_options(repository, false, true);
}

// ---------------------------------------------------------------------------------------
// Construction

State::State()
    : name_table_semaphore_(one_permit()),
      allocation_semaphore_(one_permit()),
      node_list_semaphore_(one_permit()),
      file_metadata_list_semaphore_(one_permit()) {
  for (auto& slot : slots_) slot = one_permit();
}

StateRef State::create() { return StateRef(new State()); }

asio::awaitable<StateResult<StateRef>> State::load(Repository repository, Hash hash) {
  if (is_zero(hash)) co_return create();
  auto task = immutable::read_record(repository, address_of(hash), read_options(*repository), kStateRecordBytes);
  auto read = co_await std::move(task);
  if (!read) {
    auto& error = read.error();
    if (error.inner.is<es::AddressNotFound>())
      co_return std::unexpected(
          es::Traced<StateError>::inherit_trace(es::NotFound{}, std::move(error), "state data address not found"));
    if (error.inner.is<es::PayloadNotFound>())
      co_return std::unexpected(
          es::Traced<StateError>::inherit_trace(es::NotFound{}, std::move(error), "state data payload not found"));
    if (error.inner.is<es::SlowDown>()) co_return std::unexpected(es::convert<StateError>(std::move(error)));
    co_return std::unexpected(es::Traced<StateError>::from_source(std::move(error), "Failed to read state data"));
  }
  BREL_CO_TRY(StateRecord record, decode_state_record(read->span()));
  StateRef state = create();
  state->name_hash_update_ = record.version() == 1;
  state->record_ = record;
  state->address_ = hash;
  co_return state;
}

// ---------------------------------------------------------------------------------------
// Header

void State::set_flags_locked(std::uint32_t flags) {
  record_.set_flags(flags);
  ++changes_;
}

bool State::is_modified() const {
  std::shared_lock g(header_lock_);
  return (record_.flags() & kModified) != 0;
}
void State::mark_modified() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() | kModified);
}
bool State::header_flag_1() const {
  std::shared_lock g(header_lock_);
  return (record_.flags() & kMergeInProgress) != 0;
}
bool State::has_other_parent() const {
  std::shared_lock g(header_lock_);
  return (record_.flags() & kOtherParentSet) != 0;
}
bool State::is_cherry_pick() const {
  std::shared_lock g(header_lock_);
  return (record_.flags() & kCherryPick) != 0;
}
bool State::has_flags_2_to_4() const {
  std::shared_lock g(header_lock_);
  return (record_.flags() & 0x1C) != 0;
}
void State::mark_merging() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() | 0x07);
}
void State::mark_cherry_picking() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() | 0x0B);
}
void State::mark_reverting() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() | 0x13);
}
void State::set_cherry_pick_flag() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() | kCherryPick);
}
void State::set_revert_flag() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() | kRevert);
}
void State::clear_flags() {
  std::unique_lock g(header_lock_);
  set_flags_locked(record_.flags() & kModified);
}
std::uint64_t State::revision_number() const {
  std::shared_lock g(header_lock_);
  return record_.revision_number();
}
void State::set_revision_number(std::uint64_t value) {
  std::unique_lock g(header_lock_);
  if (record_.revision_number() == value) return;
  record_.set_revision_number(value);
  set_flags_locked(record_.flags() | kModified);
}
Hash State::parent() const {
  std::shared_lock g(header_lock_);
  return record_.hash_at(StateRecord::kOffParent);
}
void State::set_parent(const Hash& hash) {
  std::unique_lock g(header_lock_);
  record_.set_hash_at(StateRecord::kOffParent, hash);
  set_flags_locked(record_.flags() | kModified);
}
Hash State::other_parent() const {
  std::shared_lock g(header_lock_);
  return record_.hash_at(StateRecord::kOffOtherParent);
}
void State::set_other_parent(const Hash& hash) {
  std::unique_lock g(header_lock_);
  record_.set_hash_at(StateRecord::kOffOtherParent, hash);
  const std::uint32_t flags = record_.flags();
  set_flags_locked(is_zero(hash) ? ((flags & 0x1A) | kModified) : (flags | kModified | kOtherParentSet));
}
std::array<std::uint8_t, 64> State::hash_pair() const {
  std::shared_lock g(header_lock_);
  std::array<std::uint8_t, 64> out;
  std::memcpy(out.data(), record_.bytes.data() + StateRecord::kOffParent, 64);
  return out;
}
Hash State::metadata_address() const {
  std::shared_lock g(header_lock_);
  return record_.hash_at(StateRecord::kOffMetadata);
}
void State::set_metadata_address(const Hash& hash) {
  std::unique_lock g(header_lock_);
  record_.set_hash_at(StateRecord::kOffMetadata, hash);
  set_flags_locked(record_.flags() | kModified);
}
Hash State::link_merge_state_address() const {
  std::shared_lock g(header_lock_);
  return record_.hash_at(StateRecord::kOffLinkMergeState);
}
void State::set_link_merge_state_address(const Hash& hash) {
  std::unique_lock g(header_lock_);
  record_.set_hash_at(StateRecord::kOffLinkMergeState, hash);
  set_flags_locked(record_.flags() | kModified);
}
void State::clear_link_merge_state_address() {
  std::unique_lock g(header_lock_);
  if (is_zero(record_.hash_at(StateRecord::kOffLinkMergeState))) return;
  record_.set_hash_at(StateRecord::kOffLinkMergeState, Hash{});
  set_flags_locked(record_.flags() | kModified);
}
void State::rebase(const Hash& parent_hash) {
  const Hash own = address();
  set_revision_number(0);
  set_parent(parent_hash);
  if (parent_hash == own) {
    set_other_parent(Hash{});
    set_metadata_address(Hash{});
  }
}
StateRecord State::record() const {
  std::shared_lock g(header_lock_);
  return record_;
}
std::uint64_t State::change_count() const {
  std::shared_lock g(header_lock_);
  return changes_;
}
StateRecord State::prepare_record_for_write(const std::optional<Hash>& tree_address) {
  std::unique_lock g(header_lock_);
  if (tree_address) record_.set_hash_at(StateRecord::kOffTree, *tree_address);
  record_.set_u32(StateRecord::kOffMagic, kStateMagic);
  record_.set_u32(StateRecord::kOffVersion, kStateVersion);
  StateRecord copy = record_;
  copy.set_flags(copy.flags() & kStoredFlags);
  return copy;
}
bool State::clear_modified_if_unchanged(std::uint64_t changes) {
  std::unique_lock g(header_lock_);
  if (changes_ != changes) return false;
  record_.set_flags(record_.flags() & ~kModified);
  return true;
}

// ---------------------------------------------------------------------------------------
// Node list

Hash State::address() const {
  std::shared_lock g(list_lock_);
  return address_;
}
void State::set_address(const Hash& hash) {
  std::unique_lock g(list_lock_);
  address_ = hash;
}
std::uint64_t State::block_count() const {
  std::shared_lock g(list_lock_);
  const std::uint64_t listed = blocks_.size();
  if (tree_ && tree_->block_count() > listed) return tree_->block_count();
  return listed;
}
void State::track_dirty_block(NodeBlockHandle block, std::uint64_t index) {
  std::unique_lock g(list_lock_);
  for (const auto& pair : dirty_blocks_)
    if (pair.second == index) return;
  dirty_blocks_.emplace_back(std::move(block), index);
}
void State::track_dirty_file_metadata_block(FileMetadataBlockHandle block, std::uint64_t index) {
  std::unique_lock g(list_lock_);
  for (const auto& pair : dirty_file_metadata_)
    if (pair.second == index) return;
  dirty_file_metadata_.emplace_back(std::move(block), index);
}
DirtyLists State::dirty_lists() const {
  std::shared_lock g(list_lock_);
  DirtyLists lists{dirty_blocks_, dirty_file_metadata_, {}, {}};
  lists.node_block_changes.reserve(dirty_blocks_.size());
  for (const auto& pair : dirty_blocks_) lists.node_block_changes.push_back(pair.first->change_count());
  lists.file_metadata_changes.reserve(dirty_file_metadata_.size());
  for (const auto& pair : dirty_file_metadata_) {
    std::shared_lock guard(pair.first->lock);
    lists.file_metadata_changes.push_back(pair.first->changes);
  }
  return lists;
}
void State::clear_dirty(const DirtyLists& given) {
  // A block changed after the lists were copied keeps its mark and its place: the change
  // may have come after the block was serialized, and the task that made it found the
  // mark set and registered nothing.
  DirtyLists written = given;
  std::vector<std::uint8_t> kept(written.node_blocks.size(), 0);
  bool any_kept = false;
  for (std::size_t i = 0; i < written.node_blocks.size(); ++i) {
    const auto& block = written.node_blocks[i].first;
    auto guard = block->write_lock();
    if (i < written.node_block_changes.size() && block->change_count() != written.node_block_changes[i]) {
      kept[i] = 1;
      any_kept = true;
      continue;
    }
    block->modified = false;
  }
  if (any_kept) {
    DirtyList<NodeBlockHandle> cleared;
    for (std::size_t i = 0; i < written.node_blocks.size(); ++i)
      if (kept[i] == 0) cleared.push_back(written.node_blocks[i]);
    written.node_blocks = std::move(cleared);
  }
  {
    DirtyList<FileMetadataBlockHandle> cleared;
    for (std::size_t i = 0; i < written.file_metadata_blocks.size(); ++i) {
      const auto& block = written.file_metadata_blocks[i].first;
      std::unique_lock guard(block->lock);
      if (i < written.file_metadata_changes.size() && block->changes != written.file_metadata_changes[i]) {
        any_kept = true;
        continue;
      }
      block->flag = false;
      cleared.push_back(written.file_metadata_blocks[i]);
    }
    written.file_metadata_blocks = std::move(cleared);
  }
  auto drop_written = [](auto& list, const auto& done) {
    std::unordered_set<const void*> written_blocks;
    for (const auto& pair : done) written_blocks.insert(pair.first.get());
    std::erase_if(list, [&](const auto& pair) { return written_blocks.contains(pair.first.get()); });
  };
  {
    std::unique_lock g(list_lock_);
    drop_written(dirty_blocks_, written.node_blocks);
    drop_written(dirty_file_metadata_, written.file_metadata_blocks);
  }
  if (any_kept) mark_modified();
}
void State::note_block_changed(const NodeBlockHandle& block, std::uint64_t index, bool was_marked) {
  if (was_marked) return;
  track_dirty_block(block, index);
  mark_modified();
}
bool State::needs_name_hash_update() const {
  std::shared_lock g(list_lock_);
  return name_hash_update_;
}
std::optional<TreeHeader> State::tree_header() const {
  std::shared_lock g(list_lock_);
  return tree_;
}
std::uint32_t State::free_block_head() const {
  std::shared_lock g(list_lock_);
  return tree_ ? tree_->free_block_head() : kNoBlock;
}
std::unexpected<es::Traced<StateError>> State::tree_not_loaded(std::source_location loc) {
  return es::fail<StateError>(es::Internal::message("Tree not loaded"), loc);
}
StateResult<void> State::set_delta_block(const Hash& address, std::uint32_t count, std::source_location loc) {
  return update_tree_header(
      [&](TreeHeader& header) {
        if (header.delta_block() == address) return;
        header.set_delta(address, count);
        header.mark_changed();
      },
      loc);
}
HashList State::node_block_hashes() const {
  std::shared_lock g(list_lock_);
  return node_hashes_;
}
HashList State::file_metadata_hashes() const {
  std::shared_lock g(list_lock_);
  return file_metadata_hashes_;
}
void State::set_node_block_hashes(HashList list) {
  std::unique_lock g(list_lock_);
  node_hashes_ = std::move(list);
}
void State::set_file_metadata_hashes(HashList list) {
  std::unique_lock g(list_lock_);
  file_metadata_hashes_ = std::move(list);
}

// ---------------------------------------------------------------------------------------
// Tree header

asio::awaitable<StateResult<TreeHeader>> State::read_tree_header(StateRef state, Repository repository) {
  if (auto held = state->tree_header()) co_return *held;
  const Hash tree = state->record().hash_at(StateRecord::kOffTree);
  if (is_zero(tree)) {
    std::unique_lock g(state->list_lock_);
    if (!state->tree_) {
      state->tree_ = TreeHeader::fresh();
      state->blocks_.resize(std::max<std::size_t>(state->blocks_.size(), 1));
    }
    co_return *state->tree_;
  }
  auto task = immutable::read_record(repository, address_of(tree), read_options(*repository), kTreeHeaderBytes);
  BREL_CO_TRY_CTX(const brel_storage::Bytes stored, co_await std::move(task), "Failed to deserialize tree");
  BREL_CO_TRY(TreeHeader read, TreeHeader::decode(stored.span()));
  std::unique_lock g(state->list_lock_);
  if (!state->tree_) state->tree_ = read;
  co_return *state->tree_;
}

// ---------------------------------------------------------------------------------------
// Hash lists

asio::awaitable<StateResult<HashList>> State::load_node_block_hashes(StateRef state, Repository repository,
                                                                     TreeHeader header) {
  if (auto held = state->node_block_hashes()) co_return held;
  BREL_CO_TRY(auto permit, co_await acquire(state->node_list_semaphore_, "Failed to deserialize node block"));
  if (auto held = state->node_block_hashes()) co_return held;
  if (is_zero(header.node_block_list())) co_return HashList{};
  auto task = immutable::read_data(repository, address_of(header.node_block_list()), std::nullopt, std::nullopt,
                                   read_options(*repository));
  BREL_CO_TRY_CTX(const brel_storage::Bytes stored, co_await std::move(task), "Failed to deserialize node block list");
  HashList list = widened_list(stored, header.block_count());
  state->set_node_block_hashes(list);
  co_return list;
}

asio::awaitable<StateResult<HashList>> State::load_file_metadata_hashes(StateRef state, Repository repository,
                                                                        TreeHeader header) {
  if (auto held = state->file_metadata_hashes()) co_return held;
  BREL_CO_TRY(auto permit,
              co_await acquire(state->file_metadata_list_semaphore_, "Failed to deserialize metadata"));
  if (auto held = state->file_metadata_hashes()) co_return held;
  if (is_zero(header.file_metadata_list())) co_return HashList{};
  auto task = immutable::read_data(repository, address_of(header.file_metadata_list()), std::nullopt, std::nullopt,
                                   read_options(*repository));
  BREL_CO_TRY_CTX(const brel_storage::Bytes stored, co_await std::move(task), "Failed to deserialize node block list");
  HashList list = widened_list(stored, header.block_count());
  state->set_file_metadata_hashes(list);
  co_return list;
}

// ---------------------------------------------------------------------------------------
// Node blocks

std::optional<NodeBlockHandle> State::cached_block(std::uint64_t index) const {
  std::shared_lock g(list_lock_);
  if (index < blocks_.size())
    if (auto live = blocks_[index].lock()) return live;
  return std::nullopt;
}

NodeBlockHandle State::insert_block(std::uint64_t index, NodeBlockHandle block, std::uint32_t block_count,
                                    bool read_from_store) {
  std::unique_lock g(list_lock_);
  if (index >= blocks_.size()) blocks_.resize(std::max<std::uint64_t>(block_count, index + 1));
  if (auto live = blocks_[index].lock()) return live;
  blocks_[index] = block;
  if (!read_from_store) return block;
  if (name_hash_update_) {
    bool listed = false;
    for (const auto& pair : dirty_blocks_) listed = listed || pair.second == index;
    if (!listed) dirty_blocks_.emplace_back(block, index);
  }
  if (recent_.size() < kRecentBlocks) {
    recent_.push_back(block);
  } else {
    recent_[recent_counter_.fetch_add(1) % kRecentBlocks] = block;
  }
  return block;
}

asio::awaitable<StateResult<NodeBlockHandle>> State::block(StateRef state, Repository repository,
                                                           std::uint64_t index) {
  if (auto live = state->cached_block(index)) co_return *live;
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  auto task = load_block(state, std::move(repository), index, header);
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<NodeBlockHandle>> State::try_block(StateRef state, Repository repository,
                                                                 std::uint64_t index) {
  auto header_task = read_tree_header(state, repository);
  auto header = co_await std::move(header_task);
  if (!header) co_return std::nullopt;
  auto task = load_block(state, std::move(repository), index, *header);
  auto loaded = co_await std::move(task);
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

asio::awaitable<StateResult<NodeBlockHandle>> State::load_block(StateRef state, Repository repository,
                                                                std::uint64_t index, TreeHeader header) {
  if (index >= header.block_count())
    co_return es::fail<StateError>(es::Internal::message(fmt::format("Invalid block index: {}", index)));
  BREL_CO_TRY(auto slot, co_await acquire(state->slots_[index % kSlotSemaphores],
                                                "Failed to deserialize node block"));
  if (auto live = state->cached_block(index)) co_return *live;

  auto list_task = load_node_block_hashes(state, repository, header);
  BREL_CO_TRY(HashList list, co_await std::move(list_task));
  if (!list_has(list, index) || is_zero(list_entry(list, index))) {
    NodeBlockHandle fresh = node::NodeBlock::create();
    if (index == 0) {
      auto guard = fresh->write_lock();
      fresh->set_header_u32(guard, node::kOffUsedCount, 1);
    }
    co_return state->insert_block(index, std::move(fresh), header.block_count(), false);
  }
  // While the node block is read, warm the file-metadata block of the same index: the
  // callers that fetch a node block usually read its file metadata next.
  std::optional<brel_base::runtime::JoinHandle<bool>> prefetch;
  if (!state->cached_file_metadata(index)) {
    auto start = start_file_metadata_prefetch(state, repository, index, header);
    prefetch = co_await std::move(start);
  }
  node::ExternalNamesLoader names = [state, repository]()
      -> asio::awaitable<StateResult<std::shared_ptr<const node::NodeBlock::ExternalNames>>> {
    auto task = name_table(state, repository);
    BREL_CO_TRY(auto table, co_await std::move(task));
    co_return std::shared_ptr<const node::NodeBlock::ExternalNames>(std::move(table));
  };
  auto read_task = node::read_node_block(repository, read_options(*repository), list_entry(list, index), names);
  auto read = co_await std::move(read_task);
  NodeBlockHandle inserted;
  if (read) inserted = state->insert_block(index, std::move(*read), header.block_count(), true);
  // The slot goes back before the warm-up is awaited; its outcome does not matter.
  slot.release();
  if (prefetch) (void)co_await prefetch->join();
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return inserted;
}

asio::awaitable<StateResult<NodeBlockHandle>> State::block_ref(StateRef state, Repository repository,
                                                               std::uint64_t index) {
  auto task = block(state, repository, index);
  BREL_CO_TRY(NodeBlockHandle handle, co_await std::move(task));
  if (!handle->is_loaded()) {
    auto load = node::load_deprecated_name_table(handle, repository, read_options(*repository));
    BREL_CO_CHECK(co_await std::move(load));
  }
  co_return handle;
}

asio::awaitable<StateResult<node::Node>> State::node(StateRef state, Repository repository, std::uint32_t id) {
  if (id == node::kNoNode) co_return es::fail<StateError>(es::Internal::message("Invalid node"));
  auto task = block(std::move(state), std::move(repository), id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle handle, co_await std::move(task));
  co_return handle->read_entry(id % node::kSlotsPerBlock);
}

asio::awaitable<StateResult<node::NodeNameGuard>> State::node_name_view(StateRef state, Repository repository,
                                                                        std::uint32_t id) {
  if (id == node::kNoNode) co_return es::fail<StateError>(es::Internal::message("Invalid node"));
  auto task = block_ref(std::move(state), std::move(repository), id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle handle, co_await std::move(task));
  auto name = node::NodeBlock::node_name(handle, id % node::kSlotsPerBlock);
  if (!name) co_return std::unexpected(es::convert<StateError>(std::move(name.error()), es::Location::at(std::source_location::current(), "Node name")));
  co_return std::move(*name);
}

asio::awaitable<StateResult<std::string>> State::node_name_owned(StateRef state, Repository repository,
                                                                 std::uint32_t id) {
  auto task = node_name_view(std::move(state), std::move(repository), id);
  BREL_CO_TRY(node::NodeNameGuard name, co_await std::move(task));
  co_return std::move(name).into_string();
}

asio::awaitable<StateResult<std::optional<util::path::NodePath>>> State::node_path(StateRef state,
                                                                                   Repository repository,
                                                                                   std::uint32_t id,
                                                                                   std::uint32_t ancestor) {
  // Parent fields come from stored trees: a circle among them would never reach the
  // ancestor, the root or 0xFFFFFFFF. The cycle step finds one within a bounded number of
  // steps past its start without remembering the chain.
  std::vector<std::uint32_t> chain;
  node::CycleDetector detector = node::CycleDetector::starting_at(ancestor);
  for (std::uint32_t at = id; at != ancestor;) {
    if (at == 0 || at == node::kNoNode) co_return std::nullopt;
    BREL_CO_CHECK(node::check_cycle(at, detector));
    chain.push_back(at);
    auto task = node(state, repository, at);
    BREL_CO_TRY(const node::Node entry, co_await std::move(task));
    at = entry.parent;
  }
  util::path::NodePath path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto task = node_name_view(state, repository, *it);
    BREL_CO_TRY_CTX(const node::NodeNameGuard name, co_await std::move(task), "Node name");
    path.push(name.view());
  }
  co_return std::optional<util::path::NodePath>(std::move(path));
}

asio::awaitable<StateResult<std::string>> State::node_path_string(StateRef state, Repository repository,
                                                                  std::uint32_t id) {
  auto task = node_path(std::move(state), std::move(repository), id, 0);
  BREL_CO_TRY(std::optional<util::path::NodePath> path, co_await std::move(task));
  if (!path) co_return std::string();
  co_return path->as_str();
}

// ---------------------------------------------------------------------------------------
// File-metadata blocks

std::optional<FileMetadataBlockHandle> State::cached_file_metadata(std::uint64_t index) const {
  std::shared_lock g(list_lock_);
  if (index < file_metadata_blocks_.size())
    if (auto live = file_metadata_blocks_[index].lock()) return live;
  return std::nullopt;
}

asio::awaitable<StateResult<FileMetadataBlockHandle>> State::load_file_metadata(StateRef state,
                                                                                Repository repository,
                                                                                std::uint64_t index) {
  if (auto live = state->cached_file_metadata(index)) co_return *live;
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  if (index >= header.block_count())
    co_return es::fail<StateError>(es::Internal::message(fmt::format("Invalid block index: {}", index)));
  BREL_CO_TRY(auto slot, co_await acquire(state->slots_[index % kSlotSemaphores],
                                                "Failed to deserialize metadata"));
  if (auto live = state->cached_file_metadata(index)) co_return *live;

  auto list_task = load_file_metadata_hashes(state, repository, header);
  BREL_CO_TRY(HashList list, co_await std::move(list_task));
  FileMetadataBlockHandle loaded;
  if (!list_has(list, index) || is_zero(list_entry(list, index))) {
    loaded = new_block_table();
  } else {
    // One read takes either stored form: the current image or the older 511-entry one.
    auto task = immutable::read_data(repository, address_of(list_entry(list, index)), std::nullopt,
                                     kBlockTableBytes, read_options(*repository));
    BREL_CO_TRY_CTX(const brel_storage::Bytes stored, co_await std::move(task),
                    "Failed to deserialize file metadata block");
    loaded = FileMetadataBlock::from_stored(stored.span());
    if (!loaded)
      co_return es::fail<StateError>(es::Internal::message(fmt::format(
          "Failed to deserialize file metadata block: stored image is {} bytes", stored.size())));
  }
  std::unique_lock g(state->list_lock_);
  auto& entries = state->file_metadata_blocks_;
  if (index >= entries.size()) entries.resize(std::max<std::uint64_t>(header.block_count(), index + 1));
  if (auto live = entries[index].lock()) co_return live;
  entries[index] = loaded;
  co_return loaded;
}

// ---------------------------------------------------------------------------------------
// Name table, delta block, lists

asio::awaitable<StateResult<std::shared_ptr<nametable::NameTable>>> State::name_table(StateRef state,
                                                                                    Repository repository) {
  {
    std::shared_lock g(state->list_lock_);
    if (state->name_table_) co_return state->name_table_;
  }
  BREL_CO_TRY(auto permit, co_await acquire(state->name_table_semaphore_, "Failed to deserialize name table"));
  {
    // A task that held the permit before installed the table: it is loaded once.
    std::shared_lock g(state->list_lock_);
    if (state->name_table_) co_return state->name_table_;
  }
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  std::shared_ptr<nametable::NameTable> table;
  if (is_zero(header.name_table())) {
    table = nametable::NameTable::empty();
  } else {
    auto task = nametable::read(repository, read_options(*repository), header.name_table());
    BREL_CO_TRY_CTX(table, co_await std::move(task), "Failed to deserialize name table");
  }
  std::unique_lock g(state->list_lock_);
  if (!state->name_table_) state->name_table_ = std::move(table);
  co_return state->name_table_;
}

asio::awaitable<StateResult<brel_storage::Bytes>> State::load_delta_block(StateRef state, Repository repository) {
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  auto task = immutable::read_data(repository, address_of(header.delta_block()), std::nullopt, std::nullopt,
                                   read_options(*repository));
  BREL_CO_TRY_CTX(brel_storage::Bytes bytes, co_await std::move(task), "Failed to deserialize delta block");
  co_return bytes;
}

namespace {
asio::awaitable<StateResult<std::vector<Address>>> read_list(Repository repository, Hash list, const char* message) {
  std::vector<Address> out;
  if (is_zero(list)) co_return out;
  auto task = immutable::read_data(repository, address_of(list), std::nullopt, std::nullopt,
                                   read_options(*repository));
  BREL_CO_TRY_CTX(const brel_storage::Bytes stored, co_await std::move(task), message);
  co_return block_list_addresses(stored.span());
}
}  // namespace

asio::awaitable<StateResult<std::vector<Address>>> State::read_node_block_list(StateRef state,
                                                                             Repository repository) {
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  auto task = read_list(repository, header.node_block_list(), "Failed to deserialize node block list");
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<std::vector<Address>>> State::read_file_metadata_block_list(StateRef state,
                                                                                      Repository repository) {
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  auto task = read_list(repository, header.file_metadata_list(), "Failed to deserialize file metadata block list");
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<std::vector<Address>>> State::own_addresses(StateRef state, Repository repository) {
  const StateRecord record = state->record();
  std::vector<Address> out;
  out.push_back(address_of(record.hash_at(StateRecord::kOffLinkList)));
  out.push_back(address_of(record.hash_at(StateRecord::kOffMetadata)));
  out.push_back(address_of(record.hash_at(StateRecord::kOffTree)));
  BREL_CO_TRY(TreeHeader header, co_await read_tree_header(state, repository));
  out.push_back(address_of(header.node_block_list()));
  out.push_back(address_of(header.file_metadata_list()));
  out.push_back(address_of(header.delta_block()));
  if (!is_zero(header.name_table())) out.push_back(address_of(header.name_table()));
  out.push_back(address_of(state->address()));
  co_return out;
}

}  // namespace brel_revision::state
