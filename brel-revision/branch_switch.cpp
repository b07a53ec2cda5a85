#include "brel-revision/branch_switch.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_create.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_latest.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/metadata.h"
#include "brel-revision/revision_resolve.h"
#include "brel-revision/staged_state.h"
#include "brel-revision/state_object.h"
#include "brel-revision/util/time.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

constexpr char kTarget[] = "brel_revision::repository";
constexpr char kFindTarget[] = "brel_revision::find";

using state::State;
using state::StateRef;

std::string hex(const Hash& hash) { return find::hash_text(hash); }

// A failure of another set, converted into the switch's with a frame.
template <class E>
es::Traced<es::ApiError> framed(es::Traced<E>&& error, std::string_view message,
                                std::source_location loc = std::source_location::current()) {
  return es::convert<es::ApiError>(std::move(error), es::Location::at(loc, message));
}

// The server's state of the branch; none when there is none or it cannot be had and a
// local head is there to fall back on.
asio::awaitable<SwitchResult<std::optional<BranchLookup>>> server_state(const TargetChoiceRequest& request,
                                                                       bool has_local) {
  if (request.local_only) {
    BREL_LOG_DEBUG(kTarget, "Using local latest revision");
    co_return std::nullopt;
  }
  auto remote = remote_connection(*request.branches);
  if (!remote) {
    if (has_local) {
      BREL_LOG_DEBUG(kTarget, "Remote unavailable, switching using local branch state: {}",
                     remote.error().to_string());
      co_return std::nullopt;
    }
    co_return std::unexpected(framed(std::move(remote).error(), "Failed to load remote branch latest revision"));
  }
  BREL_LOG_DEBUG(kTarget, "Loading remote latest revision");
  auto asking = (*remote)->fetch_branch_info(request.branches->id, request.branch);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().inner.is<es::BranchNotFound>() || answer.error().inner.is<es::NotFound>())
      co_return std::nullopt;
    if (has_local) {
      BREL_LOG_DEBUG(kTarget, "Failed to load remote branch latest revision, falling back to local: {}",
                     answer.error().to_string());
      co_return std::nullopt;
    }
    co_return std::unexpected(framed(std::move(answer).error(), "Failed to load remote branch latest revision"));
  }
  // A server record without a latest revision has nothing to switch to.
  if (is_zero(answer->latest)) co_return std::nullopt;
  answer->id = request.branch;
  co_return *answer;
}

SwitchOutcome local_side(const TargetChoiceRequest& request, const Hash& local, const Hash& remote) {
  return SwitchOutcome{local, remote, is_zero(request.given) ? local : request.given, SwitchLocation::Local};
}

SwitchOutcome remote_side(const TargetChoiceRequest& request, const Hash& remote) {
  return SwitchOutcome{remote, remote, is_zero(request.given) ? remote : request.given, SwitchLocation::Remote};
}

// The decision table with both a local head and the server's latest.
asio::awaitable<SwitchOutcome> weigh(const TargetChoiceRequest& request, const Hash& local, const Hash& remote) {
  BREL_LOG_DEBUG(kTarget, "Check if remote revision {} is ahead of local revision {}", hex(remote), hex(local));
  auto loading_remote = State::load(request.history->content, remote);
  auto remote_state = co_await std::move(loading_remote);
  if (!remote_state) {
    BREL_LOG_DEBUG(kTarget, "Failed to load remote latest revision state, sync to local latest");
    co_return local_side(request, local, remote);
  }
  auto loading_local = State::load(request.history->content, local);
  auto local_state = co_await std::move(loading_local);
  if (!local_state) {
    BREL_LOG_DEBUG(kTarget, "Failed to load local latest revision state, sync to remote latest");
    co_return remote_side(request, remote);
  }
  const std::uint64_t remote_number = (*remote_state)->revision_number();
  const std::uint64_t local_number = (*local_state)->revision_number();
  if (remote_number <= local_number) {
    if ((*remote_state)->address() == (*local_state)->address()) {
      BREL_LOG_DEBUG(kTarget, "Remote and local revision are equal, treat as remote sync");
      co_return remote_side(request, remote);
    }
    BREL_LOG_DEBUG(kTarget, "Local revision is ahead, sync to local latest");
    co_return local_side(request, local, remote);
  }
  BREL_LOG_DEBUG(kTarget, "Remote revision {} is ahead of local revision {}, check for divergence", remote_number,
                 local_number);
  auto walking = local_in_remote_history(request.history, remote, local, local_number, request.search_limit);
  if (co_await std::move(walking)) {
    BREL_LOG_DEBUG(kTarget, "Branch is coherent, sync to remote LATEST");
    co_return remote_side(request, remote);
  }
  BREL_LOG_DEBUG(kTarget, "Branch is divergent, sync to local LATEST");
  co_return local_side(request, local, remote);
}

}  // namespace

