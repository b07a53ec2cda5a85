// File information: the per-path report and the two size walks.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-revision/info.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/os_listing.h"
#include "brel-revision/revision_resolve.h"

namespace brel_revision::info {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using node::NodeFlags;
using state::State;
using state::StateRef;

namespace {

std::atomic<std::uint64_t> g_filtered_tasks{0};

template <class T>
InfoResult<T> internal(std::string message, std::source_location loc = std::source_location::current()) {
  return std::unexpected(es::convert<es::FileError>(es::fail_message(message, loc).error()));
}

bool has_rules(const filter::Filter* f) { return f && (!f->ignore_rules().empty() || !f->view_rules().empty()); }

// The path's decisions from its parent's, and whether the filter lets it through (an
// excluded path is reported).
std::pair<filter::FilterDecisions, bool> admit(const FilterRef& filter, const filter::FilterDecisions& parent,
                                               const SharedNodePath& path, bool is_dir) {
  if (!filter) return {parent, true};
  auto [decisions, reason] = filter->evaluate(parent, path, is_dir, filter::kBothLists);
  const bool excluded = filter::report_excluded(path.as_str(), reason);
  return {decisions, !excluded};
}

bool is_repository_folder(std::string_view path) { return path == ".brel" || path == ".yoz"; }

// Takes the first failure; later ones are dropped.
template <class T>
void keep_first(std::optional<es::Traced<es::FileError>>& slot, rt::JoinResult<InfoResult<T>> joined,
                std::uint64_t& sum) {
  if (!joined) {
    if (!slot) slot = es::Traced<es::FileError>::make(es::Internal::message("Internal task failure"));
    return;
  }
  if (!*joined) {
    if (!slot) slot = std::move(joined->error());
    return;
  }
  sum += **joined;
}

asio::awaitable<InfoResult<std::uint64_t>> local_walk(fs::FilesystemProviderRef provider, FilterRef filter,
                                                      SharedNodePath path, fs::FileSystemEntry entry,
                                                      filter::FilterDecisions parent);

asio::awaitable<InfoResult<std::uint64_t>> local_walk_task(brel_base::sync::SemaphorePermit permit,
                                                           fs::FilesystemProviderRef provider, FilterRef filter,
                                                           SharedNodePath path, filter::FilterDecisions parent) {
  auto walking = local_walk(std::move(provider), std::move(filter), std::move(path), fs::FileSystemEntry::directory(),
                            parent);
  auto result = co_await std::move(walking);
  permit = brel_base::sync::SemaphorePermit();
  co_return result;
}

asio::awaitable<InfoResult<std::uint64_t>> local_walk(fs::FilesystemProviderRef provider, FilterRef filter,
                                                      SharedNodePath path, fs::FileSystemEntry entry,
                                                      filter::FilterDecisions parent) {
  if (entry.kind == fs::FileSystemEntry::Kind::NotExist) co_return std::uint64_t{0};
  if (is_repository_folder(path.as_str())) co_return std::uint64_t{0};
  const bool is_dir = entry.kind == fs::FileSystemEntry::Kind::Directory;
  auto [decisions, admitted] = admit(filter, parent, path, is_dir);
  if (!admitted) co_return std::uint64_t{0};
  if (!is_dir) co_return entry.kind == fs::FileSystemEntry::Kind::File ? entry.size : std::uint64_t{0};

  auto opening = os_listing::DirectoryReader::open(provider, path, false);
  BREL_CO_TRY_CTX(os_listing::DirectoryReader reader, co_await std::move(opening),
                  es::fmt_msg("Failed to list directory: {}", path.as_str()));
  std::uint64_t sum = 0;
  rt::TaskSet<InfoResult<std::uint64_t>> tasks;
  std::optional<es::Traced<es::FileError>> first;
  for (;;) {
    auto reading = reader.next();
    std::optional<os_listing::DirectoryEntry> child = co_await std::move(reading);
    if (!child) break;
    SharedNodePath child_path = util::path::join_shared(path, child->name);
    if (child->kind == os_listing::EntryKind::Directory) {
      if (auto permit = local_walk_permits()->try_acquire()) {
        tasks.spawn(local_walk_task(std::move(*permit), provider, filter, std::move(child_path), decisions));
      } else {
        auto walking = local_walk(provider, filter, std::move(child_path), fs::FileSystemEntry::directory(), decisions);
        BREL_CO_TRY(const std::uint64_t bytes, co_await std::move(walking));
        sum += bytes;
      }
    } else if (child->kind == os_listing::EntryKind::File) {
      if (is_repository_folder(child_path.as_str())) continue;
      if (admit(filter, decisions, child_path, false).second) sum += child->size;
    }
  }
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    keep_first(first, std::move(*joined), sum);
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return sum;
}

asio::awaitable<InfoResult<std::uint64_t>> filtered_walk(StateRef state, state::Repository repository,
                                                         FilterRef filter, SharedNodePath path, std::uint32_t id,
                                                         filter::FilterDecisions decisions);

asio::awaitable<InfoResult<std::uint64_t>> filtered_walk_task(brel_base::sync::SemaphorePermit permit, StateRef state,
                                                              state::Repository repository, FilterRef filter,
                                                              SharedNodePath path, std::uint32_t id,
                                                              filter::FilterDecisions decisions) {
  auto walking = filtered_walk(std::move(state), std::move(repository), std::move(filter), std::move(path), id,
                               decisions);
  auto result = co_await std::move(walking);
  permit = brel_base::sync::SemaphorePermit();
  co_return result;
}

// The files below a directory node that the filter lets through (the directory itself
// was admitted by the caller).
asio::awaitable<InfoResult<std::uint64_t>> filtered_walk(StateRef state, state::Repository repository,
                                                         FilterRef filter, SharedNodePath path, std::uint32_t id,
                                                         filter::FilterDecisions decisions) {
  auto listing = State::child_ids(state, repository, id);
  BREL_CO_TRY_CTX(const std::vector<std::uint32_t> children, co_await std::move(listing),
                  "Failed to calculate filtered size, invalid node hierarchy");
  std::uint64_t sum = 0;
  rt::TaskSet<InfoResult<std::uint64_t>> tasks;
  std::optional<es::Traced<es::FileError>> first;
  for (const std::uint32_t child : children) {
    auto reading = State::node(state, repository, child);
    auto entry = co_await std::move(reading);
    if (!entry) co_return internal<std::uint64_t>("Failed to calculate filtered size, encountered an invalid node");
    const bool is_file = (entry->flags & NodeFlags::File) != 0;
    const bool is_link = !is_file && (entry->flags & NodeFlags::Link) != 0;
    if (is_link) continue;
    auto naming = State::node_name_owned(state, repository, child);
    BREL_CO_TRY_CTX(const std::string name, co_await std::move(naming),
                    "Failed to calculate filtered size, encountered an invalid node");
    SharedNodePath child_path = util::path::join_shared(path, name);
    auto [child_decisions, admitted] = admit(filter, decisions, child_path, !is_file);
    if (!admitted) continue;
    if (is_file) {
      sum += entry->size;
      continue;
    }
    if (auto permit = filtered_walk_permits()->try_acquire()) {
      g_filtered_tasks.fetch_add(1, std::memory_order_relaxed);
      tasks.spawn(filtered_walk_task(std::move(*permit), state, repository, filter, std::move(child_path), child,
                                     child_decisions));
    } else {
      auto walking = filtered_walk(state, repository, filter, std::move(child_path), child, child_decisions);
      BREL_CO_TRY(const std::uint64_t bytes, co_await std::move(walking));
      sum += bytes;
    }
  }
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    keep_first(first, std::move(*joined), sum);
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return sum;
}

// The working-tree file against the node: the verdict (true: differs) and the hash of the
// file's content as storing it would address it.
struct LocalHash {
  bool modified = false;
  std::array<std::uint8_t, 32> hash{};
};
asio::awaitable<InfoResult<LocalHash>> hash_local_file(const fs::FilesystemProviderRef& provider,
                                                       const state::Repository& repository, const node::Node& entry,
                                                       const SharedNodePath& path, std::uint64_t size) {
  auto cache = std::make_shared<brel_storage::write::FileHashCache>();
  auto comparing = state::compare_file_to_node(size, entry, repository, provider, path, cache);
  BREL_CO_TRY_CTX(const brel_storage::write::FileComparison verdict, co_await std::move(comparing),
                  "Failed to hash the working-tree file");
  LocalHash out;
  if (verdict == brel_storage::write::FileComparison::Equal) {
    out.hash = entry.address.hash;
    co_return out;
  }
  out.modified = verdict == brel_storage::write::FileComparison::Differs;
  if (!out.modified) co_return out;
  if (!cache->address_hash.is_set()) {
    auto addressing = brel_storage::write::compare_file_address(provider->os_path(path), cache, repository->store(),
                                                                repository->partition(), entry.address, size);
    BREL_CO_CHECK_CTX(co_await std::move(addressing), "Failed to hash the working-tree file");
  }
  if (auto h = cache->address_hash.get()) out.hash = *h;
  co_return out;
}

// The file's entry in the working tree; a failure counts as absent.
asio::awaitable<fs::FileSystemEntry> working_entry(const fs::FilesystemProviderRef& provider,
                                                   const SharedNodePath& path) {
  auto asking = provider->file_info(path);
  auto info = co_await std::move(asking);
  if (!info) co_return fs::FileSystemEntry::not_exist();
  co_return *info;
}

}  // namespace

const std::shared_ptr<brel_base::sync::Semaphore>& local_walk_permits() {
  static const auto permits = brel_base::sync::Semaphore::create(kLocalWalkPermits);
  return permits;
}
const std::shared_ptr<brel_base::sync::Semaphore>& filtered_walk_permits() {
  static const auto permits = brel_base::sync::Semaphore::create(kFilteredWalkPermits);
  return permits;
}
std::uint64_t filtered_walk_tasks_started() { return g_filtered_tasks.load(std::memory_order_relaxed); }

asio::awaitable<InfoResult<std::uint64_t>> local_size(fs::FilesystemProviderRef provider, FilterRef filter,
                                                      SharedNodePath path, filter::FilterDecisions parent) {
  BREL_LOG_DEBUG(kLogTarget, "Calculating local size");
  if (!has_rules(filter.get())) filter = nullptr;
  auto asking = working_entry(provider, path);
  const fs::FileSystemEntry entry = co_await std::move(asking);
  auto walking = local_walk(std::move(provider), std::move(filter), std::move(path), entry, parent);
  co_return co_await std::move(walking);
}

asio::awaitable<InfoResult<std::uint64_t>> filtered_size(StateRef state, state::Repository repository,
                                                         FilterRef filter, SharedNodePath path, std::uint32_t id,
                                                         filter::FilterDecisions parent) {
  BREL_LOG_DEBUG(kLogTarget, "Calculating filtered size");
  if (!has_rules(filter.get())) filter = nullptr;
  auto reading = State::node(state, repository, id);
  auto entry = co_await std::move(reading);
  if (!entry) co_return internal<std::uint64_t>("Failed to calculate filtered size, encountered an invalid node");
  const bool is_file = (entry->flags & NodeFlags::File) != 0;
  if (!is_file && (entry->flags & NodeFlags::Link) != 0) co_return std::uint64_t{0};
  filter::FilterDecisions decisions = parent;
  if (!path.is_root()) {
    auto [own, admitted] = admit(filter, parent, path, !is_file);
    if (!admitted) co_return std::uint64_t{0};
    decisions = own;
  }
  if (is_file) co_return entry->size;
  auto walking = filtered_walk(std::move(state), std::move(repository), std::move(filter), std::move(path), id,
                               decisions);
  co_return co_await std::move(walking);
}

asio::awaitable<InfoResult<void>> path_info(PathInfoInput input) {
  const state::Repository content = repository::immutable_access(*input.repository);
  const SharedNodePath& path = input.path;
  FilterRef filter = input.repository->filter;
  if (!has_rules(filter.get())) filter = nullptr;

  // 1. The node, when the state has one (in its own tree).
  std::optional<std::uint32_t> id;
  {
    auto finding = State::find_path(input.state, content, path.as_str(), 0);
    auto found = co_await std::move(finding);
    if (found && !found->is_none() && found->context == content->partition())
      id = static_cast<std::uint32_t>(found->node);
  }

  // 12. Only in the working tree (or nowhere).
  if (!id) {
    auto asking = working_entry(input.provider, path);
    const fs::FileSystemEntry on_disk = co_await std::move(asking);
    if (on_disk.kind == fs::FileSystemEntry::Kind::NotExist || on_disk.kind == fs::FileSystemEntry::Kind::Unknown)
      co_return InfoResult<void>{};
    FileInfoReport r;
    r.path = std::string(path.as_str());
    r.is_file = on_disk.kind == fs::FileSystemEntry::Kind::File;
    r.is_dir = on_disk.kind == fs::FileSystemEntry::Kind::Directory;
    r.flag_added = true;
    r.local_size = r.is_file ? on_disk.size : 0;
    if (input.events) input.events->file_info(r);
    co_return InfoResult<void>{};
  }

  // 2.-3.
  auto naming = State::node_path_string(input.state, content, *id);
  auto full_path = co_await std::move(naming);
  auto reading = State::node(input.state, content, *id);
  auto node_entry = co_await std::move(reading);
  if (!full_path || !node_entry) co_return es::fail<es::FileError>(es::FileNotFound{std::string(path.as_str())});
  const node::Node& entry = *node_entry;
  const bool is_file = (entry.flags & NodeFlags::File) != 0;
  const bool is_link = (entry.flags & NodeFlags::Link) != 0;
  FileInfoReport r;
  r.path = *full_path;
  if (is_file) r.context = entry.address.context;
  r.hash = entry.address.hash;
  r.is_file = is_file;
  r.is_dir = (entry.flags & (NodeFlags::File | NodeFlags::Link)) != NodeFlags::File;
  r.mode = entry.mode;
  BREL_LOG_DEBUG(kLogTarget, "Info local {} and filtered {}", input.local, input.filtered);

  // 7. The filter, then the sizes by kind.
  if (input.local || input.filtered) {
    filter::FilterDecisions parent{};
    if (filter && !path.is_root()) parent = filter->directory_decision(path.parent());
    bool admitted = true;
    if (!path.is_root()) admitted = admit(filter, parent, path, !is_file && !is_link).second;
    if (admitted) {
      if (is_file) {
        auto asking = working_entry(input.provider, path);
        const fs::FileSystemEntry on_disk = co_await std::move(asking);
        if (on_disk.kind == fs::FileSystemEntry::Kind::File && on_disk.size != 0) {
          auto hashing = hash_local_file(input.provider, content, entry, path, on_disk.size);
          BREL_CO_TRY(const LocalHash local, co_await std::move(hashing));
          r.local_size = on_disk.size;
          r.local_hash = local.hash;
          r.flag_modified = local.modified;
        }
        r.filter_size = entry.size;
      } else if (!is_link) {
        // Both walks at once; the local one's failure wins.
        rt::JoinHandle<InfoResult<std::uint64_t>> local_task;
        rt::JoinHandle<InfoResult<std::uint64_t>> filtered_task;
        if (input.local) local_task = rt::spawn(local_size(input.provider, filter, path, parent));
        if (input.filtered) filtered_task = rt::spawn(filtered_size(input.state, content, filter, path, *id, parent));
        std::uint64_t sizes[2] = {0, 0};
        std::optional<es::Traced<es::FileError>> first;
        if (input.local) {
          auto joining = local_task.join();
          auto joined = co_await std::move(joining);
          keep_first(first, std::move(joined), sizes[0]);
        }
        if (input.filtered) {
          auto joining = filtered_task.join();
          auto joined = co_await std::move(joining);
          keep_first(first, std::move(joined), sizes[1]);
        }
        if (first) co_return std::unexpected(std::move(*first));
        r.local_size = sizes[0];
        r.filter_size = sizes[1];
      }
    }
  }

  // 8. The working tree once more when nothing was found there yet.
  if (r.local_size == 0) {
    auto asking = working_entry(input.provider, path);
    const fs::FileSystemEntry on_disk = co_await std::move(asking);
    if (on_disk.kind == fs::FileSystemEntry::Kind::NotExist || on_disk.kind == fs::FileSystemEntry::Kind::Unknown) {
      r.flag_deleted = true;
    } else if (on_disk.kind == fs::FileSystemEntry::Kind::File && is_file && !is_link) {
      auto hashing = hash_local_file(input.provider, content, entry, path, on_disk.size);
      BREL_CO_TRY(const LocalHash local, co_await std::move(hashing));
      r.local_size = on_disk.size;
      r.local_hash = local.hash;
      r.flag_modified = local.modified;
    }
  }

  // 9.-10.
  r.size = entry.size;
  if (*id == 0) {
    auto header = State::read_tree_header(input.state, content);
    BREL_CO_TRY_CTX(const state::TreeHeader tree, co_await std::move(header), "Failed deserializing revision state");
    r.size = tree.root_size();
  }
  if (input.events) input.events->file_info(r);
  co_return InfoResult<void>{};
}

namespace {

asio::awaitable<InfoResult<void>> path_task(PathInfoInput input) {
  auto running = path_info(std::move(input));
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<InfoResult<void>> info_paths(InfoRequest request) {
  const repository::RepositoryRef& repo = request.repository;
  const state::Repository content = repository::immutable_access(*repo);

  // 1.-2. The revision's state.
  state::Hash address{};
  if (!request.revision) {
    auto anchoring = instance::load_current_anchor(repository::instance_access(*repo));
    BREL_CO_TRY_CTX(const instance::Address anchor, co_await std::move(anchoring),
                    "Failed deserializing revision state");
    address = anchor.hash;
  } else {
    auto resolving = revision::resolve(repo, *request.revision, revision::ResolveScope::LocalOnly);
    auto resolved = co_await std::move(resolving);
    if (!resolved)
      co_return es::fail<es::FileError>(es::RevisionNotFound{*request.revision});
    address = resolved->revision;
  }
  auto loading = State::load(content, address);
  BREL_CO_TRY_CTX(const StateRef state, co_await std::move(loading), "Failed deserializing revision state");

  // 3.-7. Every path in a task of its own, inside one file-system operation.
  auto starting = repo->filesystem->start_operation();
  BREL_CO_TRY_CTX(const fs::FilesystemProviderRef provider, co_await std::move(starting),
                  "Failed to start filesystem operation");
  rt::TaskSet<InfoResult<void>> tasks;
  for (const SharedNodePath& path : request.paths) {
    BREL_LOG_DEBUG(kLogTarget, "Info path: {}", path.as_str());
    tasks.spawn(path_task(PathInfoInput{path, provider, repo, state, request.local, request.filtered,
                                        request.events}));
  }
  std::optional<es::Traced<es::FileError>> first;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      if (!first) first = es::Traced<es::FileError>::make(es::Internal::message("Internal task failure"));
    } else if (!**joined && !first) {
      first = std::move((*joined)->error());
    }
  }
  auto finishing = provider->finalize(false);
  auto finished = co_await std::move(finishing);
  if (first) co_return std::unexpected(std::move(*first));
  BREL_CO_CHECK_CTX(finished, "Failed to finish filesystem operation");
  co_return InfoResult<void>{};
}

}  // namespace brel_revision::info
