#include "brel-revision/realize.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/channel.h"
#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-base/task_set.h"
#include "brel-revision/path_prefixes.h"
#include "brel-revision/stage.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_revision::realize {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using F = node::NodeFlags;

SyncProgressData SyncProgress::snapshot() const {
  SyncProgressData d;
  d.file_update = file_update.load();
  d.file_update_total = file_update_total.load();
  d.file_delete = file_delete.load();
  d.file_delete_total = file_delete_total.load();
  d.file_automerge = file_automerge.load();
  d.file_conflict = file_conflict.load();
  d.bytes_update = bytes_update.load();
  d.bytes_update_total = bytes_update_total.load();
  d.discovery_complete = discovery_complete.load();
  return d;
}

std::uint32_t event_action(std::uint32_t action) { return action >= 1 && action <= 4 ? action : 0; }

SyncFileEvent sync_file_event(const DiffEntry& change, std::uint64_t size, bool is_file) {
  return SyncFileEvent{std::string(change.path().as_str()), size,
                       event_action(static_cast<std::uint32_t>(change.kind)), is_file};
}

namespace {

es::Traced<RealizeError> internal(std::string text, std::source_location loc = std::source_location::current()) {
  return es::Traced<RealizeError>::from_message(std::move(text), loc);
}

template <class E>
es::Traced<RealizeError> with_context(es::Traced<E> error, std::string_view message,
                                      std::source_location loc = std::source_location::current()) {
  return es::convert<RealizeError>(std::move(error), es::Location::at(loc, message));
}

es::Traced<RealizeError> recursion_failed(std::source_location loc = std::source_location::current()) {
  return internal("Recursion task failed", loc);
}

template <class E>
es::Traced<RealizeError> internal_fs_error(es::Traced<E> error,
                                           std::source_location loc = std::source_location::current()) {
  return es::Traced<RealizeError>::from_source(std::move(error), "Failed during internal filesystem operation", loc);
}

void send_progress(const SyncProgressRef& progress, const RealizeEventsRef& events) {
  if (events) events->sync_progress(progress->snapshot());
}

// Ticks at once and then every interval; ended by an abort.
asio::awaitable<void> progress_task(SyncProgressRef progress, RealizeEventsRef events,
                                    std::chrono::milliseconds interval) {
  for (;;) {
    send_progress(progress, events);
    co_await brel_base::sync::sleep_for(interval);
  }
}

// One entry of the channel between discovery and the consumer.
struct RealizeEntry {
  node::Node entry;
  DiffEntry change;
};

// What every step of one realization shares.
struct Shared {
  RealizeRequest request;
  std::optional<MtimeTarget> mtime;
  stage::StageShared stage;

