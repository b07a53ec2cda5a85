// The file-stage run (paths → targets → staging driver → written staged state and
// anchor) and the stage move.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-revision/stage_files.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-base/task_set.h"
#include "brel-revision/instance_states.h"
#include "brel-revision/path.h"
#include "brel-revision/staged_state.h"
#include "brel-revision/state_lookup.h"
#include "brel-revision/state_writer.h"
#include "brel-storage/hash.h"

namespace brel_revision::file_stage {

namespace es = brel_error_set;
using node::NodeFlags;
using state::State;
using state::StateRef;
using stage::StageSharedRef;
using stage::StageTree;
using util::path::SharedNodePath;

namespace {

// Tasks of one set kept alive at once.
constexpr std::size_t kTaskLimit = 1000;

using PathTasks = brel_base::runtime::TaskSet<StageResult<node::NodeRef>>;

struct FirstError {
  std::optional<es::Traced<es::MergeError>> error;
  void store(es::Traced<es::MergeError> e) {
    if (!error) error = std::move(e);
  }
};

// Records a finished task's outcome; `record` takes a successful result.
template <class Record>
void take_outcome(FirstError& first, brel_base::runtime::JoinResult<StageResult<node::NodeRef>> joined,
                  std::string_view frame, Record&& record) {
  if (!joined) {
    first.store(es::Traced<es::MergeError>::make(
        es::Internal::message(fmt::format("{}: {}", frame, joined.error().message))));
    return;
  }
  if (!*joined) {
    first.store(std::move(joined->error()));
    return;
  }
  record(**joined);
}

std::size_t depth_of(std::string_view text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

// The text of the first `n` components.
std::string prefix_components(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) return std::string(text);
    at = slash + 1;
  }
  return std::string(text.substr(0, at == 0 ? 0 : at - 1));
}

// The deepest '/'-prefix of `path` that is a key of `known` (its node), and the rest.
struct TaskInput {
  SharedNodePath base;
  std::uint32_t node = 0;
  SharedNodePath rest;
};
TaskInput make_task_input(const std::map<std::string, std::uint32_t>& known, const SharedNodePath& path) {
  std::string_view text = path.as_str();
  for (std::size_t end = text.rfind('/'); end != std::string_view::npos && end > 0; end = text.rfind('/', end - 1)) {
    const auto found = known.find(std::string(text.substr(0, end)));
    if (found != known.end())
      return TaskInput{SharedNodePath::from_text(found->first), found->second,
                       SharedNodePath::from_text(text.substr(end + 1))};
    if (end == 0) break;
  }
  return TaskInput{SharedNodePath::root(), 0, path};
}

asio::awaitable<StageResult<node::NodeRef>> path_task(StageSharedRef shared, StageTree tree, TaskInput input,
                                                      bool no_children,
                                                      std::shared_ptr<const fs::KnownPaths> known) {
  auto staging = stage::stage_paths(std::move(shared), std::move(tree), std::move(input.base), input.node,
                                    std::move(input.rest), no_children, std::move(known));
  co_return co_await std::move(staging);
}

asio::awaitable<void> drain_finished(PathTasks& tasks, FirstError& first, std::string_view frame) {
  for (;;) {
    auto next = tasks.try_join_next();
    auto joined = co_await std::move(next);
    if (!joined) co_return;
    take_outcome(first, std::move(*joined), frame, [](const node::NodeRef&) {});
  }
}

asio::awaitable<void> report_progress(std::shared_ptr<std::atomic<bool>> stop, StageSharedRef shared,
                                      std::chrono::milliseconds interval) {
  for (;;) {
    co_await brel_base::sync::sleep_for(interval);
    if (stop->load()) co_return;
    if (shared->events) shared->events->progress(shared->counters->snapshot());
  }
}

}  // namespace

std::optional<SharedNodePath> resolve_input_path(const repository::Repository& repository, std::string_view text,
                                                 std::string_view working_directory,
                                                 const stage::StageEventsRef& events) {
  auto root = repository.working_directory();
  if (!root) return std::nullopt;
  auto relative = path::repository_relative_shared(root->string(), text, working_directory);
  if (relative) return std::move(*relative);
  if (events) events->path_ignore(text);
  BREL_LOG_DEBUG(kLogTarget, "Ignoring invalid path: {}", text);
  return std::nullopt;
}

