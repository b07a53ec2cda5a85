#include "brel-revision/file_dirty.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-io/dir.h"
#include "brel-io/metadata.h"
#include "brel-io/psync.h"
#include "brel-revision/state_writer.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/hash.h"

namespace brel_revision::dirty {

namespace es = brel_error_set;
using node::NodeFlags;
using state::State;

namespace {

bool holds_node(std::uint32_t id) { return id != node::kNoNode; }

// Whether the path is one of the excluded prefixes or lies below one (bytewise).
bool below_excluded_prefix(const DirtyContext& context, std::string_view path) {
  if (!context.excluded_prefixes) return false;
  for (const std::string& prefix : *context.excluded_prefixes) {
    if (prefix.empty() || !path.starts_with(prefix)) continue;
    if (path.size() == prefix.size() || path[prefix.size()] == '/') return true;
  }
  return false;
}

// Whether the filter keeps the path out (never with `force`); `report` sends filterExclude.
bool dirty_filter_excludes(const DirtyContext& context, const SharedNodePath& path, bool is_dir, bool report) {
  if (context.force || !context.filter) return false;
  const filter::FilterReason reason = context.filter->check(path, is_dir, filter::kBothLists, false);
  if (reason == filter::FilterReason::NotExcluded) return false;
  if (report) filter::report_excluded(path.as_str(), reason);
  return true;
}

// The working-tree entry at `disk_path` below `root`, by its own metadata (a link is not
// followed). A path through a link, a refused name or a failing read counts as absent.
asio::awaitable<DiskStatus> read_disk_status(std::filesystem::path root, SharedNodePath disk_path) {
  auto reading = brel_io::detail::run_blocking([root = std::move(root), disk_path]() -> DiskStatus {
    auto checked = util::fs::working_tree_path(root, disk_path);
    if (!checked) return DiskStatus::absent();
    auto meta = brel_io::psync::job::symlink_metadata(*checked);
    if (!meta) return DiskStatus::absent();
    return DiskStatus::present(meta->attributes, meta->reparse_tag);
  });
  co_return co_await std::move(reading);
}

// A name as compared ignoring letter case.
std::string dirty_lower_name(std::string_view name) {
  std::string out;
  util::path::append_lowercase(out, name);
  return out;
}

// The child of `directory` named `name` (letter case aside; the name hash finds it, the name
// confirms it); kNoNode when none, when `directory` is absent, a file or a link, or on any
// read failure.
asio::awaitable<std::uint32_t> dirty_child_by_hash(StateRef state, state::Repository repository,
                                                   std::uint32_t directory, std::string_view name) {
  if (!holds_node(directory)) co_return node::kNoNode;
  auto finding = State::find_child_in_directory(std::move(state), std::move(repository), directory,
                                                brel_storage::name_hash(name), name);
  auto found = co_await std::move(finding);
  if (!found || !*found) co_return node::kNoNode;
  co_return **found;
}

// Whether the staged state's node is a local addition (DirtyAdd in full). A read failure
// counts as "not an addition".
asio::awaitable<bool> is_local_addition(const DirtyContext& context, std::uint32_t staged_id) {
  auto reading = State::node(context.staged, context.repository, staged_id);
  auto entry = co_await std::move(reading);
  co_return entry && node::has_all(entry->flags, NodeFlags::DirtyAdd);
}

// A local addition whose entry is gone: the node (and what was added below it) leaves the
// staged state, and the parents lose the marks nothing keeps any more.
asio::awaitable<DirtyResult<void>> discard_reverted_addition(const DirtyContext& context, std::uint32_t staged_id) {
  auto reading = State::node(context.staged, context.repository, staged_id);
  BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Failed to get staged node");
  if (!node::has_all(entry.flags, NodeFlags::DirtyAdd)) co_return DirtyResult<void>{};
  auto discarding = State::discard_nodes(context.staged, context.repository, {staged_id});
  BREL_CO_CHECK_CTX(co_await std::move(discarding), "Failed to discard reverted dirty add node");
  context.counts->deleted.fetch_add(1);
  co_return DirtyResult<void>{};
}

// A new node `name` below the directory `parent_text` (from `parent_start`), marked
// DirtyAdd; its id.
asio::awaitable<DirtyResult<std::uint32_t>> add_dirty_node(const DirtyContext& context, const SharedNodePath& path,
                                                           const std::string& parent_text, std::uint32_t parent_start,
                                                           bool directory) {
  auto creating = create_parent_directories(context, parent_text, parent_start);
  BREL_CO_TRY(const std::uint32_t parent, co_await std::move(creating));
  node::Node entry{};
  entry.flags = directory ? 0 : NodeFlags::File;
  entry.name_hash = brel_storage::name_hash(path.file_name());
  auto adding = State::add_child(context.staged, context.repository, parent, std::string(path.file_name()), entry);
  BREL_CO_TRY_CTX(const std::uint32_t id, co_await std::move(adding),
                  directory ? "Failed to add dirty directory node" : "Failed to add dirty node");
  auto marking = State::set_dirty_flags(context.staged, context.repository, id, NodeFlags::DirtyAdd, true);
  BREL_CO_CHECK_CTX(co_await std::move(marking), directory
                                                    ? "Failed to mark dirty add directory and propagate to parents"
                                                    : "Failed to mark dirty add and propagate to parents");
  context.counts->added.fetch_add(1);
  co_return id;
}

}  // namespace

bool DiskStatus::is_directory() const {
  if (known != Known::Present) return false;
  const bool link =
      (attributes & brel_io::kAttrReparsePoint) != 0 && (reparse_tag & brel_io::kReparseNameSurrogate) != 0;
  return (attributes & brel_io::kAttrDirectory) != 0 && !link;
}

asio::awaitable<NodeIds> resolve_node_ids(state::Repository repository, StateRef current, StateRef staged,
                                          std::string_view path, NodeIds start) {
  NodeIds ids = start;
  const bool one_state = current == staged;
  while (!path.empty() && (holds_node(ids.current) || holds_node(ids.staged))) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty()) continue;
    const bool same = one_state && ids.current == ids.staged;
    auto finding_current = dirty_child_by_hash(current, repository, ids.current, component);
    ids.current = co_await std::move(finding_current);
    if (same) {
      ids.staged = ids.current;
    } else {
      auto finding_staged = dirty_child_by_hash(staged, repository, ids.staged, component);
      ids.staged = co_await std::move(finding_staged);
    }
  }
  if (!path.empty()) co_return NodeIds{};
  co_return ids;
}

