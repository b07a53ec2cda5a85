#include "brel-revision/sync.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/log.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/history_branch_point.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/metadata.h"
#include "brel-revision/state_object.h"
#include "brel-revision/sync_realize.h"
#include "brel-storage/fragment.h"

namespace brel_revision::sync {

namespace es = brel_error_set;
using brel_base::log::LogLevel;
using state::State;
using state::StateRef;

namespace {

constexpr std::string_view kStagedStateRefusal = "Unable to sync when there is a staged state";

std::string hex(const Hash& h) { return brel_storage::fragment::to_hex(h); }
bool zero(const Hash& h) { return h == Hash{}; }
bool zero(const Id& id) { return id == Id{}; }

template <class E>
es::Traced<SyncError> sync_context(es::Traced<E> error, std::string message,
                                   std::source_location loc = std::source_location::current()) {
  return es::convert<SyncError>(std::move(error), es::Location::at(loc, std::move(message)));
}

state::FileMtimeRecords mtime_records(const repository::Repository& repository) {
  state::FileMtimeRecords records;
  records.store = repository.mutable_store;
  records.partition = repository.root_repository_id;
  records.instance = repository.instance_id;
  records.writable = repository.writable();
  if (auto dot = repository.repository_path()) records.dot_dir = *dot;
  return records;
}

// Everything one sync works with, filled stage by stage.
struct Work {
  SyncRequest request;
  immutable::RepositoryRef content;
  instance::InstanceRepositoryRef instance;
  branch::RepositoryRef branches;
  find::AccessRef history;

  // Preparation.
  Hash current{};
  Id anchor_branch{};   // as the anchor holds it
  Id working_branch{};  // the anchor's branch, or the default branch
  Id sync_branch{};     // the resolved branch when it is set, else the working branch
  std::optional<Hash> explicit_target;
  std::optional<Id> resolved_branch;

  // Probes.
  Hash local_latest{};
  Hash remote_latest{};
  bool head_unsynchronised = false;
  bool remote_available = false;
  bool remote_authorized = false;