asio::awaitable<bool> local_in_remote_history(find::AccessRef history, Hash remote, Hash local,
                                              std::uint64_t local_number, std::uint64_t limit) {
  if (is_zero(remote)) co_return false;
  BREL_LOG_DEBUG(kFindTarget, "Find start revision {}", hex(remote));
  auto count = std::make_shared<std::uint64_t>(0);
  find::Search search;
  search.start = remote;
  search.limit = limit;
  find::StepFunction step = [count, local, local_number](const Hash& revision, const State& state,
                                                         const metadata::Metadata*) {
    ++*count;
    if (revision == local || state.other_parent() == local) {
      BREL_LOG_DEBUG(kFindTarget, "Found matching revision {} after {} iterations", hex(revision), *count);
      return find::Step::Match;
    }
    if (state.revision_number() < local_number) {
      BREL_LOG_DEBUG(kFindTarget, "Revision {} does not match, abort search", hex(revision));
      return find::Step::Stop;
    }
    return find::Step::Continue;
  };
  auto searching = find::search_revision(std::move(history), std::move(search), std::move(step));
  auto found = co_await std::move(searching);
  if (found && *found) co_return true;
  if (!found) {
    BREL_LOG_DEBUG(kFindTarget, "History walk failed: {}", found.error().to_string());
  }
  BREL_LOG_DEBUG(kFindTarget, "Found NO matching revision after {} iterations", *count);
  co_return false;
}

asio::awaitable<Result<void>> adopt_remote_branch(RepositoryRef repository, BranchLookup info, std::string creator,
                                                  bool dry_run) {
  // The records a branch creation writes (name mapping included) are all left alone.
  if (dry_run) co_return Result<void>{};
  auto reading = read_branch_metadata_block(repository, info.metadata);
  BREL_CO_TRY_CTX(const Metadata block, co_await std::move(reading), "Failed to load branch metadata");
  BREL_CO_TRY_CTX(std::string name, read_name(block), "Failed to load branch metadata");
  std::vector<BranchStackEntry> stack = read_stack(block);

  const Id parent = stack.empty() ? Id{} : stack.front().parent;
  if (!is_zero(parent)) {
    auto checking = has_branch_metadata(repository, parent);
    if (!co_await std::move(checking)) {
      BREL_CO_TRY_CTX(const BranchRemoteRef remote, remote_connection(*repository), "Branch not found");
      auto asking = remote->fetch_branch_info(repository->id, parent);
      BREL_CO_TRY_CTX(BranchLookup parent_info, co_await std::move(asking), "Branch not found");
      parent_info.id = parent;
      // Each level is its own coroutine frame, awaited in place.
      auto adopting = adopt_remote_branch(repository, std::move(parent_info), creator, dry_run);
      BREL_CO_CHECK(co_await std::move(adopting));
    }
  }

  CreateBranchRequest create;
  create.repository = repository;
  create.id = info.id;
  create.name = name;
  if (auto category = read_category(block)) create.category = std::move(*category);
  create.creator = std::move(creator);
  create.created = util::unix_time_millis();
  create.stack = std::move(stack);
  auto creating = create_branch(std::move(create));
  BREL_CO_CHECK_CTX(co_await std::move(creating), "Failed to create branch");

  {
    auto loading = load_branch_head(repository, info.id);
    auto head = co_await std::move(loading);
    const Hash expected = head ? *head : Hash{};
    auto storing = store_branch_head(repository, info.id, expected, info.latest, true);
    BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to create branch");
  }
  BREL_LOG_DEBUG(kTarget, "Created branch {} at revision {}", name, hex(info.latest));
  co_return Result<void>{};
}

