#pragma once

// Node commit: the middle of every commit. It takes a State whose tree carries staged
// nodes and brings the tree into committed form:
//   - the walk (commit_subtree) visits every staged node from the start node: a staged
//     directory gets its change record, a file goes to the content work through a bounded
//     channel, a link to the link hook, a node staged for delete onto the deleted-node list
//     (a deleted directory also to the discard hook); subdirectories, discards and link
//     commits run in tasks of their own while one of 10,000 permits is free, inline
//     otherwise;
//   - the content work (content_consumer / commit_file) writes each staged file's content
//     to the store, rewrites its entry, clears its staged bits and appends its change
//     record when it changed; at most 10,000 file tasks are outstanding;
//   - then the deferred-node pass, the deletions (hook), the tree rehash (commit_rehash.h),
//     the root hash into the tree header, and the delta block (commit_change.h).
// It sets no parents, no revision number and no metadata, and writes no state object:
// the caller does that afterwards. Nothing is rolled back on failure; the caller decides
// what to do with the State.
//
// How a caller uses it (the revision commit, merge and restore cores):
//   1. Make the counters (CommitCounters::new_operation_state), a write tracker, and the
//      events sink (CommitEvents: revisionCommitBegin 158, revisionCommitProgress 159,
//      revisionCommitEnd 160; the C layer sends them through the call's context).
//   2. Fill NodeCommitHooks: `discard_directory` (the discard of a deleted directory's
//      subtree, which adds the nodes below it to shared.deferred), `apply_deletions` (the
//      deletions pass: unlinks and frees every id of shared.deleted, appending their
//      change records to shared.changes), and, once links are committed, `commit_link_node`.
//      A hook left empty: a deleted directory is only listed, no deletions are applied (the
//      rehash then fails with "Deleted node remains after nodes were committed"), and a
//      staged link fails the commit with NotSupported.
//   3. co_await commit_nodes(request). On success every staged node is committed in memory,
//      the tree header holds the root hash and the delta block; write the state objects
//      next (state_writer.h), then await the tracker.
// The link state commit and the revision-tree commit, which have walks of their own, reuse
// the tail: discard_deferred_nodes, their deletions, commit::rehash_node
// (commit_rehash.h), State::update_tree_root_hash and commit::write_delta_block.
//
// Working-tree files are opened only by the content work: the conflict-marker scan holds a
// process-wide file permit while its file is open, and the store's file write takes its
// own; the walk opens no file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/channel.h"
#include "brel-base/sync.h"
#include "brel-error-set/traced.h"
#include "brel-revision/commit_change.h"
#include "brel-revision/commit_stats.h"
#include "brel-revision/fs/realize.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/path.h"
#include "brel-storage/write_tracker.h"