  bool skip() const { return request.skip_working_tree; }
  std::uint16_t merge_bits() const { return request.stage_merge ? F::StagedMerge : 0; }
  void sync_file(SyncFileEvent event) const {
    if (request.events) request.events->sync_file(event);
  }
};
using SharedRef = std::shared_ptr<const Shared>;

// Clears the path's file-mtime record (32 zero bytes); failures are dropped.
asio::awaitable<void> clear_file_mtime(const Shared& s, const SharedNodePath& path) {
  const auto& records = s.request.mtime_records;
  if (!records || !records->store || !records->writable) co_return;
  const auto key = fs::realize::file_mtime_key(records->instance, path.as_str());
  auto storing = records->store->store(records->partition, key, brel_storage::MutableValue{}, 0);
  auto stored = co_await std::move(storing);
  if (!stored) BREL_LOG_DEBUG(kLogTarget, "Failed to clear file mtime record of {}", path.as_str());
}

asio::awaitable<bool> retry_wait(const Shared& s, brel_base::retry::Backoff& backoff) {
  if (s.request.retry_sleep) {
    // The awaitable keeps references to both functions: neither may be a temporary.
    static const std::function<std::uint32_t()> random_word = brel_base::retry::thread_random_word;
    auto wait = backoff.wait(s.request.retry_sleep, random_word);
    co_return co_await std::move(wait);
  }
  auto wait = backoff.wait();
  co_return co_await std::move(wait);
}

// ---------------------------------------------------------------------------------------
// Leftovers

// The temporary files an earlier, interrupted process left in the directories this
// realization writes into are removed; they are never anyone's files. Failures are logged
// and passed over: what is left is still never reported as a user's file.
asio::awaitable<void> remove_leftovers(const Shared& s) {
  if (s.skip() || !s.request.provider->is_operating_system()) co_return;
  std::set<std::string> directories;
  for (const auto& change : *s.request.changes) {
    for (const state::DiffSide* side : {&change.old_side, &change.new_side}) {
      auto parent = side->path.parent_str();
      directories.insert(std::string(parent.value_or(std::string_view{})));
    }
  }
  for (const std::string& text : directories) {
    const SharedNodePath directory = SharedNodePath::from_text(text);
    auto opening = s.request.provider->read_dir(directory);
    auto listing = co_await std::move(opening);
    if (!listing) continue;  // not there (yet), or not ours to list
    std::vector<std::string> leftovers;
    for (;;) {
      auto stepping = listing->next_entry();
      auto next = co_await std::move(stepping);
      if (!next || !*next) break;
      const auto& [name, entry] = **next;
      if (entry.is_file() && util::fs::temp_name_kind(name) == util::fs::TempName::Leftover) leftovers.push_back(name);
    }
    for (const std::string& name : leftovers) {
      const SharedNodePath path = util::path::join_shared(directory, name);
      auto removing = s.request.provider->remove(path);
      auto removed = co_await std::move(removing);
      if (removed) {
        BREL_LOG_DEBUG(kLogTarget, "Removed leftover temporary file {}", path.as_str());
      } else {
        BREL_LOG_DEBUG(kLogTarget, "Failed to remove leftover temporary file {}: {}", path.as_str(),
                       removed.error().to_string());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Deletions

asio::awaitable<RealizeResult<void>> realize_deletion(const Shared& s, const DiffEntry& change) {
  const state::DiffSide& from = change.old_side;
  const SharedNodePath& path = from.path;
  const bool is_link = from.is_link();
  bool is_file = false;
  if (!is_link) {
    if (from.names_node()) {
      auto load = state::State::node(from.state, from.repository, from.node);
      auto entry = co_await std::move(load);
      if (!entry) co_return std::unexpected(with_context(std::move(entry.error()), "Failed deserializing state node block"));
      is_file = (entry->flags & F::File) != 0;
    } else {
      auto query = s.request.provider->file_info(path);
      auto info = co_await std::move(query);
      if (!info) co_return std::unexpected(internal_fs_error(std::move(info.error())));
      is_file = info->is_file();
    }
  }

  bool report = true;
  if (!s.skip()) {
    brel_base::retry::Backoff backoff{2, 500, 0, kRemovalRetries, 0.5f};
    for (std::uint64_t attempt = 1;; ++attempt) {
      fs::ProviderResult<void> removed;
      if (is_link) {
        auto removing = fs::remove_forced(s.request.provider, path);
        removed = co_await std::move(removing);
      } else {
        auto removing = s.request.provider->remove(path);
        removed = co_await std::move(removing);
      }
      if (removed) {
        if (!is_link) report = false;
        break;
      }
      if (!is_link && !is_file) {
        // A directory that still holds what the state does not know stays, and is neither
        // counted nor staged as deleted.
        BREL_LOG_DEBUG(kLogTarget, "Keeping directory {}: {}", path.as_str(), removed.error().to_string());
        co_return RealizeResult<void>{};
      }
      if (is_link) {
        BREL_LOG_DEBUG(kLogTarget, "Unable to unlink linked repository files at {}: {} (attempt {} of {})",
                       path.as_str(), removed.error().to_string(), attempt, kRemovalRetries);
      }
      auto wait = retry_wait(s, backoff);
      if (!co_await std::move(wait)) {
        co_return std::unexpected(
            internal(fmt::format("Failed to remove file or directory from local file system {}", path.as_str())));
      }
    }
    auto clearing = clear_file_mtime(s, path);
    co_await std::move(clearing);
  }

  s.request.progress->file_delete.fetch_add(1);
  if (report) s.sync_file(sync_file_event(change, 0, is_file));

  if (!s.request.staged) co_return RealizeResult<void>{};
  auto find = state::State::find_path(s.request.staged, s.request.repository, path.as_str(), 0);
  auto found = co_await std::move(find);
  if (!found) {
    if (found.error().inner.is<es::NodeNotFound>()) co_return RealizeResult<void>{};
    co_return std::unexpected(with_context(std::move(found.error()), "Failed to stage change"));
  }
  if (found->node <= 0) co_return RealizeResult<void>{};
  const auto index = static_cast<std::uint32_t>(found->node);
  auto marking = stage::mark_staged(s.stage, from.repository, s.request.staged, path, index, s.merge_bits(), nullptr);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(with_context(std::move(marked.error()), "Failed to stage change"));
  if (is_link) {
    const std::array<std::uint8_t, 16> link_id = from.address.context;
    auto removing = state::State::remove_link(s.request.staged, s.request.repository, link_id, index);
    auto removed = co_await std::move(removing);
    if (removed) {
      BREL_LOG_DEBUG(kLogTarget, "Removed link {} node {} from the link registry", brel_storage::fragment::to_hex(link_id), index);
    } else if (!removed.error().inner.is<es::LinkNotFound>()) {
      co_return std::unexpected(with_context(std::move(removed.error()), "Failed to remove link from the link registry"));
    }
  }
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> realize_deletions(const Shared& s) {
  std::vector<const DiffEntry*> deletions;
  for (const auto& change : *s.request.changes) {
    if (change.kind == DiffKind::Removed) deletions.push_back(&change);
  }
  std::stable_sort(deletions.begin(), deletions.end(),
                   [](const DiffEntry* a, const DiffEntry* b) { return a->path().as_str() < b->path().as_str(); });
  for (auto it = deletions.rbegin(); it != deletions.rend(); ++it) {
    auto deleting = realize_deletion(s, **it);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return deleted;
  }
  co_return RealizeResult<void>{};
}

// The ancestor directories of added and moved paths, staged as directories.
asio::awaitable<RealizeResult<void>> stage_ancestors(const Shared& s) {
  std::vector<SharedNodePath> parents;
  for (const auto& change : *s.request.changes) {
    if (change.kind != DiffKind::Added && change.kind != DiffKind::Moved) continue;
    auto parent = change.new_side.path.parent_str();
    if (!parent || parent->empty()) continue;
    parents.push_back(SharedNodePath::from_text(*parent));
  }
  path::PathPrefixes prefixes(std::move(parents));
  stage::StageTree tree{s.request.repository, s.request.staged, s.request.filter};
  while (auto prefix = prefixes.next()) {
    node::Node directory;
    directory.flags = s.merge_bits();
    auto staging = stage::stage_path_from_node(s.stage, directory, tree, *prefix, 0, nullptr);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(with_context(std::move(staged.error()), "Failed to stage change"));
  }
  co_return RealizeResult<void>{};
}

// ---------------------------------------------------------------------------------------
// Discovery and the entry consumer

using EntrySender = brel_base::sync::Sender<RealizeEntry>;
using EntryReceiver = brel_base::sync::Receiver<RealizeEntry>;

asio::awaitable<RealizeResult<void>> discover_changes_body(const Shared& s, EntrySender& sender) {
  for (const auto& change : *s.request.changes) {
    if (change.kind == DiffKind::Removed) continue;
    const state::DiffSide& to = change.new_side;
    auto load = state::State::node(to.state, to.repository, to.node);
    auto entry = co_await std::move(load);
    if (!entry) co_return std::unexpected(with_context(std::move(entry.error()), "Failed deserializing state node block"));
    if ((entry->flags & F::File) != 0) {
      s.request.progress->file_update_total.fetch_add(1);
      s.request.progress->bytes_update_total.fetch_add(entry->size);
    }
    auto sending = sender.send(RealizeEntry{*entry, change});
    if (!co_await std::move(sending)) co_return std::unexpected(recursion_failed());
  }
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> discover_changes(SharedRef s, EntrySender sender) {
  auto body = discover_changes_body(*s, sender);
  auto result = co_await std::move(body);
  sender.reset();
  s->request.progress->discovery_complete.store(true);
  send_progress(s->request.progress, s->request.events);
  co_return result;
}

bool included(const Shared& s, const SharedNodePath& path, bool directory_like) {
  if (!s.request.filter) return true;
  return s.request.filter->check(path, directory_like, filter::kViewRules, false) == filter::FilterReason::NotExcluded;
}

asio::awaitable<RealizeResult<void>> file_task(SharedRef s, Repository repository, SharedNodePath path,
                                               node::Node entry) {
  auto writing = realize_file(std::move(repository), s->request.provider, std::move(path), entry,
                              s->request.progress, s->mtime);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return RealizeResult<void>{};
}

using FileTasks = rt::TaskSet<RealizeResult<void>>;

asio::awaitable<RealizeResult<void>> stage_entry_change(const Shared& s, const RealizeEntry& item) {
  const DiffEntry& change = item.change;
  node::Node staged = item.entry;
  staged.flags |= s.merge_bits();
  const bool move = change.kind == DiffKind::Moved && !change.old_side.path.is_root();
  if (change.kind == DiffKind::Moved) {
    staged.flags = static_cast<std::uint16_t>((staged.flags & ~0x150) | F::StagedMove);
  }
  stage::StageTree tree{s.request.repository, s.request.staged, s.request.filter};
  if (move) {
    // The old node is staged deleted and the node staged as moved in at its new path.
    auto find = state::State::find_path(s.request.staged, s.request.repository, change.old_side.path.as_str(), 0);
    auto found = co_await std::move(find);
    if (!found && !found.error().inner.is<es::NodeNotFound>()) {
      co_return std::unexpected(with_context(std::move(found.error()), "Failed to stage change"));
    }
    if (found && found->node > 0) {
      auto marking = stage::mark_staged(s.stage, s.request.repository, s.request.staged, change.old_side.path,
                                        static_cast<std::uint32_t>(found->node), s.merge_bits(), nullptr);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::unexpected(with_context(std::move(marked.error()), "Failed to stage change"));
    }
  }
  auto staging = stage::stage_path_from_node(s.stage, staged, tree, change.new_side.path, filter::kViewRules, nullptr);
  auto done = co_await std::move(staging);
  if (!done) co_return std::unexpected(with_context(std::move(done.error()), "Failed to stage change"));
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> realize_entry(const SharedRef& s, RealizeEntry item, FileTasks& tasks) {
  const DiffEntry& change = item.change;
  const node::Node& entry = item.entry;
  const SharedNodePath& path = change.new_side.path;
  const bool is_file = (entry.flags & F::File) != 0;
  const bool is_link = (entry.flags & F::Link) != 0;
  const bool directory_like = !is_file && !is_link;
  const bool in = included(*s, path, directory_like);
  const bool has_source = change.kind == DiffKind::Moved && !change.old_side.path.is_root();
  const bool source_in = has_source && included(*s, change.old_side.path, directory_like);

  s->sync_file(SyncFileEvent{std::string(path.as_str()), entry.size,
                             event_action(static_cast<std::uint32_t>(change.kind)), is_file});

  bool moved = false;
  if (!s->skip() && has_source) {
    auto renaming = s->request.provider->rename(change.old_side.path, path);
    auto renamed = co_await std::move(renaming);
    if (renamed) {
      moved = true;
    } else {
      // What is at the target is never removed here: the node is written there below.
      BREL_LOG_DEBUG(kLogTarget, "Failed to move {} to {}: {}", change.old_side.path.as_str(), path.as_str(),
                     renamed.error().to_string());
    }
  }

  if ((!is_file || is_link) && in) {
    if (!s->skip()) {
      auto creating = s->request.provider->create_dir_all(path);
      auto created = co_await std::move(creating);
      if (!created) {
        auto query = s->request.provider->file_info(path);
        auto info = co_await std::move(query);
        if (info && info->kind != fs::FileSystemEntry::Kind::Directory) {
          co_return std::unexpected(internal(fmt::format("Failed to create directory {}", path.as_str())));
        }
      }
    }
    if (is_link && change.kind == DiffKind::Added) {
      // SEAM: the linked repository's state is brought in by link synchronisation, which
      // does not exist yet; the link's directory is created above.
      BREL_LOG_DEBUG(kLogTarget, "Link {} added; its content is synchronised by the link code", path.as_str());
    }
  } else if (is_file && !is_link && in && !s->skip()) {
    const bool in_place = moved && source_in && change.old_side.address == change.new_side.address;
    if (!in_place) {
      tasks.spawn(file_task(s, change.new_side.repository, path, entry));
    } else if ((change.old_side.mode & 1) != (entry.mode & 1)) {
      auto setting = s->request.provider->set_executable(path, (entry.mode & 1) != 0);
      auto set = co_await std::move(setting);
      if (!set) co_return std::unexpected(internal_fs_error(std::move(set.error())));
    }
  }

  if (s->request.staged) {
    auto staging = stage_entry_change(*s, item);
    auto staged = co_await std::move(staging);
    if (!staged) co_return staged;
  }
  co_return RealizeResult<void>{};
}

void keep_first(std::optional<es::Traced<RealizeError>>& first, rt::JoinResult<RealizeResult<void>> joined) {
  if (first) return;
  if (!joined) {
    first = recursion_failed();
  } else if (!*joined) {
    first = std::move(joined->error());
  }
}

asio::awaitable<RealizeResult<void>> realize_entries(SharedRef s, EntryReceiver receiver) {
  FileTasks tasks;
  std::optional<es::Traced<RealizeError>> first;
  while (!first) {
    auto receiving = receiver.recv();
    auto item = co_await std::move(receiving);
    if (!item) break;
    auto realizing = realize_entry(s, std::move(*item), tasks);
    auto realized = co_await std::move(realizing);
    if (!realized && !first) first = std::move(realized.error());
    for (;;) {
      auto trying = tasks.try_join_next();
      auto done = co_await std::move(trying);
      if (!done) break;
      keep_first(first, std::move(*done));
    }
    while (tasks.size() > kMaxFileTasks) {
      auto joining = tasks.join_next();
      auto done = co_await std::move(joining);
      if (!done) break;
      keep_first(first, std::move(*done));
    }
  }
  for (;;) {
    auto joining = tasks.join_next();
    auto done = co_await std::move(joining);
    if (!done) break;
    keep_first(first, std::move(*done));
  }
  receiver.reset();
  if (first) co_return std::unexpected(std::move(*first));
  co_return RealizeResult<void>{};
}

asio::awaitable<RealizeResult<void>> realize_phases(SharedRef s) {
  const auto& changes = *s->request.changes;
  BREL_LOG_DEBUG(kLogTarget, "Realize {} changes", changes.size());
  s->request.progress->file_delete_total.store(static_cast<std::uint64_t>(
      std::count_if(changes.begin(), changes.end(), [](const DiffEntry& c) { return c.kind == DiffKind::Removed; })));

  auto sweeping = remove_leftovers(*s);
  co_await std::move(sweeping);

  auto deleting = realize_deletions(*s);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return deleted;
  BREL_LOG_DEBUG(kLogTarget, "Deleted paths realized");

  if (s->request.staged) {
    auto staging = stage_ancestors(*s);
    auto staged = co_await std::move(staging);
    if (!staged) co_return staged;
  }

  auto [sender, receiver] = brel_base::sync::bounded_channel<RealizeEntry>(kEntryChannelCapacity);
  auto discovery = rt::spawn(discover_changes(s, std::move(sender)));
  auto consumer = rt::spawn(realize_entries(s, std::move(receiver)));
  auto joining_discovery = discovery.join();
  auto discovered = co_await std::move(joining_discovery);
  auto joining_consumer = consumer.join();
  auto consumed = co_await std::move(joining_consumer);

  BREL_LOG_DEBUG(kLogTarget, "Modified/added paths realized");
  send_progress(s->request.progress, s->request.events);

  if (!discovered) co_return std::unexpected(recursion_failed());
  if (!consumed) co_return std::unexpected(recursion_failed());
  if (!*consumed) co_return std::move(*consumed);
  if (!*discovered) co_return std::move(*discovered);
  co_return RealizeResult<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing one file node

asio::awaitable<RealizeResult<fs::FileSystemEntry>> sync_file(Repository repository, fs::FilesystemProviderRef provider,
                                                              SharedNodePath path, node::Node node,
                                                              SyncProgressRef progress) {
  auto writing = provider->write_node_file(std::move(repository), node, path);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(
        with_context(std::move(written.error()), fmt::format("Failed to sync file {}", path.as_str())));
  }
  progress->file_update.fetch_add(1);
  progress->bytes_update.fetch_add(node.size);
  co_return *written;
}

asio::awaitable<RealizeResult<fs::FileSystemEntry>> realize_file(Repository repository,
                                                                 fs::FilesystemProviderRef provider,
                                                                 SharedNodePath path, node::Node node,
                                                                 SyncProgressRef progress,
                                                                 std::optional<MtimeTarget> mtime) {
  auto writing = sync_file(std::move(repository), provider, path, node, std::move(progress));
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  if (mtime) provider->queue_file_mtime(mtime->context, path, written->is_file() ? written->mtime : 0);
  co_return written;
}

// ---------------------------------------------------------------------------------------
// Realization

asio::awaitable<RealizeResult<void>> realize(RealizeRequest request) {
  if (!request.changes) request.changes = std::make_shared<const std::vector<DiffEntry>>();
  if (!request.progress) request.progress = std::make_shared<SyncProgress>();
  auto shared = std::make_shared<Shared>();
  shared->request = std::move(request);
  const RealizeRequest& r = shared->request;
  if (r.mtime_records && !r.skip_working_tree) shared->mtime = MtimeTarget{r.mtime_records->instance};
  shared->stage.provider = r.provider;
  shared->stage.options.node_flags = shared->merge_bits();
  shared->stage.force = true;

  auto ticker = rt::spawn(progress_task(r.progress, r.events, r.progress_interval));
  auto phases = realize_phases(shared);
  auto result = co_await std::move(phases);
  ticker.abort();
  auto stopping = ticker.join();
  co_await std::move(stopping);
  co_return result;
}

}  // namespace brel_revision::realize
