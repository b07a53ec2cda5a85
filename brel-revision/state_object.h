#pragma once

// The in-memory tree of one revision: a staged state, a committed revision loaded for
// comparison, or a tree being edited. A State is always shared; every operation takes it
// by shared reference and may run on any worker thread.
//
// Two short reader-writer locks guard its parts and are never held across a suspension
// point: the header lock guards the state data record (held in its stored form); the
// node-list lock guards the tree header, the block caches, the dirty lists, the hash
// lists, the own address and the name table. Steps that must stay exclusive across waits
// use one-permit semaphores: 256 block slots (block i uses slot i mod 256, so one block
// is never loaded twice at once), the name table, node allocation, and the two hash lists.
// Lock order: the node-list lock may be held with a block's own lock, node-list lock
// first; the header lock is never taken while the node-list lock is held.
//
// Node ids: block = id / 512, slot = id % 512; 0xFFFFFFFF is no node; node 0 is the root.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-error-set/traced.h"
#include "brel-revision/immutable.h"
#include "brel-revision/nametable.h"
#include "brel-revision/node.h"
#include "brel-revision/state.h"
#include "brel-revision/state_record.h"
#include "brel-revision/util/path.h"

namespace brel_revision::state {

using node::NodeBlockHandle;
using FileMetadataBlockHandle = std::shared_ptr<FileMetadataBlock>;
using Repository = immutable::RepositoryRef;

inline constexpr std::size_t kSlotSemaphores = 256;
// How many links one walk or listing follows, one into the next.
inline constexpr int kMaxLinkLevels = 8;
inline constexpr std::size_t kRecentBlocks = 5000;
// Tasks of the state (block writes, rewrites, collections) running at once, process-wide.
inline constexpr std::size_t kStateTaskPermits = 64;

// The permits every per-block task of the state holds while it runs.
const std::shared_ptr<brel_base::sync::Semaphore>& task_permits();

// The read options of the state's reads from the content store.
immutable::ReadOptions read_options(const immutable::Repository& repository);
// The options of an item the state writes: fixed 262144-byte chunks, the two flags of the
// item kind, and the remote unless the repository keeps its writes local.
immutable::WriteOptions item_write_options(const immutable::Repository& repository, bool flag1, bool flag2);
// The options of a node block, name blob or file-metadata block write.
immutable::WriteOptions block_write_options(const immutable::Repository& repository);

template <class H>
using DirtyList = std::vector<std::pair<H, std::uint64_t>>;

struct DirtyLists {
  DirtyList<NodeBlockHandle> node_blocks;
  DirtyList<FileMetadataBlockHandle> file_metadata_blocks;
  // The change count of each node block and each file-metadata block (same orders) when
  // the lists were copied: a block changed since then stays dirty when the written lists
  // are cleared.
  std::vector<std::uint64_t> node_block_changes;
  std::vector<std::uint64_t> file_metadata_changes;
};

class State;
using StateRef = std::shared_ptr<State>;

// One entry of a state's link list (state_links.h).
struct LinkEntry;
// What a discard reports each discarded node to (state_discard.h).
struct DiscardRecorder;
// (discarded file or link nodes, discarded directories)
using DiscardCounts = std::pair<std::uint64_t, std::uint64_t>;

class State {
 public:
  // An empty tree never stored: every record byte zero, nothing loaded.
  static StateRef create();
  // The state whose record is stored under the hash; the zero hash gives a new state
  // without reading anything. Failures: NotFound with "state data address not found" or
  // "state data payload not found", SlowDown unchanged, any other read failure Internal
  // with "Failed to read state data"; the record's own checks (decode_state_record).
  static asio::awaitable<StateResult<StateRef>> load(Repository repository, Hash hash);

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // -- Header (header lock) -------------------------------------------------------------
  bool is_modified() const;
  void mark_modified();
  bool header_flag_1() const;
  bool has_other_parent() const;
  bool is_cherry_pick() const;
  bool has_flags_2_to_4() const;
  void mark_merging();
  void mark_cherry_picking();
  void mark_reverting();
  void set_cherry_pick_flag();
  void set_revert_flag();
  void clear_flags();
  std::uint64_t revision_number() const;
  void set_revision_number(std::uint64_t value);
  Hash parent() const;
  void set_parent(const Hash& hash);
  Hash other_parent() const;
  void set_other_parent(const Hash& hash);
  std::array<std::uint8_t, 64> hash_pair() const;
  Hash metadata_address() const;
  void set_metadata_address(const Hash& hash);
  Hash link_merge_state_address() const;
  void set_link_merge_state_address(const Hash& hash);
  void clear_link_merge_state_address();
  void rebase(const Hash& parent);
  // A copy of the record as held.
  StateRecord record() const;

