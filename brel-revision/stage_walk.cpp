// The staging walk: one working-tree directory and everything below it into the staged
// state. Subdirectories are walked in tasks of their own while a walk permit is free and
// inline otherwise; the walk never waits for a permit.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "brel-revision/stage.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-revision/state_links.h"
#include "brel-revision/state_lookup.h"

namespace brel_revision::stage {

namespace es = brel_error_set;
using node::NodeFlags;
using state::State;

const std::shared_ptr<brel_base::sync::Semaphore>& walk_permits() {
  static const std::shared_ptr<brel_base::sync::Semaphore> permits =
      brel_base::sync::Semaphore::create(std::max<std::uint64_t>(1, brel_base::runtime::processor_count()));
  return permits;
}

namespace {

using WalkTasks = brel_base::runtime::TaskSet<StageResult<void>>;

struct FirstError {
  std::optional<es::Traced<es::MergeError>> error;
  void store(es::Traced<es::MergeError> e) {
    if (!error) error = std::move(e);
  }
  explicit operator bool() const { return error.has_value(); }
};

// The failure in the staging set, with a frame naming the step.
template <class E>
es::Traced<es::MergeError> framed(es::Traced<E>&& error, std::string_view message,
                                  std::source_location loc = std::source_location::current()) {
  return es::convert<es::MergeError>(std::move(error), es::Location::at(loc, message));
}

void store_joined(FirstError& first, brel_base::runtime::JoinResult<StageResult<void>> joined,
                  std::string_view frame) {
  if (!joined) {
    first.store(es::Traced<es::MergeError>::make(
        es::Internal::message(fmt::format("{}: {}", frame, joined.error().message))));
    return;
  }
  if (!*joined) first.store(std::move(joined->error()));
}

asio::awaitable<void> drain_finished(WalkTasks& tasks, FirstError& first, std::string_view frame) {
  for (;;) {
    auto next = tasks.try_join_next();
    auto joined = co_await std::move(next);
    if (!joined) co_return;
    store_joined(first, std::move(*joined), frame);
  }
}

asio::awaitable<StageResult<void>> walk_task(brel_base::sync::SemaphorePermit permit, StageSharedRef shared,
                                             StageTree tree, SharedNodePath parent_path, std::uint32_t node,
                                             filter::FilterDecisions filter_state, LinkTrail trail) {
  auto walking = stage_subdirectory(std::move(shared), std::move(tree), std::move(parent_path), node, filter_state,
                                    std::move(trail));
  auto result = co_await std::move(walking);
  (void)permit;  // given back when the task ends
  co_return result;
}

// The case analysis: every run of entries whose names differ only in letter case comes out
// as one entry. Directories are unified on disk with Keep and Rename; anything else that
// cannot be unified keeps one entry (the one spelled as the stored node, else the first)
// and reports the others as case clashes, so that no entry is ever staged over another.
asio::awaitable<std::vector<DirectoryEntry>> settle_case_runs(const StageShared& shared, const StageTree& tree,
                                                              const SharedNodePath& path, std::uint32_t directory,
                                                              std::vector<DirectoryEntry> entries) {
  std::map<std::uint64_t, std::vector<std::size_t>> runs;
  for (std::size_t i = 0; i < entries.size(); ++i) runs[entries[i].name_hash].push_back(i);
  std::vector<bool> dropped(entries.size(), false);
  bool any = false;
  for (auto& [hash, members] : runs) {
    if (members.size() < 2) continue;
    any = true;
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
    std::optional<std::string> stored;
    {
      auto finding = State::find_child_in_directory(tree.state, tree.repository, directory, hash,
                                                    entries[members.front()].name);
      auto found = co_await std::move(finding);
      if (found && *found) {
        auto naming = State::node_name_owned(tree.state, tree.repository, **found);
        auto named = co_await std::move(naming);
        if (named) stored = *named;
      }
    }
    const bool all_directories = std::all_of(members.begin(), members.end(), [&](std::size_t i) {
      return entries[i].kind == EntryKind::Directory;
    });
    const bool unify = all_directories && shared.options.case_change != CaseChange::Error;
    if (!all_directories) {
      std::string names;
      for (const std::size_t i : members) names += (names.empty() ? "" : ", ") + entries[i].name;
      // A warning, not a failure: one of the run is staged, the others are reported below
      // (pathIgnore and "Case clash" naming both) and left on disk as they are.
      BREL_LOG_WARN(kLogTarget, "Multiple files with case-only differences found: {} - remove duplicates before staging",
                    names);
    }
    std::string chosen;
    if (unify) {
      chosen = shared.options.case_change == CaseChange::Keep && stored ? *stored : entries[members.back()].name;
    } else {
      chosen = entries[members.front()].name;
      for (const std::size_t i : members)
        if (stored && entries[i].name == *stored) chosen = *stored;
    }
    std::optional<std::size_t> keep;
    for (const std::size_t i : members)
      if (entries[i].name == chosen && !keep) keep = i;
    for (const std::size_t i : members) {
      if (keep && i == *keep) continue;
      const SharedNodePath from = util::path::join_shared(path, entries[i].name);
      const SharedNodePath to = util::path::join_shared(path, chosen);
      if (unify) {
        BREL_LOG_DEBUG(kLogTarget, "Case variant collision: unifying {} into {}", from.as_str(), to.as_str());
        auto renaming = shared.provider->unify_directories(from, to);
        auto renamed = co_await std::move(renaming);
        if (renamed) {
          if (!keep) {
            keep = i;
            entries[i].name = chosen;
          } else {
            dropped[i] = true;
          }
          continue;
        }
        BREL_LOG_WARN(kLogTarget, "Case variant {} could not be unified into {}: {}; it is not staged", from.as_str(),
                      to.as_str(), renamed.error().to_string());
      } else {
        BREL_LOG_WARN(kLogTarget, "Case clash: {} is not staged beside {}", from.as_str(), to.as_str());
      }
      dropped[i] = true;
      shared.report_ignored(from.as_str());
    }
    if (!keep) {
      // Nothing on disk is spelled as chosen and nothing could be renamed to it: the first
      // stays, under its own name.
      keep = members.front();
    }
  }
  if (!any) co_return entries;
  std::vector<DirectoryEntry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!dropped[i]) out.push_back(std::move(entries[i]));
  co_return out;
}

bool is_excluded_path(const std::vector<std::string>& excluded, std::string_view path) {
  for (const std::string& item : excluded) {
    if (item.empty()) continue;
    if (path == item) return true;
    if (path.size() > item.size() && path.substr(0, item.size()) == item && path[item.size()] == '/') return true;
  }
  return false;
}

}  // namespace