namespace brel_revision::commit {

using commit_stats::CommitCountData;
using commit_stats::CommitCounters;
using util::path::SharedNodePath;

inline constexpr std::size_t kFileChannelCapacity = 200'000;
inline constexpr std::size_t kSubdirectoryPermits = 10'000;
// The content work waits for a file task to end while more than this many are outstanding.
inline constexpr std::size_t kFileTaskThreshold = 10'000;

// u32 node ids under a lock; appended to by many tasks, read after they have ended.
class NodeIdList {
 public:
  void push(std::uint32_t id) {
    std::lock_guard guard(lock_);
    ids_.push_back(id);
  }
  std::vector<std::uint32_t> copy() const {
    std::lock_guard guard(lock_);
    return ids_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::uint32_t> ids_;
};
using NodeIdListRef = std::shared_ptr<NodeIdList>;

// One item of the file channel: a staged file for the content work.
struct FileWorkItem {
  SharedNodePath path;
  std::uint32_t node = 0;
};

// Where the commit's progress goes (the C layer sends events 158, 159 and 160). Called on
// worker threads; must not block.
class CommitEvents {
 public:
  virtual ~CommitEvents() = default;
  virtual void begin() {}
  virtual void progress(const CommitCountData& /*count*/) {}
  virtual void end(const CommitCountData& /*count*/) {}
};
using CommitEventsRef = std::shared_ptr<CommitEvents>;

struct NodeCommitShared;

// The steps of other modules that the node commit runs (see the top of this header).
struct NodeCommitHooks {
  // Started by the walk for each directory staged for delete (its id is on shared.deleted
  // already); adds the nodes below it to shared.deferred. Runs in a task while one of the
  // walk's permits is free, else inline in the walk; its failure fails the commit but does
  // not stop the walk.
  std::function<asio::awaitable<CommitResult<void>>(std::shared_ptr<const NodeCommitShared> shared,
                                                    std::uint32_t directory)>
      discard_directory;
  // Run once after the deferred-node pass (every task of the walk and content work has
  // ended): applies the deletions of shared.deleted.
  std::function<asio::awaitable<CommitResult<void>>(std::shared_ptr<const NodeCommitShared> shared)>
      apply_deletions;
  // Started by the walk for each staged link node that is not deleted (in a task or
  // inline, as discard_directory).
  std::function<asio::awaitable<CommitResult<void>>(std::shared_ptr<const NodeCommitShared> shared,
                                                    SharedNodePath path, std::uint32_t node)>
      commit_link_node;
};

// What every task of one node commit shares (made by commit_nodes; tests and the link
// state commit may make their own).
struct NodeCommitShared {
  repository::RepositoryRef repository;
  immutable::RepositoryRef store;  // immutable_access(*repository)
  state::StateRef state;
  change::ChangeListRef changes;
  NodeIdListRef deleted;   // nodes staged for delete met by the walk
  NodeIdListRef deferred;  // nodes below deleted directories (filled by discard_directory)
  std::shared_ptr<CommitCounters> counters;
  brel_storage::WriteTrackerRef tracker;            // may be null
  std::shared_ptr<fs::realize::FileMtimeQueue> mtimes;  // may be null: times not recorded
  std::shared_ptr<brel_base::sync::Semaphore> subdirectory_permits;
  CommitEventsRef events;  // may be null
  NodeCommitHooks hooks;
  bool dry_run = false;  // conflict side files are kept
};
using NodeCommitSharedRef = std::shared_ptr<const NodeCommitShared>;

struct NodeCommitRequest {
  repository::RepositoryRef repository;
  state::StateRef state;
  SharedNodePath root_path;  // the start node's path (the root: SharedNodePath::root())
  std::uint32_t start_node = 0;
  // The period of revisionCommitProgress: the call's event interval (0 -> 100 ms, 1 to 10
  // -> 10 ms, else that many ms; see CommitProgress in commit_stats.h).
  std::chrono::milliseconds event_interval{100};
  std::shared_ptr<CommitCounters> counters;  // null: a fresh one
  brel_storage::WriteTrackerRef tracker;      // may be null
  std::shared_ptr<fs::realize::FileMtimeQueue> mtimes;
  CommitEventsRef events;
  NodeCommitHooks hooks;
  bool dry_run = false;
};

// The whole node commit (steps at the top). The first failing step ends it with that
// step's error; revisionCommitEnd is sent once the walk, the content work, the deferred
// pass and the deletions have succeeded (before the rehash); the progress task stops on
// every way out.
asio::awaitable<CommitResult<void>> commit_nodes(NodeCommitRequest request);

// The shared records of a node commit from a request (empty lists, a new change list, the
// 10,000 subdirectory permits).
NodeCommitSharedRef make_shared_records(const NodeCommitRequest& request);

// The walk of one directory node and (through tasks) everything staged below it. Sends
// file items on `files`; fails with Internal "Recursion task failed" when the content
// work has gone. The tasks it starts are always awaited; the loop's own error wins over
// task errors, the last failing task's error over a cancelled task.
asio::awaitable<CommitResult<void>> commit_subtree(NodeCommitSharedRef shared,
                                                   brel_base::sync::Sender<FileWorkItem> files,
                                                   std::uint32_t node, SharedNodePath path);

// commit_subtree from the start node; then, whatever its outcome, sets
// discovery_complete and reports one progress snapshot.
asio::awaitable<CommitResult<void>> recursion_task(NodeCommitSharedRef shared,
                                                   brel_base::sync::Sender<FileWorkItem> files,
                                                   std::uint32_t node, SharedNodePath path);

// Receives file items until the channel is closed and empty, committing each in a task of
// its own (commit_file); holds the first failure, then stops receiving, awaits every task
// and drops the receiver.
asio::awaitable<CommitResult<void>> content_consumer(NodeCommitSharedRef shared,
                                                     brel_base::sync::Receiver<FileWorkItem> files);

// One staged file: conflict gate, content write, entry update, change record, counters.
asio::awaitable<CommitResult<void>> commit_file(NodeCommitSharedRef shared, FileWorkItem item);

// The deferred-node pass: frees the slot of every id on `deferred` (each in a task),
// counting a file under file_count and file_delete_count, anything else under
// directory_count and directory_delete_count. The nodes are not unlinked from their
// parents' chains. The error of the last failing task is returned.
asio::awaitable<CommitResult<void>> discard_deferred_nodes(immutable::RepositoryRef repository,
                                                           state::StateRef state, NodeIdListRef deferred,
                                                           std::shared_ptr<CommitCounters> counters);

}  // namespace brel_revision::commit