  // -- Node list (node-list lock) -------------------------------------------------------
  Hash address() const;
  void set_address(const Hash& hash);
  // The block list's length, or the tree header's block count when that is larger.
  std::uint64_t block_count() const;
  void track_dirty_block(NodeBlockHandle block, std::uint64_t index);
  void track_dirty_file_metadata_block(FileMetadataBlockHandle block, std::uint64_t index);
  // Copies of both dirty lists (new references, same order).
  DirtyLists dirty_lists() const;
  // Clears the dirty marks of the given pairs and takes exactly those pairs off the dirty
  // lists; pairs registered meanwhile stay. A node block changed since the lists were
  // copied keeps its mark and its place, and the state stays modified, so the next write
  // stores that change.
  void clear_dirty(const DirtyLists& written);
  // Set for a state loaded from a version-1 record; never cleared.
  bool needs_name_hash_update() const;
  // The tree header when loaded.
  std::optional<TreeHeader> tree_header() const;
  // The free-block head of the loaded tree header; 0xFFFFFFFF when none is loaded.
  std::uint32_t free_block_head() const;
  // Records the delta block in the loaded tree header (and sets its changed flag) unless
  // the address is already the one held. The commit stores the block's content (its
  // change records) first and then records it here. Internal "Tree not loaded" before the first read.
  StateResult<void> set_delta_block(const Hash& address, std::uint32_t count,
                                    std::source_location loc = std::source_location::current());
  // Changes the loaded tree header in one write section (compare and change together, so
  // no change made by another task in between is overwritten). Internal "Tree not loaded"
  // before the first read.
  template <class F>
  StateResult<void> update_tree_header(F&& change, std::source_location loc = std::source_location::current()) {
    std::unique_lock guard(list_lock_);
    if (!tree_) return tree_not_loaded(loc);
    std::forward<F>(change)(*tree_);
    return {};
  }
  // The hash lists as held (empty until loaded).
  std::shared_ptr<const std::vector<std::uint8_t>> node_block_hashes() const;
  std::shared_ptr<const std::vector<std::uint8_t>> file_metadata_hashes() const;
  void set_node_block_hashes(std::shared_ptr<const std::vector<std::uint8_t>> list);
  void set_file_metadata_hashes(std::shared_ptr<const std::vector<std::uint8_t>> list);

  // Counts every change of the record made through the setters above; the writer
  // compares it before and after a write to keep the modified bit of changes made meanwhile.
  std::uint64_t change_count() const;
  // Sets the tree address and the magic and version of a record about to be written, and
  // returns the copy to store (flags without the modified bit). Not counted as a change.
  StateRecord prepare_record_for_write(const std::optional<Hash>& tree_address);
  // Clears the modified bit when no change was counted since `changes`; true when cleared.
  bool clear_modified_if_unchanged(std::uint64_t changes);