  TargetChoice choice;
};

asio::awaitable<SyncResult<StateRef>> load_state(const Work& w, Hash revision) {
  auto loading = State::load(w.content, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(sync_context(std::move(loaded.error()),
                                                     fmt::format("Failed to deserialize state {}", hex(revision))));
  co_return std::move(*loaded);
}

// -- Preparation --------------------------------------------------------------------------

asio::awaitable<SyncResult<void>> refuse_staged_state(const Work& w) {
  auto loading = instance::load_staged_anchor(w.instance);
  // A staged anchor that cannot be read is never taken for "nothing staged": the sync
  // would move the working tree under a staged state it did not see.
  BREL_CO_TRY_CTX(const std::optional<Hash> staged, co_await std::move(loading), "Failed to deserialize staged state");
  if (!staged || zero(*staged)) co_return SyncResult<void>{};
  auto loading_state = State::load(w.content, *staged);
  BREL_CO_TRY_CTX(const StateRef state, co_await std::move(loading_state), "Failed to deserialize staged state");
  auto checking = State::has_staged_child(state, w.content, 0);
  BREL_CO_TRY_CTX(const bool staged_nodes, co_await std::move(checking), "Failed to check staged nodes");
  if (staged_nodes) co_return es::fail<SyncError>(es::InvalidArguments{std::string(kStagedStateRefusal)});
  co_return SyncResult<void>{};
}

// The staged rebase at the end carries the dirty marks of the staged state over to the
// new revision through the request's marker. A staged state it could not read, or (without
// a marker) one with dirty marks, is refused before anything is written rather than found
// after the working tree moved.
asio::awaitable<SyncResult<void>> check_staged_state_movable(const Work& w) {
  auto loading = instance::load_staged_anchor(w.instance);
  BREL_CO_TRY_CTX(const std::optional<Hash> staged, co_await std::move(loading), "Failed to deserialize staged state");
  if (!staged || zero(*staged)) co_return SyncResult<void>{};
  auto loading_state = State::load(w.content, *staged);
  BREL_CO_TRY_CTX(const StateRef state, co_await std::move(loading_state), "Failed to deserialize staged state");
  if (w.request.mark_dirty) co_return SyncResult<void>{};
  auto checking = State::has_dirty_child(state, w.content, 0);
  BREL_CO_TRY_CTX(const bool dirty, co_await std::move(checking), "Failed to check staged nodes");
  if (dirty)
    co_return es::fail<SyncError>(es::NotSupported{"moving a staged state with dirty paths to another revision"});
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<void>> prepare(Work& w) {
  auto anchoring = instance::load_current_anchor(w.instance);
  BREL_CO_TRY_CTX(const instance::Address anchor, co_await std::move(anchoring),
                  "Failed to deserialize current revision anchor");
  w.current = anchor.hash;
  w.anchor_branch = anchor.context;
  w.working_branch = anchor.context;

  if (zero(w.anchor_branch)) {
    auto loading = repository::load_repository_metadata(w.request.repository);
    BREL_CO_TRY_CTX(const metadata::Hash hash, co_await std::move(loading), "Failed to load repository metadata");
    auto reading = repository::read_repository_metadata(w.content, hash);
    BREL_CO_TRY_CTX(const repository::RepositoryMetadata record, co_await std::move(reading),
                    "Failed to load repository metadata");
    BREL_LOG(LogLevel::Debug, kLogTarget, "Currently not on a branch, default to {} {}", record.default_branch_name,
             branch::id_text(record.default_branch));
    w.working_branch = record.default_branch;
  }
  BREL_LOG(LogLevel::Debug, kLogTarget, "Current revision is {} on branch {}", hex(w.current),
           branch::id_text(w.working_branch));

  if (!w.request.options.force && !w.request.allow_staged) {
    auto refusing = refuse_staged_state(w);
    BREL_CO_CHECK(co_await std::move(refusing));
  }
  auto checking = check_staged_state_movable(w);
  BREL_CO_CHECK(co_await std::move(checking));

  if (w.request.revision) {
    const SyncOptions& o = w.request.options;
    revision::ResolveAccess access{w.history, w.instance, w.request.resolve_events};
    auto resolving = revision::resolve_with_branch(std::move(access), *w.request.revision,
                                                   revision::scope_from_options(o.offline, o.local, o.remote));
    BREL_CO_TRY_CTX(const revision::RevisionOnBranch resolved, co_await std::move(resolving),
                    "Failed to find revision");
    BREL_LOG(LogLevel::Debug, kLogTarget, "Sync resolved revision target is {}", hex(resolved.revision));
    w.explicit_target = resolved.revision;
    w.resolved_branch = resolved.branch;
  }
  w.sync_branch = w.resolved_branch && !zero(*w.resolved_branch) ? *w.resolved_branch : w.working_branch;
  co_return SyncResult<void>{};
}

// -- Probes -------------------------------------------------------------------------------

// The server's record of the working branch; NoRemote without a branch client.
asio::awaitable<branch::Result<branch::BranchLookup>> fetch_remote_branch_info(const Work& w) {
  auto client = branch::remote_connection(*w.branches);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto asking = (*client)->fetch_branch_info(w.branches->id, w.working_branch);
  co_return co_await std::move(asking);
}

asio::awaitable<void> probe(Work& w) {
  auto loading_head = branch::load_branch_head(w.branches, w.working_branch);
  auto head = co_await std::move(loading_head);
  w.local_latest = head ? *head : Hash{};

  if (!zero(w.working_branch)) {
    auto loading_status = branch::load_branch_head_status(w.branches, w.working_branch);
    auto status = co_await std::move(loading_status);
    if (status) {
      w.head_unsynchronised = *status;
    } else {
      // Not knowing whether the server has the local head is no reason to give it up:
      // the histories are compared before the server's latest may replace it.
      BREL_LOG(LogLevel::Warn, kLogTarget, "Failed to read the branch head status, keeping the local head: {}",
               status.error().to_string());
      w.head_unsynchronised = true;
    }
  }

  auto connecting = repository::remote_connection(w.request.repository);
  auto connection = co_await std::move(connecting);
  if (connection) {
    w.remote_available = true;
    auto asking = fetch_remote_branch_info(w);
    const branch::Result<branch::BranchLookup> info = co_await std::move(asking);
    if (info) {
      w.remote_latest = info->latest;
      w.remote_authorized = true;
    } else if (info.error().inner.is<es::BranchNotFound>()) {
      w.remote_authorized = true;
    } else {
      BREL_LOG(LogLevel::Debug, kLogTarget, "Remote branch query failed: {}", info.error().to_string());
    }
  } else if (!connection.error().inner.is<es::NoRemote>()) {
    BREL_LOG(LogLevel::Debug, kLogTarget, "Remote connection failed: {}", connection.error().to_string());
    w.remote_available = true;
  }
  BREL_LOG(LogLevel::Debug, kLogTarget, "Remote latest revision is {}", hex(w.remote_latest));
}

// -- Application --------------------------------------------------------------------------

struct BranchReport {
  std::string name;
  bool is_latest = false;
};

asio::awaitable<BranchReport> branch_report(const Work& w, const Hash& target) {
  BranchReport report;
  if (zero(w.working_branch)) co_return report;
  auto loading = branch::load_branch_metadata(w.branches, w.working_branch);
  auto metadata = co_await std::move(loading);
  if (!metadata) {
    BREL_LOG(LogLevel::Debug, kLogTarget, "Failed to load branch metadata: {}", metadata.error().to_string());
    report.name = branch::id_text(w.working_branch);
    co_return report;
  }
  auto name = log_branch_name_failure(branch::read_name(*metadata));
  if (name) report.name = std::move(*name);
  report.is_latest = target == w.local_latest || target == w.remote_latest;
  co_return report;
}

// Whether the current revision lies in the target's history (walked back by first
// parents, a merge's second parent counting too). None: the histories have diverged.
asio::awaitable<SyncResult<bool>> current_in_target_history(const Work& w, const StateRef& current,
                                                            const Hash& target) {
  find::Search search;
  search.start = target;
  search.remote_allowed = !w.request.options.offline && !w.request.options.local;
  const Hash wanted = w.current;
  const std::uint64_t wanted_number = current->revision_number();
  find::StepFunction step = [wanted, wanted_number](const Hash& revision, const State& state,
                                                    const metadata::Metadata*) {
    if (revision == wanted || state.other_parent() == wanted) return find::Step::Match;
    if (state.revision_number() < wanted_number) {
      BREL_LOG(LogLevel::Debug, "brel_revision::find", "Revision {} does not match, abort search", hex(revision));
      return find::Step::Stop;
    }
    return find::Step::Continue;
  };
  auto searching = find::search_revision(w.history, search, std::move(step));
  BREL_CO_TRY_CTX(const std::optional<Hash> found, co_await std::move(searching),
                  "Failed to search the target's history for the current revision");
  co_return found.has_value();
}

asio::awaitable<void> report_instances(const Work& w, const Id& branch) {
  if (!w.request.report_other_instances || !w.request.events) co_return;
  auto listing = instances_on_branch(w.instance, branch);
  InstancesOnBranch others = co_await std::move(listing);
  if (others.instances.empty() || !w.request.events) co_return;
  w.request.events->branch_multiple_instance(branch, others.instances, others.paths);
}

// The branch the target revision records in its metadata; none when it records none or
// it cannot be read.
asio::awaitable<std::optional<Id>> recorded_branch(const Work& w, const StateRef& target) {
  const Hash address = target->metadata_address();
  if (zero(address)) co_return std::nullopt;
  auto reading = metadata::read_metadata(w.content, address);
  auto block = co_await std::move(reading);
  if (!block) co_return std::nullopt;
  auto id = metadata::get_branch_id(*block);
  if (!id || zero(*id)) co_return std::nullopt;
  co_return *id;
}

asio::awaitable<SyncResult<void>> store_current_branch(const Work& w, const Hash& target_address,
                                                       const StateRef& target) {
  Id new_branch = w.working_branch;
  if (w.resolved_branch && !zero(*w.resolved_branch)) {
    new_branch = *w.resolved_branch;
  } else {
    auto reading = recorded_branch(w, target);
    if (const std::optional<Id> recorded = co_await std::move(reading)) new_branch = *recorded;
  }
  if (new_branch == w.working_branch) co_return SyncResult<void>{};

  auto loading = branch::load_branch_metadata(w.branches, new_branch);
  auto metadata = co_await std::move(loading);
  if (metadata) {
    const std::vector<branch::BranchStackEntry> stack = branch::read_stack(*metadata);
    if (!stack.empty() && stack.front().branch_point == target_address) co_return SyncResult<void>{};
  }
  auto reporting = report_instances(w, new_branch);
  co_await std::move(reporting);
  auto storing = instance::store_current_anchor_branch(w.instance, new_branch);
  BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to serialize current revision anchor");
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<void>> advance_branch_head(const Work& w, const Hash& target) {
  auto loading = branch::load_branch_head(w.branches, w.sync_branch);
  auto head = co_await std::move(loading);
  const Hash expected = head ? *head : Hash{};
  auto storing = branch::store_branch_head(w.branches, w.sync_branch, expected, target, true);
  BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to store revision as current branch latest");
  auto recording = branch::store_last_sync(w.branches, w.sync_branch, target);
  co_await std::move(recording);
  co_return SyncResult<void>{};
}

void send_revision(const Work& w, const State& state) {
  if (!w.request.events) return;
  SyncRevisionEvent event;
  event.branch = w.sync_branch;
  event.revision = state.address();
  event.revision_number = state.revision_number();
  w.request.events->sync_revision(event);
}

asio::awaitable<SyncResult<SyncOutcome>> apply(Work& w) {
  const SyncOptions& o = w.request.options;
  auto loading_current = load_state(w, w.current);
  BREL_CO_TRY(const StateRef current, co_await std::move(loading_current));

  // TODO(#72): the layer matching may replace the target and gives the layer list.
  Hash target = w.choice.target;

  auto connecting = repository::remote_connection(w.request.repository);
  auto endpoint = remote_endpoint_text(co_await std::move(connecting));
  std::string remote = endpoint ? std::move(*endpoint) : std::string();

  auto reporting = branch_report(w, target);
  BranchReport report = co_await std::move(reporting);

  auto loading_target = load_state(w, target);
  BREL_CO_TRY(const StateRef target_state, co_await std::move(loading_target));
  const Hash target_address = target_state->address();
  BREL_LOG(LogLevel::Debug, kLogTarget, "Target revision is {} -> {} (from {})", target_state->revision_number(),
           hex(target_address), w.choice.from_remote ? "remote" : "local");

  if (w.request.events) {
    SyncTargetEvent event;
    event.remote = std::move(remote);
    event.repository = w.branches->id;
    event.branch = w.working_branch;
    event.branch_name = std::move(report.name);
    event.source_revision = current->address();
    event.source_revision_number = current->revision_number();
    event.target_revision = target_address;
    event.target_revision_number = target_state->revision_number();
    event.is_latest = report.is_latest;
    event.local = !w.choice.from_remote;
    event.remote_available = w.remote_available;
    event.remote_authorized = w.remote_authorized;
    w.request.events->sync_target(event);
  }

  const bool branch_change = w.resolved_branch && !zero(*w.resolved_branch) && *w.resolved_branch != w.working_branch;
  if (target_address == w.current && !o.force && !w.request.allow_staged && !branch_change)
    co_return SyncOutcome{w.current, w.sync_branch, false};

  // TODO(#72): the staged states of the layers are checked here.

  if (!zero(current->address()) && !o.force && w.choice.from_remote && w.choice.head_unsynchronised) {
    auto searching = current_in_target_history(w, current, target_address);
    BREL_CO_TRY(const bool contained, co_await std::move(searching));
    if (!contained) {
      BREL_LOG(LogLevel::Info, kLogTarget, "Remote and local branch have diverged, performing merge");
      // TODO(#66): the merge of the local changes into the remote revision goes here.
      const SyncResult<void> merged = es::fail<SyncError>(es::Divergent{});
      BREL_CO_CHECK_CTX(merged, "Synchronizing with local changes failed to merge with remote revision");
    }
  }

  // The staged state that follows the instance is written before anything moves: a
  // failure here leaves the working tree and both anchors as they were.
  state::StagedRebase rebase;
  rebase.instance = w.instance;
  rebase.content = w.content;
  rebase.filter = w.request.repository->filter;
  rebase.mark_dirty = w.request.mark_dirty;
  rebase.force = o.force;
  state::StagedRebasePlan staged_plan;
  if (!o.dry_run) {
    auto planning = state::plan_staged_rebase(rebase, target_address);
    BREL_CO_TRY_CTX(staged_plan, co_await std::move(planning), "Failed to rebase staged anchor");
  }

  UpdateRequest update;
  update.repository = w.content;
  update.factory = w.request.repository->filesystem;
  update.current = current;
  update.target = target_state;
  update.filter = w.request.repository->filter;
  update.mtime_records = std::make_shared<const state::FileMtimeRecords>(mtime_records(*w.request.repository));
  update.events = w.request.events;
  update.keep_local = w.request.forward_changes;
  update.force = o.force;
  update.dry_run = o.dry_run;
  auto updating = update_working_tree(std::move(update));
  BREL_CO_TRY(fs::realize::FileMtimeQueue written, co_await std::move(updating));

  // TODO(#72): the layers follow the working tree here.

  if (o.dry_run) {
    send_revision(w, *target_state);
    co_return SyncOutcome{target_address, w.sync_branch, true};
  }

  auto branching = store_current_branch(w, target_address, target_state);
  BREL_CO_CHECK(co_await std::move(branching));
  auto anchoring = instance::store_current_anchor(w.instance, target_address);
  BREL_CO_CHECK_CTX(co_await std::move(anchoring), "Failed to serialize current revision anchor");

  auto restaging = state::store_staged_rebase(rebase, staged_plan);
  auto restaged = co_await std::move(restaging);
  if (!restaged) {
    // Said in the error: the current anchor has moved, the staged anchor has not.
    const std::string note =
        fmt::format("Failed to rebase staged anchor (the current anchor already names {})", hex(target_address));
    BREL_CO_CHECK_CTX(std::move(restaged), note);
  }

  auto probing = state::mtime_probe_task(std::move(written), mtime_records(*w.request.repository), false);
  co_await std::move(probing);

  if (w.choice.from_remote) {
    auto advancing = advance_branch_head(w, target_address);
    BREL_CO_CHECK(co_await std::move(advancing));
  }

  send_revision(w, *target_state);
  co_return SyncOutcome{target_address, w.sync_branch, true};
}

}  // namespace

// -- The choice of the target ---------------------------------------------------------------

asio::awaitable<SyncResult<TargetChoice>> choose_target(TargetInputs in, find::AccessRef history) {
  TargetChoice choice;
  choice.head_unsynchronised = in.head_unsynchronised;
  if (in.explicit_target) {
    choice.target = *in.explicit_target;
    co_return choice;
  }
  const Hash& local = in.local_latest;
  const Hash& remote = in.remote_latest;
  BREL_LOG(LogLevel::Debug, kLogTarget, "Local latest revision is {}", hex(local));
  auto take = [&](const Hash& target, bool from_remote, std::string_view line) {
    if (!line.empty()) BREL_LOG(LogLevel::Debug, kLogTarget, "{}", line);
    choice.target = target;
    choice.from_remote = from_remote;
    return choice;
  };
  if (!in.head_unsynchronised && !zero(remote))
    co_return take(remote, true, "Local latest is synchronized with remote, pick remote latest as target");
  if (zero(remote)) {
    if (zero(local)) co_return es::fail<SyncError>(es::NoRemote{});
    co_return take(local, false, "");
  }
  if (zero(local)) co_return take(remote, true, "");

  auto finding = history::find_branch_point(std::move(history), remote, local);
  BREL_CO_TRY_CTX(const history::BranchPoint point, co_await std::move(finding),
                  "Unable to resolve history between local and remote branch");
  const bool remote_ahead = !point.first_line.empty();
  const bool local_ahead = !point.second_line.empty();
  if (!local_ahead && !remote_ahead) co_return take(local, false, "Current revision is at local latest, nothing to sync");
  if (!local_ahead)
    co_return take(remote, true, "Remote branch is ahead of local and convergent, pick remote latest as target");
  if (!remote_ahead) {
    choice.head_unsynchronised = false;
    if (in.force)
      co_return take(remote, true,
                     "Local branch ahead of remote and convergent, but pick remote latest as force flag is set");
    co_return take(local, false, "Local branch ahead of remote and convergent, pick local latest as target");
  }
  if (in.force) co_return take(remote, true, "Local and remote branch has diverged, pick remote latest as force flag is set");
  if (in.current == local)
    co_return take(remote, true,
                   "Local and remote branch has diverged, pick remote latest as target as current revision is local "
                   "latest");
  co_return take(local, false,
                 "Local and remote branch has diverged, pick local latest as target as it is ahead of current revision");
}

// -- Adapters -------------------------------------------------------------------------------

es::Result<std::string, es::BranchError> log_branch_name_failure(es::Result<std::string, es::BranchError> outcome) {
  if (!outcome)
    BREL_LOG(LogLevel::Debug, kLogTarget, "Failed to load branch name from metadata: {}", outcome.error().to_string());
  return outcome;
}

es::Result<std::string, es::TransportError> remote_endpoint_text(repository::ConnectionOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::string text = (*outcome)->remote_url();
  outcome->reset();
  return text;
}

asio::awaitable<InstancesOnBranch> instances_on_branch(instance::InstanceRepositoryRef repository, Id branch) {
  InstancesOnBranch out;
  auto listing = instance::list_instances(repository);
  auto listed = co_await std::move(listing);
  if (!listed) co_return out;
  for (const instance::InstanceRecord& record : *listed) {
    if (record.instance == repository->instance || zero(record.instance)) continue;
    auto loading = instance::load_anchor_info(repository, record.instance);
    const instance::InstanceAnchorInfo info = co_await std::move(loading);
    if (info.branch != branch) continue;
    out.instances.push_back(record.instance);
    out.paths.push_back(record.path);
  }
  co_return out;
}

// -- The sync -------------------------------------------------------------------------------

asio::awaitable<SyncResult<SyncOutcome>> sync_working_tree(SyncRequest request) {
  if (!request.root_files.empty())
    co_return es::fail<SyncError>(es::NotSupported{"a sync of root files is not available yet"});
  Work w;
  w.request = std::move(request);
  const repository::Repository& repo = *w.request.repository;
  w.content = repository::immutable_access(repo);
  w.instance = repository::instance_access(repo);
  auto branches = std::make_shared<branch::Repository>(*repository::branch_access(repo));
  branches->remote = w.request.branch_remote;
  w.branches = branches;
  auto history = std::make_shared<find::Access>();
  history->repository_id = repo.repository_id;
  history->content = w.content;
  history->branches = w.branches;
  history->client = w.request.revision_client;
  w.history = history;

  auto preparing = prepare(w);
  BREL_CO_CHECK(co_await std::move(preparing));
  auto probing = probe(w);
  co_await std::move(probing);

  TargetInputs inputs;
  inputs.current = w.current;
  inputs.explicit_target = w.explicit_target;
  inputs.force = w.request.options.force;
  inputs.local_latest = w.local_latest;
  inputs.head_unsynchronised = w.head_unsynchronised;
  inputs.remote_latest = w.remote_latest;
  auto choosing = choose_target(inputs, w.history);
  BREL_CO_TRY(w.choice, co_await std::move(choosing));

  auto applying = apply(w);
  co_return co_await std::move(applying);
}

}  // namespace brel_revision::sync
