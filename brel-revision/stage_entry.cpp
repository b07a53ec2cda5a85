// Entry staging: what the staged state records for one working-tree entry whose parent
// directory node is known.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-revision/stage.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/os_diff.h"
#include "brel-storage/hash.h"

namespace brel_revision::stage {

namespace es = brel_error_set;
using node::NodeFlags;
using state::State;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool has(std::uint16_t flags, std::uint16_t value) { return (flags & value) == value; }

bool unresolved_conflict(std::uint16_t flags) {
  return has(flags, NodeFlags::StagedMergeConflict) && !has(flags, NodeFlags::StagedMergeResolved);
}

std::size_t action_word(bool file_side, ChangeAction action) {
  return (file_side ? kFilesKept : kDirectoriesKept) + static_cast<std::size_t>(action);
}

// Writes `edit` into the node's entry under its block's write lock and registers the
// block as changed.
template <class Edit>
asio::awaitable<StageResult<void>> edit_entry(StateRef state, Repository repository, std::uint32_t id, Edit edit) {
  auto reading = State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(const node::NodeBlockHandle block, co_await std::move(reading),
                  "Failed deserializing state node block");
  bool was_marked;
  {
    auto guard = block->write_lock();
    node::Node e = block->entry(id % node::kSlotsPerBlock);
    edit(e, block, guard);
    block->set_entry(guard, id % node::kSlotsPerBlock, e);
    was_marked = std::exchange(block->modified, true);
  }
  state->note_block_changed(block, id / node::kSlotsPerBlock, was_marked);
  co_return StageResult<void>{};
}

// A working-tree rename for a case-only difference; the target name must not exist as an
// entry of its own (a case-sensitive directory may hold both spellings), so nothing is
// ever renamed over another entry.
asio::awaitable<StageResult<void>> case_rename(const StageShared& shared, SharedNodePath directory,
                                               std::string from_name, std::string to_name) {
  const SharedNodePath from = util::path::join_shared(directory, from_name);
  const SharedNodePath to = util::path::join_shared(directory, to_name);
  auto probing = filesystem_names_all_exist(shared.provider, directory, {to_name});
  BREL_CO_TRY(const bool target_exists, co_await std::move(probing));
  if (target_exists)
    co_return es::fail<es::MergeError>(es::Internal::message(fmt::format(
        "Unable to rename file system path {} to {}: the target exists", from.as_str(), to.as_str())));
  auto renaming = shared.provider->rename(from, to);
  auto renamed = co_await std::move(renaming);
  if (!renamed)
    co_return es::fail<es::MergeError>(es::Internal::message(fmt::format(
        "Unable to rename file system path {} to {}: {}", from.as_str(), to.as_str(), renamed.error().to_string())));
  co_return StageResult<void>{};
}

}  // namespace

bool is_leftover_name(std::string_view name) {
  return name == ".brel" || name == ".yoz" || ends_with(name, ".~breltemp") || ends_with(name, "~base") ||
         ends_with(name, "~theirs");
}

asio::awaitable<StageResult<bool>> filesystem_names_all_exist(fs::FilesystemProviderRef provider,
                                                              SharedNodePath directory,
                                                              std::vector<std::string> names) {
  if (names.size() > 64)
    co_return es::fail<es::MergeError>(
        es::Internal::message(fmt::format("filesystem_names_all_exist takes at most {} names", 64)));
  if (names.empty()) co_return true;
  const std::uint64_t all = names.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << names.size()) - 1;
  std::uint64_t seen = 0;
  auto opening = provider->read_dir(directory);
  BREL_CO_TRY_CTX(fs::os::DirectoryListing listing, co_await std::move(opening),
                  es::fmt_msg("Failed to list directory files in {}", directory.as_str()));
  for (;;) {
    auto reading = listing.next_item();
    const std::optional<brel_io::DirItem> item = co_await std::move(reading);
    if (!item) co_return false;
    if (!*item) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*item)->name == names[i]) seen |= std::uint64_t{1} << i;
    }
    if (seen == all) co_return true;
  }
}