  // -- Reads ----------------------------------------------------------------------------
  // Loads the tree header on first use (a new one for a state whose tree was never
  // stored, with one empty block entry); later calls return the one held.
  static asio::awaitable<StateResult<TreeHeader>> read_tree_header(StateRef state, Repository repository);
  // Moves the size and hash the commit's rehash left in the root node's entry into the
  // tree header (root size and root hash; changed flag and the state's modified bit set
  // when the hash differs), and zeroes them in the entry; the entry's address context
  // stays. Nothing happens while block 0 is not in memory. Fails only when the tree
  // header cannot be loaded.
  static asio::awaitable<StateResult<void>> update_tree_root_hash(StateRef state, Repository repository);
  // The block's handle, from the cache or loaded. Internal "Invalid block index: {}" at or
  // above the block count.
  static asio::awaitable<StateResult<NodeBlockHandle>> block(StateRef state, Repository repository,
                                                             std::uint64_t index);
  // As block, without the fast path; none on any failure.
  static asio::awaitable<std::optional<NodeBlockHandle>> try_block(StateRef state, Repository repository,
                                                                   std::uint64_t index);
  // As block, with the block's names loaded.
  static asio::awaitable<StateResult<NodeBlockHandle>> block_ref(StateRef state, Repository repository,
                                                                 std::uint64_t index);
  // A copy of the node's entry. Internal "Invalid node" for 0xFFFFFFFF.
  static asio::awaitable<StateResult<node::Node>> node(StateRef state, Repository repository, std::uint32_t id);
  // The node's name, sharing the block's name store (the block stays read-locked while the
  // guard lives). Context "Node name" when the name is not valid.
  static asio::awaitable<StateResult<node::NodeNameGuard>> node_name_view(StateRef state, Repository repository,
                                                                          std::uint32_t id);
  // The node's name as an owned text. Context "Node name" when the name is not valid.
  static asio::awaitable<StateResult<std::string>> node_name_owned(StateRef state, Repository repository,
                                                                   std::uint32_t id);
  // The node's path below the ancestor (the ancestor's own name not included); none when
  // the parent chain meets 0 or 0xFFFFFFFF before the ancestor. A parent chain that runs
  // in a circle fails with InvalidNodeHierarchy {node: the id met again, expected_parent:
  // the ancestor, actual_parent: the id met again}. A name failure gets "Node name".
  static asio::awaitable<StateResult<std::optional<util::path::NodePath>>> node_path(StateRef state,
                                                                                     Repository repository,
                                                                                     std::uint32_t id,
                                                                                     std::uint32_t ancestor);
  // The node's path from the root as text; empty for the root and for a node cut off
  // from the tree.
  static asio::awaitable<StateResult<std::string>> node_path_string(StateRef state, Repository repository,
                                                                    std::uint32_t id);

  // -- Children (state_children.cpp) ------------------------------------------------------
  // The ids of the node's children in chain order, each link checked (parent and cycle);
  // the walk ends at 0, 0xFFFFFFFF or the stop id. A file has none; a link lists the
  // children of its target node in the linked state.
  static asio::awaitable<StateResult<std::vector<std::uint32_t>>> child_ids(StateRef state, Repository repository,
                                                                            std::uint32_t id,
                                                                            std::optional<std::uint32_t> stop = {});
  // As child_ids, each id with its stored name hash.
  static asio::awaitable<StateResult<std::vector<std::pair<std::uint32_t, std::uint64_t>>>> children_with_hashes(
      StateRef state, Repository repository, std::uint32_t id);
  // Whether a child of the node carries Dirty / Staged. Context "Node not found".
  static asio::awaitable<StateResult<bool>> has_dirty_child(StateRef state, Repository repository,
                                                            std::uint32_t id);
  static asio::awaitable<StateResult<bool>> has_staged_child(StateRef state, Repository repository,
                                                             std::uint32_t id);
  // The first child of the directory named `name`: the stored name hash must equal the
  // name's hash and the stored name must equal the name ignoring case (so two names with
  // one hash are told apart). NodeNotFound for a file, a link, or no such child.
  static asio::awaitable<StateResult<std::uint32_t>> find_child(StateRef state, Repository repository,
                                                                std::uint32_t directory, std::string_view name);
  // Staging's search of a directory: the first child whose stored name hash equals `hash`
  // (and, when `name` is given, whose name equals it ignoring case), searched up to the
  // stop child; none for a file or a link, or when no child matches.
  static asio::awaitable<StateResult<std::optional<std::uint32_t>>> find_child_in_directory(
      StateRef state, Repository repository, std::uint32_t directory, std::uint64_t hash,
      std::optional<std::string_view> name = {}, std::optional<std::uint32_t> stop = {});
  // The ids of the node's child chain for diagnostics: "5 -> 7 -> 9"; "<empty>" without
  // children; at most 64 ids, then " -> …(truncated)"; " -> <unreadable>" where a block
  // cannot be read, "<parent block unreadable>" when the node's own cannot. Never fails.
  static asio::awaitable<std::string> describe_child_chain(StateRef state, Repository repository, std::uint32_t id);