asio::awaitable<SwitchResult<TargetChoice>> choose_switch_target(TargetChoiceRequest request) {
  std::optional<Hash> local;
  {
    auto loading = load_branch_head(request.branches, request.branch);
    auto head = co_await std::move(loading);
    if (head && !is_zero(*head)) local = *head;
  }
  auto asking = server_state(request, local.has_value());
  BREL_CO_TRY(const std::optional<BranchLookup> server, co_await std::move(asking));

  TargetChoice choice;
  if (local) {
    if (!server) {
      BREL_LOG_DEBUG(kTarget, "No remote branch available, sync to local latest");
      choice.outcome = local_side(request, *local, Hash{});
      co_return choice;
    }
    auto weighing = weigh(request, *local, server->latest);
    choice.outcome = co_await std::move(weighing);
    co_return choice;
  }
  if (!server) co_return es::fail<es::ApiError>(es::BranchNotFound{request.name});

  choice.outcome = remote_side(request, server->latest);
  if (request.events) request.events->begin(SwitchReport{request.branch, request.name, choice.outcome});
  choice.begin_sent = true;
  auto adopting = adopt_remote_branch(request.branches, *server, request.creator, request.dry_run);
  auto adopted = co_await std::move(adopting);
  if (!adopted) co_return std::unexpected(es::convert<es::ApiError>(std::move(adopted).error()));
  co_return choice;
}

asio::awaitable<SwitchResult<void>> switch_layers(LayerSwitchStep step) {
  // TODO(#72): move every layer of the working tree onto the branch.
  (void)step;
  co_return SwitchResult<void>{};
}

namespace {

// The branch records the switch works with.
struct TargetBranch {
  Id id{};
  std::string name;
  std::vector<BranchStackEntry> stack;
  Hash metadata{};
};

asio::awaitable<SwitchResult<TargetBranch>> find_target_branch(const RepositoryRef& branches, std::string text,
                                                              bool local_only) {
  auto looking = lookup_branch(branches, std::move(text), local_only ? LookupScope::LocalOnly
                                                                     : LookupScope::LocalThenRemote);
  BREL_CO_TRY_CTX(const BranchLookup found, co_await std::move(looking), "Invalid branch");
  // The block the look-up named (the server's for a branch known only there: nothing is
  // written for it here), else the branch's local record.
  std::optional<Metadata> block;
  if (!is_zero(found.metadata)) {
    auto reading = read_branch_metadata_block(branches, found.metadata);
    BREL_CO_TRY_CTX(block, co_await std::move(reading), "Invalid branch");
  } else {
    auto loading = fetch_branch_metadata(branches, found.id);
    BREL_CO_TRY_CTX(block, co_await std::move(loading), "Invalid branch");
  }
  TargetBranch target;
  target.id = found.id;
  target.metadata = found.metadata;
  BREL_CO_TRY_CTX(target.name, read_name(*block), "Invalid branch");
  target.stack = read_stack(*block);
  co_return target;
}

// The "branch" a revision's metadata records; zero when there is none.
asio::awaitable<SwitchResult<Id>> recorded_branch(const immutable::RepositoryRef& content, const StateRef& loaded) {
  const Hash address = loaded->metadata_address();
  if (is_zero(address)) co_return Id{};
  auto reading = metadata::read_metadata(content, address);
  auto block = co_await std::move(reading);
  if (!block) co_return Id{};
  auto id = metadata::get_branch_id(*block);
  if (!id) co_return Id{};
  co_return *id;
}

// Whether the staged state of the instance holds anything staged. A staged anchor that
// cannot be read stops the switch: it is never taken for "nothing staged".
asio::awaitable<SwitchResult<bool>> has_staged_changes(const instance::InstanceRepositoryRef& instance,
                                                       const immutable::RepositoryRef& content) {
  auto anchoring = instance::load_staged_anchor(instance);
  BREL_CO_TRY_CTX(const std::optional<Hash> staged, co_await std::move(anchoring),
                  "Failed to deserialize staged state");
  if (!staged || is_zero(*staged)) co_return false;
  auto loading = State::load(content, *staged);
  BREL_CO_TRY_CTX(const StateRef loaded, co_await std::move(loading), "Failed to deserialize staged state");
  auto checking = State::has_staged_child(loaded, content, 0);
  BREL_CO_TRY_CTX(const bool staged_child, co_await std::move(checking), "Failed to check staged nodes");
  co_return staged_child;
}

// What the name-to-id mapping step does once the records are written.
enum class NameMapping { Keep, Store };

asio::awaitable<SwitchResult<NameMapping>> check_name_mapping(const RepositoryRef& branches,
                                                              const TargetBranch& target, bool force) {
  auto resolving = resolve_branch_name(branches, target.name);
  auto mapped = co_await std::move(resolving);
  const Id holder = mapped ? *mapped : Id{};
  if (is_zero(holder)) co_return NameMapping::Store;
  if (holder == target.id) co_return force ? NameMapping::Store : NameMapping::Keep;
  if (!force) co_return es::fail_message("Given branch's name is already used by another branch");
  co_return NameMapping::Store;
}

}  // namespace

