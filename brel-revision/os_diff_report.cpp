#include "brel-revision/os_diff_report.h"

#include <chrono>
#include <random>

#include "brel-base/log.h"
#include "brel-revision/state_children.h"
#include "brel-storage/hash.h"

namespace brel_revision::os_diff {

namespace es = brel_error_set;
using NF = node::NodeFlags;
using state::DiffFlags;
using state::DiffEntry;
using state::SideOrigin;
using state::State;

namespace detail {

StateResult<void> check_running(const ScanShared* shared, std::source_location loc) {
  if (shared != nullptr && shared->failed.load(std::memory_order_acquire)) {
    return std::unexpected(es::convert<es::StateError>(es::fail_message("scan stopped after an earlier failure", loc).error()));
  }
  return {};
}

asio::awaitable<StateResult<void>> send_one(const DiffSender& sender, DiffSide old_side, DiffSide new_side,
                                            std::uint16_t extra, DiffKind kind) {
  const std::uint16_t node_flags = new_side.has_node() ? new_side.flags : old_side.flags;
  DiffEntry entry;
  entry.flags = DiffFlags{static_cast<std::uint16_t>(DiffFlags::from_node_flags(node_flags).bits | extra)};
  entry.kind = kind;
  entry.old_side = std::move(old_side);
  entry.new_side = std::move(new_side);
  auto sending = sender.send(std::move(entry));
  co_return co_await std::move(sending);
}

DiffSide disk_side(const DiskEntry& entry, SharedNodePath path, std::uint32_t id, std::uint16_t flags) {
  DiffSide side = DiffSide::absent(entry.repository, entry.state, std::move(path));
  side.origin = entry.kind.origin;
  side.disk = entry.kind.disk;
  side.node = id;
  side.flags = flags;
  return side;
}

DiffSide node_side(const DiskEntry& entry, SharedNodePath path) {
  if (entry.node_entry) return DiffSide::of_node(entry.repository, entry.state, std::move(path), entry.node, *entry.node_entry);
  DiffSide side = DiffSide::absent(entry.repository, entry.state, std::move(path));
  side.node = entry.node;
  return side;
}

}  // namespace detail

using detail::check_running;
using detail::disk_side;
using detail::node_side;
using detail::send_one;

namespace {


constexpr std::uint16_t kStagedBits[] = {NF::StagedAdd, NF::StagedModify, NF::StagedMove, NF::StagedDelete};
constexpr std::uint16_t kDirtyBits[] = {NF::DirtyAdd, NF::DirtyModify, NF::DirtyMove, NF::DirtyDelete};

}  // namespace

asio::awaitable<StateResult<void>> mark_change(StateRef state, Repository repository, std::uint32_t id,
                                               ChangeAction action, std::uint16_t extra_flags, std::uint8_t mode) {
  const auto a = static_cast<std::size_t>(action);
  if (mode < 2) {
    const auto staged = static_cast<std::uint16_t>(kStagedBits[a] | extra_flags);
    auto staging = State::set_node_flags(state, repository, id, staged, true);
    BREL_CO_CHECK(co_await std::move(staging));
    if (node::has_all(staged, NF::StagedMerge)) co_return StateResult<void>{};
  }
  auto dirtying = State::set_dirty_flags(std::move(state), std::move(repository), id, kDirtyBits[a], true);
  co_return co_await std::move(dirtying);
}

std::array<std::uint8_t, 16> new_uuid_v7() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 6; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  const std::uint64_t r1 = rng();
  const std::uint64_t r2 = rng();
  for (std::size_t i = 6; i < 16; ++i) {
    id[i] = static_cast<std::uint8_t>((i < 11 ? r1 >> (8 * (i - 6)) : r2 >> (8 * (i - 11))) & 0xFF);
  }
  id[6] = static_cast<std::uint8_t>(0x70 | (id[6] & 0x0F));  // version 7
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3F));  // RFC variant
  return id;
}

