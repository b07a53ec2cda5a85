// The working-tree scan: the outer pass over one path (directory, file, link or nothing),
// the scan of one directory's entries against its node's children, and the subdirectory
// tasks.
#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <variant>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-io/blocking.h"
#include "brel-io/psync_job.h"
#include "brel-revision/os_diff.h"
#include "brel-revision/os_diff_report.h"
#include "brel-revision/os_listing.h"
#include "brel-revision/state_links.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/hash.h"

namespace brel_revision::os_diff {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using NF = node::NodeFlags;
using detail::check_running;
using detail::disk_side;
using detail::node_side;
using detail::send_one;
using os_listing::DirectoryEntry;
using os_listing::DirectoryReader;
using os_listing::EntryKind;
using state::DiffFlags;
using state::SideOrigin;
using state::State;

const std::shared_ptr<brel_base::sync::Semaphore>& scan_permits() {
  static const std::shared_ptr<brel_base::sync::Semaphore> permits = brel_base::sync::Semaphore::create(kScanPermits);
  return permits;
}

std::uint16_t ScanRequest::mode_flags() const { return settings ? settings->options : 0; }

namespace {

using Tasks = rt::TaskSet<StateResult<CounterValues>>;

bool is_plain_file(std::uint16_t flags) { return (flags & NF::File) != 0; }
bool is_link(std::uint16_t flags) { return (flags & NF::Link) != 0; }

template <class T>
StateResult<T> internal(std::string message, std::source_location loc = std::source_location::current()) {
  return std::unexpected(es::convert<es::StateError>(es::fail_message(message, loc).error()));
}

DiskKind file_kind(std::uint64_t size, std::uint64_t mtime, std::uint8_t mode_hint = 2) {
  DiskKind kind;
  kind.origin = SideOrigin::DiskFile;
  kind.disk = state::DiskFields{mode_hint, size, mtime};
  return kind;
}

DiskKind disk_kind_of(const DirectoryEntry& entry) {
  switch (entry.kind) {
    case EntryKind::File:
      return file_kind(entry.size, entry.mtime, entry.mode_hint);
    case EntryKind::Directory:
      return DiskKind{SideOrigin::DiskDirectory, {}};
    case EntryKind::Link:
      break;
  }
  return DiskKind{SideOrigin::DiskLink, {}};
}

// The staged mark of a link that took a tracked node's place is never a deletion: the
// node is reported Removed (so status shows it) and left as it is.
asio::awaitable<StateResult<void>> report_link_over_node(const DiffSender& sender, Repository repository,
                                                         StateRef state, SharedNodePath path, std::uint32_t id,
                                                         const node::Node& entry) {
  BREL_LOG_WARN(kLogTarget, "A symbolic link stands where {} is tracked; it is not staged as deleted", path.as_str());
  DiffSide old_side = DiffSide::of_node(repository, state, path, id, entry);
  DiffSide new_side = DiffSide::absent(std::move(repository), std::move(state), std::move(path));
  new_side.origin = SideOrigin::DiskLink;
  auto sending = send_one(sender, std::move(old_side), std::move(new_side), 0, DiffKind::Removed);
  co_return co_await std::move(sending);
}

// Reports the node Added without marking it (c0 counts it).
asio::awaitable<StateResult<void>> send_added(const DiffSender& sender, Repository repository, StateRef state,
                                              SharedNodePath path, std::uint32_t id, ScanCounters& counters) {
  auto reading = State::node(state, repository, id);
  BREL_CO_TRY(node::Node entry, co_await std::move(reading));
  DiffSide old_side = DiffSide::absent(repository, state, path);
  DiffSide new_side = DiffSide::of_node(std::move(repository), std::move(state), std::move(path), id, entry);
  auto sending = send_one(sender, std::move(old_side), std::move(new_side), 0, DiffKind::Added);
  BREL_CO_CHECK(co_await std::move(sending));
  counters.add(0);
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> report_added(const DiffSender& sender, const ScanRequest& request,
                                                Repository repository, StateRef state, SharedNodePath path,
                                                std::uint32_t id, ScanCounters& counters) {
  BREL_CO_CHECK(check_running(request.shared.get()));
  auto marking = mark_change(state, repository, id, ChangeAction::Add, request.options.extra_flags,
                             request.options.mode);
  BREL_CO_CHECK(co_await std::move(marking));
  auto sending = send_added(sender, std::move(repository), std::move(state), std::move(path), id, counters);
  co_return co_await std::move(sending);
}

// A file paired with its node while staging, the node unknown to side B: the node's file
// fields follow the disk and it is staged as added (a node moved in the working tree
// already carries its move and is left alone).
asio::awaitable<StateResult<void>> report_added_file(const DiffSender& sender, const ScanRequest& request,
                                                     const DiskEntry& entry, SharedNodePath path) {
  if (entry.node_entry && node::has_all(entry.node_entry->flags, NF::DirtyMove)) co_return StateResult<void>{};
  BREL_CO_CHECK(check_running(request.shared.get()));
  auto refreshing = refresh_file_fields(entry.state, entry.repository, entry.kind, entry.node);
  BREL_CO_CHECK(co_await std::move(refreshing));
  auto marking = mark_change(entry.state, entry.repository, entry.node, ChangeAction::Add,
                             request.options.extra_flags, request.options.mode);
  BREL_CO_CHECK(co_await std::move(marking));
  auto reading = State::node(entry.state, entry.repository, entry.node);
  BREL_CO_TRY(node::Node now, co_await std::move(reading));
  DiffSide old_side = DiffSide::absent(entry.repository, entry.state, path);
  DiffSide new_side = DiffSide::of_node(entry.repository, entry.state, path, entry.node, now);
  auto sending = send_one(sender, std::move(old_side), std::move(new_side), 0, DiffKind::Added);
  co_return co_await std::move(sending);
}

// The file against its node, then reported (c4: the content was read or could not be,
// c5: the record vouched for it).
asio::awaitable<StateResult<void>> compare_file(const DiffSender& sender, const ScanRequest& request,
                                                DiskEntry entry, SharedNodePath path,
                                                std::optional<SharedNodePath> moved_from,
                                                const std::optional<node::Node>& side_b, ScanCounters& counters) {
  const bool use_records = request.mtime_records && side_b && entry.node_entry &&
                           side_b->address.hash == entry.node_entry->address.hash;
  static const state::FileMtimeRecords kNoRecords{};
  const state::FileMtimeRecords& records = request.mtime_records ? *request.mtime_records : kNoRecords;
  state::FileCheck check{entry.kind.disk.mtime_ms, entry.kind.disk.size, *entry.node_entry, path, nullptr};
  auto checking = state::check_file_and_record_mtime(records, entry.repository, request.provider, std::move(check),
                                                     use_records, false);
  BREL_CO_TRY_CTX(const state::FileChange outcome, co_await std::move(checking), "scan: file check");
  EntryChange change = EntryChange::Unchanged;
  switch (outcome) {
    case state::FileChange::MtimeMatch:
      counters.add(5);
      break;
    case state::FileChange::ContentMatch:
      counters.add(4);
      break;
    case state::FileChange::Unreadable:
      // Not known to be unchanged: reported changed, never staged (its content cannot be
      // recorded).
      counters.add(4);
      BREL_LOG_WARN(kLogTarget, "Cannot read {}: reported as changed", path.as_str());
      if (request.options.staging()) co_return StateResult<void>{};
      change = EntryChange::Changed;
      break;
    case state::FileChange::SizeDiffers:
      change = EntryChange::Changed;
      break;
    case state::FileChange::ContentDiffers:
      counters.add(4);
      change = EntryChange::Changed;
      break;
  }
  // A file whose executable bit differs from its node's has changed, whatever its content.
  const std::uint8_t bit = entry.kind.disk.file_flag;
  if (bit != 2 && bit != (entry.node_entry->mode & 1)) change = EntryChange::Changed;
  auto reporting = report_entry(std::move(moved_from), entry, std::move(path), sender, counters, request.settings,
                                change, false, *request.shared);
  BREL_CO_CHECK(co_await std::move(reporting));
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------------------
// Subdirectories

asio::awaitable<StateResult<CounterValues>> subtree_task(brel_base::sync::SemaphorePermit permit, DiffSender sender,
                                                         ScanRequest request) {
  auto scanning = scan_path(sender, std::move(request));
  StateResult<CounterValues> result = co_await std::move(scanning);
  permit = brel_base::sync::SemaphorePermit();
  sender.reset();
  co_return result;
}

// A finished task's counters, or its failure ("Task failure" for a task that died).
StateResult<void> harvest(rt::JoinResult<StateResult<CounterValues>> joined, ScanCounters& counters) {
  if (!joined) return internal<void>("Task failure");
  if (!*joined) return std::unexpected(std::move(joined->error()));
  counters.add(**joined);
  return {};
}

asio::awaitable<StateResult<void>> scan_subdirectory(ScanRequest request, Tasks& tasks, const DiffSender& sender,
                                                     ScanCounters& counters) {
  if (auto permit = scan_permits()->try_acquire()) {
    tasks.spawn(subtree_task(std::move(*permit), sender, std::move(request)));
  } else {
    auto scanning = scan_path(sender, std::move(request));
    BREL_CO_TRY(const CounterValues values, co_await std::move(scanning));
    counters.add(values);
  }
  for (;;) {
    auto trying = tasks.try_join_next();
    auto joined = co_await std::move(trying);
    if (!joined) break;
    BREL_CO_CHECK(harvest(std::move(*joined), counters));
  }
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------------------
// One directory

struct DirectoryScan {
  DirectoryReader& listing;
  const ScanRequest& request;
  const ChildTable& keys_a;
  const ChildTable& keys_b;
  std::vector<std::uint8_t>& matched;
  Tasks& tasks;
  const DiffSender& sender;
  ScanCounters& counters;
  std::vector<std::uint32_t>& drop;
};

struct Deferred {
  DirectoryEntry entry;
  filter::FilterDecisions filter;
};

bool reserved_name(std::string_view name, bool staging) {
  if (name == ".brel" || name == ".yoz") return true;
  if (!staging) return false;
  return name.ends_with(".~breltemp") || name.ends_with("~base") || name.ends_with("~theirs");
}

// The index of the last key whose hash is not greater than `hash`, when its hash equals.
std::optional<std::size_t> last_key_with(const ChildTable& table, std::uint64_t hash) {
  auto it = std::upper_bound(table.keys.begin(), table.keys.end(), hash,
                             [](std::uint64_t h, const auto& key) { return h < key.first; });
  if (it == table.keys.begin()) return std::nullopt;
  --it;
  if (it->first != hash) return std::nullopt;
  return static_cast<std::size_t>(it - table.keys.begin());
}

// Staging's choice among keys with one hash: the first unmatched node not staged as
// deleted, else the first unmatched one.
asio::awaitable<StateResult<std::optional<std::size_t>>> pick_candidate(const DirectoryScan& scan,
                                                                         std::size_t last) {
  using Pick = std::optional<std::size_t>;
  const std::uint64_t hash = scan.keys_a.keys[last].first;
  std::size_t first = last;
  while (first > 0 && scan.keys_a.keys[first - 1].first == hash) --first;
  if (first == last) co_return scan.matched[last] ? Pick() : Pick(last);
  Pick deleted;
  for (std::size_t k = first; k <= last; ++k) {
    if (scan.matched[k]) continue;
    auto reading = State::node(scan.keys_a.state, scan.keys_a.repository, scan.keys_a.keys[k].second);
    BREL_CO_TRY(const node::Node n, co_await std::move(reading));
    if (!node::has_all(n.flags, NF::StagedDelete)) co_return Pick(k);
    if (!deleted) deleted = k;
  }
  co_return deleted;
}

// Whether the node of key `k` is named `name`, letter case aside.
asio::awaitable<StateResult<bool>> key_named(const DirectoryScan& scan, std::size_t k, std::string_view name) {
  auto naming = State::node_name_owned(scan.keys_a.state, scan.keys_a.repository, scan.keys_a.keys[k].second);
  BREL_CO_TRY(const std::string stored, co_await std::move(naming));
  if (stored == name) co_return true;
  std::string a;
  std::string b;
  util::path::append_lowercase(a, stored);
  util::path::append_lowercase(b, name);
  co_return a == b;
}

// The hash found `key`; the name confirms it (two names may share a hash): `key` when its
// node carries the name, else the first key of the same hash whose node does (an
// unmatched one first), else none.
asio::awaitable<StateResult<std::optional<std::size_t>>> confirm_key(const DirectoryScan& scan, std::size_t key,
                                                                      std::string_view name) {
  using Pick = std::optional<std::size_t>;
  auto checking = key_named(scan, key, name);
  BREL_CO_TRY(const bool same, co_await std::move(checking));
  if (same) co_return Pick(key);
  const std::uint64_t hash = scan.keys_a.keys[key].first;
  std::size_t first = key;
  while (first > 0 && scan.keys_a.keys[first - 1].first == hash) --first;
  Pick matched_one;
  for (std::size_t k = first; k < scan.keys_a.keys.size() && scan.keys_a.keys[k].first == hash; ++k) {
    if (k == key) continue;
    auto naming = key_named(scan, k, name);
    BREL_CO_TRY(const bool named, co_await std::move(naming));
    if (!named) continue;
    if (!scan.matched[k]) co_return Pick(k);
    if (!matched_one) matched_one = k;
  }
  co_return matched_one;
}

ScanRequest sub_request(const ScanRequest& parent, SharedNodePath path, ScanSide a, ScanSide b,
                        filter::FilterDecisions first, filter::FilterDecisions second) {
  ScanRequest sub;
  sub.side_a = std::move(a);
  sub.side_b = std::move(b);
  sub.path = std::move(path);
  sub.options = parent.options;
  sub.filter_state = first;
  sub.second_filter = second;
  sub.settings = parent.settings;
  sub.provider = parent.provider;
  sub.mtime_records = parent.mtime_records;
  sub.links = parent.links;
  sub.skipped = parent.skipped;
  sub.force = parent.force;
  sub.shared = parent.shared;
  return sub;
}

filter::FilterDecisions second_state(const ScanRequest& request, const SharedNodePath& path) {
  if (!request.settings || !request.settings->filter) return request.second_filter;
  return request.settings->filter->evaluate(request.second_filter, path, true, request.settings->lists()).first;
}

asio::awaitable<StateResult<void>> handle_vanished(DirectoryScan& scan) {
  const ScanRequest& request = scan.request;
  const bool staging = request.options.staging();
  for (std::size_t k = 0; k < scan.keys_a.keys.size(); ++k) {
    if (scan.matched[k]) continue;
    const std::uint32_t id = scan.keys_a.keys[k].second;
    auto building = state::child_side(scan.keys_a.repository, scan.keys_a.state, request.side_a.path,
                                      request.filter_state, id, request.settings);
    BREL_CO_TRY(auto built, co_await std::move(building));
    auto* found = std::get_if<state::ChildFound>(&built);
    if (found == nullptr) continue;
    const std::uint16_t flags = found->entry.flags;
    if (staging && node::has_all(flags, NF::StagedDelete)) continue;
    if (staging && !is_link(flags) && !last_key_with(scan.keys_b, scan.keys_a.keys[k].first)) {
      scan.drop.push_back(id);
      continue;
    }
    RemovalScope scope{scan.keys_a.repository, scan.keys_a.state, scan.sender, request.settings, request.options,
                       request.shared.get(), {}};
    auto reporting = report_missing(scope, id, found->side.path, found->entry, found->filter);
    BREL_CO_CHECK(co_await std::move(reporting));
  }
  co_return StateResult<void>{};
}

asio::awaitable<StateResult<void>> handle_deferred(DirectoryScan& scan, std::vector<Deferred> deferred) {
  const ScanRequest& request = scan.request;
  const bool staging = request.options.staging();
  std::optional<std::filesystem::path> directory_path;
  for (Deferred& item : deferred) {
    DirectoryEntry& e = item.entry;
    SharedNodePath path = util::path::join_shared(request.path, e.name);
    if (e.kind == EntryKind::Link) continue;  // links take no part
    if (e.kind == EntryKind::Directory) {
      if (request.skipped &&
          std::find(request.skipped->begin(), request.skipped->end(), path.as_str()) != request.skipped->end())
        continue;
      const LinkedPath* link = nullptr;
      if (request.links) {
        for (const LinkedPath& l : *request.links) {
          if (l.path == path.as_str()) link = &l;
        }
      }
      if (link != nullptr) {
        if (staging) continue;
        ScanSide a{link->repository, link->state, path, link->node};
        ScanSide b{scan.keys_b.repository, scan.keys_b.state, path, node::kNoNode};
        auto sub = sub_request(request, path, std::move(a), std::move(b), item.filter, second_state(request, path));
        auto recursing = scan_subdirectory(std::move(sub), scan.tasks, scan.sender, scan.counters);
        BREL_CO_CHECK(co_await std::move(recursing));
        continue;
      }
      if (!directory_path) directory_path = request.path.to_os_path(request.provider->root());
      auto probing = state::has_repository_dir(*directory_path, e.name);
      if (co_await std::move(probing)) continue;  // a nested repository is neither added nor scanned
      std::uint32_t sub_node = node::kNoNode;
      if (staging) {
        BREL_CO_CHECK(check_running(request.shared.get()));
        node::Node created{};
        created.flags = NF::DirtyAdd;
        created.name_hash = e.name_hash;
        auto adding = State::add_child(scan.keys_a.state, scan.keys_a.repository, request.side_a.node, e.name, created);
        BREL_CO_TRY_CTX(sub_node, co_await std::move(adding), "scan add: failed to add new directory node");
        auto added = report_added(scan.sender, request, scan.keys_a.repository, scan.keys_a.state, path, sub_node,
                                  scan.counters);
        BREL_CO_CHECK(co_await std::move(added));
        auto dirtying = State::set_dirty_flags(scan.keys_a.state, scan.keys_a.repository, request.side_a.node,
                                               NF::Dirty, false);
        BREL_CO_CHECK(co_await std::move(dirtying));
      }
      ScanSide a{scan.keys_a.repository, scan.keys_a.state, path, sub_node};
      ScanSide b{scan.keys_b.repository, scan.keys_b.state, path, node::kNoNode};
      const filter::FilterDecisions second = staging ? item.filter : filter::FilterDecisions{};
      auto sub = sub_request(request, path, std::move(a), std::move(b), item.filter, second);
      auto recursing = scan_subdirectory(std::move(sub), scan.tasks, scan.sender, scan.counters);
      BREL_CO_CHECK(co_await std::move(recursing));
      continue;
    }
    DiskEntry entry;
    if (request.side_a.node != node::kNoNode) entry.parent = request.side_a.node;
    entry.filter = item.filter;
    entry.kind = disk_kind_of(e);
    entry.repository = scan.keys_a.repository;
    entry.state = scan.keys_a.state;
    entry.options = request.options;
    auto reporting = report_entry(std::nullopt, entry, std::move(path), scan.sender, scan.counters,
                                  request.settings, EntryChange::New, false, *request.shared);
    BREL_CO_CHECK(co_await std::move(reporting));
  }
  co_return StateResult<void>{};
}

// One paired entry (steps after pairing: side B, side A, the decision, the dispatch).
asio::awaitable<StateResult<void>> handle_paired(DirectoryScan& scan, DirectoryEntry e, filter::FilterDecisions
                                                 entry_filter, std::size_t key, bool force) {
  const ScanRequest& request = scan.request;
  const bool staging = request.options.staging();
  SharedNodePath path = util::path::join_shared(request.path, e.name);

  std::optional<node::Node> b_entry;
  std::optional<SharedNodePath> b_corrected;
  std::uint32_t b_node = node::kNoNode;
  if (auto kb = last_key_with(scan.keys_b, e.name_hash)) {
    const std::uint32_t id = scan.keys_b.keys[*kb].second;
    auto reading = state::node_entry_with_name(scan.keys_b.repository, scan.keys_b.state, request.side_b.path,
                                               e.name, id);
    BREL_CO_TRY(auto read, co_await std::move(reading));
    if (auto* found = read ? &*read : nullptr) {
      b_entry = found->entry;
      b_corrected = found->corrected_path;
      b_node = id;
    }
  }
  const std::uint32_t a_node = scan.keys_a.keys[key].second;
  auto reading = state::node_entry_with_name(scan.keys_a.repository, scan.keys_a.state, request.side_a.path, e.name,
                                             a_node);
  BREL_CO_TRY(auto read_a, co_await std::move(reading));
  auto* found_a = read_a ? &*read_a : nullptr;
  if (found_a == nullptr) co_return StateResult<void>{};
  const node::Node a_entry = found_a->entry;
  const std::optional<SharedNodePath> a_corrected = found_a->corrected_path;

  // A link on disk where a node stands: reported, never staged as a deletion.
  if (e.kind == EntryKind::Link) {
    auto reporting = report_link_over_node(scan.sender, scan.keys_a.repository, scan.keys_a.state,
                                           a_corrected.value_or(path), a_node, a_entry);
    co_return co_await std::move(reporting);
  }

  const bool node_file = is_plain_file(a_entry.flags);
  const bool node_link = is_link(a_entry.flags);
  const bool disk_file = e.kind == EntryKind::File;
  ScanDecision decision = ScanDecision::Compare;
  if (staging && ((node_file && disk_file) || (!node_file && !disk_file))) {
    auto deciding = scan_decision(scan.keys_a.state, scan.keys_a.repository, a_node, a_entry.flags, request.options,
                                  force);
    BREL_CO_TRY(decision, co_await std::move(deciding));
  }

  DiskEntry entry;
  entry.node_entry = a_entry;
  if (request.side_a.node != node::kNoNode) entry.parent = request.side_a.node;
  entry.filter = entry_filter;
  entry.kind = disk_kind_of(e);
  entry.repository = scan.keys_a.repository;
  entry.state = scan.keys_a.state;
  entry.options = request.options;
  entry.node = a_node;
  entry.rereport = decision == ScanDecision::Modified;

  if (node_file && disk_file) {
    if (decision == ScanDecision::Skip) co_return StateResult<void>{};
    if (decision == ScanDecision::Added) {
      auto sending = send_added(scan.sender, entry.repository, entry.state, a_corrected.value_or(path), a_node,
                                scan.counters);
      co_return co_await std::move(sending);
    }
    if (staging && b_node == node::kNoNode) {
      auto adding = report_added_file(scan.sender, request, entry, path);
      co_return co_await std::move(adding);
    }
    auto comparing = compare_file(scan.sender, request, std::move(entry), path, a_corrected, b_entry, scan.counters);
    co_return co_await std::move(comparing);
  }

  auto recurse = [&](std::uint32_t node_a, std::uint32_t node_b) {
    ScanSide a{scan.keys_a.repository, scan.keys_a.state, a_corrected.value_or(path), node_a};
    ScanSide b{scan.keys_b.repository, scan.keys_b.state, b_corrected.value_or(path), node_b};
    SharedNodePath sub_path = path;
    auto sub = sub_request(request, std::move(sub_path), std::move(a), std::move(b), entry_filter,
                           second_state(request, a_corrected.value_or(path)));
    return scan_subdirectory(std::move(sub), scan.tasks, scan.sender, scan.counters);
  };

  if (node_file) {  // a directory where a file node stood
    auto reporting = report_entry(std::nullopt, entry, path, scan.sender, scan.counters, request.settings,
                                  EntryChange::NonFileReplacesFile, true, *request.shared);
    BREL_CO_TRY(const std::uint32_t created, co_await std::move(reporting));
    if (node::names_node(created) || !staging) {
      auto recursing = recurse(node::names_node(created) ? created : node::kNoNode, node::kNoNode);
      BREL_CO_CHECK(co_await std::move(recursing));
    }
    co_return StateResult<void>{};
  }
  if (disk_file) {  // a file where a directory or link node stood
    auto reporting = report_entry(std::nullopt, entry, path, scan.sender, scan.counters, request.settings,
                                  EntryChange::FileReplacesNonFile, false, *request.shared);
    BREL_CO_CHECK(co_await std::move(reporting));
    co_return StateResult<void>{};
  }
  if (node_link) {
    if (decision == ScanDecision::Added) {
      auto sending = send_added(scan.sender, entry.repository, entry.state, a_corrected.value_or(path), a_node,
                                scan.counters);
      BREL_CO_CHECK(co_await std::move(sending));
    }
    auto recursing = recurse(a_node, b_node);
    co_return co_await std::move(recursing);
  }
  // Directory node, directory on disk.
  if (staging && b_node == node::kNoNode) {
    const auto directory_path = request.path.to_os_path(request.provider->root());
    auto probing = state::has_repository_dir(directory_path, e.name);
    if (co_await std::move(probing)) {
      scan.matched[key] = 0;  // a nested repository: its node is handled as vanished
      co_return StateResult<void>{};
    }
  }
  if (decision == ScanDecision::Skip) {
    // nothing reported for the directory itself
  } else if (decision == ScanDecision::Added) {
    auto sending = send_added(scan.sender, entry.repository, entry.state, a_corrected.value_or(path), a_node,
                              scan.counters);
    BREL_CO_CHECK(co_await std::move(sending));
  } else if (staging && b_node == node::kNoNode) {
    auto adding = report_added(scan.sender, request, entry.repository, entry.state, a_corrected.value_or(path),
                               a_node, scan.counters);
    BREL_CO_CHECK(co_await std::move(adding));
  } else if (a_corrected) {
    DiffSide old_side = DiffSide::of_node(entry.repository, entry.state, *a_corrected, a_node, a_entry);
    DiffSide new_side = b_entry ? DiffSide::of_node(scan.keys_b.repository, scan.keys_b.state, path, b_node, *b_entry)
                                : disk_side(entry, path, node::kNoNode, 0);
    const bool differs = b_entry && (b_entry->address != a_entry.address || b_entry->mode != a_entry.mode);
    auto sending = state::send_diff_entry(std::move(old_side), std::move(new_side), filter::FilterDecisions{},
                                          scan.sender, differs ? DiffFlags::ContentChanged : 0, request.settings,
                                          DiffKind::Moved);
    BREL_CO_CHECK(co_await std::move(sending));
  } else if (decision == ScanDecision::Modified) {
    BREL_CO_CHECK(check_running(request.shared.get()));
    auto marking = mark_change(entry.state, entry.repository, a_node, ChangeAction::Modify,
                               request.options.extra_flags, request.options.mode);
    BREL_CO_CHECK(co_await std::move(marking));
    auto sending = state::send_diff_entry(DiffSide::of_node(entry.repository, entry.state, path, a_node, a_entry),
                                          disk_side(entry, path, node::kNoNode, 0), filter::FilterDecisions{},
                                          scan.sender, DiffFlags::ContentChanged, request.settings,
                                          DiffKind::Modified);
    BREL_CO_CHECK(co_await std::move(sending));
  }
  auto recursing = recurse(a_node, b_node);
  co_return co_await std::move(recursing);
}

asio::awaitable<StateResult<void>> scan_directory(DirectoryScan scan) {
  const ScanRequest& request = scan.request;
  const bool staging = request.options.staging();
  const bool force = staging && request.force;
  const auto* rules = request.settings ? request.settings->filter.get() : nullptr;
  const std::uint8_t lists = request.settings ? request.settings->lists() : 0;
  util::path::NodePath builder = request.path.to_owned_with_capacity(64);
  std::vector<Deferred> deferred;

  for (;;) {
    auto stepping = scan.listing.next();
    std::optional<DirectoryEntry> next = co_await std::move(stepping);
    if (!next) break;
    DirectoryEntry& e = *next;
    if (reserved_name(e.name, staging)) continue;
    builder.push(e.name);
    filter::FilterDecisions entry_filter = request.filter_state;
    if (rules != nullptr) {
      auto [decisions, excluded] =
          rules->evaluate_and_report(request.filter_state, builder, e.kind == EntryKind::Directory, lists);
      if (excluded) {
        builder.pop();
        continue;
      }
      entry_filter = decisions;
    }
    builder.pop();

    std::optional<std::size_t> key = last_key_with(scan.keys_a, e.name_hash);
    if (key && staging) {
      auto picking = pick_candidate(scan, *key);
      BREL_CO_TRY(key, co_await std::move(picking));
    }
    if (key) {
      auto confirming = confirm_key(scan, *key, e.name);
      BREL_CO_TRY(key, co_await std::move(confirming));
    }
    if (!key) {
      deferred.push_back(Deferred{std::move(e), entry_filter});
      continue;
    }
    scan.matched[*key] = 1;
    auto handling = handle_paired(scan, std::move(e), entry_filter, *key, force);
    BREL_CO_CHECK(co_await std::move(handling));
  }

  // Every new name is checked before the vanished nodes are marked: a name that cannot
  // become a node fails the scan before anything of this directory is written.
  if (staging) {
    for (const Deferred& item : deferred) {
      if (item.entry.kind == EntryKind::Link) continue;
      BREL_CO_CHECK_CTX(node::check_name_for_store(item.entry.name), "scan add: failed to add new node");
    }
  }
  auto vanishing = handle_vanished(scan);
  BREL_CO_CHECK(co_await std::move(vanishing));
  auto adding = handle_deferred(scan, std::move(deferred));
  BREL_CO_CHECK(co_await std::move(adding));

  for (;;) {
    auto joining = scan.tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    BREL_CO_CHECK(harvest(std::move(*joined), scan.counters));
  }
  co_return StateResult<void>{};
}

// ---------------------------------------------------------------------------------------
// The outer pass

enum class PathClass : std::uint8_t { Missing, Link, File, Directory };
struct Classified {
  PathClass kind = PathClass::Missing;
  brel_io::Metadata metadata;
};

// What is at a path whose listing failed, by its own metadata. A path that may exist but
// cannot be inspected is an error ("Failed to list the path"), never "missing": a refused
// name keeps InvalidPath, a path reached through a link or a failing metadata call is
// Internal.
asio::awaitable<StateResult<Classified>> classify(std::filesystem::path root, SharedNodePath path) {
  auto looking = brel_io::detail::run_blocking([root = std::move(root), path]() -> StateResult<Classified> {
    constexpr std::string_view kContext = "Failed to list the path";
    auto p = util::fs::working_tree_path(root, path);
    if (!p) {
      es::Traced<es::StateError> error =
          p.error().reason == util::fs::PathRefusal::InvalidName
              ? es::fail<es::StateError>(es::InvalidPath{p.error().detail}).error()
              : es::convert<es::StateError>(es::fail_message(p.error().detail).error());
      error.push_context(kContext);
      return std::unexpected(std::move(error));
    }
    auto meta = brel_io::psync::job::symlink_metadata(*p);
    if (!meta) {
      const auto& io = meta.error();
      if (io.kind() == brel_io::ErrorKind::NotFound || io.os_code() == ENOTDIR)
        return Classified{PathClass::Missing, {}};
      auto error = es::convert<es::StateError>(fs::from_io(io));
      error.push_context(kContext);
      return std::unexpected(std::move(error));
    }
    if (meta->is_symlink()) return Classified{PathClass::Link, *meta};
    if (meta->is_dir()) return Classified{PathClass::Directory, *meta};
    return Classified{PathClass::File, *meta};
  });
  co_return co_await std::move(looking);
}

asio::awaitable<StateResult<CounterValues>> directory_pass(const DiffSender& sender, ScanRequest request,
                                                           DirectoryReader listing) {
  const bool staging = request.options.staging();
  if (staging && request.side_a.node == node::kNoNode && !request.path.is_root()) {
    BREL_CO_CHECK(check_running(request.shared.get()));
    auto ensuring = ensure_directory_nodes(request.side_a.repository, request.side_a.state, request.path.as_str());
    BREL_CO_TRY(request.side_a.node, co_await std::move(ensuring));
  }
  auto table_a = child_table(request.side_a, staging);
  BREL_CO_TRY(ChildTable keys_a, co_await std::move(table_a));
  auto table_b = child_table(request.side_b, staging);
  BREL_CO_TRY(ChildTable keys_b, co_await std::move(table_b));

  Tasks tasks;
  ScanCounters counters;
  std::vector<std::uint32_t> drop;
  std::vector<std::uint8_t> matched(keys_a.keys.size(), 0);
  auto scanning = scan_directory(DirectoryScan{listing, request, keys_a, keys_b, matched, tasks, sender, counters, drop});
  StateResult<void> result = co_await std::move(scanning);
  if (!result) request.shared->failed.store(true, std::memory_order_release);
  // Tasks are left only after a failure; the first failure is kept.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    auto harvested = harvest(std::move(*joined), counters);
    if (!harvested && result) result = std::move(harvested);
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!drop.empty()) {
    BREL_CO_CHECK(check_running(request.shared.get()));
    auto discarding = State::discard_nodes(keys_a.state, keys_a.repository, std::move(drop));
    BREL_CO_CHECK(co_await std::move(discarding));
  }
  co_return counters.values();
}

asio::awaitable<StateResult<CounterValues>> file_pass(const DiffSender& sender, ScanRequest request,
                                                      const brel_io::Metadata& metadata) {
  const bool staging = request.options.staging();
  ScanCounters counters;
  if (staging && !node::names_node(request.side_a.node)) {
    if (auto parent = request.path.parent_str(); parent && !parent->empty()) {
      BREL_CO_CHECK(check_running(request.shared.get()));
      auto ensuring = ensure_directory_nodes(request.side_a.repository, request.side_a.state, *parent);
      BREL_CO_CHECK(co_await std::move(ensuring));
    }
  }
  std::optional<node::Node> a_entry;
  std::optional<node::Node> b_entry;
  if (node::names_node(request.side_a.node)) {
    auto reading = State::node(request.side_a.state, request.side_a.repository, request.side_a.node);
    if (auto read = co_await std::move(reading)) a_entry = *read;
  }
  if (node::names_node(request.side_b.node)) {
    auto reading = State::node(request.side_b.state, request.side_b.repository, request.side_b.node);
    if (auto read = co_await std::move(reading)) b_entry = *read;
  }
  const auto [mtime, size] = util::fs::file_time_and_size(metadata);
  DiskEntry entry;
  entry.node_entry = a_entry;
  entry.filter = request.filter_state;
  const auto executable = fs::executable_of(metadata);
  entry.kind = file_kind(size, mtime, executable ? (*executable ? 1 : 0) : 2);
  entry.repository = request.side_a.repository;
  entry.state = request.side_a.state;
  entry.options = request.options;
  entry.node = a_entry ? request.side_a.node : node::kNoNode;
  const bool node_file = a_entry && is_plain_file(a_entry->flags);
  if (staging && node_file) {
    auto deciding = scan_decision(request.side_a.state, request.side_a.repository, request.side_a.node,
                                  a_entry->flags, request.options, request.force);
    BREL_CO_TRY(const ScanDecision decision, co_await std::move(deciding));
    if (decision == ScanDecision::Added) {
      auto sending = send_added(sender, entry.repository, entry.state, request.path, entry.node, counters);
      BREL_CO_CHECK(co_await std::move(sending));
      co_return counters.values();
    }
    if (decision == ScanDecision::Skip) co_return counters.values();
    entry.rereport = decision == ScanDecision::Modified;
    if (!b_entry) {
      auto adding = report_added_file(sender, request, entry, request.path);
      BREL_CO_CHECK(co_await std::move(adding));
      co_return counters.values();
    }
  }
  if (node_file) {
    auto comparing = compare_file(sender, request, std::move(entry), request.path, std::nullopt, b_entry, counters);
    BREL_CO_CHECK(co_await std::move(comparing));
  } else {
    const EntryChange change = a_entry ? EntryChange::FileReplacesNonFile : EntryChange::New;
    auto reporting = report_entry(std::nullopt, entry, request.path, sender, counters, request.settings, change,
                                  false, *request.shared);
    BREL_CO_CHECK(co_await std::move(reporting));
  }
  co_return counters.values();
}

asio::awaitable<StateResult<CounterValues>> missing_pass(const DiffSender& sender, const ScanRequest& request,
                                                         bool link) {
  if (!node::names_node(request.side_a.node)) co_return CounterValues{};
  auto reading = State::node(request.side_a.state, request.side_a.repository, request.side_a.node);
  BREL_CO_TRY(node::Node entry, co_await std::move(reading));
  if (link) {
    auto reporting = report_link_over_node(sender, request.side_a.repository, request.side_a.state, request.path,
                                           request.side_a.node, entry);
    BREL_CO_CHECK(co_await std::move(reporting));
    co_return CounterValues{};
  }
  RemovalScope scope{request.side_a.repository, request.side_a.state, sender, request.settings, request.options,
                     request.shared.get(), {}};
  auto reporting = report_missing(scope, request.side_a.node, request.path, entry, request.filter_state);
  BREL_CO_CHECK(co_await std::move(reporting));
  co_return CounterValues{};
}

asio::awaitable<StateResult<CounterValues>> scan_path_inner(const DiffSender& sender, ScanRequest request) {
  if (!request.provider) co_return internal<CounterValues>("repository context has no working-tree path");
  auto opening = DirectoryReader::open(request.provider, request.path, true);
  auto opened = co_await std::move(opening);
  if (opened) {
    auto passing = directory_pass(sender, std::move(request), std::move(*opened));
    co_return co_await std::move(passing);
  }
  auto classifying = classify(request.provider->root(), request.path);
  BREL_CO_TRY(const Classified what, co_await std::move(classifying));
  switch (what.kind) {
    case PathClass::Directory: {
      // A directory that exists but cannot be listed is not a vanished one.
      co_return std::unexpected(es::convert<es::StateError>(std::move(opened.error())));
    }
    case PathClass::File: {
      auto passing = file_pass(sender, std::move(request), what.metadata);
      co_return co_await std::move(passing);
    }
    case PathClass::Link:
    case PathClass::Missing:
      break;
  }
  auto passing = missing_pass(sender, request, what.kind == PathClass::Link);
  co_return co_await std::move(passing);
}

asio::awaitable<StateResult<void>> stream_task(ScanRequest request, DiffSender sender) {
  auto scanning = scan_path(sender, std::move(request));
  auto result = co_await std::move(scanning);
  sender.reset();
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return StateResult<void>{};
}

}  // namespace

asio::awaitable<StateResult<CounterValues>> scan_path(const DiffSender& sender, ScanRequest request) {
  auto shared = request.shared;
  auto scanning = scan_path_inner(sender, std::move(request));
  auto result = co_await std::move(scanning);
  if (!result && shared) shared->failed.store(true, std::memory_order_release);
  co_return result;
}

state::DiffStream spawn_os_diff_stream(ScanRequest request) {
  return state::spawn_diff_stream(
      [&request](DiffSender sender) { return stream_task(std::move(request), std::move(sender)); });
}

asio::awaitable<StateResult<ChildTable>> child_table(ScanSide side, bool staging) {
  ChildTable table{{}, side.repository, side.state};
  if (side.node == node::kNoNode) co_return table;
  auto reading = State::node(side.state, side.repository, side.node);
  BREL_CO_TRY(const node::Node entry, co_await std::move(reading));
  // A file gives itself; a link's children are its target's, in the linked state.
  if ((entry.flags & NF::File) != 0 && (entry.flags & NF::Link) == 0) {
    table.keys.emplace_back(entry.name_hash, side.node);
    co_return table;
  }
  auto listing = state::child_name_hashes(side.state, side.repository, side.node, staging, true);
  BREL_CO_TRY(state::ChildNameList list, co_await std::move(listing));
  table.keys.reserve(list.children.size());
  for (const auto& [hash, id] : list.children) table.keys.emplace_back(hash, id);
  std::sort(table.keys.begin(), table.keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  table.repository = std::move(list.repository);
  table.state = std::move(list.state);
  co_return table;
}

asio::awaitable<StateResult<ScanDecision>> scan_decision(StateRef state, Repository repository, std::uint32_t id,
                                                         std::uint16_t flags, const StageOptions& options,
                                                         bool force) {
  const bool restage = force || node::has_all(options.extra_flags, NF::StagedMerge) ||
                       (node::has_all(flags, NF::StagedMergeConflict) && !node::has_all(flags, NF::StagedMergeResolved));
  if (node::has_all(flags, NF::StagedDelete)) {
    if (node::names_node(id)) {
      const std::uint64_t index = id / node::kSlotsPerBlock;
      auto fetching = State::block(state, repository, index);
      BREL_CO_TRY(node::NodeBlockHandle block, co_await std::move(fetching));
      bool was_marked;
      {
        auto guard = block->write_lock();
        node::Node entry = block->entry(id % node::kSlotsPerBlock);
        entry.flags = static_cast<std::uint16_t>((entry.flags & NF::Dirty) != 0 ? entry.flags & 0x83EF
                                                                                 : entry.flags & 0x8007);
        block->set_entry(guard, id % node::kSlotsPerBlock, entry);
        was_marked = std::exchange(block->modified, true);
      }
      state->note_block_changed(block, index, was_marked);
    }
    auto marking = mark_change(std::move(state), std::move(repository), id, ChangeAction::Modify,
                               options.extra_flags, options.mode);
    BREL_CO_CHECK(co_await std::move(marking));
    co_return ScanDecision::Added;
  }
  if ((flags & NF::Staged) == 0) co_return restage ? ScanDecision::Modified : ScanDecision::Compare;
  co_return restage ? ScanDecision::Modified : ScanDecision::Skip;
}

}  // namespace brel_revision::os_diff
