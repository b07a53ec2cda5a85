#include "brel-revision/commit_node.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-io/blocking.h"
#include "brel-io/fs.h"
#include "brel-revision/commit_rehash.h"
#include "brel-revision/infer.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/os_diff_report.h"
#include "brel-revision/state_children.h"
#include "brel-revision/util/fs.h"

namespace brel_revision::commit {

namespace {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
namespace bsync = brel_base::sync;
using es::CommitError;
using es::Traced;
using F = node::NodeFlags;

constexpr const char* kNodeBlockFailed = "Failed deserializing state block";
constexpr const char* kTaskFailed = "Recursion task failed";
constexpr std::array<std::string_view, 3> kConflictSuffixes = {"~mine", "~theirs", "~base"};

using Files = bsync::Sender<FileWorkItem>;

Traced<CommitError> task_failure(const rt::JoinError& error,
                                 std::source_location loc = std::source_location::current()) {
  return Traced<CommitError>::from_source(es::string_error(error.to_string()), kTaskFailed, loc);
}

Traced<CommitError> channel_closed(std::source_location loc = std::source_location::current()) {
  return Traced<CommitError>::from_source(es::string_error(kTaskFailed), kTaskFailed, loc);
}


// Sends progress at every tick (the first at once) until it is told to stop or cancelled.
asio::awaitable<void> progress_task(std::chrono::milliseconds interval, std::shared_ptr<CommitCounters> counters,
                                    CommitEventsRef events, std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    if (stop->load(std::memory_order_acquire)) co_return;
    events->progress(counters->snapshot());
    co_await bsync::sleep_for(interval);
  }
}

// Stops the progress task on every way out of the commit.
class ProgressGuard {
 public:
  ProgressGuard() = default;
  ProgressGuard(rt::JoinHandle<void> handle, std::shared_ptr<std::atomic<bool>> stop)
      : handle_(std::move(handle)), stop_(std::move(stop)) {}
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;
  ~ProgressGuard() { stop(); }
  void stop() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (handle_.valid()) handle_.abort();
  }

 private:
  rt::JoinHandle<void> handle_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// A subdirectory walked in a task of its own; the permit is given back when it ends.
asio::awaitable<CommitResult<void>> subdirectory_task(bsync::SemaphorePermit permit, NodeCommitSharedRef shared,
                                                      Files files, std::uint32_t node, SharedNodePath path) {
  auto held = std::move(permit);
  auto walk = commit_subtree(std::move(shared), std::move(files), node, std::move(path));
  co_return co_await std::move(walk);
}

// Other work the walk starts (a discard, a link commit), holding one of the walk's permits.
asio::awaitable<CommitResult<void>> holding_permit(bsync::SemaphorePermit permit,
                                                   asio::awaitable<CommitResult<void>> work) {
  auto held = std::move(permit);
  co_return co_await std::move(work);
}

asio::awaitable<CommitResult<void>> unsupported_link(SharedNodePath path) {
  co_return es::fail<CommitError>(
      es::NotSupported{fmt::format("committing the link node {}", path.as_str())});
}

// Frees a node below a directory staged for delete (the directory goes in the deletions
// that follow, so the node is not unlinked) and counts it as deleted.
asio::awaitable<CommitResult<void>> deferred_discard_task(immutable::RepositoryRef repository, state::StateRef state,
                                                          std::shared_ptr<CommitCounters> counters, std::uint32_t id) {
  constexpr const char* kFailed = "Failed discarding node staged for delete";
  auto read = state::State::node(state, repository, id);
  auto entry = co_await std::move(read);
  if (!entry) {
    co_return std::unexpected(es::convert<CommitError>(std::move(entry).error(),
                                                       es::Location::at(std::source_location::current(), kFailed)));
  }
  auto freeing = state::State::free_detached(state, repository, id);
  auto freed = co_await std::move(freeing);
  if (!freed) {
    co_return std::unexpected(es::convert<CommitError>(std::move(freed).error(),
                                                       es::Location::at(std::source_location::current(), kFailed)));
  }
  if ((entry->flags & F::File) != 0) {
    counters->file_count.fetch_add(1, std::memory_order_relaxed);
    counters->file_delete_count.fetch_add(1, std::memory_order_relaxed);
    if (counters->detailed) counters->deleted.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters->directory_count.fetch_add(1, std::memory_order_relaxed);
    counters->directory_delete_count.fetch_add(1, std::memory_order_relaxed);
    if (counters->detailed) counters->directories_deleted.fetch_add(1, std::memory_order_relaxed);
  }
  co_return CommitResult<void>{};
}

// The conflict side files of a resolved file; a failure is only logged.
asio::awaitable<void> remove_conflict_side_files(std::filesystem::path file) {
  if (!file.has_filename()) co_return;
  for (const std::string_view suffix : kConflictSuffixes) {
    std::filesystem::path side = file;
    side += std::string(suffix);
    auto removing = util::fs::delete_with_write_permission(side);
    auto removed = co_await std::move(removing);
    if (!removed) {
      BREL_LOG_WARN(log_targets::kCommit, "Failed to remove conflict file {}: {}", side.string(), removed.error().message());
    }
  }
}

asio::awaitable<brel_io::IoResult<brel_io::Metadata>> link_metadata(std::filesystem::path path) {
  auto job = [path = std::move(path)] { return brel_io::native_file_system()->symlink_metadata(path); };
  co_return co_await brel_io::spawn_syscall(std::move(job));
}

// The working file of a staged node, checked component by component: a node name that
// breaks the rules, or a directory above it that is a link, is refused, so that the commit
// never reads (and stores) a file from outside the working tree.
asio::awaitable<CommitResult<std::filesystem::path>> working_file(const repository::Repository& repository,
                                                                  SharedNodePath path) {
  auto root = repository.working_directory();
  if (!root) co_return es::fail<CommitError>(es::InvalidArguments{root.error()});
  auto job = [root = std::filesystem::path(*root), path] { return util::fs::working_tree_path(root, path); };
  auto checking = brel_io::spawn_syscall(std::move(job));
  auto checked = co_await std::move(checking);
  if (!checked) {
    co_return std::unexpected(Traced<CommitError>::from_source(
        es::string_error(checked.error().detail), fmt::format("Failed reading file {}", path.as_str())));
  }
  co_return std::move(*checked);
}

}  // namespace