asio::awaitable<DirtyResult<std::uint32_t>> create_parent_directories(const DirtyContext& context,
                                                                      std::string_view parent_text,
                                                                      std::uint32_t start) {
  std::uint32_t at = start;
  while (!parent_text.empty()) {
    const std::size_t slash = parent_text.find('/');
    const std::string_view component = parent_text.substr(0, slash);
    parent_text = slash == std::string_view::npos ? std::string_view() : parent_text.substr(slash + 1);
    if (component.empty()) continue;
    auto finding = dirty_child_by_hash(context.staged, context.repository, at, component);
    const std::uint32_t found = co_await std::move(finding);
    if (holds_node(found)) {
      at = found;
      continue;
    }
    node::Node entry{};
    entry.name_hash = brel_storage::name_hash(component);
    auto adding = State::add_child(context.staged, context.repository, at, std::string(component), entry);
    BREL_CO_TRY_CTX(at, co_await std::move(adding), "Failed to create parent directory for dirty add");
    auto marking = State::set_dirty_flags(context.staged, context.repository, at, NodeFlags::Dirty, true);
    BREL_CO_CHECK_CTX(co_await std::move(marking), "Failed to mark created parent directory dirty");
  }
  co_return at;
}

asio::awaitable<DirtyResult<void>> mark_children_deleted(DirtyContextRef context, SharedNodePath path,
                                                         std::uint32_t id) {
  const DirtyContext& c = *context;
  auto reading = State::node(c.staged, c.repository, id);
  BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "Failed deserializing state node block");
  // Marked already: neither the node nor what is below it is visited again.
  if (node::has_all(entry.flags, NodeFlags::DirtyDelete)) co_return DirtyResult<void>{};
  c.counts->deleted.fetch_add(1);
  auto marking = State::set_dirty_flags(c.staged, c.repository, id, NodeFlags::DirtyDelete, true);
  BREL_CO_CHECK_CTX(co_await std::move(marking), "Failed to mark node as dirty delete");
  if (!node::is_directory(entry.flags)) co_return DirtyResult<void>{};

  node::CycleDetector detector = node::CycleDetector::starting_at(id);
  std::uint32_t at = entry.child;
  while (node::names_node(at)) {
    auto child_reading = State::node(c.staged, c.repository, at);
    BREL_CO_TRY_CTX(const node::Node child, co_await std::move(child_reading), "Failed deserializing state node block");
    BREL_CO_CHECK_CTX(node::check_child_link(child, at, id, detector), "Invalid node hierarchy in dirty delete walk");
    auto naming = State::node_name_owned(c.staged, c.repository, at);
    BREL_CO_TRY_CTX(const std::string name, co_await std::move(naming), "Failed to get child name");
    SharedNodePath child_path = util::path::join_shared(path, name);
    if (!dirty_filter_excludes(c, child_path, node::is_directory(child.flags), false)) {
      // One heap-allocated call per directory level.
      auto walking = mark_children_deleted(context, std::move(child_path), at);
      BREL_CO_CHECK(co_await std::move(walking));
    }
    at = child.sibling;
  }
  co_return DirtyResult<void>{};
}