asio::awaitable<StateResult<std::uint32_t>> scan_add(const DiskEntry& entry, SharedNodePath path,
                                                     bool is_directory) {
  std::uint32_t parent = 0;
  if (entry.parent) {
    parent = *entry.parent;
  } else if (auto parent_text = path.parent_str(); parent_text && !parent_text->empty()) {
    auto finding = State::find_path(entry.state, entry.repository, *parent_text, 0);
    BREL_CO_TRY_CTX(node::NodeRef ref, co_await std::move(finding),
                    "scan add: parent directory node missing for nested add");
    parent = static_cast<std::uint32_t>(ref.node);
  }
  const std::string name(path.file_name());
  node::Node created{};
  created.flags = is_directory ? NF::DirtyAdd : static_cast<std::uint16_t>(NF::DirtyAdd | NF::File);
  created.name_hash = brel_storage::name_hash(name);
  if (entry.options.staging() && !is_directory && entry.kind.is_file()) {
    const std::uint8_t file_flag = entry.kind.disk.file_flag;
    created.mode = (file_flag != 0 && file_flag != 2) ? 1 : 0;
    created.size = entry.kind.disk.size;
    created.address.context = entry.options.mode == 1 ? entry.options.id : new_uuid_v7();
  }
  // A node that cannot be created fails the entry: reporting it Added without a node
  // would leave the staged state without the file the caller was told about.
  auto adding = State::add_child(entry.state, entry.repository, parent, name, created);
  BREL_CO_TRY_CTX(const std::uint32_t id, co_await std::move(adding), "scan add: failed to add new node");
  if (entry.options.staging()) {
    auto marking = mark_change(entry.state, entry.repository, id, ChangeAction::Add, entry.options.extra_flags,
                               entry.options.mode);
    BREL_CO_CHECK(co_await std::move(marking));
  }
  auto dirtying = State::set_dirty_flags(entry.state, entry.repository, parent, NF::Dirty, false);
  (void)co_await std::move(dirtying);  // the parent's mark is an optimisation of later scans
  co_return id;
}

asio::awaitable<StateResult<std::uint32_t>> ensure_directory_nodes(Repository repository, StateRef state,
                                                                   std::string_view path) {
  std::uint32_t current = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    const std::uint64_t hash = brel_storage::name_hash(component);
    auto finding = State::find_child_in_directory(state, repository, current, hash, component);
    auto found = co_await std::move(finding);
    if (found && *found) {
      current = **found;
      continue;
    }
    node::Node created{};
    created.flags = NF::DirtyAdd;
    created.name_hash = hash;
    auto adding = State::add_child(state, repository, current, std::string(component), created);
    BREL_CO_TRY_CTX(current, co_await std::move(adding), "scan add: failed to create entry directory node");
  }
  co_return current;
}

asio::awaitable<StateResult<void>> refresh_file_fields(StateRef state, Repository repository, const DiskKind& kind,
                                                       std::uint32_t id) {
  const std::uint64_t index = id / node::kSlotsPerBlock;
  auto fetching = State::block(state, std::move(repository), index);
  BREL_CO_TRY(node::NodeBlockHandle block, co_await std::move(fetching));
  bool was_marked;
  {
    auto guard = block->write_lock();
    node::Node entry = block->entry(id % node::kSlotsPerBlock);
    if (kind.is_file() && kind.disk.file_flag == 1) {
      entry.mode = 1;
    } else if (kind.is_file() && kind.disk.file_flag == 2) {
      entry.mode = static_cast<std::uint16_t>(entry.mode & 1);
    } else {
      entry.mode = 0;
    }
    entry.size = kind.is_file() ? kind.disk.size : 0;
    block->set_entry(guard, id % node::kSlotsPerBlock, entry);
    was_marked = std::exchange(block->modified, true);
  }
  state->note_block_changed(block, index, was_marked);
  co_return StateResult<void>{};
}

namespace {

// The node and its subtree marked deleted (nodes staged as deleted already are skipped
// with their subtrees), then reported Removed; when staging a node is added for the disk
// entry and reported Added.
asio::awaitable<StateResult<std::uint32_t>> report_type_change(const DiskEntry& entry, SharedNodePath path,
                                                               const DiffSender& sender, bool is_directory,
                                                               const ScanShared& shared) {
  const bool staging = entry.options.staging();
  if (staging && node::names_node(entry.node)) {
    BREL_CO_CHECK(check_running(&shared));
    std::vector<std::uint32_t> stack{entry.node};
    while (!stack.empty()) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      auto reading = State::node(entry.state, entry.repository, id);
      BREL_CO_TRY(node::Node n, co_await std::move(reading));
      if (node::has_all(n.flags, NF::StagedDelete)) continue;
      auto marking = mark_change(entry.state, entry.repository, id, ChangeAction::Delete, entry.options.extra_flags,
                                 entry.options.mode);
      BREL_CO_CHECK(co_await std::move(marking));
      if ((n.flags & (NF::File | NF::Link)) != 0) continue;
      auto starting = state::StateNodeChildrenIterator::from_entry(entry.state, entry.repository, n, id);
      BREL_CO_TRY(auto walk, co_await std::move(starting));
      for (;;) {
        auto stepping = walk.next();
        BREL_CO_TRY(auto child, co_await std::move(stepping));
        if (!child) break;
        stack.push_back(child->id);
      }
    }
  }
  {
    DiffSide old_side = node_side(entry, path);
    DiffSide new_side = DiffSide::absent(entry.repository, entry.state, path);
    auto sending = send_one(sender, std::move(old_side), std::move(new_side), 0, DiffKind::Removed);
    BREL_CO_CHECK(co_await std::move(sending));
  }
  std::uint32_t created = node::kNoNode;
  DiffSide new_side = disk_side(entry, path, node::kNoNode, is_directory ? 0 : NF::File);
  if (staging) {
    BREL_CO_CHECK(check_running(&shared));
    auto adding = scan_add(entry, path, is_directory);
    BREL_CO_TRY(created, co_await std::move(adding));
    auto reading = State::node(entry.state, entry.repository, created);
    BREL_CO_TRY(node::Node n, co_await std::move(reading));
    new_side = DiffSide::of_node(entry.repository, entry.state, path, created, n);
    new_side.origin = entry.kind.origin;
    new_side.disk = entry.kind.disk;
  }
  DiffSide old_side = DiffSide::absent(entry.repository, entry.state, path);
  auto sending = send_one(sender, std::move(old_side), std::move(new_side), 0, DiffKind::Added);
  BREL_CO_CHECK(co_await std::move(sending));
  co_return created;
}

