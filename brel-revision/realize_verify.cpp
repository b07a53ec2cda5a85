// The check of one change against the working tree before it is realized.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-revision/os_diff.h"
#include "brel-revision/realize.h"
#include "brel-revision/state_lookup.h"
#include "brel-storage/fragment.h"

namespace brel_revision::realize {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using F = node::NodeFlags;
using Kind = fs::FileSystemEntry::Kind;
using brel_storage::write::FileComparison;

namespace {

using Verdict = RealizeResult<std::optional<DiffEntry>>;

template <class E>
es::Traced<RealizeError> verify_context(es::Traced<E> error, std::string_view message,
                                      std::source_location loc = std::source_location::current()) {
  return es::convert<RealizeError>(std::move(error), es::Location::at(loc, message));
}

std::unexpected<es::Traced<RealizeError>> refuse(std::source_location loc = std::source_location::current()) {
  return std::unexpected(es::Traced<RealizeError>::make(es::LocalModifications{}, loc));
}

std::string_view kind_letter(DiffKind kind) {
  switch (kind) {
    case DiffKind::Modified:
      return "M";
    case DiffKind::Added:
      return "A";
    case DiffKind::Removed:
      return "D";
    case DiffKind::Moved:
      return "V";
  }
  return "M";
}

std::string octal(std::uint16_t mode) { return fmt::format("{:o}", mode); }

bool same_state(const StateRef& a, const StateRef& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const auto address = a->address();
  return address != state::Hash{} && address == b->address();
}

// What the current revision holds at the change's path.
struct CurrentNode {
  std::optional<node::Node> node;
  bool own_from = false;  // the change's own old-side node
};

asio::awaitable<RealizeResult<CurrentNode>> current_node(const VerifyContext& c, const DiffEntry& change) {
  const state::DiffSide& from = change.old_side;
  const SharedNodePath& path = change.path();
  if (!same_state(from.state, c.current)) {
    auto finding = state::State::find_path(c.current, c.repository, path.as_str(), 0);
    auto found = co_await std::move(finding);
    if (found && !found->is_none()) {
      auto reading = state::read_node_ref(c.repository, c.current, *found);
      auto holder = co_await std::move(reading);
      if (!holder) {
        co_return std::unexpected(verify_context(std::move(holder.error()),
                                               fmt::format("Failed to deserialize state {}",
                                                           brel_storage::fragment::to_hex(found->hash))));
      }
      auto loading = state::State::node(holder->second, holder->first, static_cast<std::uint32_t>(found->node));
      auto loaded = co_await std::move(loading);
      if (!loaded) {
        co_return std::unexpected(
            verify_context(std::move(loaded.error()), "Failed loading the node the current revision holds"));
      }
      co_return CurrentNode{*loaded, false};
    }
  }
  if (!from.has_node()) co_return CurrentNode{};
  auto loading = state::State::node(from.state, from.repository, from.node);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(verify_context(std::move(loaded.error()), "Failed to find node"));
  co_return CurrentNode{*loaded, true};
}

void record_mtime(const VerifyContext& c, const SharedNodePath& path, std::uint64_t mtime) {
  if (c.dry_run || !c.mtime_records || !c.mtime_records->writable) return;
  c.provider->queue_file_mtime(c.mtime_records->instance, path, mtime);
}

// The tree to scan for a deleted directory or link: the directory's node in the current
// state, or the root of the state a link pins.
asio::awaitable<RealizeResult<os_diff::ScanSide>> scan_side(const VerifyContext& c, const DiffEntry& change) {
  const state::DiffSide& from = change.old_side;
  const SharedNodePath& path = change.path();
  node::NodeRef ref;
  if (from.is_link()) {
    ref.node = 0;
    ref.context = from.address.context;
    ref.hash = from.address.hash;
  } else {
    auto finding = state::State::find_path(c.current, c.repository, path.as_str(), 0);
    auto found = co_await std::move(finding);
    if (!found || found->is_none()) {
      co_return os_diff::ScanSide{from.repository, from.state, path, from.node};
    }
    ref = *found;
  }
  auto reading = state::read_node_ref(c.repository, c.current, ref);
  auto holder = co_await std::move(reading);
  if (!holder) {
    co_return std::unexpected(verify_context(
        std::move(holder.error()), fmt::format("Failed to deserialize state {}", brel_storage::fragment::to_hex(ref.hash))));
  }
  co_return os_diff::ScanSide{holder->first, holder->second, path, static_cast<std::uint32_t>(ref.node)};
}

// A deleted directory (or link) still on disk: realized when nothing below it differs
// from the current state; refused otherwise. New entries count for a link only (its whole
// tree is removed); a directory keeps what the state does not know.
asio::awaitable<Verdict> check_directory(const VerifyContext& c, const DiffEntry& change, bool new_entries_count) {
  const SharedNodePath& path = change.path();
  auto resolving = scan_side(c, change);
  BREL_CO_TRY(auto side, co_await std::move(resolving));
  os_diff::ScanRequest request;
  request.side_a = side;
  request.side_b = os_diff::ScanSide{side.repository, side.state, path, node::kNoNode};
  request.path = path;
  request.options.mode = 2;
  auto settings = std::make_shared<state::DiffSettings>();
  settings->filter = c.filter;
  request.settings = settings;
  request.provider = c.provider;
  request.mtime_records = c.mtime_records;
  auto stream = os_diff::spawn_os_diff_stream(std::move(request));

  bool reported = false;
  for (;;) {
    auto receiving = stream.recv();
    auto item = co_await std::move(receiving);
    if (!item) break;
    if (item->kind == DiffKind::Added && !new_entries_count) continue;
    auto query = c.provider->file_info(item->path());
    auto info = co_await std::move(query);
    if (item->kind == DiffKind::Removed && (!info || info->kind == Kind::NotExist)) continue;
    if (!reported) {
      BREL_LOG_ERROR(kLogTarget, "Deleted directory has modified files in file system: {}", path.as_str());
      reported = true;
    }
    if (!info) {
      BREL_LOG_INFO(kLogTarget, "  Failed to get local file info");
    } else if (info->kind == Kind::Directory) {
      BREL_LOG_INFO(kLogTarget, "  {} {}/", kind_letter(item->kind), item->path().as_str());
    } else {
      BREL_LOG_INFO(kLogTarget, "  {} {} : size {} mtime {}", kind_letter(item->kind), item->path().as_str(),
                    info->is_file() ? info->size : 0, info->is_file() ? info->mtime : 0);
    }
    const state::DiffSide& old = item->old_side;
    if (old.has_node()) {
      auto loading = state::State::node(old.state, old.repository, old.node);
      auto loaded = co_await std::move(loading);
      if (loaded) {
        BREL_LOG_INFO(kLogTarget, "  Revision state   : mode {} size {} hash {}", octal(loaded->mode), loaded->size,
                      brel_storage::fragment::to_hex(loaded->address.hash));
      } else {
        BREL_LOG_INFO(kLogTarget, "  Revision state node block deserialize failed");
      }
    }
  }
  auto joining = std::move(stream).join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    co_return std::unexpected(verify_context(std::move(joined.error()),
                                           "Failed to calculate delta changes between file system and target state"));
  }
  if (reported) co_return refuse();
  co_return std::optional<DiffEntry>(change);
}

// A local file where the incoming node is a file, found modified or not compared.
asio::awaitable<Verdict> check_file(const VerifyContext& c, const DiffEntry& change, const fs::FileSystemEntry& local,
                                    const node::Node& incoming, std::optional<node::Address> current_address) {
  const SharedNodePath& path = change.path();
  bool differs = current_address && *current_address == incoming.address;
  if (!differs) {
    auto comparing = state::compare_file_to_node(local.size, incoming, change.new_side.repository, c.provider, path,
                                                 nullptr);
    auto compared = co_await std::move(comparing);
    if (!compared) {
      co_return std::unexpected(
          verify_context(std::move(compared.error()), "Failed to compare the file to the incoming node"));
    }
    switch (*compared) {
      case FileComparison::Equal:
        // The same content with another executable bit is still written (its bit is set).
        if (local.executable && *local.executable != ((incoming.mode & 1) != 0)) {
          co_return std::optional<DiffEntry>(change);
        }
        record_mtime(c, path, local.mtime);
        co_return std::nullopt;
      case FileComparison::Unreadable:
        co_return std::unexpected(es::Traced<RealizeError>::from_message(
            fmt::format("Failed to read {} to compare it against the incoming revision", path.as_str())));
      case FileComparison::Differs:
        break;
    }
  }
  if (c.keep_local) {
    BREL_LOG_INFO(kLogTarget, "Keeping modified file as locally modified: {}", path.as_str());
    co_return std::nullopt;
  }
  const state::DiffSide& from = change.old_side;
  if (from.has_node()) {
    auto loading = state::State::node(from.state, from.repository, from.node);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return std::unexpected(
          verify_context(std::move(loaded.error()), "Failed loading the node the change starts from"));
    }
    const bool comparable = (loaded->flags & F::File) != 0 && loaded->address != incoming.address &&
                            (!current_address || loaded->address != *current_address);
    if (comparable) {
      auto comparing = state::compare_file_to_node(local.size, *loaded, from.repository, c.provider, path, nullptr);
      auto compared = co_await std::move(comparing);
      if (!compared) {
        co_return std::unexpected(
            verify_context(std::move(compared.error()), "Failed to compare the file to the node the change starts from"));
      }
      if (*compared == FileComparison::Equal) co_return std::optional<DiffEntry>(change);
    }
  }
  BREL_LOG_ERROR(kLogTarget, "File has local changes: {} (incoming size {} bytes, file system size {} bytes)",
                 path.as_str(), incoming.size, local.is_file() ? local.size : 0);
  co_return refuse();
}

