#pragma once

// Dirty marking: recording in a staged state which working-tree paths the host says it
// changed, so that later staging and status work look at those paths instead of scanning
// the whole tree. Each path is compared with what the working tree holds now and marked
// modified (DirtyModify), added (DirtyAdd, with new nodes and parent directories) or
// deleted (DirtyDelete, with everything below); every ancestor of a marked node carries
// Dirty. A local addition whose entry is gone again is discarded.
//
// Working-tree safety: the working tree is only read. Paths are checked component by
// component below the working root (util::fs::working_tree_path): an entry reached
// through a symbolic link counts as absent, and a link itself counts as a file, so no
// walk ever leaves the tree.
//
// Bounded work: one path after another; a directory walk recurses through one
// heap-allocated call per directory level and keeps one listing open per level.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/filter.h"
#include "brel-revision/node.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/staged_state.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"

namespace brel_revision::dirty {

using state::Hash;
using state::StateRef;
using util::path::SharedNodePath;

template <class T>
using DirtyResult = brel_error_set::Result<T, brel_error_set::DirtyError>;

inline constexpr std::string_view kFileDirtyLogTarget = "brel_revision::file::dirty";

// The counters of one marking, raised atomically.
struct DirtyCounts {
  std::atomic<std::uint64_t> modified{0};
  std::atomic<std::uint64_t> added{0};    // new nodes (parent directories not counted)
  std::atomic<std::uint64_t> deleted{0};  // deletion marks and discarded local additions
  std::uint64_t total() const { return modified.load() + added.load() + deleted.load(); }
};

// What every step of one marking shares.
struct DirtyContext {
  state::Repository repository;  // the store of both states
  StateRef current;              // read only
  StateRef staged;               // receives the marks; may be the current state itself
  std::shared_ptr<DirtyCounts> counts = std::make_shared<DirtyCounts>();
  // Repository paths below which nothing is marked; none: no exclusion.
  std::shared_ptr<const std::vector<std::string>> excluded_prefixes;
  // Excludes paths unless `force`; null: every path visible.
  std::shared_ptr<const filter::Filter> filter;
  // The working-tree directory that the disk paths of this marking are relative to.
  std::filesystem::path working_root;
  bool force = false;
};
using DirtyContextRef = std::shared_ptr<const DirtyContext>;

// The pair of ids of one path's node in the current and in the staged state
// (node::kNoNode: the state does not hold it). The root pair is {0, 0}.
struct NodeIds {
  std::uint32_t current = node::kNoNode;
  std::uint32_t staged = node::kNoNode;
  friend bool operator==(const NodeIds&, const NodeIds&) = default;
};

// What is already known of a working-tree entry.
struct DiskStatus {
  enum class Known : std::uint8_t { Unexamined, Absent, Present };
  Known known = Known::Unexamined;
  std::uint32_t attributes = 0;   // present only
  std::uint32_t reparse_tag = 0;  // present only

  static DiskStatus unexamined() { return {}; }
  static DiskStatus absent() { return {Known::Absent, 0, 0}; }
  static DiskStatus present(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return {Known::Present, attributes, reparse_tag};
  }
  // A directory: the directory attribute without a name-surrogate reparse point (a link to
  // a directory counts as a file).
  bool is_directory() const;
};

// Walks the path's components from `start` by name hash along each state's child chain
// (a link is not entered); an id that is absent stays absent. Never fails: a read failure
// counts as "not held".
asio::awaitable<NodeIds> resolve_node_ids(state::Repository repository, StateRef current, StateRef staged,
                                          std::string_view path, NodeIds start = {0, 0});

// Marks one path. `disk_path` is the entry's path below the context's working root;
// `parent_text`, walked from the staged node `parent_start`, is where a new node's parent
// directories are found or created.
asio::awaitable<DirtyResult<void>> mark_path(DirtyContextRef context, SharedNodePath path, SharedNodePath disk_path,
                                             NodeIds ids, std::string parent_text, std::uint32_t parent_start,
                                             DiskStatus hint);

// The staged id of the directory `parent_text` below `start`, creating each missing
// directory (marked Dirty, not counted).
asio::awaitable<DirtyResult<std::uint32_t>> create_parent_directories(const DirtyContext& context,
                                                                      std::string_view parent_text,
                                                                      std::uint32_t start);

// The directory walk: marks each entry of the working-tree directory, then each child of
// the staged directory whose entry is gone.
asio::awaitable<DirtyResult<void>> mark_directory_entries(DirtyContextRef context, SharedNodePath path,
                                                          SharedNodePath disk_path, NodeIds ids);

// The deletion walk: marks the staged node `id` DirtyDelete and, for a directory, every
// child within the filter the same way, recursively; a node that holds DirtyDelete
// already is neither counted nor entered again.
asio::awaitable<DirtyResult<void>> mark_children_deleted(DirtyContextRef context, SharedNodePath path,
                                                         std::uint32_t id);

// Marks the paths (repository form) in `staged`, compared with `current` and the working
// tree. Writes the staged state, as a staged state of `current`, only when something was
// marked, and returns its address (the unchanged address when nothing was). Stores no
// anchor. Failures: the first failing path's, "Failed to serialize staged revision state".
struct MarkStateRequest {
  repository::RepositoryRef repository;
  StateRef current;
  StateRef staged;
  std::vector<SharedNodePath> paths;
  std::shared_ptr<const std::vector<std::string>> excluded_prefixes;
  bool force = false;
};
asio::awaitable<DirtyResult<Hash>> mark_state_dirty(MarkStateRequest request);

// The marker that carries dirty paths into a new staged state (commit, sync, switch): the
// given state is marked against its own revision (itself when it is a revision, the
// revision it is staged on otherwise) and the working tree of `repository`, without
// excluded prefixes.
state::MarkDirtyPaths state_marker(repository::RepositoryRef repository, bool force);

}  // namespace brel_revision::dirty