asio::awaitable<DirtyResult<void>> mark_directory_entries(DirtyContextRef context, SharedNodePath path,
                                                          SharedNodePath disk_path, NodeIds ids) {
  const DirtyContext& c = *context;
  auto checking = brel_io::detail::run_blocking([root = c.working_root, disk_path] {
    return util::fs::working_tree_path(root, disk_path);
  });
  auto directory = co_await std::move(checking);
  // Reached through a link (or a name no node may carry): not part of the working tree.
  if (!directory) co_return DirtyResult<void>{};

  // The name hashes of the entries on disk, to find the children whose entries are gone.
  std::vector<std::string> listed;  // the names, lower-cased
  {
    auto opening = brel_io::psync::read_dir(*directory);
    auto first = co_await std::move(opening);
    if (!first) {
      const std::expected<void, brel_io::IoError> failed = std::unexpected(std::move(first.error()));
      BREL_CO_CHECK_CTX(failed, "Failed to read directory entry");
    }
    brel_io::ReadDir listing(std::move(*first));
    for (;;) {
      auto next = listing.next_entry();
      std::optional<brel_io::DirItem> item = co_await std::move(next);
      if (!item) break;
      if (!*item) {
        const std::expected<void, brel_io::IoError> failed = std::unexpected(std::move(item->error()));
        BREL_CO_CHECK_CTX(failed, "Failed to read directory entry");
      }
      brel_io::DirEntry& found = **item;
      if (found.name == "." || found.name == "..") continue;
      // The repository's own folder is never marked.
      if (disk_path.is_root() && (found.name == ".brel" || found.name == ".yoz")) continue;
      auto naming = util::fs::path_to_string(std::move(found.name));
      BREL_CO_TRY_CTX(const std::string name, std::move(naming), "Unusable directory entry");
      listed.push_back(dirty_lower_name(name));

      DiskStatus status = DiskStatus::unexamined();
      if (found.followed) {
        // A link counts as a file whatever it points at.
        status = DiskStatus::present(brel_io::kAttrReparsePoint, brel_io::kReparseTagSymlink);
      } else if (found.metadata) {
        status = DiskStatus::present(found.metadata->attributes, found.metadata->reparse_tag);
      }
      SharedNodePath child_path = util::path::join_shared(path, name);
      if (dirty_filter_excludes(c, child_path, status.is_directory(), true)) continue;
      auto resolving = resolve_node_ids(c.repository, c.current, c.staged, name, ids);
      const NodeIds child_ids = co_await std::move(resolving);
      auto marking = mark_path(context, std::move(child_path), util::path::join_shared(disk_path, name), child_ids,
                               std::string(), ids.staged, status);
      BREL_CO_CHECK(co_await std::move(marking));
    }
  }
  if (!holds_node(ids.staged)) co_return DirtyResult<void>{};

  std::sort(listed.begin(), listed.end());
  auto listing_children = State::children_with_hashes(c.staged, c.repository, ids.staged);
  BREL_CO_TRY_CTX(const auto children, co_await std::move(listing_children), "Failed to get directory children");
  for (const auto& [child_id, hash] : children) {
    (void)hash;
    auto naming = State::node_name_owned(c.staged, c.repository, child_id);
    BREL_CO_TRY_CTX(const std::string name, co_await std::move(naming), "Failed to get child name");
    if (std::binary_search(listed.begin(), listed.end(), dirty_lower_name(name))) continue;
    SharedNodePath child_path = util::path::join_shared(path, name);
    auto reading = State::node(c.staged, c.repository, child_id);
    BREL_CO_TRY_CTX(const node::Node child, co_await std::move(reading), "Failed deserializing state node block");
    if (dirty_filter_excludes(c, child_path, node::is_directory(child.flags), false)) continue;
    NodeIds child_ids{node::kNoNode, child_id};
    if (c.current == c.staged && ids.current == ids.staged) {
      child_ids.current = child_id;
    } else {
      auto finding = dirty_child_by_hash(c.current, c.repository, ids.current, name);
      child_ids.current = co_await std::move(finding);
    }
    auto marking = mark_path(context, std::move(child_path), util::path::join_shared(disk_path, name), child_ids,
                             std::string(), ids.staged, DiskStatus::absent());
    BREL_CO_CHECK(co_await std::move(marking));
  }
  co_return DirtyResult<void>{};
}

