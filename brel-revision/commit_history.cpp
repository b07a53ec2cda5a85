#include "brel-revision/commit_history.h"
#include "brel-revision/log_targets.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-storage/fragment.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
using brel_base::log::LogLevel;
using state::FileMetadataBlockHandle;
using state::State;
using state::StateRef;

namespace {

constexpr const char* kDeltaFailed = "Failed deserializing parent state delta block when weaving history";
constexpr const char* kFileMetadataFailed = "Failed deserializing file metadata block";
constexpr const char* kPathFailed = "Failed constructing node path when weaving history";

template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
template <class T>
void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint8_t* entry_bytes(const FileMetadataBlockHandle& block, std::uint32_t slot) {
  return block->buffer.data() + state::kBlockTableHeaderBytes + state::kBlockTableEntryBytes * slot;
}

// Changes one entry's history under the block's write lock and registers the block as
// dirty when this change set its mark.
template <class F>
void change_history(State& state, const FileMetadataBlockHandle& block, std::uint64_t index, std::uint32_t slot,
                    F&& change) {
  bool was_marked = false;
  {
    std::unique_lock guard(block->lock);
    std::uint8_t* entry = entry_bytes(block, slot);
    state::FileMetadataEntry copy{};
    std::memcpy(copy.data(), entry, copy.size());
    FileHistory history = FileHistory::read(copy);
    std::forward<F>(change)(history);
    history.write(entry);
    was_marked = block->note_change();
  }
  if (!was_marked) {
    state.track_dirty_file_metadata_block(block, index);
    state.mark_modified();
  }
}

bool is_no_node(const node::NodeRef& ref) {
  return ref.is_none() || ref.node == 0 || static_cast<std::uint32_t>(ref.node) == node::kNoNode;
}

asio::awaitable<CommitResult<StateRef>> load_parent(immutable::RepositoryRef repository, const Hash& hash) {
  auto loading = State::load(repository, hash);
  BREL_CO_TRY_CTX(StateRef parent, co_await std::move(loading),
                  es::fmt_msg("Failed deserializing parent state {} when weaving history", brel_storage::fragment::to_hex(hash)));
  co_return parent;
}

asio::awaitable<CommitResult<std::vector<change::ChangeRecord>>> load_delta(StateRef state,
                                                                   immutable::RepositoryRef repository) {
  auto loading = State::load_delta_block(state, repository);
  BREL_CO_TRY_CTX(auto bytes, co_await std::move(loading), kDeltaFailed);
  co_return change::decode_delta_block(bytes.span());
}

}  // namespace

FileHistory FileHistory::read(const state::FileMetadataEntry& entry) {
  const std::uint8_t* p = entry.data();
  FileHistory h;
  std::memcpy(h.branch_revision.data(), p + 48, 32);
  std::memcpy(h.merge_revision.data(), p + 80, 32);
  h.branch_node = load_le<std::uint32_t>(p + 112);
  h.merge_node = load_le<std::uint32_t>(p + 116);
  h.branch_action = load_le<std::uint16_t>(p + 120);
  h.merge_action = load_le<std::uint16_t>(p + 122);
  h.branch_bits = load_le<std::uint16_t>(p + 124);
  h.merge_bits = load_le<std::uint16_t>(p + 126);
  return h;
}

void FileHistory::write(std::uint8_t* p) const {
  std::memcpy(p + 48, branch_revision.data(), 32);
  std::memcpy(p + 80, merge_revision.data(), 32);
  store_le(p + 112, branch_node);
  store_le(p + 116, merge_node);
  store_le(p + 120, branch_action);
  store_le(p + 122, merge_action);
  store_le(p + 124, branch_bits);
  store_le(p + 126, merge_bits);
}

void FileHistory::write(state::FileMetadataEntry& entry) const { write(entry.data()); }