std::vector<SharedDirectory> shared_directories(const std::vector<SharedNodePath>& targets) {
  std::vector<SharedDirectory> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string_view text = targets[i].as_str();
    const std::size_t next =
        i + 1 < targets.size() ? util::path::common_component_count(text, targets[i + 1].as_str()) : 0;
    const std::size_t previous = i > 0 ? util::path::common_component_count(text, targets[i - 1].as_str()) : 0;
    // Only proper ancestors: never the target itself.
    const std::size_t limit = std::min(next, depth_of(text) - 1);
    for (std::size_t j = previous + 1; j <= limit; ++j) out.push_back(SharedDirectory{prefix_components(text, j), j});
  }
  std::sort(out.begin(), out.end(), [](const SharedDirectory& a, const SharedDirectory& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.path < b.path;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

asio::awaitable<StageResult<void>> stage_targets(StageSharedRef shared, StageTree tree,
                                                 std::vector<SharedNodePath> targets,
                                                 std::vector<SharedDirectory> shared_ancestors,
                                                 std::chrono::milliseconds progress_interval) {
  // 1. How the shared ancestors are spelled on disk, parents before children.
  auto known = std::make_shared<fs::KnownPaths>();
  if (shared->options.case_change != stage::CaseChange::Keep) {
    if (!shared->working_directory)
      co_return es::fail<es::MergeError>(es::Internal::message("repository context has no working-tree path"));
    for (const SharedDirectory& directory : shared_ancestors) {
      auto looking = fs::find_case_variation(*shared->provider, std::string(), SharedNodePath::from_text(directory.path),
                                             known.get());
      auto found = co_await std::move(looking);
      if (found) fs::record_known_path(std::pair(directory.path, std::string(found->as_str())), *known);
    }
    BREL_LOG_DEBUG(stage::kLogTarget, "Resolved {} of {} shared ancestor prefixes", known->size(),
                   shared_ancestors.size());
  }
  const std::shared_ptr<const fs::KnownPaths> spellings = known;

  // 2. The shared ancestors' nodes, one depth at a time.
  std::map<std::string, std::uint32_t> nodes;
  FirstError first;
  for (std::size_t start = 0; start < shared_ancestors.size() && !first.error;) {
    std::size_t end = start;
    while (end < shared_ancestors.size() && shared_ancestors[end].depth == shared_ancestors[start].depth) ++end;
    PathTasks level;
    std::vector<std::string> order;
    std::map<std::size_t, std::string> spawned;
    for (std::size_t i = start; i < end && !first.error; ++i) {
      const std::string& text = shared_ancestors[i].path;
      level.spawn(path_task(shared, tree, make_task_input(nodes, SharedNodePath::from_text(text)), true, spellings));
      order.push_back(text);
      while (level.size() >= kTaskLimit) {
        auto next = level.join_next();
        auto joined = co_await std::move(next);
        if (!joined) break;
        take_outcome(first, std::move(*joined), "Failed to join pre-create task", [](const node::NodeRef&) {});
      }
    }
    for (;;) {
      auto next = level.join_next();
      auto joined = co_await std::move(next);
      if (!joined) break;
      take_outcome(first, std::move(*joined), "Failed to join pre-create task", [](const node::NodeRef&) {});
    }
    // The nodes are looked up once the level has ended (the tasks finish in any order).
    for (const std::string& text : order) {
      auto finding = State::find_path(tree.state, tree.repository, text, 0);
      auto found = co_await std::move(finding);
      if (found && !found->is_none() && found->context == tree.id()) nodes[text] = static_cast<std::uint32_t>(found->node);
    }
    start = end;
  }
  if (first.error) co_return std::unexpected(std::move(*first.error));

  // 3. One staging task per target.
  PathTasks tasks;
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<brel_base::runtime::JoinHandle<void>> progress;
  if (!targets.empty() && shared->events)
    progress.emplace(brel_base::runtime::spawn(report_progress(stop, shared, progress_interval)));
  for (const SharedNodePath& target : targets) {
    if (first.error) break;
    tasks.spawn(path_task(shared, tree, make_task_input(nodes, target), shared->options.no_children, spellings));
    {
      auto draining = drain_finished(tasks, first, "Failed to join task");
      co_await std::move(draining);
    }
    while (tasks.size() > kTaskLimit) {
      auto next = tasks.join_next();
      auto joined = co_await std::move(next);
      if (!joined) break;
      take_outcome(first, std::move(*joined), "Failed to join task", [](const node::NodeRef&) {});
    }
  }
  // 5. Every started task ends before the driver returns.
  for (;;) {
    auto next = tasks.join_next();
    auto joined = co_await std::move(next);
    if (!joined) break;
    take_outcome(first, std::move(*joined), "Failed to join task", [](const node::NodeRef&) {});
  }
  // No progress report may follow the driver's return (the end report comes next).
  stop->store(true);
  if (progress) {
    progress->abort();
    auto ending = progress->join();
    (void)co_await std::move(ending);
  }
  if (first.error) co_return std::unexpected(std::move(*first.error));
  co_return StageResult<void>{};
}

asio::awaitable<StageResult<Hash>> stage_files(FileStageRequest request) {
  const repository::RepositoryRef& repo = request.repository;
  const state::Repository content = repository::immutable_access(*repo);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*repo);

  // 1. The anchor states.
  auto loading = instance::load_anchor_states(instance, content);
  BREL_CO_TRY_CTX(const instance::AnchorStates states, co_await std::move(loading),
                  "Failed to deserialize revision state");
  const StateRef staged = states.staged ? states.staged : states.current;
  const Hash current_address = states.current->address();

  // 4.-6.
  if (request.events) request.events->begin(request.paths.size());
  BREL_LOG_DEBUG(kLogTarget, "Stage options: {}", stage::debug_text(request.options));
  auto shared = std::make_shared<stage::StageShared>();
  shared->options = request.options;
  shared->force = request.force;
  shared->events = request.events;
  shared->linked = stage::LinkedStates::make();
  shared->nested = std::make_shared<stage::NestedList>();
  shared->mtime_records = request.mtime_records;
  if (auto root = repo->working_directory()) shared->working_directory = *root;
  const StageTree tree{content, staged, repo->filter};

  // 7. The targets.
  std::vector<SharedNodePath> targets;
  for (const std::string& text : request.paths) {
    std::optional<SharedNodePath> path = resolve_input_path(*repo, text, request.working_directory, request.events);
    if (!path) continue;
    if (request.options.scan) {
      targets.push_back(std::move(*path));
      continue;
    }
    // Without a scan only what is marked dirty below the path is staged.
    const state::DirtyExpansion expansion{staged, content, repo->filter, {}, request.force};
    auto expanding = state::expand_dirty_path(expansion, std::move(*path), false);
    auto expanded = co_await std::move(expanding);
    if (!expanded) co_return std::unexpected(es::convert<es::MergeError>(std::move(expanded.error())));
    for (SharedNodePath& p : *expanded) targets.push_back(std::move(p));
  }

  // 8. Final targets: the root alone, or the top-most paths.
  const bool root = std::any_of(targets.begin(), targets.end(), [](const SharedNodePath& p) { return p.is_root(); });
  if (root) {
    targets = {SharedNodePath::root()};
  } else {
    targets = util::path::top_most_paths(std::move(targets));
  }
  std::vector<SharedDirectory> ancestors = shared_directories(targets);
  const std::size_t work = targets.size() + ancestors.size();

  // 9. Staging inside one operation of the working tree's file system.
  auto starting = repo->filesystem->start_operation();
  BREL_CO_TRY_CTX(fs::FilesystemProviderRef provider, co_await std::move(starting),
                  "Failed to start filesystem operation");
  shared->provider = provider;
  auto driving = stage_targets(shared, tree, std::move(targets), std::move(ancestors), request.progress_interval);
  auto driven = co_await std::move(driving);
  auto finishing = provider->finalize(false);
  auto finished = co_await std::move(finishing);
  BREL_CO_CHECK(driven);
  BREL_CO_CHECK_CTX(finished, "Failed to finish filesystem operation");

  // 10.-11. Nested repositories come out of the staged state.
  std::vector<std::uint32_t> nested;
  {
    std::lock_guard lock(shared->nested->lock);
    nested = std::move(shared->nested->ids);
  }
  if (!nested.empty()) {
    auto discarding = State::discard_nodes(staged, content, nested);
    BREL_CO_CHECK_CTX(co_await std::move(discarding), "Failed to discard nested repository entries");
  }

  // 12.-13.
  const stage::StageCountData count = shared->counters->snapshot();
  if (request.events) request.events->end(count);
  if (count.total == 0 && nested.empty()) co_return staged->address();

  // 14. The staged state and its anchor.
  Hash result = staged->address();
  if (work > 0 && (staged->is_modified() || shared->linked->any_flagged())) {
    const bool was_current = staged->address() == current_address;
    staged->set_revision_number(0);
    staged->set_parent(current_address);
    if (was_current) {
      staged->set_other_parent(Hash{});
      staged->set_metadata_address(Hash{});
    }
    auto writing = state::write_all(staged, content);
    BREL_CO_TRY_CTX(const Hash written, co_await std::move(writing), "Failed to serialize staged revision state");
    if (written != current_address) {
      result = written;
      if (!request.dry_run) {
        auto storing = instance::store_staged_anchor(instance, written);
        BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to serialize staged anchor");
      }
    }
    if (request.events) request.events->revision(repo->repository_id, written);
  }
  co_return result;
}

namespace {

// Every node below `directory` gets StagedAdd when it carries it already, else `flags`.
asio::awaitable<StageResult<void>> mark_moved_subtree(StateRef state, state::Repository repository,
                                                      std::uint32_t directory, std::uint16_t flags) {
  auto listing = State::child_ids(state, repository, directory);
  BREL_CO_TRY_CTX(const std::vector<std::uint32_t> children, co_await std::move(listing),
                  "Failed to mark node as staged");
  for (const std::uint32_t child : children) {
    auto reading = State::node(state, repository, child);
    BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Failed to mark node as staged");
    // A staged deletion stays a deletion, with everything below it.
    if ((entry.flags & NodeFlags::StagedDelete) == NodeFlags::StagedDelete) continue;
    const bool added = (entry.flags & NodeFlags::StagedAdd) == NodeFlags::StagedAdd;
    auto marking = State::set_node_flags(state, repository, child, added ? NodeFlags::StagedAdd : flags, true);
    BREL_CO_CHECK_CTX(co_await std::move(marking), "Failed to mark node as staged");
    if ((entry.flags & (NodeFlags::File | NodeFlags::Link)) == 0) {
      auto inner = mark_moved_subtree(state, repository, child, flags);
      BREL_CO_CHECK(co_await std::move(inner));
    }
  }
  co_return StageResult<void>{};
}

// Writes the entry under its block's write lock and registers the block as changed.
template <class Edit>
asio::awaitable<StageResult<void>> edit_node(StateRef state, state::Repository repository, std::uint32_t id,
                                             Edit edit) {
  auto reading = State::block(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(const node::NodeBlockHandle block, co_await std::move(reading),
                  "Failed deserializing state node block");
  bool was_marked;
  {
    auto guard = block->write_lock();
    node::Node e = block->entry(id % node::kSlotsPerBlock);
    edit(e);
    block->set_entry(guard, id % node::kSlotsPerBlock, e);
    was_marked = std::exchange(block->modified, true);
  }
  state->note_block_changed(block, id / node::kSlotsPerBlock, was_marked);
  co_return StageResult<void>{};
}

}  // namespace

asio::awaitable<StageResult<void>> stage_move(StageMoveRequest request) {
  const repository::RepositoryRef& repo = request.repository;
  const state::Repository content = repository::immutable_access(*repo);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*repo);
  if (request.events) request.events->begin(1);

  // 2.-4. The two paths.
  auto root = repo->working_directory();
  if (!root) co_return es::fail<es::MergeError>(es::InvalidArguments{"repository context has no working-tree path"});
  BREL_CO_TRY_CTX(const SharedNodePath from, path::repository_relative_shared(root->string(), request.from_path,
                                                                                   request.working_directory),
                  es::fmt_msg("Invalid path {}", request.from_path));
  BREL_CO_TRY_CTX(const SharedNodePath to, path::repository_relative_shared(root->string(), request.to_path,
                                                                                 request.working_directory),
                  es::fmt_msg("Invalid path {}", request.to_path));
  BREL_LOG_DEBUG(kLogTarget, "Stage move {} -> {} in repository {}", from.as_str(), to.as_str(), root->string());
  if (from.as_str() == to.as_str())
    co_return es::fail<es::MergeError>(es::Internal::message("Cannot move a path to itself"));
  // A path below the source: overlapping texts that differ (equal ones were refused above).
  if (from.is_root() || (util::path::overlaps(from.as_str(), to.as_str()) && to.as_str().size() > from.as_str().size()))
    co_return es::fail<es::MergeError>(es::Internal::message(
        fmt::format("Cannot move {} into its own subtree {}", from.as_str(), to.as_str())));

  // 5. The states.
  auto loading = instance::load_anchor_states(instance, content);
  BREL_CO_TRY_CTX(const instance::AnchorStates states, co_await std::move(loading),
                  "Failed to deserialize revision state");
  const StateRef staged = states.staged ? states.staged : states.current;
  const Hash current_address = states.current->address();

  // 7.-9. The source and the target in the staged state.
  auto finding = State::find_path(staged, content, from.as_str(), 0);
  BREL_CO_TRY_CTX(const node::NodeRef source_ref, co_await std::move(finding),
                  es::fmt_msg("Path {} does not exist in repository ", from.as_str()));
  if (source_ref.node == 0 || source_ref.is_none())
    co_return es::fail<es::MergeError>(
        es::Internal::message(fmt::format("Path {} does not exist in repository ", from.as_str())));
  if (source_ref.context != content->partition())
    co_return es::fail<es::MergeError>(
        es::Internal::message("Links not yet implemented, cannot perform actions in other repositories"));
  const std::uint32_t source = static_cast<std::uint32_t>(source_ref.node);
  auto reading = State::node(staged, content, source);
  BREL_CO_TRY_CTX(const node::Node initial, co_await std::move(reading), "Failed deserializing state node block");
  const bool source_is_dir = (initial.flags & (NodeFlags::File | NodeFlags::Link)) == 0;

  // 6. The filter (with the source's kind).
  if (!request.force && repo->filter && repo->filter->check_and_report(to, source_is_dir, filter::kBothLists))
    co_return es::fail<es::MergeError>(es::Internal::message(fmt::format("Ignored path {}", to.as_str())));

  // The target's node; none when the look-up finds the source itself (a move that only
  // changes the letter case of the name).
  auto finding_target = State::find_path(staged, content, to.as_str(), 0);
  auto target_found = co_await std::move(finding_target);
  node::NodeRef target = target_found ? *target_found : node::NodeRef{0, {}, {}};
  if (target.node == static_cast<std::int32_t>(source) && target.context == source_ref.context)
    target = node::NodeRef{0, {}, {}};

  const std::uint16_t move_flags = (initial.flags & NodeFlags::StagedAdd) == NodeFlags::StagedAdd
                                       ? NodeFlags::StagedAdd
                                       : NodeFlags::StagedMove;
  auto shared = std::make_shared<stage::StageShared>();
  shared->options.scan = true;
  shared->force = request.force;
  shared->events = request.events;
  shared->working_directory = *root;
  const StageTree tree{content, staged, repo->filter};

  // 11. Inside one operation of the working tree's file system.
  std::uint32_t new_parent = 0;
  {
    auto starting = repo->filesystem->start_operation();
    BREL_CO_TRY_CTX(fs::FilesystemProviderRef provider, co_await std::move(starting),
                    "Failed to start filesystem operation");
    shared->provider = provider;
    auto inside = [&]() -> asio::awaitable<StageResult<std::uint32_t>> {
      auto probing = provider->file_info(to);
      BREL_CO_TRY_CTX(const fs::FileSystemEntry info, co_await std::move(probing), "Failed to read the move target");
      if (info.kind == fs::FileSystemEntry::Kind::NotExist)
        co_return es::fail<es::MergeError>(
            es::Internal::message(fmt::format("Path {} does not exist in repository ", to.as_str())));
      const bool target_is_dir = info.kind == fs::FileSystemEntry::Kind::Directory;
      if (!source_is_dir && target_is_dir)
        co_return es::fail<es::MergeError>(es::Internal::message("Cannot move a file to a directory"));
      if (source_is_dir && !target_is_dir)
        co_return es::fail<es::MergeError>(es::Internal::message("Cannot move a directory to a file"));
      if (target.node != 0 && !target.is_none()) {
        BREL_LOG_DEBUG(kLogTarget, "Staging existing target node {} as deleted", target.node);
        if (target.context != content->partition())
          co_return es::fail<es::MergeError>(
              es::Internal::message("Links not yet implemented, cannot perform actions in other repositories"));
        auto deleting = stage::mark_staged(*shared, content, staged, to, static_cast<std::uint32_t>(target.node), 0,
                                           nullptr);
        BREL_CO_CHECK(co_await std::move(deleting));
      }
      const SharedNodePath parent = to.parent();
      BREL_LOG_DEBUG(kLogTarget, "New parent node path: {}/ ({})", parent.as_str(), provider->os_path(parent).string());
      // Only the parent's node is needed: its contents are not walked.
      auto staging = stage::stage_paths(shared, tree, SharedNodePath::root(), 0, parent, true, nullptr);
      BREL_CO_TRY(const node::NodeRef parent_ref, co_await std::move(staging));
      if (parent_ref.is_none() || parent_ref.context != content->partition())
        co_return es::fail<es::MergeError>(
            es::Internal::message(fmt::format("Path {} does not exist in repository ", parent.as_str())));
      co_return static_cast<std::uint32_t>(parent_ref.node);
    };
    auto running = inside();
    auto ran = co_await std::move(running);
    auto finishing = provider->finalize(false);
    auto finished = co_await std::move(finishing);
    BREL_CO_TRY(new_parent, std::move(ran));
    BREL_CO_CHECK_CTX(finished, "Failed to finish filesystem operation");
  }

  // The new parent must not lie below the node (another spelling of the path may have led
  // there): the node would become its own ancestor.
  {
    node::CycleDetector detector = node::CycleDetector::starting_at(new_parent);
    for (std::uint32_t at = new_parent; at != 0 && at != node::kNoNode;) {
      if (at == source)
        co_return es::fail<es::MergeError>(es::Internal::message(
            fmt::format("Cannot move {} into its own subtree {}", from.as_str(), to.as_str())));
      auto climbing = State::node(staged, content, at);
      BREL_CO_TRY_CTX(const node::Node up, co_await std::move(climbing), "Failed deserializing state node block");
      BREL_CO_CHECK_CTX(node::check_cycle(up.parent, detector), "Invalid node hierarchy in stage move");
      at = up.parent;
    }
  }

  // 12.-16. The node moves between child lists and takes its new name.
  auto reading_again = State::node(staged, content, source);
  BREL_CO_TRY_CTX(node::Node e, co_await std::move(reading_again), "Failed deserializing state node block");
  if (e.parent != new_parent) {
    const std::uint32_t old_parent = e.parent;
    BREL_LOG_DEBUG(kLogTarget, "Unlink node {} from previous parent node: {}", source, old_parent);
    auto reading_parent = State::node(staged, content, old_parent);
    BREL_CO_TRY_CTX(const node::Node p, co_await std::move(reading_parent), "Failed deserializing state node block");
    const std::uint32_t next = e.sibling;
    if (p.child == source) {
      BREL_LOG_DEBUG(kLogTarget, "Parent {} child node match, new child node: {}", old_parent, next);
      auto editing = edit_node(staged, content, old_parent, [next](node::Node& n) { n.child = next; });
      BREL_CO_CHECK(co_await std::move(editing));
    } else {
      BREL_LOG_DEBUG(kLogTarget, "Parent {} child node does not match, find in sibling list", old_parent);
      node::CycleDetector detector = node::CycleDetector::starting_at(old_parent);
      std::uint32_t c = (p.child == 0 || p.child == node::kNoNode) ? 0 : p.child;
      for (;;) {
        if (c == 0 || c == node::kNoNode)
          co_return es::fail<es::MergeError>(
              es::Internal::message("Node not found in child node list, inconsistent repository state"));
        auto reading_c = State::node(staged, content, c);
        BREL_CO_TRY_CTX(const node::Node ce, co_await std::move(reading_c), "Failed deserializing state node block");
        BREL_CO_CHECK_CTX(node::check_child_link(ce, c, old_parent, detector), "Invalid node hierarchy in stage walk");
        const std::uint32_t s = ce.sibling;
        if (s == 0 || s == node::kNoNode)
          co_return es::fail<es::MergeError>(
              es::Internal::message("Node not found in child node list, inconsistent repository state"));
        if (s != source) {
          BREL_LOG_DEBUG(kLogTarget, "Node {} sibling does not match, move to {}", c, s);
          c = s;
          continue;
        }
        BREL_LOG_DEBUG(kLogTarget, "Node {} sibling match, replace with new sibling {}", c, next);
        auto editing = edit_node(staged, content, c, [next](node::Node& n) { n.sibling = next; });
        BREL_CO_CHECK(co_await std::move(editing));
        break;
      }
    }
    BREL_LOG_DEBUG(kLogTarget, "Link node {} to new parent node {} child list", source, new_parent);
    std::uint32_t former_first = 0;
    auto linking = edit_node(staged, content, new_parent, [&](node::Node& n) {
      former_first = n.child;
      n.child = source;
    });
    BREL_CO_CHECK(co_await std::move(linking));
    BREL_LOG_DEBUG(kLogTarget, "Update node {} sibling node to {}", source, former_first);
    e.sibling = former_first;
  }
  BREL_LOG_DEBUG(kLogTarget, "Update node {} parent to node {}", source, new_parent);
  e.parent = new_parent;

  const std::string new_name(to.file_name());
  const bool renamed = from.file_name() != to.file_name();
  std::string store_error;
  auto writing_block = State::block_ref(staged, content, source / node::kSlotsPerBlock);
  BREL_CO_TRY_CTX(const node::NodeBlockHandle block, co_await std::move(writing_block),
                  "Failed deserializing state node block");
  bool was_marked;
  {
    auto guard = block->write_lock();
    if (renamed) {
      BREL_LOG_DEBUG(kLogTarget, "Rename node {}: {} -> {}", source, from.file_name(), new_name);
      e.name_hash = brel_storage::name_hash(new_name);
      auto stored = block->store_name(guard, new_name, e.name_offset, e.name_length);
      if (!stored) {
        store_error = stored.error().to_string();
      } else {
        e.name_offset = stored->first;
        e.name_length = stored->second;
      }
    }
    if (store_error.empty()) block->set_entry(guard, source % node::kSlotsPerBlock, e);
    was_marked = std::exchange(block->modified, true);
  }
  staged->note_block_changed(block, source / node::kSlotsPerBlock, was_marked);
  if (!store_error.empty())
    co_return es::fail<es::MergeError>(
        es::Internal::message(fmt::format("Storing renamed node name: {}", store_error)));

  // 17.-19. Flags and counts.
  auto marking = State::set_node_flags(staged, content, source, move_flags, true);
  BREL_CO_CHECK_CTX(co_await std::move(marking), "Failed to mark node as staged");
  if (source_is_dir) {
    auto subtree = mark_moved_subtree(staged, content, source, move_flags);
    BREL_CO_CHECK(co_await std::move(subtree));
  }
  const bool added = move_flags == NodeFlags::StagedAdd;
  shared->counters->add(source_is_dir ? (added ? stage::kDirectoriesAdded : stage::kDirectoriesMoved)
                                      : (added ? stage::kFilesAdded : stage::kFilesMoved));
  if (request.events) request.events->end(shared->counters->snapshot());

  // 20.-23. The staged state, its anchor and the revision report.
  const bool was_current = staged->address() == current_address;
  staged->set_parent(current_address);
  if (was_current) {
    staged->set_other_parent(Hash{});
    staged->set_metadata_address(Hash{});
  }
  auto writing = state::write_all(staged, content);
  BREL_CO_TRY_CTX(const Hash written, co_await std::move(writing), "Failed to serialize staged revision state");
  if (!request.dry_run) {
    auto storing = instance::store_staged_anchor(instance, written);
    BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to serialize staged anchor");
  }
  if (request.events) request.events->revision(repo->repository_id, written);
  co_return StageResult<void>{};
}

}  // namespace brel_revision::file_stage