  // -- Path lookup (state_lookup.cpp) -------------------------------------------------------
  // The node carrying `path` ('/'-separated, relative to `start`), following link nodes
  // that components follow into their linked states. The empty path is the start node; a
  // '/' at the end is ignored; an empty component is looked up like any name.
  static asio::awaitable<StateResult<node::NodeRef>> find_path(StateRef state, Repository repository,
                                                               std::string_view path, std::uint32_t start);
  // find_path from the root.
  static asio::awaitable<StateResult<node::NodeRef>> resolve_path(StateRef state, Repository repository,
                                                                  std::string_view path);
  // A copy of the entry of the node at the path, read from the state that holds it.
  static asio::awaitable<StateResult<node::Node>> node_entry_at_path(StateRef state, Repository repository,
                                                                     std::string_view path);

  // -- Flags (state_flags.cpp) --------------------------------------------------------------
  // Writes the staged group of the node's flags: (old & 0x800F) | (requested & 0x7FE0) |
  // Staged, keeping StagedMerge / StagedMergeConflict once set; then gives Staged to each
  // ancestor up to the first that has it, and marks block 0 when the walk reaches the root.
  // Without `force`, a request whose bits are all set already changes nothing.
  static asio::awaitable<StateResult<void>> set_node_flags(StateRef state, Repository repository, std::uint32_t id,
                                                           std::uint16_t flags, bool force);
  // The same for the dirty group: (old & 0xFC17) | (requested & 0x3E8); ancestors get Dirty.
  static asio::awaitable<StateResult<void>> set_dirty_flags(StateRef state, Repository repository,
                                                            std::uint32_t id, std::uint16_t flags, bool force);
  // set_node_flags then set_dirty_flags, both forced.
  static asio::awaitable<StateResult<void>> set_flags(StateRef state, Repository repository, std::uint32_t id,
                                                      std::uint16_t staged, std::uint16_t dirty);
  // Takes the dirty mark off the node, then off each ancestor below the root none of whose
  // children is dirty any more. A staged node loses only Dirty.
  static asio::awaitable<StateResult<void>> clear_dirty_upward(StateRef state, Repository repository,
                                                               std::uint32_t id);
  // Registers a block whose entry was changed under its write lock: `was_marked` is the
  // block's dirty mark as found before it was set.
  void note_block_changed(const NodeBlockHandle& block, std::uint64_t index, bool was_marked);

  // -- Insertion (state_insert.cpp) ----------------------------------------------------------
  // Allocates a slot and links a new node named `name` as the parent's first child. The
  // entry is stored as given except parent, next sibling and name position. A stale
  // file-metadata record of a reused slot is cleared. Internal "cannot add a child to a
  // discarded node" for a discarded parent; the name's failure gets "Storing new node name".
  static asio::awaitable<StateResult<std::uint32_t>> add_child(StateRef state, Repository repository,
                                                               std::uint32_t parent, std::string name,
                                                               node::Node entry);
  // The one permit of node allocation: whoever changes the free-block list or creates a
  // block holds it.
  static asio::awaitable<StateResult<brel_base::sync::SemaphorePermit>> node_allocation_permit(StateRef state);

  // -- Discard (state_discard.cpp) ------------------------------------------------------------
  // Discards the node and, when `recursive`, its subtree; with `free` the slots go back to
  // their blocks' free lists. A node freed here must already be out of its parent's chain
  // and not discarded already; the root is never freed. With `free` the whole subtree is
  // read and checked before any slot changes: a refusal, a broken chain or a block that
  // cannot be read leaves the state as it was.
  static asio::awaitable<StateResult<DiscardCounts>> discard_node(StateRef state, Repository repository,
                                                                  std::uint32_t id, bool recursive, bool free,
                                                                  std::shared_ptr<DiscardRecorder> recorder = {});
  // Takes each listed node (once; discarded ones skipped) with its subtree out of the
  // tree: unlinks it from its parent, frees the slots and clears dirty marks upward that
  // nothing keeps any more. The root is refused; each node's subtree is checked before
  // any of its slots changes.
  static asio::awaitable<StateResult<void>> discard_nodes(StateRef state, Repository repository,
                                                          std::vector<std::uint32_t> ids);
  // Takes one node out of its parent's chain and frees its slot (its children, if any,
  // are the caller's: they go in the same pass). Refuses the root, a discarded node and a
  // node its parent's chain does not hold, changing nothing then.
  static asio::awaitable<StateResult<void>> unlink_and_free(StateRef state, Repository repository, std::uint32_t id);
  // Frees the slot of a node whose parent goes in the same pass (it is not unlinked).
  // Refuses the root and a discarded node.
  static asio::awaitable<StateResult<void>> free_detached(StateRef state, Repository repository, std::uint32_t id);