asio::awaitable<StateResult<void>> report_touched(const DiskEntry& entry, SharedNodePath path,
                                                  const DiffSender& sender, const ScanShared& shared) {
  if (node::names_node(entry.node)) {
    BREL_CO_CHECK(check_running(&shared));
    auto marking = mark_change(entry.state, entry.repository, entry.node, ChangeAction::Modify,
                               entry.options.extra_flags, entry.options.mode);
    BREL_CO_CHECK(co_await std::move(marking));
  }
  auto sending = send_one(sender, node_side(entry, path), disk_side(entry, path, node::kNoNode, NF::File),
                          DiffFlags::ContentChanged, DiffKind::Modified);
  co_return co_await std::move(sending);
}

}  // namespace

asio::awaitable<StateResult<std::uint32_t>> report_entry(std::optional<SharedNodePath> moved_from,
                                                         const DiskEntry& entry, SharedNodePath path,
                                                         const DiffSender& sender, ScanCounters& counters,
                                                         DiffSettingsRef settings, EntryChange change,
                                                         bool is_directory, const ScanShared& shared) {
  (void)settings;
  const bool staging = entry.options.staging();
  switch (change) {
    case EntryChange::Unchanged: {
      if (moved_from) {
        if (staging && node::names_node(entry.node)) {
          BREL_CO_CHECK(check_running(&shared));
          auto marking = mark_change(entry.state, entry.repository, entry.node, ChangeAction::Move,
                                     entry.options.extra_flags, entry.options.mode);
          BREL_CO_CHECK(co_await std::move(marking));
        }
        auto sending = send_one(sender, node_side(entry, *moved_from), disk_side(entry, path, node::kNoNode, NF::File),
                                0, DiffKind::Moved);
        BREL_CO_CHECK(co_await std::move(sending));
        counters.add(3);
      } else if (entry.rereport) {
        auto touching = report_touched(entry, path, sender, shared);
        BREL_CO_CHECK(co_await std::move(touching));
        counters.add(3);
      } else {
        if (staging && node::names_node(entry.node) && entry.node_entry && (entry.node_entry->flags & NF::Dirty) != 0) {
          BREL_CO_CHECK(check_running(&shared));
          auto clearing = State::clear_dirty_upward(entry.state, entry.repository, entry.node);
          BREL_CO_CHECK(co_await std::move(clearing));
        }
        counters.add(2);
      }
      co_return node::kNoNode;
    }
    case EntryChange::Changed: {
      const DiffKind kind = moved_from ? DiffKind::Moved : DiffKind::Modified;
      if (staging && node::names_node(entry.node)) {
        BREL_CO_CHECK(check_running(&shared));
        auto refreshing = refresh_file_fields(entry.state, entry.repository, entry.kind, entry.node);
        BREL_CO_CHECK(co_await std::move(refreshing));
        auto marking = mark_change(entry.state, entry.repository, entry.node,
                                   moved_from ? ChangeAction::Move : ChangeAction::Modify, entry.options.extra_flags,
                                   entry.options.mode);
        BREL_CO_CHECK(co_await std::move(marking));
      }
      auto sending = send_one(sender, node_side(entry, moved_from ? *moved_from : path),
                              disk_side(entry, path, node::kNoNode, NF::File), DiffFlags::ContentChanged, kind);
      BREL_CO_CHECK(co_await std::move(sending));
      counters.add(3);
      co_return node::kNoNode;
    }
    case EntryChange::New: {
      DiffSide new_side = disk_side(entry, path, node::kNoNode, is_directory ? 0 : NF::File);
      if (!is_directory && staging) {
        BREL_CO_CHECK(check_running(&shared));
        auto adding = scan_add(entry, path, false);
        BREL_CO_TRY(const std::uint32_t id, co_await std::move(adding));
        new_side.node = id;
        new_side.flags = NF::DirtyAdd | NF::File;
      }
      DiffSide old_side = DiffSide::absent(entry.repository, entry.state, path);
      auto sending = send_one(sender, std::move(old_side), std::move(new_side), 0, DiffKind::Added);
      BREL_CO_CHECK(co_await std::move(sending));
      counters.add(0);
      co_return node::kNoNode;
    }
    case EntryChange::FileReplacesNonFile:
    case EntryChange::NonFileReplacesFile: {
      auto changing = report_type_change(entry, std::move(path), sender,
                                         change == EntryChange::NonFileReplacesFile, shared);
      co_return co_await std::move(changing);
    }
  }
  co_return node::kNoNode;
}

