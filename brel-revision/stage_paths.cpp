// Staging of named paths: the letter case found on disk, the components walked through
// the state (and through link nodes into linked states), the deletion of a path that is
// gone, and the restored-path step of realization.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brel-revision/stage.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-revision/state_links.h"
#include "brel-revision/state_lookup.h"
#include "brel-storage/hash.h"

namespace brel_revision::stage {

namespace es = brel_error_set;
using node::NodeFlags;
using state::State;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

filter::FilterDecisions directory_match(const StageTree& tree, const SharedNodePath& directory) {
  if (!tree.filter) return {};
  return tree.filter->directory_decision(directory);
}

DirectoryEntry entry_for(std::string name, const fs::FileSystemEntry& info) {
  DirectoryEntry e;
  e.kind = info.kind == fs::FileSystemEntry::Kind::Directory ? EntryKind::Directory : EntryKind::File;
  e.mode_hint = info.executable ? (*info.executable ? 1 : 0) : 2;
  e.size = info.size;
  e.mtime = info.mtime;
  e.name_hash = brel_storage::name_hash(name);
  e.name = std::move(name);
  return e;
}

}  // namespace

asio::awaitable<StageResult<LinkChain>> resolve_link_chain(Repository repository, StateRef walk_state,
                                                           StateRef staged_state, std::uint32_t start,
                                                           std::string_view path) {
  LinkChain chain{{}, std::move(repository), std::move(walk_state), std::move(staged_state), start};
  std::set<Id> visited{chain.repository->partition()};
  for (const std::string& name : components(path)) {
    auto searching = State::find_child_in_directory(chain.walk_state, chain.repository, chain.node,
                                                    brel_storage::name_hash(name), name);
    BREL_CO_TRY_CTX(const std::optional<std::uint32_t> child, co_await std::move(searching), "Invalid path");
    if (!child) break;
    auto reading = State::node(chain.walk_state, chain.repository, *child);
    BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Invalid path");
    chain.node = *child;
    if ((entry.flags & NodeFlags::Link) == 0) continue;

    if (chain.entries.size() >= static_cast<std::size_t>(state::kMaxLinkLevels))
      co_return es::fail<es::MergeError>(es::Internal::message("Maximum link nesting depth exceeded"));
    const Id link_id = entry.address.context;
    if (!visited.insert(link_id).second)
      co_return es::fail<es::MergeError>(es::Internal::message("Cyclic link nesting detected"));

    auto finding = State::find_link(chain.walk_state, chain.repository, link_id, *child);
    BREL_CO_TRY_CTX(const state::LinkEntry walked, co_await std::move(finding), "Failed to find link");
    auto finding_staged = State::find_link(chain.staged_state, chain.repository, link_id, *child);
    auto staged_link = co_await std::move(finding_staged);
    const Hash staged_address = staged_link ? staged_link->signature() : walked.signature();

    const Repository linked = state::connect_remote(chain.repository, link_id);
    auto loading_walk = State::load(linked, entry.address.hash);
    BREL_CO_TRY_CTX(StateRef linked_walk, co_await std::move(loading_walk), "Failed deserializing state");
    auto loading_staged = State::load(linked, staged_address);
    BREL_CO_TRY_CTX(StateRef linked_staged, co_await std::move(loading_staged), "Failed deserializing state");

    chain.entries.push_back(LinkChainEntry{chain.repository, chain.walk_state, link_id, link_id, staged_address,
                                           *child});
    chain.repository = linked;
    chain.walk_state = std::move(linked_walk);
    chain.staged_state = std::move(linked_staged);
    chain.node = entry.child;
  }
  co_return chain;
}