  // -- Links (state_links.cpp) ---------------------------------------------------------------
  // The stored link list (the cache is not consulted).
  static asio::awaitable<StateResult<std::vector<LinkEntry>>> load_link_list(StateRef state, Repository repository);
  // The cached list when there is one, else the stored one (not cached).
  static asio::awaitable<StateResult<std::vector<LinkEntry>>> link_list(StateRef state, Repository repository);
  // The entry with the key; LinkNotFound.
  static asio::awaitable<StateResult<LinkEntry>> find_link(StateRef state, Repository repository,
                                                           std::array<std::uint8_t, 16> link_id,
                                                           std::uint32_t node);
  // Internal "Link divergence" when the link id is listed with another signature.
  static asio::awaitable<StateResult<void>> add_link(StateRef state, Repository repository,
                                                     std::array<std::uint8_t, 16> link_id,
                                                     std::array<std::uint8_t, 16> branch, Hash signature,
                                                     std::uint32_t node, std::uint32_t value);
  static asio::awaitable<StateResult<void>> update_link(StateRef state, Repository repository,
                                                        std::array<std::uint8_t, 16> link_id, std::uint32_t node,
                                                        std::array<std::uint8_t, 16> branch, Hash signature);
  static asio::awaitable<StateResult<void>> remove_link(StateRef state, Repository repository,
                                                        std::array<std::uint8_t, 16> link_id, std::uint32_t node);
  // Writes the signature into the link node's address, then updates the list entry.
  static asio::awaitable<StateResult<void>> update_link_pin(StateRef state, Repository repository,
                                                            std::uint32_t node, std::array<std::uint8_t, 16> link_id,
                                                            std::array<std::uint8_t, 16> branch, Hash signature);
  // The path of each listed link node, in list order.
  static asio::awaitable<StateResult<std::vector<std::string>>> link_node_paths(StateRef state,
                                                                               Repository repository);
  // The hash of the stored link list; zero when none is stored.
  Hash link_list_hash() const;
  // The writer's record of the link list it stored: sets the hash with the modified bit,
  // not counted as a change (the record is written next).
  void set_written_link_list_hash(const Hash& hash);
  // A copy of the cached list; none when the list was never edited in memory.
  std::optional<std::vector<LinkEntry>> cached_link_list() const;

  // The file-metadata block of the index; a block never stored comes back all zero.
  static asio::awaitable<StateResult<FileMetadataBlockHandle>> load_file_metadata(StateRef state,
                                                                                  Repository repository,
                                                                                  std::uint64_t index);
  // The state-wide name table of old trees, loaded once.
  static asio::awaitable<StateResult<std::shared_ptr<nametable::NameTable>>> name_table(StateRef state,
                                                                                      Repository repository);
  // The stored delta block's bytes (read again on every call).
  static asio::awaitable<StateResult<brel_storage::Bytes>> load_delta_block(StateRef state, Repository repository);
  // The addresses of the stored node blocks / file-metadata blocks, in block order.
  static asio::awaitable<StateResult<std::vector<Address>>> read_node_block_list(StateRef state,
                                                                               Repository repository);
  static asio::awaitable<StateResult<std::vector<Address>>> read_file_metadata_block_list(StateRef state,
                                                                                        Repository repository);
  // The stored items of the state itself: link list, metadata and tree addresses, the
  // node-block list, file-metadata list and delta block addresses, the name table when
  // there is one, and the own address.
  static asio::awaitable<StateResult<std::vector<Address>>> own_addresses(StateRef state, Repository repository);
  // The node-block / file-metadata hash list, loaded from the store the first time when
  // the tree header names one, and widened with zeros to the block count.
  static asio::awaitable<StateResult<std::shared_ptr<const std::vector<std::uint8_t>>>> load_node_block_hashes(
      StateRef state, Repository repository, TreeHeader header);
  static asio::awaitable<StateResult<std::shared_ptr<const std::vector<std::uint8_t>>>> load_file_metadata_hashes(
      StateRef state, Repository repository, TreeHeader header);