asio::awaitable<DirtyResult<void>> mark_path(DirtyContextRef context, SharedNodePath path, SharedNodePath disk_path,
                                             NodeIds ids, std::string parent_text, std::uint32_t parent_start,
                                             DiskStatus hint) {
  const DirtyContext& c = *context;
  if (below_excluded_prefix(c, path.as_str())) co_return DirtyResult<void>{};

  DiskStatus disk = hint;
  if (disk.known == DiskStatus::Known::Unexamined) {
    auto reading = read_disk_status(c.working_root, disk_path);
    disk = co_await std::move(reading);
  }
  const bool present = disk.known == DiskStatus::Known::Present;
  const bool directory = disk.is_directory();
  const bool has_current = holds_node(ids.current);
  const bool has_staged = holds_node(ids.staged);

  // A local addition: gone again, still a file, or a directory to walk.
  if (has_staged) {
    auto probing = is_local_addition(c, ids.staged);
    if (co_await std::move(probing)) {
      if (!present) {
        auto discarding = discard_reverted_addition(c, ids.staged);
        co_return co_await std::move(discarding);
      }
      if (!directory) co_return DirtyResult<void>{};
      auto walking = mark_directory_entries(context, std::move(path), std::move(disk_path), ids);
      co_return co_await std::move(walking);
    }
  }

  if (!present) {
    if (has_current) {
      auto deleting = mark_children_deleted(context, std::move(path), has_staged ? ids.staged : ids.current);
      co_return co_await std::move(deleting);
    }
    if (has_staged) {
      auto discarding = discard_reverted_addition(c, ids.staged);
      co_return co_await std::move(discarding);
    }
    co_return DirtyResult<void>{};
  }

  if (!directory) {
    if (has_current) {
      c.counts->modified.fetch_add(1);
      const std::uint32_t id = has_staged ? ids.staged : ids.current;
      auto marking = State::set_dirty_flags(c.staged, c.repository, id, NodeFlags::DirtyModify, true);
      BREL_CO_CHECK_CTX(co_await std::move(marking), "Failed to mark node as dirty");
      co_return DirtyResult<void>{};
    }
    // Only the staged state holds it: staged as an addition already.
    if (has_staged) co_return DirtyResult<void>{};
    auto adding = add_dirty_node(c, path, parent_text, parent_start, false);
    BREL_CO_CHECK(co_await std::move(adding));
    co_return DirtyResult<void>{};
  }

  if (has_staged) {
    auto walking = mark_directory_entries(context, std::move(path), std::move(disk_path), ids);
    co_return co_await std::move(walking);
  }
  if (has_current) co_return DirtyResult<void>{};
  auto adding = add_dirty_node(c, path, parent_text, parent_start, true);
  BREL_CO_TRY(const std::uint32_t added, co_await std::move(adding));
  auto walking = mark_directory_entries(context, std::move(path), std::move(disk_path), NodeIds{node::kNoNode, added});
  co_return co_await std::move(walking);
}

