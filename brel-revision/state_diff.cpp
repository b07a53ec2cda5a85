// The walk of the state diff, its one-sided entries and the path-scoped start.

#include "brel-revision/state_diff.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/task_set.h"
#include "brel-revision/state_children.h"
#include "brel-revision/state_lookup.h"
#include "brel-storage/fragment.h"

namespace brel_revision::state {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using NF = node::NodeFlags;
using filter::FilterDecisions;

namespace {

constexpr std::string_view kDiffLog = "brel_revision::state::diff";

bool is_directory_flags(std::uint16_t flags) { return (flags & (NF::File | NF::Link)) == 0; }

// ---------------------------------------------------------------------------------------
// Filter steps

struct Evaluated {
  FilterDecisions decisions;
  bool excluded = false;
};

// The path's decisions from its parent's; `report` sends the filterExclude report of an
// excluded path.
Evaluated evaluate_path(const DiffSettings& settings, const FilterDecisions& parent, const SharedNodePath& path,
                        bool is_dir, bool report) {
  if (!settings.filter) return {};
  auto [decisions, reason] = settings.filter->evaluate(parent, path, is_dir, settings.lists());
  const bool excluded =
      report ? filter::report_excluded(path.as_str(), reason) : reason != filter::FilterReason::NotExcluded;
  return {decisions, excluded};
}

// The decisions of a directory path, derived from the root down.
FilterDecisions directory_decisions(const DiffSettings& settings, const SharedNodePath& directory) {
  if (!settings.filter) return {};
  return settings.filter->directory_decision(directory);
}

// ---------------------------------------------------------------------------------------
// Node reads

// The entry of a side's node; none for a side without a node of a State. A read that
// fails is the error: a node that cannot be read is never taken for an absent one.
asio::awaitable<StateResult<std::optional<node::Node>>> side_entry(const DiffSide& side) {
  if (side.origin != SideOrigin::StateNode || !side.has_node() || !side.state)
    co_return std::optional<node::Node>{};
  auto task = State::node(side.state, side.repository, side.node);
  BREL_CO_TRY(const node::Node entry, co_await std::move(task));
  co_return std::optional<node::Node>(entry);
}

// The entry of `id` in a state that need not hold it: none for 0xFFFFFFFF or an id beyond
// the state's blocks; a block that cannot be read is the error.
asio::awaitable<StateResult<std::optional<node::Node>>> entry_if_present(StateRef state, Repository repository,
                                                                        std::uint32_t id) {
  if (id == node::kNoNode) co_return std::optional<node::Node>{};
  auto header = State::read_tree_header(state, repository);
  BREL_CO_CHECK(co_await std::move(header));
  if (id / node::kSlotsPerBlock >= state->block_count()) co_return std::optional<node::Node>{};
  auto task = State::node(std::move(state), std::move(repository), id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(task));
  co_return std::optional<node::Node>(entry);
}

std::string link_id_text(const LinkId& id) { return brel_storage::fragment::to_hex(id); }

// ---------------------------------------------------------------------------------------
// One-sided descendants (the directory step)

// Sends every child of the walked directory one-sided with `kind`, each followed by its
// own descendants, in chain order; excluded children are reported and skipped with their
// subtrees. `other` supplies the repository and state of the side without nodes.
asio::awaitable<StateResult<void>> send_descendants(DiffSide walked, DiffSide other, FilterDecisions parent_filter,
                                                    DiffSender sender, DiffSettingsRef settings, DiffKind kind) {
  auto start = StateNodeChildrenWithNameIterator::start(walked.state, walked.repository, walked.node);
  BREL_CO_TRY(StateNodeChildrenWithNameIterator children, co_await std::move(start));
  for (;;) {
    auto step = children.next();
    BREL_CO_TRY(auto child, co_await std::move(step));
    if (!child) break;
    SharedNodePath path = util::path::join_shared(walked.path, child->name);
    const Evaluated evaluated =
        evaluate_path(*settings, parent_filter, path, is_directory_flags(child->entry.flags), true);
    if (evaluated.excluded) continue;
    DiffSide present = DiffSide::of_node(walked.repository, walked.state, path, child->id, child->entry);
    DiffSide missing = DiffSide::absent(other.repository, other.state, path);
    auto send = kind == DiffKind::Removed
                    ? send_diff_entry(std::move(present), std::move(missing), evaluated.decisions, sender, 0,
                                      settings, kind)
                    : send_diff_entry(std::move(missing), std::move(present), evaluated.decisions, sender, 0,
                                      settings, kind);
    BREL_CO_CHECK(co_await std::move(send));
  }
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------------------
// The walk

asio::awaitable<StateResult<void>> diff_node(DiffRequest request);

using DescentSet = rt::TaskSet<StateResult<void>>;

asio::awaitable<StateResult<void>> descent_task(brel_base::sync::SemaphorePermit permit, DiffRequest request) {
  auto task = diff_node(std::move(request));
  auto result = co_await std::move(task);
  permit.release();
  co_return result;
}

// A descended pair runs as a task of its own while a state task permit is free, else in
// the walking task: the number of descent tasks under way stays bounded.
asio::awaitable<StateResult<void>> descend(DescentSet& tasks, DiffRequest request) {
  if (auto permit = task_permits()->try_acquire()) {
    tasks.spawn(descent_task(std::move(*permit), std::move(request)));
    co_return StateResult<void>{};
  }
  auto task = diff_node(std::move(request));
  co_return co_await std::move(task);
}

// The first failure of a finished descent task.
StateResult<void> take_descent(rt::JoinResult<StateResult<void>>&& done) {
  if (!done)
    return std::unexpected(
        es::Traced<StateError>::from_source(es::string_error(done.error().to_string()), "Task failure"));
  return std::move(*done);
}

asio::awaitable<StateResult<ChildNameList>> list_sorted(StateRef state, Repository repository, std::uint32_t id,
                                                        bool include_staged_deletions) {
  auto task = child_name_hashes(std::move(state), std::move(repository), id, include_staged_deletions, true);
  BREL_CO_TRY(ChildNameList list, co_await std::move(task));
  std::sort(list.children.begin(), list.children.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  co_return list;
}

asio::awaitable<StateResult<ChildNameList>> list_task(brel_base::sync::SemaphorePermit permit, StateRef state,
                                                      Repository repository, std::uint32_t id) {
  auto task = list_sorted(std::move(state), std::move(repository), id, false);
  auto result = co_await std::move(task);
  permit.release();
  co_return result;
}

// The children of both sides, sorted by name hash; the old side's listing runs as a task
// of its own while a permit is free. The old side's failure is reported first. The old
// side leaves out children staged as deleted; the new side keeps them, so that their
// removal is reported with the new node's marks.
asio::awaitable<StateResult<std::pair<ChildNameList, ChildNameList>>> list_both(const DiffSide& old_side,
                                                                               const DiffSide& new_side) {
  std::optional<rt::JoinHandle<StateResult<ChildNameList>>> old_task;
  std::optional<StateResult<ChildNameList>> old_list;
  if (auto permit = task_permits()->try_acquire()) {
    old_task = rt::spawn(
        rt::worker_handle(),
        list_task(std::move(*permit), old_side.state, old_side.repository, old_side.node));
  } else {
    auto inline_list = list_sorted(old_side.state, old_side.repository, old_side.node, false);
    old_list = co_await std::move(inline_list);
  }
  auto new_listing = list_sorted(new_side.state, new_side.repository, new_side.node, true);
  StateResult<ChildNameList> new_list = co_await std::move(new_listing);
  if (old_task) {
    auto joined = co_await old_task->join();
    if (!joined)
      co_return std::unexpected(
          es::Traced<StateError>::from_source(es::string_error(joined.error().to_string()), "Task failure"));
    old_list = std::move(*joined);
  }
  if (!*old_list) co_return std::unexpected(std::move(old_list->error()));
  if (!new_list) co_return std::unexpected(std::move(new_list.error()));
  co_return std::pair(std::move(**old_list), std::move(*new_list));
}

// A child only the new side lists.
asio::awaitable<StateResult<void>> report_new_only(const DiffRequest& request, const ChildNameList& old_list,
                                                   const ChildNameList& new_list, std::uint32_t id) {
  auto read = child_side(new_list.repository, new_list.state, request.new_path, request.new_filter, id,
                         request.settings);
  BREL_CO_TRY(ChildSideResult result, co_await std::move(read));
  auto* found = std::get_if<ChildFound>(&result);
  if (found == nullptr) co_return StateResult<void>{};
  const std::uint16_t flags = found->entry.flags;
  const DiffKind kind = node::has_all(flags, NF::StagedDelete) ? DiffKind::Removed
                        : node::has_all(flags, NF::StagedMove) ? DiffKind::Moved
                                                         : DiffKind::Added;
  SharedNodePath old_path = found->side.path;
  if (kind == DiffKind::Moved) {
    // Where the node was: its path in the old state, looked up only for a state reached
    // without a link (node ids of a linked state say nothing about the old one).
    old_path = SharedNodePath::root();
    if (request.link_depth == 0) {
      auto present = entry_if_present(old_list.state, old_list.repository, id);
      BREL_CO_TRY(const std::optional<node::Node> there, co_await std::move(present));
      if (there) {
        auto lookup = State::node_path(old_list.state, old_list.repository, id, 0);
        BREL_CO_TRY(const std::optional<util::path::NodePath> was, co_await std::move(lookup));
        if (was) old_path = was->to_shared();
      }
    }
  }
  DiffSide old_side = DiffSide::absent(old_list.repository, old_list.state, std::move(old_path));
  auto send = send_diff_entry(std::move(old_side), std::move(found->side), found->filter, request.sender, 0,
                              request.settings, kind);
  co_return co_await std::move(send);
}

// A child only the old side lists.
asio::awaitable<StateResult<void>> report_old_only(const DiffRequest& request, const ChildNameList& new_list,
                                                   ChildFound child) {
  // A node that moved within the new state keeps its id there, marked StagedMove with the
  // same content key: it is reported where it lives now.
  auto present = entry_if_present(new_list.state, new_list.repository, child.side.node);
  BREL_CO_TRY(const std::optional<node::Node> there, co_await std::move(present));
  if (there && node::has_all(there->flags, NF::StagedMove) && there->address.context == child.entry.address.context)
    co_return StateResult<void>{};
  DiffSide new_side = DiffSide::absent(new_list.repository, new_list.state, child.side.path);
  auto send = send_diff_entry(std::move(child.side), std::move(new_side), child.filter, request.sender, 0,
                              request.settings, DiffKind::Removed);
  co_return co_await std::move(send);
}

// Whether the caller may read the linked repository of a link side.
bool link_allowed(const DiffSettings& settings, const LinkId& id) {
  return settings.link_access && settings.link_access(id);
}

// A pair of which one node is a link, changed or marked: descended into the linked state
// when the caller may read it and it has changes to show, else reported as it is.
asio::awaitable<StateResult<void>> compare_link_pair(DescentSet& tasks, const DiffRequest& request, ChildFound old_child,
                                                     DiffSide new_side, node::Node new_entry, DiffKind kind,
                                                     std::uint16_t extra, FilterDecisions old_filter,
                                                     FilterDecisions new_filter) {
  const DiffSettings& settings = *request.settings;
  const SharedNodePath& path = new_side.path;
  auto report_as_is = [&]() {
    return send_diff_entry(old_child.side, new_side, {}, request.sender, extra, request.settings, kind);
  };
  bool allowed = true;
  std::optional<LinkId> refused;
  for (const node::Node* link : {&old_child.entry, &new_entry}) {
    if ((link->flags & NF::Link) == 0) continue;
    if (!link_allowed(settings, link->address.context)) {
      allowed = false;
      refused = link->address.context;
    }
  }
  if (!allowed) {
    BREL_LOG_DEBUG(kDiffLog, "Diff node {} not descended: caller not authorized for linked repository {}",
                   path.as_str(), link_id_text(*refused));
    auto send = report_as_is();
    co_return co_await std::move(send);
  }
  if (request.link_depth >= kMaxLinkLevels)
    co_return es::fail<StateError>(es::Internal::message("Maximum link nesting depth exceeded"));
  if ((new_entry.flags & NF::Link) != 0) {
    Repository linked = connect_remote(new_side.repository, new_entry.address.context);
    auto load = State::load(linked, new_entry.address.hash);
    BREL_CO_TRY_CTX(StateRef linked_state, co_await std::move(load), "Link error");
    auto staged_child = State::has_staged_child(linked_state, linked, new_entry.child);
    BREL_CO_TRY(const bool has_staged, co_await std::move(staged_child));
    if ((new_entry.flags & NF::Staged) != 0 && !has_staged) {
      BREL_LOG_DEBUG(kDiffLog, "Diff node {} has no linked changes", path.as_str());
      auto send = report_as_is();
      co_return co_await std::move(send);
    }
  }
  BREL_LOG_DEBUG(kDiffLog, "Diff node {} has linked changes, recurse diff", path.as_str());
  DiffRequest pair{old_child.side, new_side, request.sender, old_child.side.path, new_side.path,
                   old_filter,     new_filter, request.settings, request.link_depth + 1};
  auto task = descend(tasks, std::move(pair));
  co_return co_await std::move(task);
}

// A child both sides list under one name hash.
asio::awaitable<StateResult<void>> compare_pair(DescentSet& tasks, const DiffRequest& request,
                                                const ChildNameList& new_list, ChildFound old_child,
                                                std::uint32_t new_id) {
  const DiffSettings& settings = *request.settings;
  auto fetch = State::block_ref(new_list.state, new_list.repository, new_id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle block, co_await std::move(fetch));
  const node::Node new_entry = block->read_entry(new_id % node::kSlotsPerBlock);
  const node::Node& old_entry = old_child.entry;

  const bool content_equal = old_entry.address == new_entry.address;
  const bool mode_equal = old_entry.mode == new_entry.mode;
  const bool changed = !content_equal || !mode_equal;
  const bool staged = (new_entry.flags & NF::Staged) != 0;
  const bool merge = node::has_all(new_entry.flags, NF::StagedMerge);
  const bool dirty = (new_entry.flags & NF::Dirty) != 0;
  const std::uint16_t extra = changed ? DiffFlags::ContentChanged : DiffFlags::None;

  DiffSide new_side =
      DiffSide::of_node(new_list.repository, new_list.state, old_child.side.path, new_id, new_entry);
  if (node::has_all(new_entry.flags, NF::DirtyDelete) || node::has_all(new_entry.flags, NF::StagedDelete)) {
    auto send = send_diff_entry(old_child.side, std::move(new_side), old_child.filter, request.sender, 0,
                                request.settings, DiffKind::Removed);
    co_return co_await std::move(send);
  }

  std::string new_name;
  {
    auto name = node::NodeBlock::node_name(block, new_id % node::kSlotsPerBlock);
    if (!name) {
      BREL_LOG_WARN(kDiffLog, "Skipping node {} with invalid name: {}", new_id, name.error().to_string());
      co_return StateResult<void>{};
    }
    new_name = std::move(*name).into_string();
  }
  block.reset();
  new_side.path = util::path::join_shared(request.new_path, new_name);
  const bool names_differ = new_name != old_child.side.path.file_name();
  const DiffKind kind = names_differ ? DiffKind::Moved : DiffKind::Modified;

  const bool old_file = (old_entry.flags & NF::File) != 0;
  const bool new_file = (new_entry.flags & NF::File) != 0;
  if (old_file && new_file) {
    if (!(changed || staged || merge || dirty || names_differ)) co_return StateResult<void>{};
    auto send = send_diff_entry(old_child.side, std::move(new_side), {}, request.sender, extra, request.settings,
                                kind);
    co_return co_await std::move(send);
  }
  if (old_file || new_file) {
    // The type changed: the old node goes, the new one comes with its descendants.
    const Evaluated added = evaluate_path(settings, request.new_filter, new_side.path,
                                          is_directory_flags(new_entry.flags), false);
    auto removed = send_diff_entry(old_child.side, new_side, old_child.filter, request.sender, 0, request.settings,
                                   DiffKind::Removed);
    BREL_CO_CHECK(co_await std::move(removed));
    auto send = send_diff_entry(old_child.side, std::move(new_side), added.decisions, request.sender, 0,
                                request.settings, DiffKind::Added);
    co_return co_await std::move(send);
  }

  // Directories and links.
  FilterDecisions old_filter = old_child.filter;
  if ((old_entry.flags & NF::Link) != 0)
    old_filter = evaluate_path(settings, request.old_filter, old_child.side.path, true, false).decisions;
  const FilterDecisions new_filter =
      evaluate_path(settings, request.new_filter, new_side.path, true, false).decisions;
  if (names_differ || !mode_equal) {
    auto send = send_diff_entry(old_child.side, new_side, {}, request.sender, extra, request.settings, kind);
    BREL_CO_CHECK(co_await std::move(send));
  }
  if (content_equal && !staged && !merge && !dirty) co_return StateResult<void>{};
  if ((new_entry.flags & NF::Link) != 0 || (old_entry.flags & NF::Link) != 0) {
    auto link = compare_link_pair(tasks, request, std::move(old_child), std::move(new_side), new_entry, kind, extra,
                                  old_filter, new_filter);
    co_return co_await std::move(link);
  }
  DiffRequest pair{old_child.side, new_side, request.sender, old_child.side.path, new_side.path,
                   old_filter,     new_filter, request.settings, request.link_depth};
  auto task = descend(tasks, std::move(pair));
  co_return co_await std::move(task);
}

// One directory pair (or a pair of which one is a file, compared as children of their
// parents): the merge of both sorted child lists, then every descent it started.
asio::awaitable<StateResult<void>> merge_children(DiffRequest& request, DescentSet& tasks) {
  auto read_old = side_entry(request.old_side);
  BREL_CO_TRY(const std::optional<node::Node> old_entry, co_await std::move(read_old));
  auto read_new = side_entry(request.new_side);
  BREL_CO_TRY(const std::optional<node::Node> new_entry, co_await std::move(read_new));
  const bool old_file = old_entry && (old_entry->flags & NF::File) != 0;
  const bool new_file = new_entry && (new_entry->flags & NF::File) != 0;

  ChildNameList old_list;
  ChildNameList new_list;
  if (old_file || new_file) {
    old_list = ChildNameList{{}, request.old_side.state, request.old_side.repository};
    new_list = ChildNameList{{}, request.new_side.state, request.new_side.repository};
    if (request.old_side.names_node() && old_entry)
      old_list.children.emplace_back(old_entry->name_hash, request.old_side.node);
    if (request.new_side.names_node() && new_entry)
      new_list.children.emplace_back(new_entry->name_hash, request.new_side.node);
    request.old_path.pop();
    request.new_path.pop();
    request.old_filter = directory_decisions(*request.settings, request.old_path);
    request.new_filter = directory_decisions(*request.settings, request.new_path);
  } else {
    auto listing = list_both(request.old_side, request.new_side);
    BREL_CO_TRY(auto lists, co_await std::move(listing));
    old_list = std::move(lists.first);
    new_list = std::move(lists.second);
  }

  const auto& news = new_list.children;
  std::size_t next_new = 0;
  for (const auto& [hash, id] : old_list.children) {
    auto read = child_side(old_list.repository, old_list.state, request.old_path, request.old_filter, id,
                           request.settings);
    BREL_CO_TRY(ChildSideResult result, co_await std::move(read));
    auto* found = std::get_if<ChildFound>(&result);
    if (found == nullptr) continue;
    while (next_new < news.size() && news[next_new].first < hash) {
      auto report = report_new_only(request, old_list, new_list, news[next_new].second);
      BREL_CO_CHECK(co_await std::move(report));
      ++next_new;
    }
    if (next_new < news.size() && news[next_new].first == hash) {
      const std::uint32_t new_id = news[next_new].second;
      ++next_new;
      auto pair = compare_pair(tasks, request, new_list, std::move(*found), new_id);
      BREL_CO_CHECK(co_await std::move(pair));
    } else {
      auto gone = report_old_only(request, new_list, std::move(*found));
      BREL_CO_CHECK(co_await std::move(gone));
    }
    while (auto done = co_await tasks.try_join_next()) BREL_CO_CHECK(take_descent(std::move(*done)));
  }
  for (; next_new < news.size(); ++next_new) {
    auto report = report_new_only(request, old_list, new_list, news[next_new].second);
    BREL_CO_CHECK(co_await std::move(report));
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> diff_node(DiffRequest request) {
  DescentSet tasks;
  auto merge = merge_children(request, tasks);
  StateResult<void> result = co_await std::move(merge);
  // Every descent is awaited; the walk's own failure wins, then the first failed task.
  while (auto done = co_await tasks.join_next()) {
    StateResult<void> task_result = take_descent(std::move(*done));
    if (result && !task_result) result = std::move(task_result);
  }
  co_return result;
}

// One side of a comparison at a path: the node there (in the state of a linked repository
// when the path leads into one), or no node when the path does not exist on this side.
asio::awaitable<StateResult<DiffSide>> resolve_side(Repository repository, StateRef state,
                                                    std::optional<SharedNodePath> path) {
  if (!path) {
    DiffSide root = DiffSide::absent(std::move(repository), std::move(state), SharedNodePath::root());
    root.node = 0;
    co_return root;
  }
  auto find = State::find_path(state, repository, path->as_str(), 0);
  auto found = co_await std::move(find);
  if (!found) {
    if (found.error().inner.is<es::NodeNotFound>())
      co_return DiffSide::absent(std::move(repository), std::move(state), *path);
    co_return std::unexpected(std::move(found.error()));
  }
  auto holder = read_node_ref(repository, state, *found);
  BREL_CO_TRY(auto held, co_await std::move(holder));
  const auto id = static_cast<std::uint32_t>(found->node);
  auto read = State::node(held.second, held.first, id);
  BREL_CO_TRY(const node::Node entry, co_await std::move(read));
  co_return DiffSide::of_node(std::move(held.first), std::move(held.second), *path, id, entry);
}

asio::awaitable<StateResult<void>> diff_prepared(PreparedPathDiff prepared, DiffSender sender) {
  DiffRequest request{prepared.old_side, prepared.new_side, std::move(sender), prepared.path, prepared.path,
                      prepared.filter,   prepared.filter,   prepared.settings};
  auto task = diff_node(std::move(request));
  co_return co_await std::move(task);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public steps

asio::awaitable<StateResult<ChildSideResult>> child_side(Repository repository, StateRef state,
                                                         SharedNodePath parent, FilterDecisions parent_filter,
                                                         std::uint32_t id, DiffSettingsRef settings) {
  auto fetch = State::block_ref(state, repository, id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle block, co_await std::move(fetch));
  const node::Node entry = block->read_entry(id % node::kSlotsPerBlock);
  std::string name;
  {
    auto read = node::NodeBlock::node_name(block, id % node::kSlotsPerBlock);
    if (!read) {
      BREL_LOG_WARN(kDiffLog, "Skipping node {} with invalid name: {}", id, read.error().to_string());
      co_return ChildSideResult(ChildSkipped{});
    }
    name = std::move(*read).into_string();
  }
  block.reset();
  SharedNodePath path = util::path::join_shared(parent, name);
  const Evaluated evaluated = evaluate_path(*settings, parent_filter, path, is_directory_flags(entry.flags), true);
  if (evaluated.excluded) co_return ChildSideResult(ChildSkipped{});
  co_return ChildSideResult(ChildFound{
      DiffSide::of_node(std::move(repository), std::move(state), std::move(path), id, entry), entry,
      evaluated.decisions});
}

asio::awaitable<StateResult<std::optional<NodeWithName>>> node_entry_with_name(
    Repository repository, StateRef state, SharedNodePath parent, std::string expected, std::uint32_t id) {
  using Out = std::optional<NodeWithName>;
  auto fetch = State::block_ref(std::move(state), std::move(repository), id / node::kSlotsPerBlock);
  BREL_CO_TRY(NodeBlockHandle block, co_await std::move(fetch));
  NodeWithName out{block->read_entry(id % node::kSlotsPerBlock), std::nullopt};
  auto read = node::NodeBlock::node_name(block, id % node::kSlotsPerBlock);
  if (!read) {
    BREL_LOG_WARN(kDiffLog, "Skipping node {} with invalid name: {}", id, read.error().to_string());
    co_return Out{};
  }
  if (read->view() != expected) out.corrected_path = util::path::join_shared(parent, read->view());
  co_return Out(std::move(out));
}

asio::awaitable<StateResult<void>> send_diff_entry(DiffSide old_side, DiffSide new_side,
                                                   FilterDecisions descendants, DiffSender sender,
                                                   std::uint16_t extra, DiffSettingsRef settings, DiffKind kind) {
  const bool one_sided = kind == DiffKind::Added || kind == DiffKind::Removed;
  const bool state_old = old_side.origin == SideOrigin::StateNode;
  const bool state_new = new_side.origin == SideOrigin::StateNode;
  if (state_old && state_new && old_side.node == 0 && new_side.node == 0) {
    // A root pair is never reported itself.
    if (!one_sided) co_return StateResult<void>{};
    DiffSide walked = kind == DiffKind::Added ? new_side : old_side;
    DiffSide other = kind == DiffKind::Added ? old_side : new_side;
    auto walk = send_descendants(std::move(walked), std::move(other), descendants, std::move(sender),
                                 std::move(settings), kind);
    co_return co_await std::move(walk);
  }
  // The flags come from the new side's node when it names one, else from the old side's.
  const DiffSide* source = (state_new && new_side.names_node())   ? &new_side
                           : (state_old && old_side.names_node()) ? &old_side
                                                                  : nullptr;
  node::Node flags_entry{};
  if (source != nullptr) {
    auto read = State::node(source->state, source->repository, source->node);
    BREL_CO_TRY(flags_entry, co_await std::move(read));
  }
  // The walked side (old for Removed, new for Added) decides whether descendants follow.
  const DiffSide& walked = kind == DiffKind::Removed ? old_side : new_side;
  const bool walks = one_sided && walked.origin == SideOrigin::StateNode && walked.has_node();
  node::Node walked_entry = flags_entry;
  if (walks && &walked != source) {
    auto read = State::node(walked.state, walked.repository, walked.node);
    BREL_CO_TRY(walked_entry, co_await std::move(read));
  }

  DiffFlags flags = DiffFlags::from_node_flags(flags_entry.flags);
  flags.bits |= extra;
  DiffEntry entry{old_side, new_side, flags, kind};
  auto send = sender.send(std::move(entry));
  BREL_CO_CHECK(co_await std::move(send));

  if (!walks || !is_directory_flags(walked_entry.flags)) co_return StateResult<void>{};
  DiffSide walked_copy = walked;
  DiffSide other = kind == DiffKind::Removed ? new_side : old_side;
  auto walk = send_descendants(std::move(walked_copy), std::move(other), descendants, std::move(sender),
                               std::move(settings), kind);
  co_return co_await std::move(walk);
}

asio::awaitable<StateResult<void>> diff(DiffRequest request) {
  const DiffSettings& settings = *request.settings;
  if (settings.filter) {
    const FilterDecisions parent = directory_decisions(settings, request.old_path.parent());
    const Evaluated evaluated = evaluate_path(settings, parent, request.old_path, true, true);
    if (evaluated.excluded) {
      BREL_LOG_DEBUG(kDiffLog, "Excluded by filter: {}", request.old_path.as_str());
      co_return StateResult<void>{};
    }
    request.old_filter = evaluated.decisions;
    request.new_filter = evaluated.decisions;
  }
  auto task = diff_node(std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<void>> diff_path(StatePair states, std::optional<SharedNodePath> path,
                                             DiffSettingsRef settings, DiffSender sender) {
  auto old_read = resolve_side(states.old_repository, states.old_state, path);
  BREL_CO_TRY(DiffSide old_side, co_await std::move(old_read));
  auto new_read = resolve_side(states.new_repository, states.new_state, path);
  BREL_CO_TRY(DiffSide new_side, co_await std::move(new_read));
  const SharedNodePath compared = path.value_or(SharedNodePath::root());
  DiffRequest request{std::move(old_side), std::move(new_side), std::move(sender), compared, compared,
                      {},                  {},                  std::move(settings)};
  auto task = diff(std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<StateResult<std::vector<DiffEntry>>> collect_diff(StatePair states,
                                                                 std::optional<SharedNodePath> path,
                                                                 DiffSettingsRef settings) {
  DiffStream stream = spawn_diff_stream([&](DiffSender sender) {
    return diff_path(std::move(states), std::move(path), std::move(settings), std::move(sender));
  });
  auto collecting = std::move(stream).collect();
  BREL_CO_TRY(std::vector<DiffEntry> entries, co_await std::move(collecting));
  detect_moves(entries);
  sort_by_path(entries);
  co_return entries;
}

asio::awaitable<StateResult<PreparedPathDiff>> prepare_path_diff(PathDiffRequest request) {
  PreparedPathDiff prepared;
  auto settings = std::make_shared<DiffSettings>(*request.settings);
  // The force setting clears the filter lists: the call sees every path.
  if (request.force && !request.force_keeps_filter) settings->options &= 0xFF00;
  prepared.settings = settings;
  prepared.path = request.path.value_or(SharedNodePath::root());
  if (request.path) {
    const FilterDecisions parent = directory_decisions(*settings, prepared.path.parent());
    const Evaluated evaluated = evaluate_path(*settings, parent, prepared.path, true, true);
    if (evaluated.excluded) {
      prepared.excluded = true;
      co_return prepared;
    }
    prepared.filter = evaluated.decisions;
  }
  auto links = State::link_node_paths(request.states.new_state, request.states.new_repository);
  BREL_CO_TRY(std::vector<std::string> link_paths, co_await std::move(links));
  prepared.link_paths = std::make_shared<const std::vector<std::string>>(std::move(link_paths));
  auto old_read = resolve_side(request.states.old_repository, request.states.old_state, request.path);
  BREL_CO_TRY(prepared.old_side, co_await std::move(old_read));
  auto new_read = resolve_side(request.states.new_repository, request.states.new_state, request.path);
  BREL_CO_TRY(prepared.new_side, co_await std::move(new_read));
  co_return prepared;
}

asio::awaitable<StateResult<DiffStream>> start_path_diff(PathDiffRequest request) {
  auto preparing = prepare_path_diff(std::move(request));
  BREL_CO_TRY(PreparedPathDiff prepared, co_await std::move(preparing));
  if (prepared.excluded) co_return DiffStream::empty();
  co_return spawn_diff_stream(
      [&](DiffSender sender) { return diff_prepared(std::move(prepared), std::move(sender)); });
}

}  // namespace brel_revision::state