asio::awaitable<CommitResult<void>> weave_history(StateRef state, immutable::RepositoryRef repository,
                                                  bool dry_run) {
  const Hash parent = state->parent();
  const Hash other = state->other_parent();
  std::uint32_t stored = 0;
  std::uint64_t highest = 0;

  if (parent != Hash{}) {
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Weave branch history");
    auto loading_parent = load_parent(repository, parent);
    BREL_CO_TRY(StateRef p, co_await std::move(loading_parent));
    highest = std::max(highest, p->revision_number());
    auto loading_delta = load_delta(p, repository);
    BREL_CO_TRY(auto records, co_await std::move(loading_delta));
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Weaving {} delta entries", records.size());
    for (const change::ChangeRecord& r : records) {
      if (r.action == change::ChangeAction::Delete) continue;
      const std::uint64_t index = r.node / node::kSlotsPerBlock;
      auto loading = State::load_file_metadata(state, repository, index);
      BREL_CO_TRY_CTX(FileMetadataBlockHandle block, co_await std::move(loading), kFileMetadataFailed);
      change_history(*state, block, index, r.node % node::kSlotsPerBlock, [&](FileHistory& h) {
        h = FileHistory{};
        h.branch_revision = parent;
        h.branch_node = r.node;
        h.branch_action = static_cast<std::uint16_t>(r.action);
        h.branch_bits = r.flags;
      });
      ++stored;
    }
  }

  if (other != Hash{}) {
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Weave merge history");
    auto loading_other = load_parent(repository, other);
    BREL_CO_TRY(StateRef o, co_await std::move(loading_other));
    highest = std::max(highest, o->revision_number());

    // Changes the merge brought in: they point to their change on the merged line.
    auto loading_own_delta = load_delta(state, repository);
    BREL_CO_TRY(auto own, co_await std::move(loading_own_delta));
    for (const change::ChangeRecord& r : own) {
      if ((r.flags & change::kChangeMerged) == 0 || r.action == change::ChangeAction::Delete) continue;
      auto naming = State::node_path_string(state, repository, r.node);
      BREL_CO_TRY_CTX(std::string path, co_await std::move(naming), kPathFailed);
      auto finding = State::find_path(o, repository, path, 0);
      auto found = co_await std::move(finding);
      if (!found || is_no_node(*found)) continue;
      const auto g = static_cast<std::uint32_t>(found->node);
      auto loading_o = State::load_file_metadata(o, repository, g / node::kSlotsPerBlock);
      BREL_CO_TRY_CTX(FileMetadataBlockHandle theirs, co_await std::move(loading_o), kFileMetadataFailed);
      const FileHistory merged = FileHistory::read(theirs->read_entry(g % node::kSlotsPerBlock));
      const std::uint64_t index = r.node / node::kSlotsPerBlock;
      auto loading = State::load_file_metadata(state, repository, index);
      BREL_CO_TRY_CTX(FileMetadataBlockHandle block, co_await std::move(loading), kFileMetadataFailed);
      change_history(*state, block, index, r.node % node::kSlotsPerBlock, [&](FileHistory& h) {
        h.merge_revision = merged.branch_revision;
        h.merge_node = g;
        h.merge_action = merged.branch_action;
        h.merge_bits = static_cast<std::uint16_t>(h.merge_bits | merged.branch_bits | change::kChangeMerged);
      });
    }

    // Changes made on the merged line itself; best effort.
    auto loading_other_delta = load_delta(o, repository);
    BREL_CO_TRY(auto theirs, co_await std::move(loading_other_delta));
    BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Weaving {} delta entries", theirs.size());
    for (const change::ChangeRecord& r : theirs) {
      if (r.action == change::ChangeAction::Delete) continue;
      auto naming = State::node_path_string(o, repository, r.node);
      auto path = co_await std::move(naming);
      if (!path) continue;
      auto finding = State::find_path(state, repository, *path, 0);
      auto found = co_await std::move(finding);
      if (!found || is_no_node(*found)) {
        BREL_LOG(LogLevel::Debug, log_targets::kCommit, "Ignore weaving history for path that does not exist in current state: {}",
                 *path);
        continue;
      }
      const auto l = static_cast<std::uint32_t>(found->node);
      const std::uint64_t index = l / node::kSlotsPerBlock;
      auto loading = State::load_file_metadata(state, repository, index);
      auto block = co_await std::move(loading);
      if (!block) continue;
      change_history(*state, *block, index, l % node::kSlotsPerBlock, [&](FileHistory& h) {
        h.merge_revision = other;
        h.merge_node = r.node;
        h.merge_action = static_cast<std::uint16_t>(r.action);
        h.merge_bits = static_cast<std::uint16_t>(r.flags | change::kChangeMerged);
      });
      ++stored;
    }
  }

  if (stored > 0 && !dry_run) BREL_LOG(LogLevel::Info, log_targets::kCommit, "Stored history for {} nodes", stored);
  state->set_revision_number(highest + 1);
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