// ---------------------------------------------------------------------------------------
// Vanished nodes

namespace {

asio::awaitable<StateResult<void>> send_removed(RemovalScope& scope, std::uint32_t id, SharedNodePath path) {
  auto reading = State::node(scope.state, scope.repository, id);
  BREL_CO_TRY(node::Node entry, co_await std::move(reading));
  DiffSide old_side = DiffSide::of_node(scope.repository, scope.state, path, id, entry);
  DiffSide new_side = DiffSide::absent(scope.repository, scope.state, path);
  auto sending = send_one(scope.sender, std::move(old_side), std::move(new_side), 0, DiffKind::Removed);
  co_return co_await std::move(sending);
}

asio::awaitable<StateResult<void>> mark_deleted(RemovalScope& scope, std::uint32_t id) {
  if (scope.options.mode == 2) co_return StateResult<void>{};
  BREL_CO_CHECK(check_running(scope.shared));
  auto marking = mark_change(scope.state, scope.repository, id, ChangeAction::Delete, scope.options.extra_flags,
                             scope.options.mode);
  co_return co_await std::move(marking);
}

asio::awaitable<StateResult<void>> flush_pending(RemovalScope& scope) {
  auto pending = std::exchange(scope.pending, {});
  for (auto& [id, path] : pending) {
    auto marking = mark_deleted(scope, id);
    BREL_CO_CHECK(co_await std::move(marking));
    auto sending = send_removed(scope, id, path);
    BREL_CO_CHECK(co_await std::move(sending));
  }
  co_return StateResult<void>{};
}

}  // namespace

asio::awaitable<StateResult<bool>> report_missing(RemovalScope& scope, std::uint32_t id, SharedNodePath path,
                                                  node::Node entry, filter::FilterDecisions filter) {
  if ((entry.flags & (NF::File | NF::Link)) != 0) {
    auto flushing = flush_pending(scope);
    BREL_CO_CHECK(co_await std::move(flushing));
    auto marking = mark_deleted(scope, id);
    BREL_CO_CHECK(co_await std::move(marking));
    auto sending = send_removed(scope, id, std::move(path));
    BREL_CO_CHECK(co_await std::move(sending));
    co_return true;
  }
  const std::size_t before = scope.pending.size();
  scope.pending.emplace_back(id, path);
  auto starting = state::StateNodeChildrenWithNameIterator::start(scope.state, scope.repository, id);
  BREL_CO_TRY(auto walk, co_await std::move(starting));
  bool seen = false;
  bool reported = false;
  const auto* rules = scope.settings ? scope.settings->filter.get() : nullptr;
  const std::uint8_t lists = scope.settings ? scope.settings->lists() : 0;
  for (;;) {
    auto stepping = walk.next();
    BREL_CO_TRY(auto child, co_await std::move(stepping));
    if (!child) break;
    seen = true;
    SharedNodePath child_path = util::path::join_shared(path, child->name);
    const bool child_dir = (child->entry.flags & (NF::File | NF::Link)) == 0;
    filter::FilterDecisions child_filter = filter;
    if (rules != nullptr) {
      auto [decisions, reason] = rules->evaluate(filter, child_path, child_dir, lists);
      child_filter = decisions;
      if (reason != filter::FilterReason::NotExcluded && scope.options.mode >= 2) continue;
    }
    // Each level is a call of its own (a boxed recursion).
    auto below = report_missing(scope, child->id, std::move(child_path), child->entry, child_filter);
    BREL_CO_TRY(const bool child_reported, co_await std::move(below));
    reported = reported || child_reported;
  }
  if (reported) co_return true;
  bool admitted = true;
  if (!seen && rules != nullptr) {
    admitted = rules->check(path, true, lists, false) == filter::FilterReason::NotExcluded;
  }
  if (!seen && admitted) {
    auto flushing = flush_pending(scope);
    BREL_CO_CHECK(co_await std::move(flushing));
    co_return true;
  }
  scope.pending.resize(before);
  co_return false;
}

}  // namespace brel_revision::os_diff