asio::awaitable<StageResult<void>> stage_directory(StageSharedRef shared, StageTree tree, SharedNodePath path,
                                                   std::uint32_t node, filter::FilterDecisions filter_state,
                                                   LinkTrail trail) {
  if (trail.empty()) trail.push_back(tree.id());
  // 1. The children as the walk starts.
  auto listing_children = State::children_with_hashes(tree.state, tree.repository, node);
  BREL_CO_TRY_CTX(auto children, co_await std::move(listing_children), "Failed to list directory node children");
  os_listing::ChildIndex index = os_listing::ChildIndex::make(std::move(children));

  // 2. The directory on disk.
  // Symbolic links are listed so that one standing where a node is tracked is not taken
  // for a vanished entry (its node would be staged deleted); links are never staged.
  auto listing = os_listing::list_directory_entries(shared->provider, path, true);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(es::convert<es::MergeError>(std::move(listed.error())));
  std::vector<DirectoryEntry> entries = std::move(*listed);

  // 3. Names that differ only in letter case.
  {
    auto settling = settle_case_runs(*shared, tree, path, node, std::move(entries));
    entries = co_await std::move(settling);
  }

  FirstError first;
  WalkTasks tasks;
  const std::filesystem::path disk_path = shared->provider->os_path(path);

  for (DirectoryEntry& entry : entries) {
    if (entry.kind == EntryKind::Link) {
      auto finding = os_listing::find_child(tree.state, tree.repository, index, entry.name_hash, node, entry.name);
      auto found = co_await std::move(finding);
      if (!found) {
        first.store(es::convert<es::MergeError>(std::move(found.error())));
        break;
      }
      if (*found) {
        const SharedNodePath link_path = util::path::join_shared(path, entry.name);
        BREL_LOG_WARN(kLogTarget, "A symbolic link stands where {} is tracked; it is not staged as deleted",
                      link_path.as_str());
        shared->report_ignored(link_path.as_str());
      }
      continue;
    }
    if (entry.kind == EntryKind::Directory) {
      if (shared->excluded &&
          is_excluded_path(*shared->excluded, util::path::join(path, entry.name).as_str()))
        continue;
      auto finding = os_listing::find_child(tree.state, tree.repository, index, entry.name_hash, node, entry.name);
      auto found = co_await std::move(finding);
      if (!found) {
        first.store(es::convert<es::MergeError>(std::move(found.error())));
        break;
      }
      bool test_nested = !*found;
      if (*found) {
        auto reading = State::node(tree.state, tree.repository, **found);
        auto child = co_await std::move(reading);
        if (!child) {
          first.store(framed(std::move(child.error()), "Failed to resolve the child node"));
          break;
        }
        test_nested = (child->flags & NodeFlags::DirtyAdd) == NodeFlags::DirtyAdd;
      }
      if (test_nested) {
        auto probing = state::has_repository_dir(disk_path, entry.name);
        if (co_await std::move(probing)) {
          if (shared->nested && *found) {
            std::lock_guard lock(shared->nested->lock);
            shared->nested->ids.push_back(**found);
          }
          continue;
        }
      }
      const std::optional<std::uint32_t> paired = *found;
      auto staging = stage_entry(shared, tree, std::move(entry),
                                 paired ? NodeLookup::found(*paired) : NodeLookup::absent(), filter_state, path, node);
      auto staged = co_await std::move(staging);
      if (!staged) {
        first.store(std::move(staged.error()));
        break;
      }
      if (auto permit = walk_permits()->try_acquire()) {
        tasks.spawn(walk_task(std::move(*permit), shared, tree, path, staged->node(), staged->match, trail));
      } else {
        auto walking = stage_subdirectory(shared, tree, path, staged->node(), staged->match, trail);
        auto walked = co_await std::move(walking);
        if (!walked) first.store(std::move(walked.error()));
      }
      {
        auto draining = drain_finished(tasks, first, "Failed to join task");
        co_await std::move(draining);
      }
    } else {
      auto finding = os_listing::find_child(tree.state, tree.repository, index, entry.name_hash, node, entry.name);
      auto found = co_await std::move(finding);
      if (!found) {
        first.store(es::convert<es::MergeError>(std::move(found.error())));
      } else {
        const std::optional<std::uint32_t> paired = *found;
        auto staging = stage_entry(shared, tree, std::move(entry),
                                   paired ? NodeLookup::found(*paired) : NodeLookup::absent(), filter_state, path,
                                   node);
        auto staged = co_await std::move(staging);
        if (!staged) first.store(std::move(staged.error()));
      }
    }
    {
      auto draining = drain_finished(tasks, first, "Recursion task failed");
      co_await std::move(draining);
    }
    if (first) break;
  }

  // 7. Nodes whose entries vanished.
  if (!first) {
    for (const std::uint32_t id : index.untaken()) {
      if (first) break;
      auto naming = State::node_name_owned(tree.state, tree.repository, id);
      auto name = co_await std::move(naming);
      if (!name) {
        first.store(framed(std::move(name.error()), "Failed to resolve node name"));
        break;
      }
      const SharedNodePath child_path = util::path::join_shared(path, *name);
      if (tree.filter) {
        auto reading = State::node(tree.state, tree.repository, id);
        auto child = co_await std::move(reading);
        const bool is_dir = child && (child->flags & (NodeFlags::File | NodeFlags::Link)) == 0;
        const auto [decisions, reason] = tree.filter->evaluate(filter_state, child_path, is_dir, filter::kBothLists);
        (void)decisions;
        if (reason != filter::FilterReason::NotExcluded) {
          filter::report_excluded(child_path.as_str(), reason);
          continue;
        }
      }
      auto deleting = mark_staged(*shared, tree.repository, tree.state, child_path, id, shared->options.node_flags,
                                  shared->linked);
      auto deleted = co_await std::move(deleting);
      if (!deleted) first.store(std::move(deleted.error()));
    }
  }

  // 8. Every spawned task ends before the walk returns.
  for (;;) {
    auto next = tasks.join_next();
    auto joined = co_await std::move(next);
    if (!joined) break;
    store_joined(first, std::move(*joined), "Recursion task failed");
  }
  if (first) co_return std::unexpected(std::move(*first.error));
  co_return StageResult<void>{};
}

