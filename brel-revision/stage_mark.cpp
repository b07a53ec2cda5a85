// Marking nodes staged: the deletion of a subtree, the dirty marks of a staged node, and
// staging one node at a path from a prepared entry.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "brel-revision/stage.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/state_lookup.h"
#include "brel-storage/hash.h"

namespace brel_revision::stage {

namespace es = brel_error_set;
using node::NodeFlags;
using state::State;

CaseChange case_change_from(std::uint32_t value) {
  switch (value) {
    case 1:
      return CaseChange::Keep;
    case 2:
      return CaseChange::Rename;
    default:
      return CaseChange::Error;
  }
}

namespace {

std::string_view case_change_name(CaseChange change) {
  switch (change) {
    case CaseChange::Keep:
      return "Keep";
    case CaseChange::Rename:
      return "Rename";
    case CaseChange::Error:
      break;
  }
  return "Error";
}

std::string hex_id(const Id& id) {
  std::string out;
  for (const std::uint8_t b : id) out += fmt::format("{:02x}", b);
  return out;
}

bool is_file(std::uint16_t flags) { return (flags & NodeFlags::File) != 0; }
bool is_link(std::uint16_t flags) { return (flags & NodeFlags::Link) != 0; }

}  // namespace

std::string debug_text(const StageOptions& options) {
  return fmt::format("StageOptions {{ case_change: {}, node_flags: {}, file_id: {}, no_children: {}, scan: {} }}",
                     case_change_name(options.case_change), NodeFlags{options.node_flags}.to_string(),
                     options.file_id ? fmt::format("Some({})", hex_id(*options.file_id)) : std::string("None"),
                     options.no_children, options.scan);
}

StageCountData StageCounters::snapshot() const {
  StageCountData d;
  d.directory_modify = get(kDirectoriesKept);
  d.directory_add = get(kDirectoriesAdded);
  d.directory_delete = get(kDirectoriesDeleted);
  d.directory_move = get(kDirectoriesMoved);
  d.file_modify = get(kFilesKept);
  d.file_add = get(kFilesAdded);
  d.file_delete = get(kFilesDeleted);
  d.file_move = get(kFilesMoved);
  d.total = d.directory_modify + d.directory_add + d.directory_delete + d.directory_move + d.file_modify +
            d.file_add + d.file_delete + d.file_move;
  return d;
}

void StageShared::report_file(std::optional<std::string> from, std::string path, ChangeAction action) const {
  if (events) events->file(StageFileEvent{std::move(from), std::move(path), action});
}

void StageShared::report_ignored(std::string_view path) const {
  if (events) events->path_ignore(path);
}

asio::awaitable<StageResult<void>> mark_staged_dirty(Repository repository, StateRef state, std::uint32_t index,
                                                     std::uint16_t dirty_flags, std::uint16_t node_flags) {
  // Merge staging leaves the dirty bits as they are.
  if ((node_flags & NodeFlags::StagedMerge) == NodeFlags::StagedMerge) co_return StageResult<void>{};
  auto marking = State::set_dirty_flags(std::move(state), std::move(repository), index, dirty_flags, true);
  BREL_CO_CHECK_CTX(co_await std::move(marking), "Failed to mark staged node as dirty");
  co_return StageResult<void>{};
}

asio::awaitable<StageResult<void>> mark_staged(const StageShared& shared, Repository repository, StateRef state,
                                               SharedNodePath path, std::uint32_t index, std::uint16_t node_flags,
                                               LinkedStatesRef change_map) {
  auto reading = State::node(state, repository, index);
  BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Failed deserializing state node block");
  const std::uint16_t flags = entry.flags;
  if ((flags & NodeFlags::StagedDelete) == NodeFlags::StagedDelete) co_return StageResult<void>{};
  BREL_LOG_DEBUG(kLogTarget, "Stage delete of node {}", index);

  // Counted (and reported) before the flags are written.
  if (is_file(flags)) {
    shared.counters->add(kFilesDeleted);
    shared.report_file(std::nullopt, std::string(path.as_str()), ChangeAction::Delete);
    shared.counters->add(kFilesProcessed);
  } else if (is_link(flags)) {
    shared.counters->add(kLinksDeleted);
    shared.counters->add(kDirectoriesProcessed);
  } else {
    shared.counters->add(kDirectoriesDeleted);
    shared.counters->add(kDirectoriesProcessed);
  }

  auto staging = State::set_node_flags(state, repository, index,
                                       static_cast<std::uint16_t>(node_flags | NodeFlags::StagedDelete), true);
  BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
  auto dirty = mark_staged_dirty(repository, state, index, NodeFlags::DirtyDelete, node_flags);
  BREL_CO_CHECK(co_await std::move(dirty));
  if (change_map) change_map->mark(repository->partition());

  // A link's linked tree is never visited.
  if (is_file(flags) || is_link(flags)) co_return StageResult<void>{};

  auto listing = State::child_ids(state, repository, index);
  BREL_CO_TRY_CTX(const std::vector<std::uint32_t> children, co_await std::move(listing),
                  "Failed to list directory node children");
  for (const std::uint32_t child : children) {
    auto naming = State::node_name_owned(state, repository, child);
    BREL_CO_TRY_CTX(const std::string name, co_await std::move(naming), "Failed to list directory node children");
    auto inner = mark_staged(shared, repository, state, util::path::join_shared(path, name), child, node_flags,
                             change_map);
    BREL_CO_CHECK(co_await std::move(inner));
  }
  co_return StageResult<void>{};
}

asio::awaitable<StageResult<node::NodeRef>> stage_path_from_node(const StageShared& shared, node::Node record,
                                                                 StageTree tree, SharedNodePath path,
                                                                 std::uint8_t filter_lists,
                                                                 LinkedStatesRef change_map) {
  const std::uint16_t nf = record.flags;
  if (!is_link(nf)) record.child = 0;
  record.sibling = 0;
  BREL_LOG_DEBUG(kLogTarget,
                 "Staging single path from node: {} : Node {{ flags: {:#x}, mode: {}, unused: {}, child: {}, "
                 "parent: {}, sibling: {}, name_offset: {}, name_length: {}, reserved: {}, name_hash: {}, size: {} }}",
                 path.as_str(), record.flags, record.mode, record.unused, record.child, record.parent,
                 record.sibling, record.name_offset, record.name_length, record.reserved, record.name_hash,
                 record.size);

  const bool is_dir = (nf & (NodeFlags::File | NodeFlags::Link)) == 0;
  if (!shared.force && tree.filter && filter_lists != 0 && tree.filter->check_and_report(path, is_dir, filter_lists))
    co_return node::NodeRef::none();

  const SharedNodePath parent_path = path.parent();
  auto finding = State::find_path(tree.state, tree.repository, parent_path.as_str(), 0);
  BREL_CO_TRY_CTX(const node::NodeRef parent, co_await std::move(finding),
                  es::fmt_msg("Invalid path {}", parent_path.as_str()));
  if (parent.is_none())
    co_return es::fail<es::MergeError>(es::Internal::message(fmt::format("Invalid path {}", parent_path.as_str())));

  const std::string name(path.file_name());
  record.name_hash = brel_storage::name_hash(name);

  auto holding = state::read_node_ref(tree.repository, tree.state, parent);
  BREL_CO_TRY_CTX(auto held, co_await std::move(holding), "Failed to resolve node path in state");
  const Repository repository = held.first;
  const StateRef state = held.second;
  const std::uint32_t parent_index = static_cast<std::uint32_t>(parent.node);

  auto searching =
      State::find_child_in_directory(state, repository, parent_index, record.name_hash, path.file_name());
  BREL_CO_TRY_CTX(const std::optional<std::uint32_t> existing, co_await std::move(searching),
                  "Failed to find subnode");

  const auto count = [&](std::size_t directory, std::size_t file, std::size_t link) {
    shared.counters->add(is_file(nf) ? file : is_link(nf) ? link : directory);
  };

  if (existing) {
    const std::uint32_t i = *existing;
    auto reading = State::block(state, repository, i / node::kSlotsPerBlock);
    BREL_CO_TRY_CTX(const node::NodeBlockHandle block, co_await std::move(reading),
                    "Failed deserializing state node block");
    const node::Node old = block->read_entry(i % node::kSlotsPerBlock);
    BREL_LOG_DEBUG(kLogTarget, "Found previous node {} flags 0x{:x}", i, old.flags);
    if (((nf ^ old.flags) & (NodeFlags::File | NodeFlags::Link)) != 0) {
      BREL_LOG_DEBUG(kLogTarget, "Directory/file/link different, stage delete of existing node and recreate new node");
      auto deleting = mark_staged(shared, repository, state, path, i,
                                  static_cast<std::uint16_t>(nf & NodeFlags::StagedBits), change_map);
      BREL_CO_CHECK(co_await std::move(deleting));
    } else {
      bool was_marked;
      {
        auto guard = block->write_lock();
        node::Node e = block->entry(i % node::kSlotsPerBlock);
        e.mode = record.mode;
        e.size = record.size;
        e.address = record.address;
        block->set_entry(guard, i % node::kSlotsPerBlock, e);
        was_marked = std::exchange(block->modified, true);
      }
      state->note_block_changed(block, i / node::kSlotsPerBlock, was_marked);
      auto staging =
          State::set_node_flags(state, repository, i, static_cast<std::uint16_t>(nf & NodeFlags::StagedBits), true);
      BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
      if (change_map) change_map->mark(repository->partition());
      count(kDirectoriesKept, kFilesKept, kLinksKept);
      co_return node::NodeRef{static_cast<std::int32_t>(i), repository->partition(), state->address()};
    }
  }

  auto adding = State::add_child(state, repository, parent_index, name, record);
  BREL_CO_TRY_CTX(const std::uint32_t n, co_await std::move(adding), "Failed to add a node to revision tree");
  const std::uint16_t flags = (nf & NodeFlags::StagedMove) == NodeFlags::StagedMove
                                  ? nf
                                  : static_cast<std::uint16_t>(nf | NodeFlags::StagedAdd);
  auto staging = State::set_node_flags(state, repository, n, flags, true);
  BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
  if (change_map) change_map->mark(repository->partition());
  count(kDirectoriesAdded, kFilesAdded, kLinksAdded);
  co_return node::NodeRef{static_cast<std::int32_t>(n), repository->partition(), state->address()};
}

}  // namespace brel_revision::stage