// The old path of a move: what is there is renamed to the new path and written over, so
// it must be what the current revision holds. Nothing there (or what the revision holds) lets
// the move go on; anything else is kept (keep_local), written over (force), or refused.
enum class SourceVerdict { Clean, Skip, Refuse };

asio::awaitable<RealizeResult<SourceVerdict>> check_move_source(const VerifyContext& c, const DiffEntry& change) {
  const state::DiffSide& from = change.old_side;
  const SharedNodePath& path = from.path;
  auto query = c.provider->file_info(path);
  auto info = co_await std::move(query);
  if (!info) {
    co_return std::unexpected(es::Traced<RealizeError>::from_source(std::move(info.error()),
                                                                    "Failed during internal filesystem operation"));
  }
  const fs::FileSystemEntry local = *info;
  if (local.kind == Kind::NotExist || !from.has_node()) co_return SourceVerdict::Clean;
  auto loading = state::State::node(from.state, from.repository, from.node);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(verify_context(std::move(loaded.error()), "Failed to find node"));
  const bool node_file = (loaded->flags & F::File) != 0 && (loaded->flags & F::Link) == 0;
  bool modified = true;
  if (node_file && local.is_file()) {
    state::FileMtimeRecords none;
    const bool records = c.mtime_records && c.mtime_records->store && !c.direct_check;
    state::FileCheck check{local.mtime, local.size, *loaded, path, nullptr};
    auto checking = state::check_file_and_record_mtime(records ? *c.mtime_records : none, c.repository, c.provider,
                                                       std::move(check), records, true);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(verify_context(std::move(checked.error()), "Failed to check file modification"));
    modified = *checked != state::FileChange::MtimeMatch && *checked != state::FileChange::ContentMatch;
  } else if (!node_file && local.kind == Kind::Directory) {
    // A moved directory goes with everything in it; its entries are changes of their own.
    modified = false;
  }
  if (!modified) co_return SourceVerdict::Clean;
  c.counters->words[2].fetch_add(1);
  if (c.keep_local) {
    BREL_LOG_INFO(kLogTarget, "Keeping modified file as locally modified: {}", path.as_str());
    co_return SourceVerdict::Skip;
  }
  if (c.force) co_return SourceVerdict::Clean;
  BREL_LOG_ERROR(kLogTarget, "File has local changes: {} (incoming size {} bytes, file system size {} bytes)",
                 path.as_str(), loaded->size, local.is_file() ? local.size : 0);
  co_return SourceVerdict::Refuse;
}

}  // namespace