asio::awaitable<SwitchResult<SwitchReport>> switch_branch(SwitchRequest request) {
  const repository::RepositoryRef repository = request.repository;
  const SwitchOptions& options = request.options;
  const bool local_only = options.offline || options.local;

  auto branches_access = std::make_shared<Repository>(*repository::branch_access(*repository));
  branches_access->remote = request.branch_remote;
  const RepositoryRef branches = branches_access;
  const immutable::RepositoryRef content = repository::immutable_access(*repository);
  const instance::InstanceRepositoryRef instance = repository::instance_access(*repository);
  auto history = std::make_shared<find::Access>();
  history->repository_id = repository->repository_id;
  history->content = content;
  history->branches = branches;
  history->client = local_only ? nullptr : request.revision_client;

  auto finding = find_target_branch(branches, request.branch, local_only);
  BREL_CO_TRY(const TargetBranch target, co_await std::move(finding));

  Hash given{};
  if (request.revision) {
    const revision::ResolveScope scope = revision::scope_from_options(options.offline, options.local, options.remote);
    auto resolving = revision::resolve(repository, *request.revision, scope, history->client, request.resolve_events);
    BREL_CO_TRY_CTX(const revision::ResolvedRevision resolved, co_await std::move(resolving), "Invalid revision");
    given = resolved.revision;
    auto loading = State::load(content, given);
    BREL_CO_TRY_CTX(const StateRef loaded, co_await std::move(loading), "Invalid revision");
    auto recording = recorded_branch(content, loaded);
    BREL_CO_TRY(const Id recorded, co_await std::move(recording));
    const Hash branch_point = target.stack.empty() ? Hash{} : target.stack.front().branch_point;
    if (recorded != target.id && given != branch_point)
      co_return es::fail_message("Given revision is not on the target branch");
  }
  BREL_LOG_DEBUG(kTarget, "Resolved signature {} to {}",
                 request.revision ? "Some(\"" + *request.revision + "\")" : std::string("None"), hex(given));

  TargetChoiceRequest choosing_request;
  choosing_request.branches = branches;
  choosing_request.history = history;
  choosing_request.branch = target.id;
  choosing_request.name = target.name;
  choosing_request.given = given;
  choosing_request.local_only = local_only;
  choosing_request.dry_run = options.dry_run;
  choosing_request.search_limit = options.search_limit == 0 ? kDefaultSwitchSearchLimit : options.search_limit;
  choosing_request.creator = options.identity;
  choosing_request.events = request.events;
  auto choosing = choose_switch_target(std::move(choosing_request));
  BREL_CO_TRY(const TargetChoice choice, co_await std::move(choosing));
  const SwitchReport report{target.id, target.name, choice.outcome};
  const SwitchOutcome& outcome = choice.outcome;
  if (!choice.begin_sent && request.events) request.events->begin(report);

  if (!options.force && !request.reset) {
    auto checking = has_staged_changes(instance, content);
    BREL_CO_TRY(const bool staged, co_await std::move(checking));
    if (staged)
      co_return es::fail<es::ApiError>(es::InvalidArguments{"Unable to switch branch when there is a staged state"});
  }

  // A name held by another branch refuses the switch before anything is written.
  auto mapping_check = check_name_mapping(branches, target, options.force);
  BREL_CO_TRY(const NameMapping mapping, co_await std::move(mapping_check));

  if (!request.bare) {
    sync::SyncRequest sync_request;
    sync_request.revision = hex(outcome.target);
    sync_request.allow_staged = request.reset;
    sync_request.report_other_instances = false;
    sync_request.mark_dirty = request.mark_dirty;
    sync_request.repository = repository;
    sync_request.options = sync::SyncOptions{options.force, options.dry_run, options.offline, options.local, false};
    sync_request.events = request.sync_events;
    sync_request.resolve_events = request.resolve_events;
    sync_request.revision_client = history->client;
    sync_request.branch_remote = local_only ? nullptr : request.branch_remote;
    auto syncing = sync::sync_working_tree(std::move(sync_request));
    BREL_CO_CHECK_CTX(co_await std::move(syncing), "Failed to synchronize state during branch switch");
  }

  if (options.dry_run) {
    if (request.events) request.events->end(report);
    co_return report;
  }

  {
    auto loading = load_branch_head(branches, target.id);
    auto head = co_await std::move(loading);
    const Hash current_head = head ? *head : Hash{};
    auto storing = store_branch_head(branches, target.id, current_head, outcome.latest_local,
                                     outcome.location == SwitchLocation::Remote);
    BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to store the new latest revision for branch");
  }

  if (request.instance_events) {
    auto reporting = instance::report_other_instances_on_branch(instance, *request.instance_events, target.id);
    co_await std::move(reporting);
  }

  {
    // The staged state that follows is written before either anchor moves.
    state::StagedRebase rebase{instance, content, repository->filter, request.mark_dirty, false};
    state::StagedRebasePlan staged_plan{true, Hash{}};
    if (!options.force) {
      auto planning = state::plan_staged_rebase(rebase, outcome.target);
      BREL_CO_TRY_CTX(staged_plan, co_await std::move(planning), "Failed to rebase staged anchor");
    }
    auto storing_branch = instance::store_current_anchor_branch(instance, target.id);
    BREL_CO_CHECK_CTX(co_await std::move(storing_branch), "Failed to serialize repository anchor");
    auto storing_current = instance::store_current_anchor(instance, outcome.target);
    BREL_CO_CHECK_CTX(co_await std::move(storing_current), "Failed to serialize repository anchor");
    auto restaging = state::store_staged_rebase(rebase, staged_plan);
    auto restaged = co_await std::move(restaging);
    if (!restaged && !options.force) BREL_CO_CHECK_CTX(std::move(restaged), "Failed to rebase staged anchor");
  }

  if (outcome.location == SwitchLocation::Remote) {
    auto recording = store_last_sync(branches, target.id, outcome.latest_local);
    co_await std::move(recording);
  }

  if (mapping == NameMapping::Store) {
    auto storing = store_name_to_id(branches, target.name, target.id);
    BREL_CO_CHECK_CTX(co_await std::move(storing), "restoring name-to-id mapping");
  }

  if (!request.bare) {
    auto layering = switch_layers(LayerSwitchStep{repository, outcome.target, target.id, target.name, request.reset});
    BREL_CO_CHECK(co_await std::move(layering));
  }

  if (request.events) request.events->end(report);
  co_return report;
}

}  // namespace brel_revision::branch