asio::awaitable<StageResult<node::NodeRef>> stage_paths(StageSharedRef shared, StageTree tree,
                                                        SharedNodePath base_path, std::uint32_t base_node,
                                                        SharedNodePath path, bool no_children,
                                                        std::shared_ptr<const fs::KnownPaths> known) {
  // 1. The letter case the disk holds; the typed path when the lookup fails.
  if (!path.is_root()) {
    auto looking = fs::find_case_variation(*shared->provider, std::string(base_path.as_str()), path, known.get());
    auto found = co_await std::move(looking);
    if (found) path = std::move(*found);
  }
  const SharedNodePath full = base_path.is_root() ? path : util::path::join_shared(base_path, path.as_str());

  // 2. What is on disk. A path that cannot be inspected is never taken as gone.
  auto probing = shared->provider->node_kind(full);
  BREL_CO_TRY_CTX(const fs::FileSystemEntry info, co_await std::move(probing),
                  es::fmt_msg("Failed to stage path {}, unsupported type", full.as_str()));
  if (info.kind == fs::FileSystemEntry::Kind::Unknown)
    co_return es::fail<es::MergeError>(
        es::Internal::message(fmt::format("Failed to stage path {}, unsupported type", full.as_str())));
  const bool on_disk = info.kind != fs::FileSystemEntry::Kind::NotExist;
  // What the scan passes over is passed over here too: a symbolic link (the kind query
  // answers "not there" for one, which must not become a deletion) and a name no node may
  // carry.
  if (!on_disk && !full.is_root()) {
    auto probing_link = shared->provider->exists(full);
    if (co_await std::move(probing_link) == fs::os::Exists::Present) {
      BREL_LOG_WARN(kLogTarget, "{} is a symbolic link; it is not staged", full.as_str());
      shared->report_ignored(full.as_str());
      co_return node::NodeRef::none();
    }
  }
  if (info.is_file() && !full.is_root()) {
    auto probing_special = shared->provider->is_special_entry(full);
    if (co_await std::move(probing_special)) {
      BREL_LOG_WARN(kLogTarget, "{} is not a regular file, a directory or a symbolic link; it is not staged",
                    full.as_str());
      shared->report_ignored(full.as_str());
      co_return node::NodeRef::none();
    }
  }
  if (on_disk && !full.is_root() && !node::check_name_for_store(full.file_name())) {
    BREL_LOG_WARN(kLogTarget, "{} has a name that cannot be recorded; it is not staged", full.as_str());
    shared->report_ignored(full.as_str());
    co_return node::NodeRef::none();
  }

  // 3. The filter.
  if (!shared->force && tree.filter && !full.is_root() &&
      tree.filter->check_and_report(full, info.kind == fs::FileSystemEntry::Kind::Directory, filter::kBothLists))
    co_return node::NodeRef::none();

  if (!on_disk) {
    // 4. A path without a file or directory on disk: its node is staged deleted.
    BREL_LOG_DEBUG(kLogTarget, "Path not found, staging delete: {}/{}",
                   shared->working_directory ? shared->working_directory->string() : std::string("<unset>"),
                   full.as_str());
    auto finding = State::find_path(tree.state, tree.repository, path.as_str(), base_node);
    auto found = co_await std::move(finding);
    if (!found || found->is_none() || (found->node == 0 && !path.is_root())) {
      BREL_LOG_DEBUG(kLogTarget, "Path {} does not exist in repository", full.as_str());
      if (shared->force) {
        BREL_LOG_DEBUG(kLogTarget, "Non-existing path ignored by force flag");
        co_return node::NodeRef{0, {}, {}};
      }
      co_return es::fail<es::MergeError>(es::Internal::message(fmt::format("Invalid path {}", full.as_str())));
    }
    // The chain of links the path crosses decides where the node lies; it is resolved for
    // every path, so that a chain too deep or running in a circle is refused before
    // anything is marked.
    auto resolving = resolve_link_chain(tree.repository, tree.state, tree.state, base_node, path.as_str());
    BREL_CO_TRY_CTX(LinkChain chain, co_await std::move(resolving), "Failed to resolve link chain");
    Repository holder = tree.repository;
    StateRef holder_state = tree.state;
    std::uint32_t index = static_cast<std::uint32_t>(found->node);
    if (!chain.entries.empty()) {
      // The node's id is the one of the state the lookup walked.
      holder = chain.repository;
      holder_state = chain.walk_state;
      index = chain.node;
      if (shared->linked) {
        std::vector<id_map::ChainEntry<StateRef>> entries;
        for (const LinkChainEntry& e : chain.entries) {
          entries.push_back(id_map::ChainEntry<StateRef>{e.repository->partition(), e.walk_state, e.link_id,
                                                         e.link_node});
        }
        shared->linked->insert_chain(entries, holder_state);
      }
    }
    BREL_LOG_DEBUG(kLogTarget, "Path {} exist in repository, stage deletion", full.as_str());
    auto deleting = mark_staged(*shared, holder, holder_state, full, index, shared->options.node_flags,
                                shared->linked);
    BREL_CO_CHECK(co_await std::move(deleting));
    co_return node::NodeRef{0, {}, {}};
  }

  // 5. An existing path: its components from the base node down.
  if (!shared->working_directory)
    co_return es::fail<es::MergeError>(es::InvalidArguments{"repository context has no working-tree path"});
  StageTree current = tree;
  std::uint32_t node = base_node;
  SharedNodePath walked = base_path;
  filter::FilterDecisions match = directory_match(tree, base_path);
  LinkTrail trail{tree.id()};
  const std::vector<std::string> names = components(path.as_str());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const bool directory = !last || info.kind == fs::FileSystemEntry::Kind::Directory;
    const std::string& name = names[i];
    if (directory) {
      auto searching = State::find_child_in_directory(current.state, current.repository, node,
                                                      brel_storage::name_hash(name), name);
      auto child = co_await std::move(searching);
      bool test = !child || !*child;
      if (child && *child) {
        auto reading = State::node(current.state, current.repository, **child);
        BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Failed to resolve the child node");
        test = (entry.flags & NodeFlags::DirtyAdd) == NodeFlags::DirtyAdd;
      }
      if (test) {
        const std::filesystem::path disk = shared->provider->os_path(walked);
        auto nested = state::has_repository_dir(disk, name);
        if (co_await std::move(nested))
          co_return es::fail<es::MergeError>(es::Internal::message(fmt::format(
              "Failed to stage path {}, path is a nested repository", (disk / name).string())));
      }
    }
    const DirectoryEntry entry =
        last ? entry_for(name, info) : entry_for(name, fs::FileSystemEntry::directory());
    auto staging = stage_entry(shared, current, entry, NodeLookup::search(), match, walked, node);
    BREL_CO_TRY(const StageEntryResult staged, co_await std::move(staging));
    if (staged.ref.node == 0 || staged.ref.is_none()) co_return staged.ref;
    match = staged.match;
    node = staged.node();
    auto naming = State::node_name_owned(current.state, current.repository, node);
    BREL_CO_TRY_CTX(const std::string stored, co_await std::move(naming), "Failed to resolve node name");
    walked = util::path::join_shared(walked, stored);
    auto reading = State::node(current.state, current.repository, node);
    BREL_CO_TRY_CTX(const node::Node entry_node, co_await std::move(reading),
                    "Node not found in child node list, inconsistent repository state");
    if ((entry_node.flags & NodeFlags::Link) != 0) {
      const Id link_id = entry_node.address.context;
      BREL_LOG_DEBUG(kLogTarget, "Transition into link with ID {} at revision {}", hex(link_id),
                     hex(entry_node.address.hash));
      const Repository linked = state::connect_remote(current.repository, link_id);
      auto loading = State::load(linked, entry_node.address.hash);
      BREL_CO_TRY_CTX(StateRef linked_state, co_await std::move(loading), "Failed to deserialize revision state");
      if (shared->linked) {
        if (auto held = shared->linked->find(link_id)) linked_state = held->value;
        shared->linked->insert(id_map::Key{link_id, node, current.id()}, linked_state);
      }
      current = StageTree{linked, linked_state, nullptr};
      node = entry_node.child;
      match = {};
      trail.push_back(link_id);
    }
  }

  // 6. A directory (or the root) is walked.
  if (!no_children && (node == 0 || info.kind == fs::FileSystemEntry::Kind::Directory)) {
    auto walking = stage_directory(shared, current, walked, node, match, trail);
    BREL_CO_CHECK(co_await std::move(walking));
  }
  co_return node::NodeRef{static_cast<std::int32_t>(node), current.id(), current.state->address()};
}