asio::awaitable<Verdict> verify_change(VerifyContextRef context, DiffEntry change) {
  const VerifyContext& c = *context;
  const SharedNodePath path = change.path();
  auto query = c.provider->file_info(path);
  auto info = co_await std::move(query);
  if (!info) {
    co_return std::unexpected(es::Traced<RealizeError>::from_source(std::move(info.error()),
                                                                    "Failed during internal filesystem operation"));
  }
  const fs::FileSystemEntry local = *info;
  const bool removal = change.kind == DiffKind::Removed;

  if (change.kind == DiffKind::Moved && !change.old_side.path.is_root() &&
      change.old_side.path.as_str() != path.as_str()) {
    auto checking = check_move_source(c, change);
    BREL_CO_TRY(const SourceVerdict source, co_await std::move(checking));
    if (source == SourceVerdict::Skip) co_return std::nullopt;
    if (source == SourceVerdict::Refuse) co_return refuse();
  }

  if (local.kind == Kind::NotExist) {
    if (!removal && change.kind != DiffKind::Added && c.keep_local) {
      BREL_LOG_INFO(kLogTarget, "Keeping modified file as locally deleted: {}", path.as_str());
      co_return std::nullopt;
    }
    co_return std::optional<DiffEntry>(change);
  }
  if (local.kind == Kind::Unknown) {
    // Something is there that cannot be inspected (access denied, or reached through a
    // link): it is never written over nor removed.
    if (c.keep_local) co_return std::nullopt;
    BREL_LOG_ERROR(kLogTarget, "Cannot inspect {} in the file system", path.as_str());
    co_return refuse();
  }

  auto finding = current_node(c, change);
  BREL_CO_TRY(CurrentNode current, co_await std::move(finding));

  enum class Status { Unchanged, Modified, NotCompared } status = Status::NotCompared;
  if (local.is_file() && current.node && (current.node->flags & F::File) != 0) {
    const bool records = c.mtime_records && c.mtime_records->store;
    state::FileMtimeRecords none;
    state::FileCheck check{local.mtime, local.size, *current.node, path, nullptr};
    auto checking = state::check_file_and_record_mtime(records ? *c.mtime_records : none, c.repository, c.provider,
                                                       std::move(check), records && !c.direct_check, c.dry_run);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(verify_context(std::move(checked.error()), "Failed to check file modification"));
    switch (*checked) {
      case state::FileChange::MtimeMatch:
      case state::FileChange::ContentMatch:
        status = Status::Unchanged;
        break;
      case state::FileChange::SizeDiffers:
      case state::FileChange::ContentDiffers:
        status = Status::Modified;
        break;
      case state::FileChange::Unreadable:
        // Not known to be unchanged: the rules of a modified file decide.
        status = Status::NotCompared;
        break;
    }
  }

  // An executable bit flipped by hand is a local change (status reports it): kept like an
  // edit of the content.
  if (status == Status::Unchanged && local.executable && *local.executable != ((current.node->mode & 1) != 0)) {
    status = Status::Modified;
  }
  if (status == Status::Unchanged) {
    if (change.kind == DiffKind::Modified && current.own_from && !current.node->address.hash_is_zero()) {
      const state::DiffSide& to = change.new_side;
      auto loading = state::State::node(to.state, to.repository, to.node);
      auto incoming = co_await std::move(loading);
      if (incoming && incoming->address == current.node->address &&
          (incoming->mode & 1) == (current.node->mode & 1)) {
        record_mtime(c, path, local.mtime);
        co_return std::nullopt;
      }
    }
    c.counters->words[1].fetch_add(1);
    co_return std::optional<DiffEntry>(change);
  }
  if (status == Status::Modified) c.counters->words[2].fetch_add(1);

  if (removal) {
    if (change.old_side.is_link()) {
      // A link's whole tree goes: everything below it is checked like a directory's, new
      // entries included.
      if (c.keep_local) {
        BREL_LOG_INFO(kLogTarget, "Keeping modified/deleted file as a local directory: {}", path.as_str());
        co_return std::nullopt;
      }
      if (c.force) {
        BREL_LOG_DEBUG(kLogTarget, "Link is for delete, skipping filesystem verification");
        co_return std::optional<DiffEntry>(change);
      }
      if (local.is_file()) {
        BREL_LOG_ERROR(kLogTarget, "Deleted file is currently modified in file system: {}", path.as_str());
        co_return refuse();
      }
      auto checking = check_directory(c, change, true);
      co_return co_await std::move(checking);
    }
    if (local.is_file()) {
      if (c.keep_local) {
        BREL_LOG_INFO(kLogTarget, "Keeping deleted file as locally modified: {}", path.as_str());
        co_return std::nullopt;
      }
      BREL_LOG_ERROR(kLogTarget, "Deleted file is currently modified in file system: {}", path.as_str());
      co_return refuse();
    }
    if (c.keep_local) {
      BREL_LOG_INFO(kLogTarget, "Keeping modified/deleted file as a local directory: {}", path.as_str());
      co_return std::nullopt;
    }
    auto checking = check_directory(c, change, false);
    co_return co_await std::move(checking);
  }

  const state::DiffSide& to = change.new_side;
  auto loading = state::State::node(to.state, to.repository, to.node);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(verify_context(std::move(loaded.error()), "Failed loading node"));
  const node::Node incoming = *loaded;
  const bool incoming_file = (incoming.flags & F::File) != 0 && (incoming.flags & F::Link) == 0;

  if (local.kind == Kind::Directory) {
    if (!incoming_file) co_return std::optional<DiffEntry>(change);
    if (c.keep_local) {
      BREL_LOG_INFO(kLogTarget, "Keeping modified/deleted file as a local directory: {}", path.as_str());
      co_return std::nullopt;
    }
    // A directory the current revision holds goes with its own deletion, which is checked
    // on its own; any other directory is the user's and is never written over.
    const bool tracked_directory = current.node && (current.node->flags & (F::File | F::Link)) == 0;
    if (tracked_directory) co_return std::optional<DiffEntry>(change);
    BREL_LOG_ERROR(kLogTarget, "Local directory is in the way of an incoming file: {}", path.as_str());
    co_return refuse();
  }

  if (!incoming_file) {
    if (c.keep_local) {
      BREL_LOG_INFO(kLogTarget, "Keeping created directory as a locally modified file: {}", path.as_str());
      co_return std::nullopt;
    }
    BREL_LOG_ERROR(kLogTarget, "Locally modified file is in the way of an incoming directory: {}", path.as_str());
    co_return refuse();
  }

  std::optional<node::Address> current_address;
  if (status == Status::Modified && current.node) current_address = current.node->address;
  auto comparing = check_file(c, change, local, incoming, current_address);
  co_return co_await std::move(comparing);
}

