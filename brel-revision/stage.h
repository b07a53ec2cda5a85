#pragma once

// Staging: recording in the staged State what changed in the working tree.
//
// Every change is a set of bits in the NodeFlags word of a node of the staged state
// (State::set_node_flags / State::set_dirty_flags, which also mark the ancestors). The
// steps, bottom up:
//
//   mark_staged            the deletion of a node and everything below it
//   stage_path_from_node   one node at a path from a prepared entry (add, update in place,
//                          or delete and re-add when the kind changed); no disk access
//   stage_entry            one working-tree entry of a known parent directory
//   stage_directory        one working-tree directory and everything below it
//   stage_paths            one path a caller names (letter case, links, deletion)
//
// The operations above them (the file-stage run and the stage move) live in
// stage_files.h.
//
// Working-tree safety:
// - a case-only rename on disk never replaces an existing entry of the target name;
// - two entries of one directory whose names differ only in letter case cannot both map
//   onto the one node of that name: the second is reported as a path ignored (a case
//   clash) and never staged over the first;
// - link nodes are followed at most state::kMaxLinkLevels deep and never back into a
//   repository already entered on the way.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"
#include "brel-error-set/traced.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/case_variation.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/id_map.h"
#include "brel-revision/node.h"
#include "brel-revision/os_listing.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::stage {

using state::Hash;
using state::Repository;
using state::StateRef;
using util::path::SharedNodePath;
using Id = std::array<std::uint8_t, 16>;

template <class T>
using StageResult = brel_error_set::Result<T, brel_error_set::MergeError>;

inline constexpr std::string_view kLogTarget = "brel_revision::stage";

// What to do when a node's stored name differs from the name on disk only in letter case.
enum class CaseChange : std::uint32_t { Error = 0, Keep = 1, Rename = 2 };
// 1 Keep, 2 Rename, anything else Error.
CaseChange case_change_from(std::uint32_t value);

// The change a fileStageFile event reports.
enum class ChangeAction : std::uint32_t { Keep = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

struct StageOptions {
  CaseChange case_change = CaseChange::Error;
  // Bits ORed into every staged flag value (merge staging passes its merge bits).
  std::uint16_t node_flags = 0;
  // The content id of new file nodes; none: a fresh UUID each.
  std::optional<Id> file_id;
  // A directory named by a path is staged as a node only.
  bool no_children = false;
  bool scan = false;
};
// "StageOptions { case_change: Error, node_flags: 0x0, file_id: None, no_children: false, scan: true }"
std::string debug_text(const StageOptions& options);

// The words of StageCounters.
enum Counter : std::size_t {
  kDirectoriesKept = 0,
  kDirectoriesAdded = 1,
  kDirectoriesDeleted = 2,
  kDirectoriesMoved = 3,
  kDirectoriesCopied = 4,
  kFilesKept = 5,
  kFilesAdded = 6,
  kFilesDeleted = 7,
  kFilesMoved = 8,
  kFilesCopied = 9,
  kLinksKept = 10,
  kLinksAdded = 11,
  kLinksDeleted = 12,
  kDirectoriesProcessed = 13,
  kFilesProcessed = 14,
};

// The counts reported to the host: words 0-3 and 5-8, and their sum.
struct StageCountData {
  std::uint64_t directory_modify = 0;
  std::uint64_t directory_add = 0;
  std::uint64_t directory_delete = 0;
  std::uint64_t directory_move = 0;
  std::uint64_t file_modify = 0;
  std::uint64_t file_add = 0;
  std::uint64_t file_delete = 0;
  std::uint64_t file_move = 0;
  std::uint64_t total = 0;
  friend bool operator==(const StageCountData&, const StageCountData&) = default;
};

// The counters of one staging operation, shared by all its tasks; only ever incremented.
struct StageCounters {
  std::array<std::atomic<std::uint64_t>, 16> words{};
  void add(std::size_t word, std::uint64_t n = 1) { words[word].fetch_add(n); }
  std::uint64_t get(std::size_t word) const { return words[word].load(); }
  StageCountData snapshot() const;
};
using StageCountersRef = std::shared_ptr<StageCounters>;

struct StageFileEvent {
  std::optional<std::string> from_path;
  std::string path;
  ChangeAction action = ChangeAction::Keep;
  friend bool operator==(const StageFileEvent&, const StageFileEvent&) = default;
};

// What staging reports to the host. Called from any task of the operation.
class StageEvents {
 public:
  virtual ~StageEvents() = default;
  virtual void begin(std::uint64_t /*path_count*/) {}
  virtual void path_ignore(std::string_view /*path*/) {}
  virtual void file(const StageFileEvent& /*event*/) {}
  virtual void progress(const StageCountData& /*count*/) {}
  virtual void end(const StageCountData& /*count*/) {}
  virtual void revision(const Id& /*repository*/, const Hash& /*revision*/) {}
};
using StageEventsRef = std::shared_ptr<StageEvents>;

// The linked states an operation staged into, keyed (linked repository id, link node id,
// id of the repository holding the link node). Marked with a repository's id when a state
// of that repository changed.
using LinkedStates = id_map::IdMap<StateRef>;
using LinkedStatesRef = std::shared_ptr<LinkedStates>;

// Node ids of directories found to be nested repositories.
struct NestedList {
  std::mutex lock;
  std::vector<std::uint32_t> ids;
};

// What every step of one staging operation shares.
struct StageShared {
  fs::FilesystemProviderRef provider;
  // The working-tree root; none for a repository context without one.
  std::optional<std::filesystem::path> working_directory;
  StageOptions options;
  // The call's force option: nothing is excluded, staged nodes are staged again.
  bool force = false;
  StageCountersRef counters = std::make_shared<StageCounters>();
  StageEventsRef events;                                      // may be null
  LinkedStatesRef linked;                                     // may be null
  std::shared_ptr<const std::vector<std::string>> excluded;   // may be null
  std::shared_ptr<NestedList> nested;                         // may be null
  std::shared_ptr<const state::FileMtimeRecords> mtime_records;  // may be null: content compared

