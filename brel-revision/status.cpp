// The repository status: reports, the synchronisation state, path reduction, counting,
// the staged and working-tree comparisons and the staged write-back.
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-revision/status.h"

#include <fmt/format.h>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-base/task_set.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/instance_states.h"
#include "brel-revision/metadata.h"
#include "brel-revision/os_diff.h"
#include "brel-revision/state_writer.h"

namespace brel_revision::status {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using node::NodeFlags;
using state::DiffEntry;
using state::DiffKind;
using state::State;
using state::StateRef;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool has_all(std::uint16_t bits, std::uint16_t mask) { return (bits & mask) == mask; }

template <class T>
StatusResult<T> internal(std::string message, std::source_location loc = std::source_location::current()) {
  return std::unexpected(es::convert<es::OperationError>(es::fail_message(message, loc).error()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reports

std::string RevisionReport::debug_text() const {
  return fmt::format(
      "repository: {}, branch: {}, branch_name: {:?}, revision: {}, revision_number: {}, revision_staged: {}, "
      "revision_merged: {}, revision_merged_parent_branch: {}, revision_local: {}, revision_local_number: {}, "
      "revision_remote: {}, revision_remote_number: {}, is_local_ahead: {}, is_remote_ahead: {}, "
      "remote_available: {}, remote_authorized: {}, remote_branch_exist: {}",
      hex(repository), hex(branch), branch_name, hex(revision), revision_number, hex(revision_staged),
      hex(revision_merged), hex(revision_merged_parent_branch), hex(revision_local), revision_local_number,
      hex(revision_remote), revision_remote_number, is_local_ahead, is_remote_ahead, remote_available,
      remote_authorized, remote_branch_exist);
}

FileReport file_report(std::string path, std::uint64_t size, std::uint16_t kind, std::uint16_t bits,
                       std::uint16_t node_flags, std::optional<std::string> moved_from) {
  FileReport r;
  r.path = std::move(path);
  r.size = size;
  r.action = kind >= 1 && kind <= 4 ? kind : 0;
  r.type = (node_flags & NodeFlags::File) != 0 ? 1 : (node_flags & NodeFlags::Link) != 0 ? 2 : 0;
  r.flag_staged = (bits & 0x80) != 0;
  r.flag_merged = (bits & 0x2) != 0;
  r.flag_conflict = has_all(bits, 0x6);
  r.flag_conflict_unresolved = has_all(bits, 0x6) && !has_all(bits, 0xE);
  r.flag_conflict_automerged = has_all(bits, 0x16);
  r.flag_conflict_mine = has_all(bits, 0x26);
  r.flag_conflict_theirs = has_all(bits, 0x46);
  r.flag_dirty = (bits & 0x100) != 0;
  if (r.action == static_cast<std::uint32_t>(ChangeAction::Move)) r.from_path = std::move(moved_from);
  return r;
}

namespace {

std::uint16_t kind_of(DiffKind kind) {
  switch (kind) {
    case DiffKind::Modified:
      return 0;
    case DiffKind::Added:
      return 1;
    case DiffKind::Removed:
      return 2;
    case DiffKind::Moved:
      return 3;
  }
  return 0;
}

// The node flags an entry reports: the new side's, or the old side's for a delete and for
// a modify whose new side names no node. A delete of a node the old state never held (added,
// then deleted, both staged) takes the staged node's flags.
std::uint16_t reported_flags(const DiffEntry& entry) {
  if (entry.kind == DiffKind::Removed)
    return entry.old_side.names_node() || !entry.new_side.names_node() ? entry.old_side.flags : entry.new_side.flags;
  if (entry.kind == DiffKind::Modified && !entry.new_side.names_node()) return entry.old_side.flags;
  return entry.new_side.flags;
}

}  // namespace

FileReport file_report(const DiffEntry& entry, std::uint64_t size) {
  std::optional<std::string> from;
  if (entry.kind == DiffKind::Moved) from = std::string(entry.old_side.path.as_str());
  return file_report(std::string(entry.path().as_str()), size, kind_of(entry.kind), entry.flags.bits,
                     reported_flags(entry), std::move(from));
}

void StatusCounters::count_action(std::uint32_t action) {
  switch (static_cast<ChangeAction>(action)) {
    case ChangeAction::Add:
      adds.fetch_add(1, std::memory_order_relaxed);
      return;
    case ChangeAction::Delete:
      deletes.fetch_add(1, std::memory_order_relaxed);
      return;
    case ChangeAction::Move:
      moves.fetch_add(1, std::memory_order_relaxed);
      return;
    case ChangeAction::Copy:
      copies.fetch_add(1, std::memory_order_relaxed);
      return;
    case ChangeAction::Modify:
      break;
  }
  modifies.fetch_add(1, std::memory_order_relaxed);
}

SummaryReport StatusCounters::snapshot() const {
  return SummaryReport{adds.load(), deletes.load(), modifies.load(), moves.load(),
                       copies.load(), hash_checks.load(), mtime_matches.load()};
}

// ---------------------------------------------------------------------------------------
// Synchronisation state

Ahead decide_ahead(const AheadInput& input) {
  const Hash remote = input.remote_latest.value_or(Hash{});
  if (input.local_latest == remote || !input.remote_number) return {};
  const std::uint64_t l = input.local_number;
  const std::uint64_t r = *input.remote_number;
  if (input.head_status == HeadStatus::Set) {
    if (r >= l) return Ahead{true, true};
    return Ahead{true, remote != input.last_sync};
  }
  return Ahead{false, r > l};
}

std::string_view sync_state_name(Ahead ahead) {
  if (ahead.local && ahead.remote) return "divergent";
  if (ahead.local) return "local ahead";
  if (ahead.remote) return "remote ahead";
  return "synchronized";
}

asio::awaitable<HeadStatus> read_head_status(branch::RepositoryRef repository, Id branch) {
  auto loading = branch::load_branch_head_status(std::move(repository), branch);
  auto status = co_await std::move(loading);
  if (status) co_return *status ? HeadStatus::Set : HeadStatus::NotSet;
  // An unreadable mark says nothing about unpublished local changes: it must not make the
  // branch read as divergent.
  BREL_LOG_DEBUG(kLogTarget, "Head status of branch {} unknown: {}", branch::id_text(branch),
                 status.error().to_string());
  co_return HeadStatus::Unknown;
}

// ---------------------------------------------------------------------------------------
// Paths

std::vector<SharedNodePath> reduce_to_roots(const std::optional<std::vector<SharedNodePath>>& paths) {
  if (!paths || paths->empty()) return {SharedNodePath::root()};
  if (std::any_of(paths->begin(), paths->end(), [](const SharedNodePath& p) { return p.is_root(); }))
    return {SharedNodePath::root()};
  std::vector<SharedNodePath> sorted = *paths;
  std::sort(sorted.begin(), sorted.end(),
            [](const SharedNodePath& a, const SharedNodePath& b) { return util::path::compare(a, b) < 0; });
  std::vector<SharedNodePath> out;
  for (SharedNodePath& p : sorted) {
    if (!out.empty() && util::path::overlaps(out.back().as_str(), p.as_str())) continue;
    out.push_back(std::move(p));
  }
  if (out.empty()) out.push_back(SharedNodePath::root());
  return out;
}

// ---------------------------------------------------------------------------------------
// Counting

std::uint64_t count_worker_count(std::uint64_t processors) {
  return std::clamp<std::uint64_t>(processors, 1, kMaxCountWorkers);
}

namespace {

struct CountItem {
  std::uint32_t node = 0;
  SharedNodePath path;
  filter::FilterDecisions filter;
};

// Shared by the workers of one count: the queue (its length is the semaphore's permits),
// the items not yet finished, the totals and the first error.
struct CountShared {
  StateRef state;
  state::Repository repository;
  std::shared_ptr<const filter::Filter> filter;
  std::mutex mutex;
  std::deque<CountItem> queue;
  std::shared_ptr<brel_base::sync::Semaphore> ready = brel_base::sync::Semaphore::create(0);
  std::atomic<std::uint64_t> pending{0};
  std::atomic<std::uint64_t> directories{0};
  std::atomic<std::uint64_t> files{0};
  std::optional<es::Traced<es::OperationError>> error;

  bool filtering() const { return filter && (!filter->ignore_rules().empty() || !filter->view_rules().empty()); }

  void push(std::vector<CountItem> items) {
    if (items.empty()) return;
    pending.fetch_add(items.size());
    const std::size_t n = items.size();
    {
      std::lock_guard lock(mutex);
      for (CountItem& item : items) queue.push_back(std::move(item));
    }
    ready->add_permits(n);
  }
  void finish_one() {
    if (pending.fetch_sub(1) == 1) ready->close();
  }
  void fail(es::Traced<es::OperationError> e) {
    {
      std::lock_guard lock(mutex);
      if (!error) error = std::move(e);
    }
    ready->close();
  }
};

// The children of one directory: counted, the directories queued.
asio::awaitable<StatusResult<void>> count_directory(CountShared& shared, const CountItem& item) {
  auto listing = State::child_ids(shared.state, shared.repository, item.node);
  BREL_CO_TRY_CTX(const std::vector<std::uint32_t> children, co_await std::move(listing),
                  "iterating revision tree children");
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  std::vector<CountItem> more;
  const bool filtering = shared.filtering();
  for (const std::uint32_t id : children) {
    auto reading = State::node(shared.state, shared.repository, id);
    BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "reading revision tree node");
    const bool is_file = (entry.flags & NodeFlags::File) != 0;
    const bool is_link = !is_file && (entry.flags & NodeFlags::Link) != 0;
    filter::FilterDecisions decisions{};
    SharedNodePath path;
    if (filtering || (!is_file && !is_link)) {
      auto naming = State::node_name_owned(shared.state, shared.repository, id);
      BREL_CO_TRY_CTX(const std::string name, co_await std::move(naming), "reading revision tree node");
      path = util::path::join_shared(item.path, name);
      if (filtering) {
        auto [child_decisions, reason] = shared.filter->evaluate(item.filter, path, !is_file, filter::kBothLists);
        if (reason != filter::FilterReason::NotExcluded) continue;
        decisions = child_decisions;
      }
    }
    if (is_file) {
      ++files;
    } else {
      ++directories;
      // A link is one directory; what it links to lies in another repository's state.
      if (!is_link) more.push_back(CountItem{id, std::move(path), decisions});
    }
  }
  shared.directories.fetch_add(directories);
  shared.files.fetch_add(files);
  shared.push(std::move(more));
  co_return StatusResult<void>{};
}

asio::awaitable<StatusResult<void>> count_worker(std::shared_ptr<CountShared> shared) {
  for (;;) {
    auto taking = shared->ready->acquire();
    auto permit = co_await std::move(taking);
    if (!permit) co_return StatusResult<void>{};
    permit->forget();
    CountItem item;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->queue.empty()) continue;
      item = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    auto counting = count_directory(*shared, item);
    auto counted = co_await std::move(counting);
    if (!counted) {
      shared->fail(std::move(counted.error()));
      co_return StatusResult<void>{};
    }
    shared->finish_one();
  }
}

// The totals a path contributes itself and the item to count below it.
struct ResolvedPath {
  CountReport totals;
  std::optional<CountItem> item;
};

asio::awaitable<StatusResult<ResolvedPath>> resolve_count_path(StateRef working, state::Repository repository,
                                                               const std::shared_ptr<const filter::Filter>& filter,
                                                               const SharedNodePath& path) {
  ResolvedPath out;
  filter::FilterDecisions decisions{};
  if (filter && (!filter->ignore_rules().empty() || !filter->view_rules().empty()))
    decisions = filter->directory_decision(path);
  if (path.is_root()) {
    out.item = CountItem{0, path, decisions};
    co_return out;
  }
  auto finding = State::find_path(working, repository, path.as_str(), 0);
  auto found = co_await std::move(finding);
  if (!found || found->is_none() || found->node == 0) co_return out;
  // A path that leads into a linked state is counted as one directory.
  if (found->context != repository->partition()) {
    out.totals.directories = 1;
    co_return out;
  }
  const auto id = static_cast<std::uint32_t>(found->node);
  auto reading = State::node(working, repository, id);
  BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "reading count path node");
  if ((entry.flags & NodeFlags::File) != 0) {
    out.totals.files = 1;
    co_return out;
  }
  out.totals.directories = 1;
  if ((entry.flags & NodeFlags::Link) == 0) out.item = CountItem{id, path, decisions};
  co_return out;
}

}  // namespace

asio::awaitable<StatusResult<CountOutcome>> count_paths(const std::vector<SharedNodePath>& paths, StateRef working,
                                                        state::Repository repository,
                                                        std::shared_ptr<const filter::Filter> filter,
                                                        std::optional<std::uint64_t> processors) {
  CountOutcome outcome;
  std::vector<CountItem> items;
  for (const SharedNodePath& path : paths) {
    auto resolving = resolve_count_path(working, repository, filter, path);
    BREL_CO_TRY(ResolvedPath resolved, co_await std::move(resolving));
    outcome.totals.directories += resolved.totals.directories;
    outcome.totals.files += resolved.totals.files;
    if (resolved.item) items.push_back(std::move(*resolved.item));
  }
  if (items.empty()) co_return outcome;

  auto shared = std::make_shared<CountShared>();
  shared->state = working;
  shared->repository = repository;
  shared->filter = filter;
  shared->push(std::move(items));
  outcome.workers = count_worker_count(processors.value_or(rt::processor_count()));
  rt::TaskSet<StatusResult<void>> workers;
  for (std::uint64_t i = 0; i < outcome.workers; ++i) workers.spawn(count_worker(shared));
  std::optional<es::Traced<es::OperationError>> first;
  for (;;) {
    auto joining = workers.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      if (!first) first = es::Traced<es::OperationError>::make(es::Internal::message("Count worker task failed"));
    } else if (!**joined && !first) {
      first = std::move((*joined)->error());
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  if (shared->error) co_return std::unexpected(std::move(*shared->error));
  outcome.totals.directories += shared->directories.load();
  outcome.totals.files += shared->files.load();
  co_return outcome;
}

// ---------------------------------------------------------------------------------------
// The status

namespace {

struct Context {
  StatusRequest request;
  repository::RepositoryRef repo;
  state::Repository content;
  StateRef current;
  StateRef working;
  bool something_staged = false;
  std::shared_ptr<StatusCounters> counters = std::make_shared<StatusCounters>();
  std::shared_ptr<state::DiffSettings> settings;
};

void send_file(const Context& c, const FileReport& report) {
  if (c.request.events) c.request.events->file(report);
}

// The size reported for a change taken from a state: the node's recorded size.
asio::awaitable<StatusResult<std::uint64_t>> node_size(const state::DiffSide& side) {
  if (!side.has_node()) co_return std::uint64_t{0};
  auto reading = State::node(side.state, side.repository, side.node);
  BREL_CO_TRY_CTX(const node::Node entry, co_await std::move(reading), "accessing node path");
  co_return entry.size;
}

// Verifies a dirty modify against the working tree; true when the file proved unchanged
// (its stale dirty mark is then cleared).
asio::awaitable<StatusResult<bool>> verify_dirty(const Context& c, const fs::FilesystemProviderRef& provider,
                                                 const DiffEntry& entry) {
  const state::DiffSide& side = entry.new_side;
  if (entry.kind != DiffKind::Modified || !side.names_node()) co_return false;
  auto reading = State::node(side.state, side.repository, side.node);
  BREL_CO_TRY_CTX(const node::Node node_entry, co_await std::move(reading), "loading dirty node for verification");
  if ((node_entry.flags & NodeFlags::File) == 0) co_return false;
  auto asking = provider->file_info(side.path);
  auto info = co_await std::move(asking);
  if (!info || info->kind != fs::FileSystemEntry::Kind::File) co_return false;
  static const state::FileMtimeRecords kNoRecords{};
  const state::FileMtimeRecords& records = c.request.mtime_records ? *c.request.mtime_records : kNoRecords;
  state::FileCheck check{info->mtime, info->size, node_entry, side.path, nullptr};
  auto comparing = state::check_file_changed(records, side.repository, provider, std::move(check), false);
  BREL_CO_TRY_CTX(const state::FileChange change, co_await std::move(comparing),
                  "comparing dirty file against filesystem");
  bool unchanged = false;
  switch (change) {
    case state::FileChange::MtimeMatch:
      c.counters->mtime_matches.fetch_add(1);
      unchanged = true;
      break;
    case state::FileChange::ContentMatch:
      c.counters->hash_checks.fetch_add(1);
      unchanged = true;
      break;
    case state::FileChange::Unreadable:
    case state::FileChange::ContentDiffers:
      c.counters->hash_checks.fetch_add(1);
      break;
    case state::FileChange::SizeDiffers:
      break;
  }
  if (!unchanged) co_return false;
  auto clearing = State::clear_dirty_upward(side.state, side.repository, side.node);
  BREL_CO_CHECK_CTX(co_await std::move(clearing), "clearing stale dirty flag");
  co_return true;
}

// The staged changes below one path: reported file by file, dirty entries verified when a
// provider is given.
asio::awaitable<StatusResult<void>> staged_changes_task(const Context& c, SharedNodePath path,
                                                        fs::FilesystemProviderRef provider) {
  state::StatePair pair{c.content, c.current, c.content, c.working};
  std::optional<SharedNodePath> at;
  if (!path.is_root()) at = path;
  auto collecting = state::collect_diff(pair, at, c.settings);
  BREL_CO_TRY_CTX(std::vector<DiffEntry> changes, co_await std::move(collecting),
                  "computing diff against staged state");
  BREL_LOG_DEBUG(kLogTarget, "Found {} changes in staged revision", changes.size());
  const bool scanning = c.request.options.scan;
  for (const DiffEntry& entry : changes) {
    const bool staged = entry.flags.contains(state::DiffFlags::Staged);
    const bool dirty = entry.flags.contains(state::DiffFlags::Dirty);
    if (!staged && !(dirty && (!scanning || entry.kind == DiffKind::Moved))) continue;
    bool cleared = false;
    if (provider && dirty) {
      auto verifying = verify_dirty(c, provider, entry);
      BREL_CO_TRY(cleared, co_await std::move(verifying));
      if (cleared && !staged) continue;
    }
    std::uint64_t size = 0;
    if (entry.kind != DiffKind::Removed) {
      auto sizing = node_size(entry.new_side);
      BREL_CO_TRY(size, co_await std::move(sizing));
    }
    FileReport report = file_report(entry, size);
    if (dirty && !cleared) c.counters->count_action(report.action);
    if (cleared) report.flag_dirty = false;
    send_file(c, report);
  }
  co_return StatusResult<void>{};
}

// The scan's counters, kept by its producer task.
struct ScanTotals {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> vouched{0};
};

asio::awaitable<state::StateResult<void>> scan_producer(os_diff::ScanRequest request, state::DiffSender sender,
                                                        std::shared_ptr<ScanTotals> totals) {
  auto scanning = os_diff::scan_path(sender, std::move(request));
  auto scanned = co_await std::move(scanning);
  sender.reset();
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  totals->read.fetch_add((*scanned)[4]);
  totals->vouched.fetch_add((*scanned)[5]);
  co_return state::StateResult<void>{};
}

// The size a scan entry reports.
asio::awaitable<StatusResult<std::uint64_t>> scan_size(const DiffEntry& entry) {
  if (entry.kind == DiffKind::Removed) co_return std::uint64_t{0};
  const state::DiffSide& side = entry.new_side;
  switch (side.origin) {
    case state::SideOrigin::DiskFile:
      co_return side.disk.size;
    case state::SideOrigin::DiskDirectory:
    case state::SideOrigin::DiskLink:
      co_return std::uint64_t{0};
    case state::SideOrigin::StateNode:
      break;
  }
  auto sizing = node_size(side);
  co_return co_await std::move(sizing);
}

// The working tree below one path against the working state.
asio::awaitable<StatusResult<void>> scan_task(const Context& c, SharedNodePath path, fs::FilesystemProviderRef provider,
                                              std::uint32_t working_node, std::uint32_t current_node) {
  if (path.is_root()) {
    BREL_LOG_DEBUG(kLogTarget, "Calculating deltas against filesystem for full repository");
  } else {
    BREL_LOG_DEBUG(kLogTarget, "Calculating deltas against filesystem path: {}", path.as_str());
  }
  const auto start = std::chrono::steady_clock::now();
  os_diff::ScanRequest request;
  request.side_a = os_diff::ScanSide{c.content, c.working, path, working_node};
  request.side_b = os_diff::ScanSide{c.content, c.current, path, current_node};
  request.path = path;
  // Mode 2: the scan only reports; the working state is left as it is.
  request.options.mode = 2;
  // The decisions of the scanned directory itself: its entries are evaluated from them.
  if (c.repo->filter && !path.is_root()) request.filter_state = c.repo->filter->directory_decision(path);
  request.settings = c.settings;
  request.provider = provider;
  request.mtime_records = c.request.mtime_records;
  auto totals = std::make_shared<ScanTotals>();
  state::DiffStream stream = state::spawn_diff_stream([&request, &totals](state::DiffSender sender) {
    return scan_producer(std::move(request), std::move(sender), totals);
  });
  std::uint64_t found = 0;
  std::optional<es::Traced<es::OperationError>> first;
  for (;;) {
    auto receiving = stream.recv();
    std::optional<DiffEntry> entry = co_await std::move(receiving);
    if (!entry) break;
    ++found;
    if (entry->flags.contains(state::DiffFlags::Staged)) {
      BREL_LOG_DEBUG(kLogTarget, "Ignore staged file {}", entry->path().as_str());
      continue;
    }
    auto sizing = scan_size(*entry);
    auto size = co_await std::move(sizing);
    if (!size) {
      if (!first) first = es::convert<es::OperationError>(std::move(size.error()));
      continue;
    }
    FileReport report = file_report(*entry, *size);
    c.counters->count_action(report.action);
    send_file(c, report);
  }
  auto joining = std::move(stream).join();
  auto joined = co_await std::move(joining);
  c.counters->hash_checks.fetch_add(totals->read.load());
  c.counters->mtime_matches.fetch_add(totals->vouched.load());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  BREL_LOG_DEBUG(kLogTarget, "Scan found {} file system changes in {:.3f}s", found, seconds);
  BREL_CO_CHECK_CTX(joined, "computing diff against filesystem");
  if (first) co_return std::unexpected(std::move(*first));
  co_return StatusResult<void>{};
}

using DeltaTasks = rt::TaskSet<StatusResult<void>>;

asio::awaitable<StatusResult<void>> join_all(DeltaTasks& tasks) {
  std::optional<es::Traced<es::OperationError>> first;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      if (!first) first = es::Traced<es::OperationError>::make(es::Internal::message("Recursion task failed"));
    } else if (!**joined && !first) {
      first = std::move((*joined)->error());
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return StatusResult<void>{};
}

asio::awaitable<StatusResult<void>> staged_task_entry(std::shared_ptr<const Context> c, SharedNodePath path,
                                                      fs::FilesystemProviderRef provider) {
  auto running = staged_changes_task(*c, std::move(path), std::move(provider));
  co_return co_await std::move(running);
}

asio::awaitable<StatusResult<void>> scan_task_entry(std::shared_ptr<const Context> c, SharedNodePath path,
                                                    fs::FilesystemProviderRef provider, std::uint32_t working_node,
                                                    std::uint32_t current_node) {
  auto running = scan_task(*c, std::move(path), std::move(provider), working_node, current_node);
  co_return co_await std::move(running);
}

// The node of the path in the state (0xFFFFFFFF when it is not there or lies in another
// repository's state).
asio::awaitable<std::uint32_t> node_at(StateRef state, state::Repository repository, const SharedNodePath& path) {
  if (path.is_root()) co_return 0;
  auto finding = State::find_path(state, repository, path.as_str(), 0);
  auto found = co_await std::move(finding);
  if (!found || found->is_none() || found->context != repository->partition()) co_return node::kNoNode;
  co_return static_cast<std::uint32_t>(found->node);
}

asio::awaitable<StatusResult<void>> compute_deltas(std::shared_ptr<const Context> c,
                                                   const std::vector<SharedNodePath>& paths,
                                                   fs::FilesystemProviderRef provider) {
  const StatusOptions& o = c->request.options;
  if (o.staged && c->something_staged) {
    BREL_LOG_DEBUG(kLogTarget, "Calculating deltas against staged revision");
    DeltaTasks tasks;
    for (const SharedNodePath& path : paths)
      tasks.spawn(staged_task_entry(c, path, o.check_dirty ? provider : nullptr));
    auto joining = join_all(tasks);
    BREL_CO_CHECK(co_await std::move(joining));
  }
  if (provider && o.scan) {
    BREL_LOG_DEBUG(kLogTarget, "Calculating deltas against filesystem for {} paths", paths.size());
    // One path after another: each scan bounds its own subdirectory tasks.
    for (const SharedNodePath& path : paths) {
      auto in_working = node_at(c->working, c->content, path);
      const std::uint32_t working_node = co_await std::move(in_working);
      auto in_current = node_at(c->current, c->content, path);
      const std::uint32_t current_node = co_await std::move(in_current);
      // A pipe, socket or device named by the host is passed over, as the listing and the
      // staging of a named path do.
      if (!path.is_root()) {
        auto probing_special = provider->is_special_entry(path);
        if (co_await std::move(probing_special)) {
          BREL_LOG_WARN(kLogTarget, "{} is not a regular file, a directory or a symbolic link; it is not listed",
                        path.as_str());
          if (c->request.events) c->request.events->path_ignore(path.as_str());
          continue;
        }
      }
      if (!path.is_root() && working_node == node::kNoNode) {
        auto asking = provider->file_info(path);
        auto info = co_await std::move(asking);
        if (!info || info->kind == fs::FileSystemEntry::Kind::NotExist) {
          if (c->request.events) c->request.events->path_ignore(path.as_str());
          continue;
        }
      }
      DeltaTasks tasks;
      tasks.spawn(scan_task_entry(c, path, provider, working_node, current_node));
      auto joining = join_all(tasks);
      BREL_CO_CHECK(co_await std::move(joining));
    }
  }
  co_return StatusResult<void>{};
}

// The revision half: heads, remote, merged parent, last sync, the two ahead flags.
struct BranchView {
  Id id{};
  std::string name;
  std::vector<branch::BranchStackEntry> stack;
};

asio::awaitable<StatusResult<Hash>> merged_parent(const Context& c, const BranchView& b) {
  const Hash branch_point = b.stack.empty() ? Hash{} : b.stack.front().branch_point;
  const Id parent_branch = b.stack.empty() ? Id{} : b.stack.front().parent;
  if (!c.request.options.sync_point || is_zero(branch_point)) co_return Hash{};
  Hash candidate = c.current->address();
  // The local history only: every state on the way is read from the local store.
  for (;;) {
    Hash found{};
    for (Hash at = candidate; !is_zero(at);) {
      auto loading = State::load(c.content, at);
      auto loaded = co_await std::move(loading);
      if (!loaded) break;
      if (at == branch_point || !is_zero((*loaded)->other_parent())) {
        found = at;
        break;
      }
      at = (*loaded)->parent();
    }
    if (is_zero(found)) co_return Hash{};
    if (found == branch_point) {
      BREL_LOG_DEBUG(kLogTarget, "Found branch point {} as last merged in from parent branch", hex(found));
      co_return found;
    }
    auto loading = State::load(c.content, found);
    BREL_CO_TRY_CTX(const StateRef merge, co_await std::move(loading), "deserializing branch state");
    auto loading_parent = State::load(c.content, merge->other_parent());
    BREL_CO_TRY_CTX(const StateRef parent, co_await std::move(loading_parent), "deserializing parent state");
    auto reading = metadata::read_metadata(c.content, parent->metadata_address());
    BREL_CO_TRY_CTX(const metadata::Metadata md, co_await std::move(reading), "deserializing parent metadata");
    BREL_CO_TRY_CTX(const Id from_branch, metadata::get_branch_id(md), "reading parent branch from metadata");
    if (from_branch == parent_branch) {
      BREL_LOG_DEBUG(kLogTarget, "Found revision {} as last merged in from parent branch", hex(parent->address()));
      co_return parent->address();
    }
    candidate = merge->parent();
  }
}

asio::awaitable<StatusResult<RevisionReport>> revision_status(const Context& c, const BranchView& b) {
  const branch::RepositoryRef branches = repository::branch_access(*c.repo);
  RevisionReport r;
  r.repository = c.repo->repository_id;
  r.branch = b.id;
  r.branch_name = b.name;
  r.revision = c.current->address();
  r.revision_number = c.current->revision_number();
  if (c.something_staged) r.revision_staged = c.working->address();
  r.revision_merged = c.working->other_parent();

  // 1. Local latest.
  auto heading = branch::load_branch_head(branches, b.id);
  auto head = co_await std::move(heading);
  const Hash local_latest = head ? *head : Hash{};
  auto loading_local = State::load(c.content, local_latest);
  BREL_CO_TRY_CTX(const StateRef local, co_await std::move(loading_local), "deserializing local state");
  r.revision_local = local_latest;
  r.revision_local_number = local->revision_number();

  // 2.-3. Remote.
  std::optional<Hash> remote_latest;
  std::optional<std::uint64_t> remote_number;
  std::expected<StatusRemoteRef, std::string> connection = std::unexpected(std::string("No remote configured"));
  if (c.request.remote) {
    auto connecting = c.request.remote();
    connection = co_await std::move(connecting);
  }
  if (!connection || !*connection) {
    BREL_LOG_DEBUG(kLogTarget, "Remote unavailable for status: {}",
                   connection ? std::string("No remote configured") : connection.error());
  } else {
    r.remote_available = true;
    auto asking = (*connection)->latest(c.repo->repository_id, b.id);
    auto answer = co_await std::move(asking);
    if (answer) {
      remote_latest = *answer;
      r.remote_authorized = true;
      r.remote_branch_exist = true;
    } else if (answer.error().inner.is<es::BranchNotFound>()) {
      r.remote_authorized = true;
    } else {
      BREL_LOG_DEBUG(kLogTarget, "Remote branch query failed: {}", answer.error().to_string());
    }
  }
  if (remote_latest) {
    auto loading_remote = State::load(c.content, *remote_latest);
    auto remote = co_await std::move(loading_remote);
    if (remote) remote_number = (*remote)->revision_number();
  }

  // 5. Merged parent.
  auto searching = merged_parent(c, b);
  BREL_CO_TRY(r.revision_merged_parent_branch, co_await std::move(searching));

  // 6. Last sync: the record, else the first stack entry's branch point.
  Hash last_sync{};
  auto syncing = branch::load_branch_record(branches, branch::kLastSync, b.id);
  auto synced = co_await std::move(syncing);
  if (synced) {
    last_sync = *synced;
  } else if (!b.stack.empty()) {
    last_sync = b.stack.front().branch_point;
  }

  // 7.-8. Head status and the flags.
  auto reading_status = read_head_status(branches, b.id);
  const HeadStatus head_status = co_await std::move(reading_status);
  const Ahead ahead = decide_ahead(AheadInput{local_latest, remote_latest, r.revision_local_number, remote_number,
                                              last_sync, head_status});
  r.is_local_ahead = ahead.local;
  r.is_remote_ahead = ahead.remote;
  r.revision_remote = remote_latest.value_or(Hash{});
  r.revision_remote_number = remote_number.value_or(0);
  BREL_LOG_DEBUG(kLogTarget, "Branch is {}, remote LATEST {}, local LATEST {}, last sync {}", sync_state_name(ahead),
                 hex(r.revision_remote), hex(local_latest), hex(last_sync));
  BREL_LOG_DEBUG(kLogTarget, "Repository status: {}", r.debug_text());
  if (c.request.events) c.request.events->revision(r);
  co_return r;
}

asio::awaitable<StatusResult<BranchView>> load_branch_view(const Context& c, Id id) {
  BranchView view;
  view.id = id;
  if (is_zero(id)) co_return view;
  const branch::RepositoryRef branches = repository::branch_access(*c.repo);
  auto loading = branch::load_branch_metadata(branches, id);
  auto md = co_await std::move(loading);
  // A working tree on a branch whose metadata is known nowhere (never pushed, never
  // created here) still has a status: without name and stack.
  if (!md && md.error().inner.is<es::BranchNotFound>()) {
    BREL_LOG_DEBUG(kLogTarget, "Branch {} has no metadata", branch::id_text(id));
    co_return view;
  }
  BREL_CO_CHECK_CTX(md, "loading branch metadata");
  auto info_loading = branch::load_branch(branches, id, *md);
  BREL_CO_TRY_CTX(branch::BranchInfo info, co_await std::move(info_loading), "loading branch info");
  view.name = std::move(info.name);
  view.stack = branch::read_stack(*md);
  co_return view;
}

}  // namespace

asio::awaitable<StatusResult<void>> repository_status(StatusRequest request) {
  auto c = std::make_shared<Context>();
  c->repo = request.repository;
  c->content = repository::immutable_access(*c->repo);
  c->request = std::move(request);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*c->repo);
  const StatusOptions& o = c->request.options;

  // 1. Reset (a dry run only reports as if it had been done).
  const bool dry_run = c->request.dry_run;
  if (o.reset && !dry_run) {
    auto dropping = instance::store_staged_anchor(instance, Hash{});
    BREL_CO_CHECK_CTX(co_await std::move(dropping), "dropping staged anchor for status reset");
  }

  // 2. The anchor states.
  auto loading = instance::load_anchor_states(instance, c->content);
  BREL_CO_TRY_CTX(const instance::AnchorStates states, co_await std::move(loading),
                  "deserializing current and staged state");
  c->current = states.current;
  const StateRef staged = o.reset ? StateRef() : states.staged;
  c->something_staged = staged != nullptr;
  c->working = staged ? staged : states.current;
  BREL_LOG_DEBUG(kLogTarget, "Repository status, current signature {}, staged signature {}",
                 hex(c->current->address()), hex(c->working->address()));

  // 5.-6. The branch.
  auto viewing = load_branch_view(*c, states.branch);
  BREL_CO_TRY(const BranchView branch_view, co_await std::move(viewing));

  auto settings = std::make_shared<state::DiffSettings>();
  settings->filter = c->repo->filter;
  settings->options = filter::kBothLists;
  c->settings = settings;

  // 8. The revision report.
  auto reporting = revision_status(*c, branch_view);
  BREL_CO_CHECK(co_await std::move(reporting));

  // 9.-10. Paths and count.
  const std::vector<SharedNodePath> paths = reduce_to_roots(c->request.paths);
  if (o.count) {
    auto counting = count_paths(paths, c->working, c->content, c->repo->filter, c->request.processors);
    BREL_CO_TRY(const CountOutcome counted, co_await std::move(counting));
    BREL_LOG_DEBUG(kLogTarget, "Repository size: {} directories, {} files", counted.totals.directories,
                   counted.totals.files);
    if (c->request.events) c->request.events->count(counted.totals);
  }
  if (o.revision_only) co_return StatusResult<void>{};

  // 12. The comparisons, inside one operation of the working tree's file system.
  const bool needs_provider = o.scan || (o.staged && o.check_dirty && c->something_staged);
  fs::FilesystemProviderRef provider;
  if (needs_provider) {
    auto starting = c->repo->filesystem->start_operation();
    BREL_CO_TRY_CTX(provider, co_await std::move(starting), "Failed to start filesystem operation");
  }
  auto computing = compute_deltas(c, paths, provider);
  auto computed = co_await std::move(computing);
  if (provider) {
    auto finishing = provider->finalize(false);
    auto finished = co_await std::move(finishing);
    BREL_CO_CHECK(computed);
    BREL_CO_CHECK_CTX(finished, "Failed to finish filesystem operation");
  } else {
    BREL_CO_CHECK(computed);
  }

  // 13. Summary.
  if (o.scan || o.check_dirty) {
    const SummaryReport s = c->counters->snapshot();
    BREL_LOG_DEBUG(kLogTarget,
                   "Status summary: {} added, {} modified, {} deleted, {} moved, {} copied, {} hash checks, {} "
                   "mtime matches",
                   s.adds, s.modifies, s.deletes, s.moves, s.copies, s.hash_checks, s.mtime_matches);
    if (c->request.events) c->request.events->summary(s);
  }

  // 14. The staged write-back (only with the write token).
  if ((c->something_staged || o.scan) && c->working->is_modified() && c->repo->writable() && !dry_run) {
    if (!c->something_staged) {
      c->working->set_revision_number(0);
      c->working->set_parent(c->current->address());
      c->working->set_other_parent(Hash{});
      c->working->set_metadata_address(Hash{});
    }
    auto writing = state::write_all(c->working, c->content);
    BREL_CO_TRY_CTX(const Hash written, co_await std::move(writing), "serializing staged revision state");
    auto storing = instance::store_staged_anchor(instance, written);
    BREL_CO_CHECK_CTX(co_await std::move(storing), "serializing staged revision anchor");
    BREL_LOG_DEBUG(kLogTarget, "Stored staged state {}", hex(written));
  }
  // Layer pins: a working tree has no layers yet; nothing to keep in step.
  co_return StatusResult<void>{};
}

}  // namespace brel_revision::status