asio::awaitable<RealizeResult<std::shared_ptr<const std::vector<DiffEntry>>>> verify_changes(
    std::shared_ptr<const std::vector<DiffEntry>> changes, VerifyContextRef context) {
  auto out = std::make_shared<std::vector<DiffEntry>>();
  out->reserve(changes->size());
  rt::TaskSet<Verdict> tasks;
  std::optional<es::Traced<RealizeError>> first;
  auto take = [&](rt::JoinResult<Verdict> joined) {
    if (!joined) {
      if (!first) first = es::Traced<RealizeError>::from_message("Recursion task failed");
    } else if (!*joined) {
      if (!first) first = std::move(joined->error());
    } else if (**joined) {
      out->push_back(std::move(***joined));
    }
  };
  for (const auto& change : *changes) {
    if (first) break;
    tasks.spawn(verify_change(context, change));
    while (tasks.size() > kMaxVerifyTasks) {
      auto joining = tasks.join_next();
      auto done = co_await std::move(joining);
      if (!done) break;
      take(std::move(*done));
    }
  }
  for (;;) {
    auto joining = tasks.join_next();
    auto done = co_await std::move(joining);
    if (!done) break;
    take(std::move(*done));
  }
  if (first) co_return std::unexpected(std::move(*first));
  state::sort_by_path(*out);
  co_return std::shared_ptr<const std::vector<DiffEntry>>(std::move(out));
}

}  // namespace brel_revision::realize