  void report_file(std::optional<std::string> from, std::string path, ChangeAction action) const;
  void report_ignored(std::string_view path) const;
};
using StageSharedRef = std::shared_ptr<const StageShared>;

// One repository's tree being staged: its content access, its staged state and its filter.
struct StageTree {
  Repository repository;
  StateRef state;
  std::shared_ptr<const filter::Filter> filter;  // null: every path visible

  Id id() const { return repository->partition(); }
};

// ---------------------------------------------------------------------------------------
// Marking (stage_mark.cpp)

// Stages the deletion of node `index` (at `path`) and of everything below it: counts and
// reports it, sets node_flags | StagedDelete, then DirtyDelete unless node_flags holds
// StagedMerge, and marks the repository in the linked-state map. A node already staged
// deleted is left alone with its subtree. Links are not entered.
asio::awaitable<StageResult<void>> mark_staged(const StageShared& shared, Repository repository, StateRef state,
                                               SharedNodePath path, std::uint32_t index, std::uint16_t node_flags,
                                               LinkedStatesRef change_map);

// Sets the node's dirty bits, unless node_flags holds StagedMerge.
asio::awaitable<StageResult<void>> mark_staged_dirty(Repository repository, StateRef state, std::uint32_t index,
                                                     std::uint16_t dirty_flags, std::uint16_t node_flags);

// Stages the node `record` at `path` (its parent must have a node): a new node gets
// record.flags | StagedAdd (or exactly record.flags when they hold StagedMove); an
// existing node of the same kind gets mode, size and address and the record's staged
// bits; a node of another kind is staged deleted and the new node added beside it.
// Excluded by the filter (unless forced): NodeRef::none. No dirty bits, no file event.
asio::awaitable<StageResult<node::NodeRef>> stage_path_from_node(const StageShared& shared, node::Node record,
                                                                 StageTree tree, SharedNodePath path,
                                                                 std::uint8_t filter_lists,
                                                                 LinkedStatesRef change_map);

// ---------------------------------------------------------------------------------------
// Entry staging (stage_entry.cpp)

using os_listing::DirectoryEntry;
using os_listing::EntryKind;

struct NodeLookup {
  enum class Kind : std::uint8_t { Absent, Found, Search };
  Kind kind = Kind::Search;
  std::uint32_t node = node::kNoNode;
  static NodeLookup absent() { return {Kind::Absent, node::kNoNode}; }
  static NodeLookup found(std::uint32_t id) { return {Kind::Found, id}; }
  static NodeLookup search() { return {Kind::Search, node::kNoNode}; }
};

struct StageEntryResult {
  node::NodeRef ref;
  filter::FilterDecisions match;
  static StageEntryResult none() { return {node::NodeRef::none(), {}}; }
  std::uint32_t node() const { return static_cast<std::uint32_t>(ref.node); }
};

// Whether the entry name is one of the system's own leftovers staging never records.
bool is_leftover_name(std::string_view name);

// Stages one working-tree entry of the directory node `parent_index` (at `parent_path`).
asio::awaitable<StageResult<StageEntryResult>> stage_entry(StageSharedRef shared, StageTree tree,
                                                           DirectoryEntry entry, NodeLookup lookup,
                                                           filter::FilterDecisions parent_match,
                                                           SharedNodePath parent_path, std::uint32_t parent_index);

// Whether every name (at most 64) exists, byte for byte, in the working-tree directory.
asio::awaitable<StageResult<bool>> filesystem_names_all_exist(fs::FilesystemProviderRef provider,
                                                              SharedNodePath directory,
                                                              std::vector<std::string> names);

// ---------------------------------------------------------------------------------------
// The staging walk (stage_walk.cpp)

// Walk tasks running at once, process-wide (one per processor).
const std::shared_ptr<brel_base::sync::Semaphore>& walk_permits();

// The ids of the linked repositories a walk entered on its way down, outermost first.
using LinkTrail = std::vector<Id>;

// Stages the directory node `node` and everything below it. `path` is the directory's
// working-tree path (the provider's root joined with it is read); inside a linked
// repository it goes on from the link node's place. `trail` starts with the id of the
// repository the operation started in (an empty trail is seeded with `tree`'s).
asio::awaitable<StageResult<void>> stage_directory(StageSharedRef shared, StageTree tree, SharedNodePath path,
                                                   std::uint32_t node, filter::FilterDecisions filter_state,
                                                   LinkTrail trail);

// Walks a child of the directory at `parent_path` after entry staging gave it node `node`
// (0 or 0xFFFFFFFF: nothing to walk): a directory node, or a link node whose linked tree
// is walked in the linked state.
asio::awaitable<StageResult<void>> stage_subdirectory(StageSharedRef shared, StageTree tree,
                                                      SharedNodePath parent_path, std::uint32_t node,
                                                      filter::FilterDecisions filter_state, LinkTrail trail);

// ---------------------------------------------------------------------------------------
// Staging of named paths (stage_paths.cpp)

// One link followed by resolve_link_chain.
struct LinkChainEntry {
  Repository repository;  // the repository holding the link node
  StateRef walk_state;
  Id link_id{};
  Id context{};
  Hash staged_address{};
  std::uint32_t link_node = 0;
};

struct LinkChain {
  std::vector<LinkChainEntry> entries;
  Repository repository;
  StateRef walk_state;
  StateRef staged_state;
  std::uint32_t node = 0;
};

// Follows `path` from `start` through link nodes into linked states: at most
// state::kMaxLinkLevels links ("Maximum link nesting depth exceeded"), never into a
// repository already on the chain ("Cyclic link nesting detected").
asio::awaitable<StageResult<LinkChain>> resolve_link_chain(Repository repository, StateRef walk_state,
                                                           StateRef staged_state, std::uint32_t start,
                                                           std::string_view path);

// Stages the path `path` (relative to `base_path`, whose node is `base_node`).
asio::awaitable<StageResult<node::NodeRef>> stage_paths(StageSharedRef shared, StageTree tree,
                                                        SharedNodePath base_path, std::uint32_t base_node,
                                                        SharedNodePath path, bool no_children,
                                                        std::shared_ptr<const fs::KnownPaths> known);

// Stages a path from what the working tree now holds: entry staging for an entry that
// exists, the deletion of its node for one that is gone (none: nothing).
asio::awaitable<StageResult<StageEntryResult>> stage_restored_path(StageSharedRef shared, StageTree tree,
                                                                   SharedNodePath path, SharedNodePath parent_path,
                                                                   std::uint32_t parent_index);

// A node found by path for comparing a path against the staged state: the state it lies
// in (a linked repository's for a node behind a link), the path given for the cursor, the
// node (0 the root, -1 none) and its content address (zero when it cannot be read).
struct PathCursor {
  Repository repository;
  StateRef state;
  SharedNodePath path;
  std::int32_t node = -1;
  brel_revision::node::Address address{};
};
// Never fails: a path that cannot be looked up gives node -1 in the given state.
asio::awaitable<PathCursor> resolve_path_cursor(StateRef state, Repository repository, std::string_view lookup,
                                                SharedNodePath cursor_path);

}  // namespace brel_revision::stage