 private:
  State();
  static std::unexpected<brel_error_set::Traced<StateError>> tree_not_loaded(std::source_location loc);
  void set_flags_locked(std::uint32_t flags);
  // Inserts a block that was loaded or created; a live block already there wins.
  NodeBlockHandle insert_block(std::uint64_t index, NodeBlockHandle block, std::uint32_t block_count,
                               bool read_from_store);
  std::optional<NodeBlockHandle> cached_block(std::uint64_t index) const;
  std::optional<FileMetadataBlockHandle> cached_file_metadata(std::uint64_t index) const;
  static asio::awaitable<StateResult<NodeBlockHandle>> load_block(StateRef state, Repository repository,
                                                                  std::uint64_t index, TreeHeader header);
  // Starts the background warm-up of the index's file-metadata block when the tree has a
  // stored one and a task permit is free.
  static asio::awaitable<std::optional<brel_base::runtime::JoinHandle<bool>>> start_file_metadata_prefetch(
      StateRef state, Repository repository, std::uint64_t index, TreeHeader header);

  // Node allocation (state_insert.cpp).
  static asio::awaitable<StateResult<std::uint32_t>> allocate_node(StateRef state, Repository repository);
  std::pair<std::uint32_t, std::uint64_t> free_head_and_count() const;
  // A free slot of the block as a node id; kNoNode when the block has none. A slot that
  // the free list or the used count names but that holds a live node fails (a damaged
  // stored state), leaving the block as it was.
  StateResult<std::uint32_t> grab_node_unused(const NodeBlockHandle& block, std::uint64_t index);
  void drop_full_free_block(std::uint64_t index, const NodeBlockHandle& block);
  std::optional<std::pair<std::uint64_t, NodeBlockHandle>> last_block_with_room() const;
  void push_free_block(std::uint64_t index, const NodeBlockHandle& block);
  StateResult<std::pair<std::uint64_t, NodeBlockHandle>> new_block();
  static asio::awaitable<void> give_back_slot(StateRef state, Repository repository, std::uint32_t id);
  static asio::awaitable<StateResult<void>> clear_stale_file_metadata(StateRef state, Repository repository,
                                                                      std::uint32_t id);
  // Runs the edit on the link-list cache under the node-list write lock, installing the
  // stored list first when there is no cache (state_links.cpp).
  template <class F>
  static asio::awaitable<StateResult<void>> edit_links(StateRef state, Repository repository, F edit);

  std::array<std::shared_ptr<brel_base::sync::Semaphore>, kSlotSemaphores> slots_;
  std::shared_ptr<brel_base::sync::Semaphore> name_table_semaphore_;
  std::shared_ptr<brel_base::sync::Semaphore> allocation_semaphore_;
  std::shared_ptr<brel_base::sync::Semaphore> node_list_semaphore_;
  std::shared_ptr<brel_base::sync::Semaphore> file_metadata_list_semaphore_;

  mutable std::shared_mutex header_lock_;
  StateRecord record_;
  std::uint64_t changes_ = 0;

  mutable std::shared_mutex list_lock_;
  std::optional<TreeHeader> tree_;
  std::vector<std::weak_ptr<node::NodeBlock>> blocks_;
  DirtyList<NodeBlockHandle> dirty_blocks_;
  std::vector<NodeBlockHandle> recent_;
  std::atomic<std::uint64_t> recent_counter_{0};
  std::vector<std::weak_ptr<FileMetadataBlock>> file_metadata_blocks_;
  DirtyList<FileMetadataBlockHandle> dirty_file_metadata_;
  std::shared_ptr<const std::vector<std::uint8_t>> node_hashes_;
  std::shared_ptr<const std::vector<std::uint8_t>> file_metadata_hashes_;
  Hash address_{};
  std::shared_ptr<nametable::NameTable> name_table_;
  bool name_hash_update_ = false;
  // The link list as edited in memory; none until the first edit.
  std::shared_ptr<std::vector<LinkEntry>> link_cache_;
};

}  // namespace brel_revision::state