asio::awaitable<StageResult<StageEntryResult>> stage_restored_path(StageSharedRef shared, StageTree tree,
                                                                   SharedNodePath path, SharedNodePath parent_path,
                                                                   std::uint32_t parent_index) {
  auto probing = shared->provider->file_info(path);
  BREL_CO_TRY_CTX(const fs::FileSystemEntry info, co_await std::move(probing), "Failed to query file information");
  if (info.kind == fs::FileSystemEntry::Kind::Unknown)
    co_return es::fail<es::MergeError>(es::Internal::message(
        fmt::format("Failed to query file information: {} cannot be inspected", path.as_str())));
  if (info.kind == fs::FileSystemEntry::Kind::NotExist) {
    auto finding = State::find_path(tree.state, tree.repository, path.as_str(), 0);
    auto found = co_await std::move(finding);
    if (!found || found->is_none()) co_return StageEntryResult::none();
    auto holding = state::read_node_ref(tree.repository, tree.state, *found);
    BREL_CO_TRY_CTX(auto held, co_await std::move(holding), "Failed to resolve node path in state");
    auto deleting = mark_staged(*shared, held.first, held.second, path, static_cast<std::uint32_t>(found->node),
                                shared->options.node_flags, nullptr);
    BREL_CO_CHECK(co_await std::move(deleting));
    co_return StageEntryResult::none();
  }
  auto staging = stage_entry(shared, tree, entry_for(std::string(path.file_name()), info), NodeLookup::search(),
                             directory_match(tree, parent_path), parent_path, parent_index);
  co_return co_await std::move(staging);
}

asio::awaitable<PathCursor> resolve_path_cursor(StateRef state, Repository repository, std::string_view lookup,
                                                SharedNodePath cursor_path) {
  PathCursor cursor{repository, state, std::move(cursor_path), 0, {}};
  if (!lookup.empty()) {
    auto finding = State::find_path(state, repository, lookup, 0);
    auto found = co_await std::move(finding);
    if (!found || found->node == 0 || found->is_none()) {
      cursor.node = -1;
      co_return cursor;
    }
    auto holding = state::read_node_ref(repository, state, *found);
    auto held = co_await std::move(holding);
    if (!held) {
      cursor.node = -1;
      co_return cursor;
    }
    cursor.repository = held->first;
    cursor.state = held->second;
    cursor.node = found->node;
  }
  auto reading = State::node(cursor.state, cursor.repository, static_cast<std::uint32_t>(cursor.node));
  auto entry = co_await std::move(reading);
  if (entry) cursor.address = entry->address;
  co_return cursor;
}

}  // namespace brel_revision::stage