asio::awaitable<StageResult<void>> stage_subdirectory(StageSharedRef shared, StageTree tree,
                                                      SharedNodePath parent_path, std::uint32_t node,
                                                      filter::FilterDecisions filter_state, LinkTrail trail) {
  if (node == 0 || node == node::kNoNode) co_return StageResult<void>{};
  if (trail.empty()) trail.push_back(tree.id());
  auto reading = State::node(tree.state, tree.repository, node);
  BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Failed to resolve node path in state");
  auto naming = State::node_name_owned(tree.state, tree.repository, node);
  BREL_CO_TRY_CTX(const std::string name, co_await std::move(naming), "Failed to resolve node name");
  const SharedNodePath path = util::path::join_shared(parent_path, name);

  if ((entry.flags & NodeFlags::Link) == 0) {
    auto walking = stage_directory(std::move(shared), std::move(tree), path, node, filter_state, std::move(trail));
    co_return co_await std::move(walking);
  }

  // A link: the walk goes on in the linked state, at most kMaxLinkLevels links deep and
  // never back into a repository it came through.
  const Id linked_id = entry.address.context;
  if (trail.size() > static_cast<std::size_t>(state::kMaxLinkLevels))
    co_return es::fail<es::MergeError>(es::Internal::message("Maximum link nesting depth exceeded"));
  if (std::find(trail.begin(), trail.end(), linked_id) != trail.end())
    co_return es::fail<es::MergeError>(es::Internal::message("Cyclic link nesting detected"));
  const Repository linked = state::connect_remote(tree.repository, linked_id);
  auto loading = State::load(linked, entry.address.hash);
  BREL_CO_TRY_CTX(StateRef linked_state, co_await std::move(loading), "Failed to deserialize linked state");
  if (shared->linked) {
    if (auto held = shared->linked->find(linked_id)) linked_state = held->value;
    shared->linked->insert(id_map::Key{linked_id, node, tree.id()}, linked_state);
  }
  trail.push_back(linked_id);
  // The linked repository's own rules are not known here: everything in it is visible.
  auto walking = stage_directory(std::move(shared), StageTree{linked, linked_state, nullptr}, path, entry.child,
                                 filter::FilterDecisions{}, std::move(trail));
  co_return co_await std::move(walking);
}

}  // namespace brel_revision::stage