asio::awaitable<DirtyResult<Hash>> mark_state_dirty(MarkStateRequest request) {
  const repository::RepositoryRef& repository = request.repository;
  auto working = repository->working_directory();
  if (!working) {
    const DirtyResult<Hash> failed = es::fail_message(working.error());
    co_return failed;
  }
  auto shared = std::make_shared<DirtyContext>();
  shared->repository = repository::immutable_access(*repository);
  shared->current = request.current;
  shared->staged = request.staged;
  shared->excluded_prefixes = std::move(request.excluded_prefixes);
  shared->filter = repository->filter;
  shared->working_root = std::move(*working);
  shared->force = request.force;
  const DirtyContextRef context = shared;
  const DirtyCounts& counts = *context->counts;

  for (SharedNodePath& path : request.paths) {
    if (dirty_filter_excludes(*context, path, true, true)) continue;
    auto resolving = resolve_node_ids(context->repository, context->current, context->staged, path.as_str());
    const NodeIds ids = co_await std::move(resolving);
    std::string parent(path.parent_str().value_or(std::string_view()));
    auto marking = mark_path(context, path, path, ids, std::move(parent), 0, DiskStatus::unexamined());
    BREL_CO_CHECK(co_await std::move(marking));
  }
  const std::uint64_t total = counts.total();
  BREL_LOG(brel_base::log::LogLevel::Debug, kFileDirtyLogTarget, "Dirtied {} paths: {} modified, {} added, {} deleted",
           total, counts.modified.load(), counts.added.load(), counts.deleted.load());
  const StateRef& staged = context->staged;
  if (total == 0) co_return staged->address();

  // A staged state of the current revision.
  const Hash current_address = context->current->address();
  staged->set_revision_number(0);
  if (staged == context->current || staged->address() == current_address) {
    staged->set_other_parent(Hash{});
    staged->set_metadata_address(Hash{});
  }
  staged->set_parent(current_address);
  if (!repository->writable()) co_return es::fail_message("dirty requires write access");
  auto writing = state::write_all(staged, context->repository);
  BREL_CO_TRY_CTX(const Hash written, co_await std::move(writing), "Failed to serialize staged revision state");
  co_return written;
}

namespace {

// The state a given state is marked against: the state itself when it is a revision,
// the revision it is staged on when it is a staged state (revision number 0 with a
// parent).
asio::awaitable<state::StateResult<StateRef>> marking_base(state::Repository content, StateRef given) {
  if (given->revision_number() != 0 || given->parent() == Hash{}) co_return given;
  auto loading = State::load(std::move(content), given->parent());
  co_return co_await std::move(loading);
}

asio::awaitable<state::StateResult<Hash>> mark_with_state_marker(repository::RepositoryRef repository, bool force,
                                                                 std::vector<SharedNodePath> paths, StateRef given) {
  auto basing = marking_base(repository::immutable_access(*repository), given);
  BREL_CO_TRY_CTX(const StateRef current, co_await std::move(basing), "Failed to deserialize revision state");
  MarkStateRequest request{repository, current, std::move(given), std::move(paths), nullptr, force};
  auto marking = mark_state_dirty(std::move(request));
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(es::convert<es::StateError>(std::move(marked.error())));
  co_return *marked;
}

}  // namespace

state::MarkDirtyPaths state_marker(repository::RepositoryRef repository, bool force) {
  return [repository = std::move(repository), force](std::vector<SharedNodePath> paths, StateRef given) {
    return mark_with_state_marker(repository, force, std::move(paths), std::move(given));
  };
}

}  // namespace brel_revision::dirty