asio::awaitable<StageResult<StageEntryResult>> stage_entry(StageSharedRef shared, StageTree tree,
                                                           DirectoryEntry entry, NodeLookup lookup,
                                                           filter::FilterDecisions parent_match,
                                                           SharedNodePath parent_path, std::uint32_t parent_index) {
  const StageOptions& options = shared->options;
  const std::uint16_t nf = options.node_flags;
  const Repository& repository = tree.repository;
  const StateRef& state = tree.state;

  // 1. The root itself, and the system's own leftovers.
  if (parent_path.is_root() && (entry.name.empty() || entry.name == "."))
    co_return StageEntryResult{
        node::NodeRef{static_cast<std::int32_t>(parent_index), repository->partition(), state->address()},
        parent_match};
  if (is_leftover_name(entry.name)) co_return StageEntryResult::none();

  // 2. The filter.
  const bool is_dir = entry.kind == EntryKind::Directory;
  filter::FilterDecisions match{};
  {
    const SharedNodePath path = util::path::join_shared(parent_path, entry.name);
    if (tree.filter && !shared->force) {
      const auto [decisions, excluded] =
          tree.filter->evaluate_child_reported(false, parent_match, path, is_dir, filter::kBothLists);
      if (excluded) co_return StageEntryResult::none();
      match = decisions;
    }
  }

  // 3. The lookup.
  const std::uint64_t hash = brel_storage::name_hash(entry.name);
  std::optional<std::uint32_t> found;
  if (lookup.kind == NodeLookup::Kind::Found) {
    found = lookup.node;
  } else if (lookup.kind == NodeLookup::Kind::Search) {
    auto searching = State::find_child_in_directory(state, repository, parent_index, hash, entry.name);
    BREL_CO_TRY_CTX(found, co_await std::move(searching), "Failed to find subnode");
  }

  // 4. A node of another kind is staged deleted; a new node is added beside it.
  if (found) {
    auto reading = State::node(state, repository, *found);
    BREL_CO_TRY_CTX(const node::Node old, co_await std::move(reading), "Failed deserializing state node block");
    const bool node_link = (old.flags & NodeFlags::Link) != 0;
    const bool node_file = (old.flags & NodeFlags::File) != 0;
    const bool fits = node_link || !node_file ? is_dir : !is_dir;
    if (!fits) {
      BREL_LOG_DEBUG(kLogTarget, "Directory/file different, stage delete of node {} and recreate new node", *found);
      auto deleting = mark_staged(*shared, repository, state, util::path::join_shared(parent_path, entry.name),
                                  *found, nf, shared->linked);
      BREL_CO_CHECK(co_await std::move(deleting));
      found.reset();
    }
  }

  // 5. A new node.
  if (!found) {
    node::Node fresh{};
    fresh.name_hash = hash;
    if (!is_dir) {
      fresh.flags = NodeFlags::File;
      fresh.mode = (entry.kind == EntryKind::File && entry.mode_hint != 0 && entry.mode_hint != 2) ? 1 : 0;
      fresh.size = entry.kind == EntryKind::File ? entry.size : 0;
      fresh.address.context = options.file_id ? *options.file_id : os_diff::new_uuid_v7();
    }
    auto adding = State::add_child(state, repository, parent_index, entry.name, fresh);
    BREL_CO_TRY_CTX(const std::uint32_t id, co_await std::move(adding), "Failed to add a node to revision tree");
    auto staging =
        State::set_node_flags(state, repository, id, static_cast<std::uint16_t>(NodeFlags::StagedAdd | nf), true);
    BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
    auto dirty = mark_staged_dirty(repository, state, id, NodeFlags::DirtyAdd, nf);
    BREL_CO_CHECK(co_await std::move(dirty));
    if (shared->linked) shared->linked->mark(repository->partition());
    if (is_dir) {
      shared->counters->add(kDirectoriesProcessed);
      shared->counters->add(kDirectoriesAdded);
    } else {
      shared->counters->add(kFilesProcessed);
      shared->counters->add(kFilesAdded);
      shared->report_file(std::nullopt, util::path::join(parent_path, entry.name).as_str(), ChangeAction::Add);
    }
    co_return StageEntryResult{node::NodeRef{static_cast<std::int32_t>(id), repository->partition(), state->address()},
                               match};
  }

  // 6. An existing node.
  const std::uint32_t id = *found;
  auto reading = State::block_ref(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(const node::NodeBlockHandle block, co_await std::move(reading),
                  "Failed deserializing state node block");
  node::Node e = block->read_entry(id % node::kSlotsPerBlock);
  const std::uint16_t f = e.flags;
  std::optional<ChangeAction> pending;
  std::optional<std::string> from_path;

  // 6.1 Revival of a node staged for deletion.
  if (has(f, NodeFlags::StagedDelete)) {
    const std::uint16_t keep = (f & NodeFlags::Dirty) != 0 ? 0x83EF : 0x8007;
    auto clearing = edit_entry(state, repository, id, [keep](node::Node& n, auto&, auto&) {
      n.flags = static_cast<std::uint16_t>(n.flags & keep);
    });
    BREL_CO_CHECK(co_await std::move(clearing));
    auto staging =
        State::set_node_flags(state, repository, id, static_cast<std::uint16_t>(NodeFlags::StagedModify | nf), true);
    BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
    auto dirty = mark_staged_dirty(repository, state, id, NodeFlags::DirtyModify, nf);
    BREL_CO_CHECK(co_await std::move(dirty));
    if (shared->linked) shared->linked->mark(repository->partition());
    pending = ChangeAction::Add;
  }

  // 6.2 The stored name against the name on disk.
  auto naming = State::node_name_owned(state, repository, id);
  BREL_CO_TRY_CTX(const std::string node_name, co_await std::move(naming), "Failed to resolve node name");
  if (node_name != entry.name) {
    switch (options.case_change) {
      case CaseChange::Error:
        BREL_LOG_ERROR(kLogTarget,
                       "Node name {} does not match file system name {} in path {} - use case rename if you want to "
                       "rename the repository to match the file system, or case keep if you want to update the "
                       "file system to match the repository",
                       node_name, entry.name, parent_path.as_str());
        co_return es::fail<es::MergeError>(es::Internal::message("A name case mismatch was detected"));
      case CaseChange::Keep: {
        BREL_LOG_DEBUG(kLogTarget, "Case mismatch handling, keep node and update file system to match {}", node_name);
        auto renaming = case_rename(*shared, parent_path, entry.name, node_name);
        BREL_CO_CHECK(co_await std::move(renaming));
        entry.name = node_name;
        break;
      }
      case CaseChange::Rename: {
        BREL_LOG_DEBUG(kLogTarget, "Case mismatch handling, staging a move of node from {} to {}", node_name,
                       entry.name);
        const SharedNodePath old_path = util::path::join_shared(parent_path, node_name);
        const SharedNodePath new_path = util::path::join_shared(parent_path, entry.name);
        if (!shared->working_directory)
          co_return es::fail<es::MergeError>(es::InvalidArguments{"repository context has no working-tree path"});
        // Both spellings side by side: moving one onto the other would destroy the other's
        // content, so the move is refused instead.
        auto probing = filesystem_names_all_exist(shared->provider, parent_path, {node_name, entry.name});
        BREL_CO_TRY(const bool both, co_await std::move(probing));
        if (both) {
          BREL_LOG_WARN(kLogTarget, "Case rename: old path {} still exists alongside {}, not renaming over it",
                        old_path.as_str(), new_path.as_str());
          co_return es::fail<es::MergeError>(es::Internal::message(
              fmt::format("Unable to rename file system path {} to {}: the target exists", old_path.as_str(),
                          new_path.as_str())));
        }
        pending = ChangeAction::Move;
        from_path = std::string(old_path.as_str());
        bool stored_ok = true;
        std::string store_error;
        auto storing = edit_entry(state, repository, id, [&](node::Node& n, const node::NodeBlockHandle& b,
                                                             const node::WriteGuard& guard) {
          auto stored = b->store_name(guard, entry.name, n.name_offset, n.name_length);
          if (!stored) {
            stored_ok = false;
            store_error = stored.error().to_string();
            return;
          }
          n.name_hash = hash;
          n.name_offset = stored->first;
          n.name_length = stored->second;
        });
        BREL_CO_CHECK(co_await std::move(storing));
        if (!stored_ok)
          co_return es::fail<es::MergeError>(
              es::Internal::message(fmt::format("storing node name on stage move: {}", store_error)));
        e = block->read_entry(id % node::kSlotsPerBlock);
        auto staging =
            State::set_node_flags(state, repository, id, static_cast<std::uint16_t>(NodeFlags::StagedMove | nf), true);
        BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
        if (shared->linked) shared->linked->mark(repository->partition());
        break;
      }
    }
  }

  const bool file_side = (f & (NodeFlags::File | NodeFlags::Link)) != 0;
  const bool merging = has(nf, NodeFlags::StagedMerge);
  const bool conflict = unresolved_conflict(f);
  const SharedNodePath entry_path = util::path::join_shared(parent_path, entry.name);

  const bool already_staged = (f & NodeFlags::Staged) != 0 && !shared->force && !merging && !conflict;
  if (!already_staged) {
    // 6.4 Decision.
    bool changed = false;
    const bool dirty_add = has(f, NodeFlags::DirtyAdd);
    if (is_dir) {
      if (e.mode != 0) {
        e.mode = 0;
        changed = true;
      } else {
        changed = dirty_add;
      }
    } else {
      state::FileChange change;
      if (entry.size != e.size) {
        change = state::FileChange::SizeDiffers;
      } else if (shared->mtime_records) {
        const bool use_record = (f & NodeFlags::Staged) == 0;
        auto checking = state::check_file_changed(*shared->mtime_records, repository, shared->provider,
                                                  state::FileCheck{entry.mtime, entry.size, e, entry_path, nullptr},
                                                  !use_record);
        BREL_CO_TRY_CTX(change, co_await std::move(checking), "Failed to determine if file is modified");
      } else {
        auto comparing = state::compare_file_to_node(entry.size, e, repository, shared->provider, entry_path, nullptr);
        BREL_CO_TRY_CTX(const auto compared, co_await std::move(comparing), "Failed to determine if file is modified");
        change = compared == brel_storage::write::FileComparison::Differs ? state::FileChange::ContentDiffers
                 : compared == brel_storage::write::FileComparison::Equal ? state::FileChange::ContentMatch
                                                                          : state::FileChange::Unreadable;
      }
      if (change == state::FileChange::Unreadable) {
        // Not known to be unchanged, and its content cannot be recorded: left as it is,
        // with a warning and a report to the host.
        BREL_LOG_WARN(kLogTarget, "Cannot read {}: it is not staged", entry_path.as_str());
        shared->report_ignored(entry_path.as_str());
        co_return StageEntryResult::none();
      }
      if (change == state::FileChange::SizeDiffers || change == state::FileChange::ContentDiffers) {
        e.flags = static_cast<std::uint16_t>(e.flags | NodeFlags::File);
        e.child = 0;
        if (entry.kind != EntryKind::File || entry.mode_hint == 0) {
          e.mode = 0;
        } else if (entry.mode_hint == 2) {
          e.mode = static_cast<std::uint16_t>(e.mode & 1);
        } else {
          e.mode = 1;
        }
        e.size = entry.kind == EntryKind::File ? entry.size : 0;
        changed = true;
      } else if (entry.kind == EntryKind::File && entry.mode_hint != 2 && entry.mode_hint != (e.mode & 1)) {
        // Only the executable bit changed.
        e.mode = static_cast<std::uint16_t>((e.mode & ~1) | entry.mode_hint);
        changed = true;
      } else {
        changed = dirty_add;
      }
    }

    // 6.5 / 6.6 Restage.
    if (changed || shared->force || merging || conflict) {
      const node::Node edited = e;
      auto writing = edit_entry(state, repository, id, [&edited](node::Node& n, auto&, auto&) {
        // The flags as they are now (a revival above changed them) with the file bit.
        const std::uint16_t flags = static_cast<std::uint16_t>(n.flags | (edited.flags & NodeFlags::File));
        n = edited;
        n.flags = flags;
      });
      BREL_CO_CHECK(co_await std::move(writing));
      const std::uint16_t staged = dirty_add ? NodeFlags::StagedAdd : NodeFlags::StagedModify;
      auto staging = State::set_node_flags(state, repository, id, static_cast<std::uint16_t>(staged | nf), true);
      BREL_CO_CHECK_CTX(co_await std::move(staging), "Failed to mark node as staged");
      auto dirty = mark_staged_dirty(repository, state, id, dirty_add ? NodeFlags::DirtyAdd : NodeFlags::DirtyModify,
                                     nf);
      BREL_CO_CHECK(co_await std::move(dirty));
      if (shared->linked) shared->linked->mark(repository->partition());
      if (!pending) pending = dirty_add ? ChangeAction::Add : ChangeAction::Keep;
    }
  }

  // 6.7 Count and report.
  shared->counters->add(file_side ? kFilesProcessed : kDirectoriesProcessed);
  if (pending) {
    shared->counters->add(action_word(file_side, *pending));
    if (file_side) shared->report_file(std::move(from_path), std::string(entry_path.as_str()), *pending);
  }
  co_return StageEntryResult{node::NodeRef{static_cast<std::int32_t>(id), repository->partition(), state->address()},
                             match};
}

}  // namespace brel_revision::stage
