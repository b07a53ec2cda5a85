// brel_branch_switch: makes another branch (or a revision on it) the working instance's
// current one and brings the working tree to it. Runs under the repository's write token.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-base/text.h"
#include "brel-revision/branch_switch.h"
#include "brel-revision/file_dirty.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"
#include "brel/revision_sync_call.h"

namespace brel::operations {

namespace rp = brel_revision::repository;
namespace br = brel_revision::branch;
namespace in = brel_revision::instance;

namespace {

std::string text(BrelText t) {
  return t.ptr ? brel_base::text::lossy_utf8(std::string_view(t.ptr, t.len)) : std::string();
}

// branchSwitchBegin (77) and branchSwitchEnd (78); the name stays alive with the event.
class ContextSwitchEvents final : public br::SwitchEvents {
 public:
  explicit ContextSwitchEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}
  void begin(const br::SwitchReport& report) override { send(BREL_EVENT_BRANCH_SWITCH_BEGIN, report); }
  void end(const br::SwitchReport& report) override { send(BREL_EVENT_BRANCH_SWITCH_END, report); }

 private:
  void send(BrelEventKind kind, const br::SwitchReport& report) {
    auto name = std::make_shared<const std::string>(report.name);
    BrelEvent e = events::make(kind);
    // Both records are one BrelBranchSwitchData at the start of the data.
    BrelBranchSwitchData& d = kind == BREL_EVENT_BRANCH_SWITCH_BEGIN ? e.data.branch_switch_begin.branch
                                                                     : e.data.branch_switch_end.branch;
    std::memcpy(d.id, report.id.data(), sizeof d.id);
    d.name = BrelText{name->data(), name->size()};
    std::memcpy(d.latest_local, report.outcome.latest_local.data(), sizeof d.latest_local);
    std::memcpy(d.latest_remote, report.outcome.latest_remote.data(), sizeof d.latest_remote);
    std::memcpy(d.revision, report.outcome.target.data(), sizeof d.revision);
    d.location = static_cast<std::uint32_t>(report.outcome.location);
    context_->send_event_with_buffer(e, name);
  }
  std::shared_ptr<runtime::ExecutionContext> context_;
};

// branchMultipleInstance (12) of the switch's other-instances report.
class SwitchInstanceEvents final : public in::InstanceEventSink {
 public:
  explicit SwitchInstanceEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}
  void repository_instance(const in::Id&, std::string_view, std::string_view, const in::Id&, const in::Hash&,
                           std::uint8_t) override {}
  void branch_multiple_instance(const in::Id& branch, const std::vector<in::Id>& instances,
                                const std::vector<std::string>& paths) override {
    revision_sync_call::send_branch_multiple_instance(*context_, branch, instances, paths);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

struct SwitchInput {
  std::string branch;
  std::optional<std::string> revision;
  bool reset = false;
  bool bare = false;
};

asio::awaitable<BrelErrorDetail> switch_work(rp::RepositoryRef repository, SwitchInput input) {
  auto context = runtime::ExecutionContext::current();
  const runtime::Globals& globals = context->globals();
  br::SwitchRequest request;
  request.repository = std::move(repository);
  request.branch = std::move(input.branch);
  request.revision = std::move(input.revision);
  request.reset = input.reset;
  request.bare = input.bare;
  request.options.force = globals->force != 0;
  request.options.dry_run = globals->dry_run != 0;
  request.options.offline = globals->offline != 0;
  request.options.local = globals->local != 0;
  request.options.remote = globals->remote != 0;
  request.options.search_limit = globals->search_limit;
  request.options.identity = std::string(globals.text(&BrelGlobals::identity));
  request.mark_dirty = brel_revision::dirty::state_marker(request.repository, request.options.force);
  // TODO(#82-#92): the server's branch and revision services once a repository has a
  // connection; until then the switch works from the local records.
  request.events = std::make_shared<ContextSwitchEvents>(context);
  request.sync_events = revision_sync_call::sync_events(context);
  request.instance_events = std::make_shared<SwitchInstanceEvents>(context);
  auto switching = br::switch_branch(std::move(request));
  auto switched = co_await std::move(switching);
  if (!switched) co_return error_detail::error_detail(switched.error());
  co_return error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelBranchSwitchArgs>::run(
    call_delegation::CallInput<BrelBranchSwitchArgs> input) {
  const BrelBranchSwitchArgs& args = input.args.get();
  SwitchInput switching;
  switching.branch = text(args.branch);
  if (args.revision.ptr != nullptr && args.revision.len != 0) switching.revision = text(args.revision);
  switching.reset = args.reset != 0;
  switching.bare = args.bare != 0;
  std::string arguments = fmt::format("BrelBranchSwitchArgs {{ branch: {:?}, revision: {}, reset: {}, bare: {} }}",
                                      switching.branch,
                                      switching.revision ? fmt::format("Some({:?})", *switching.revision) : "None",
                                      switching.reset, switching.bare);
  call::RepositoryOperation operation{"brel::branch::switch", std::move(arguments), true,
                                      [switching = std::move(switching)](rp::RepositoryRef repository) {
                                        return switch_work(std::move(repository), switching);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