NodeCommitSharedRef make_shared_records(const NodeCommitRequest& request) {
  auto shared = std::make_shared<NodeCommitShared>();
  shared->repository = request.repository;
  shared->store = repository::immutable_access(*request.repository);
  shared->state = request.state;
  shared->changes = std::make_shared<change::ChangeList>();
  shared->deleted = std::make_shared<NodeIdList>();
  shared->deferred = std::make_shared<NodeIdList>();
  shared->counters = request.counters ? request.counters : CommitCounters::new_operation_state();
  shared->tracker = request.tracker;
  shared->mtimes = request.mtimes;
  shared->subdirectory_permits = bsync::Semaphore::create(kSubdirectoryPermits);
  shared->events = request.events ? request.events : std::make_shared<CommitEvents>();
  shared->hooks = request.hooks;
  shared->dry_run = request.dry_run;
  return shared;
}

asio::awaitable<CommitResult<void>> commit_subtree(NodeCommitSharedRef shared, Files files, std::uint32_t node,
                                                   SharedNodePath path) {
  const auto& state = shared->state;
  const auto& store = shared->store;
  auto& counters = *shared->counters;
  auto fetch = state::State::block_ref(state, store, node / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(auto block, co_await std::move(fetch), kNodeBlockFailed);
  const node::Node self = block->read_entry(node % node::kSlotsPerBlock);
  block.reset();
  if ((self.flags & F::Staged) != 0) {
    shared->changes->push(node, self.flags);
    const F own{self.flags};
    if (own.contains(F::StagedMove) || own.contains(F::StagedCopy))
      counters.directory_move_count.fetch_add(1, std::memory_order_relaxed);
  }

  auto starting = state::StateNodeChildrenWithNameIterator::start(state, store, node);
  BREL_CO_TRY_CTX(auto children, co_await std::move(starting), kNodeBlockFailed);

  rt::TaskSet<CommitResult<void>> tasks;
  std::optional<Traced<CommitError>> loop_error;
  std::optional<Traced<CommitError>> task_error;
  std::optional<rt::JoinError> join_error;
  bool work_found = false;

  for (;;) {
    auto stepping = children.next();
    auto step = co_await std::move(stepping);
    if (!step) {
      loop_error.emplace(es::convert<CommitError>(std::move(step).error(),
                                                  es::Location::at(std::source_location::current(), kNodeBlockFailed)));
      break;
    }
    if (!*step) break;
    const std::uint32_t child = (*step)->id;
    const node::Node entry = (*step)->entry;
    const F flags{entry.flags};
    if (!flags.contains(F::Staged)) continue;
    SharedNodePath child_path = util::path::join_shared(path, (*step)->name);

    // A discard or link commit runs in a task while one of the walk's permits is free,
    // else here; either way its failure does not stop the walk.
    std::optional<asio::awaitable<CommitResult<void>>> other_work;
    if (flags.contains(F::StagedDelete)) {
      if (node::is_directory(entry.flags)) {
        if (shared->hooks.discard_directory) other_work.emplace(shared->hooks.discard_directory(shared, child));
        work_found = true;
      }
      shared->deleted->push(child);
      if (flags.contains(F::File)) {
        counters.file_total.fetch_add(1, std::memory_order_relaxed);
      } else {
        counters.directory_total.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (flags.contains(F::Link)) {
      BREL_LOG_DEBUG(log_targets::kCommit, "Before committing link node, parent node {} address {}", node,
                     brel_storage::fragment::to_string(self.address));
      if (shared->hooks.commit_link_node) {
        other_work.emplace(shared->hooks.commit_link_node(shared, std::move(child_path), child));
      } else {
        other_work.emplace(unsupported_link(std::move(child_path)));
      }
    }
    if (flags.contains(F::StagedDelete) || flags.contains(F::Link)) {
      if (!other_work) continue;
      if (auto permit = shared->subdirectory_permits->try_acquire()) {
        tasks.spawn(holding_permit(std::move(*permit), std::move(*other_work)));
        continue;
      }
      auto done = co_await std::move(*other_work);
      if (!done) task_error.emplace(std::move(done).error());
      continue;
    }
    if (flags.contains(F::File)) {
      counters.queued.fetch_add(1, std::memory_order_relaxed);
      counters.bytes_total.fetch_add(entry.size, std::memory_order_relaxed);
      counters.file_total.fetch_add(1, std::memory_order_relaxed);
      auto sending = files.send(FileWorkItem{std::move(child_path), child});
      const bool sent = co_await std::move(sending);
      if (!sent) {
        loop_error.emplace(channel_closed());
        break;
      }
      work_found = true;
      continue;
    }
    if (auto permit = shared->subdirectory_permits->try_acquire()) {
      tasks.spawn(subdirectory_task(std::move(*permit), shared, files, child, std::move(child_path)));
    } else {
      auto walk = commit_subtree(shared, files, child, std::move(child_path));
      auto walked = co_await std::move(walk);
      if (!walked) {
        loop_error.emplace(std::move(walked).error());
        break;
      }
    }
  }
  // The walk's own sender goes now, so that a consumer that waits for the channel to close
  // is not held up by this level while its tasks are drained.
  files.reset();

  while (auto joined = co_await tasks.join_next()) {
    if (!*joined) {
      join_error = std::move(joined->error());
    } else if (!**joined) {
      task_error.emplace(std::move(**joined).error());
    }
  }
  if (loop_error) co_return std::unexpected(std::move(*loop_error));
  if (task_error) co_return std::unexpected(std::move(*task_error));
  if (join_error) co_return std::unexpected(task_failure(*join_error));
  if (work_found) {
    counters.directory_count.fetch_add(1, std::memory_order_relaxed);
    counters.directory_total.fetch_add(1, std::memory_order_relaxed);
  }
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<void>> recursion_task(NodeCommitSharedRef shared, Files files, std::uint32_t node,
                                                   SharedNodePath path) {
  auto walk = commit_subtree(shared, std::move(files), node, std::move(path));
  auto result = co_await std::move(walk);
  shared->counters->discovery_complete.store(true, std::memory_order_release);
  shared->events->progress(shared->counters->snapshot());
  co_return result;
}

asio::awaitable<CommitResult<void>> content_consumer(NodeCommitSharedRef shared,
                                                     bsync::Receiver<FileWorkItem> files) {
  rt::TaskSet<CommitResult<void>> tasks;
  std::optional<Traced<CommitError>> held;
  auto collect = [&held](rt::JoinResult<CommitResult<void>> joined) {
    std::optional<Traced<CommitError>> failure;
    if (!joined) {
      failure.emplace(task_failure(joined.error()));
    } else if (!*joined) {
      failure.emplace(std::move(*joined).error());
    }
    if (failure && !held) held = std::move(failure);
  };
  while (!held) {
    auto receiving = files.recv();
    std::optional<FileWorkItem> item = co_await std::move(receiving);
    if (!item) break;
    tasks.spawn(commit_file(shared, std::move(*item)));
    while (auto done = co_await tasks.try_join_next()) collect(std::move(*done));
    while (tasks.size() > kFileTaskThreshold) {
      auto next = co_await tasks.join_next();
      if (!next) break;
      collect(std::move(*next));
    }
  }
  while (auto joined = co_await tasks.join_next()) collect(std::move(*joined));
  files.reset();
  if (held) co_return std::unexpected(std::move(*held));
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<void>> commit_file(NodeCommitSharedRef shared, FileWorkItem item) {
  const auto& state = shared->state;
  const auto& store = shared->store;
  const auto& repository = *shared->repository;
  auto& counters = *shared->counters;
  const std::uint32_t id = item.node;
  const std::uint32_t slot = id % node::kSlotsPerBlock;
  const SharedNodePath& path = item.path;

  auto fetch = state::State::block(state, store, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(auto block, co_await std::move(fetch), kNodeBlockFailed);
  const node::Node entry = block->read_entry(slot);
  const F flags{entry.flags};

  if (flags.contains(F::StagedMergeConflict)) {
    if (!flags.contains(F::StagedMergeResolved)) {
      co_return es::fail<CommitError>(es::Conflict{std::string(path.as_str())});
    }
    auto locating = working_file(repository, path);
    BREL_CO_TRY(const std::filesystem::path file, co_await std::move(locating));
    auto scanning = infer::has_conflict_markers(file, infer::MarkerScan::Strict);
    auto scanned = co_await std::move(scanning);
    if (!scanned) {
      co_return std::unexpected(Traced<CommitError>::from_source(
          es::string_error(scanned.error().message()), fmt::format("Failed reading file {}", path.as_str())));
    }
    if (*scanned) co_return es::fail<CommitError>(es::Conflict{std::string(path.as_str())});
    if (!shared->dry_run) {
      auto removing = remove_conflict_side_files(file);
      co_await std::move(removing);
    }
  }

  std::uint16_t new_mode = entry.mode;
  std::uint64_t new_size = entry.size;
  node::Address new_address = entry.address;
  std::optional<std::uint64_t> mtime;
  const bool in_view =
      !repository.filter || repository.filter->check(path, false, filter::kViewRules, true) == filter::FilterReason::NotExcluded;
  if (in_view) {
    brel_storage::fragment::Context context = entry.address.context;
    if (std::all_of(context.begin(), context.end(), [](std::uint8_t b) { return b == 0; })) context = os_diff::new_uuid_v7();
    auto locating = working_file(repository, path);
    BREL_CO_TRY(const std::filesystem::path file, co_await std::move(locating));
    auto probing = link_metadata(file);
    auto metadata = co_await std::move(probing);
    if (!metadata) {
      co_return std::unexpected(Traced<CommitError>::from_source(
          es::string_error(metadata.error().message()), fmt::format("Failed to get metadata for file {}", file.string())));
    }
    auto writing = immutable::write_file(immutable::release_options(*store), store, file, context);
    auto written = co_await std::move(writing);
    if (!written) {
      auto error = es::convert<CommitError>(std::move(written).error(), es::Location::at(std::source_location::current(),
                                                                                  "writing immutable content from file"));
      error.push_context(fmt::format("Failed writing file {} to immutable store", path.as_str()));
      co_return std::unexpected(std::move(error));
    }
    new_size = written->size;
    new_address = written->address;
    counters.bytes_transferred.fetch_add(new_size, std::memory_order_relaxed);
    if (counters.detailed) counters.files_read.fetch_add(1, std::memory_order_relaxed);
    new_mode = (metadata->is_dir() || metadata->is_symlink()) ? 0 : static_cast<std::uint16_t>(entry.mode & 1);
    mtime = util::fs::file_time_and_size(*metadata).first;
  }

  const bool content_same = new_mode == (entry.mode & 1) && new_size == entry.size &&
                            new_address.hash == entry.address.hash;
  const bool kind_changes = flags.contains(F::StagedAdd) || flags.contains(F::StagedMove) ||
                            flags.contains(F::StagedCopy) || flags.contains(F::StagedMerge);
  const bool changed = !content_same || kind_changes;
  if (changed) {
    counters.file_modify_count.fetch_add(1, std::memory_order_relaxed);
    counters.count_change(entry.flags, new_size);
    shared->changes->push(id, entry.flags);
  }
  if (changed || flags.contains(F::Staged)) {
    bool was_marked = false;
    {
      auto guard = block->write_lock();
      node::Node updated = block->entry(slot);
      if (changed) {
        updated.mode = new_mode;
        updated.unused = 0;
        updated.size = new_size;
        updated.address = new_address;
      }
      updated.flags = static_cast<std::uint16_t>(updated.flags & 0x8007);
      block->set_entry(guard, slot, updated);
      was_marked = std::exchange(block->modified, true);
    }
    state->note_block_changed(block, id / node::kSlotsPerBlock, was_marked);
  }
  if (mtime && shared->mtimes) {
    fs::realize::queue_file_mtime(*shared->mtimes, repository.instance_id, path.as_str(), *mtime);
  }
  counters.file_count.fetch_add(1, std::memory_order_relaxed);
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<void>> discard_deferred_nodes(immutable::RepositoryRef repository,
                                                           state::StateRef state, NodeIdListRef deferred,
                                                           std::shared_ptr<CommitCounters> counters) {
  const std::vector<std::uint32_t> ids = deferred->copy();
  if (ids.empty()) co_return CommitResult<void>{};
  rt::TaskSet<CommitResult<void>> tasks;
  for (const std::uint32_t id : ids) tasks.spawn(deferred_discard_task(repository, state, counters, id));
  std::optional<Traced<CommitError>> error;
  std::optional<rt::JoinError> join_error;
  while (auto joined = co_await tasks.join_next()) {
    if (!*joined) {
      join_error = std::move(joined->error());
    } else if (!**joined) {
      error.emplace(std::move(**joined).error());
    }
  }
  if (error) co_return std::unexpected(std::move(*error));
  if (join_error) co_return std::unexpected(task_failure(*join_error));
  co_return CommitResult<void>{};
}

asio::awaitable<CommitResult<void>> commit_nodes(NodeCommitRequest request) {
  BREL_LOG_INFO(log_targets::kCommit, "Fragmenting files and updating tree hashes");
  NodeCommitSharedRef shared = make_shared_records(request);
  shared->events->begin();
  auto [sender, receiver] = bsync::bounded_channel<FileWorkItem>(kFileChannelCapacity);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  ProgressGuard progress(rt::spawn(progress_task(request.event_interval, shared->counters, shared->events, stop)),
                         stop);

  auto walk = rt::spawn(recursion_task(shared, std::move(sender), request.start_node, request.root_path));
  auto content = rt::spawn(content_consumer(shared, std::move(receiver)));
  auto walked = co_await walk.join();
  auto consumed = co_await content.join();
  if (!walked) co_return std::unexpected(task_failure(walked.error()));
  if (!*walked) co_return std::unexpected(std::move(*walked).error());
  if (!consumed) co_return std::unexpected(task_failure(consumed.error()));
  if (!*consumed) co_return std::unexpected(std::move(*consumed).error());

  auto deferred = discard_deferred_nodes(shared->store, shared->state, shared->deferred, shared->counters);
  BREL_CO_CHECK(co_await std::move(deferred));
  if (shared->hooks.apply_deletions) {
    auto deletions = shared->hooks.apply_deletions(shared);
    BREL_CO_CHECK(co_await std::move(deletions));
  }

  progress.stop();
  shared->events->end(shared->counters->snapshot());

  auto rehash = rehash_node(shared->store, shared->state, 0);
  BREL_CO_CHECK(co_await std::move(rehash));
  auto root_hash = state::State::update_tree_root_hash(shared->state, shared->store);
  BREL_CO_CHECK_CTX(co_await std::move(root_hash), "Failed to update tree root hash");
  BREL_LOG_DEBUG(log_targets::kCommit, "Rehashed merkle tree");
  auto delta = write_delta_block(shared->store, shared->state, shared->changes, shared->tracker);
  BREL_CO_CHECK(co_await std::move(delta));
  co_return CommitResult<void>{};
}

}  // namespace brel_revision::commit
