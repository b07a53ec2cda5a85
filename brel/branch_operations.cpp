// The branch family's local operations: brel_branch_create (a new branch at the working
// instance's current revision, made current; write token), brel_branch_list (the local
// branches as begin / entries / end) and brel_branch_info (one branch described by one
// event).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brel-revision/branch_create.h"
#include "brel-revision/branch_info.h"
#include "brel-revision/branch_list.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace rp = brel_revision::repository;
namespace br = brel_revision::branch;

namespace {

std::string arg_text(BrelText t) { return t.len == 0 ? std::string() : std::string(t.ptr, t.len); }

// The texts and the stack an event points to, kept by the relay until the host's function
// has returned.
struct BranchEventBuffer {
  std::string name;
  std::string category;
  std::string creator;
  std::vector<BrelBranchPoint> stack;
};

BrelBranchPointArray stack_array(BranchEventBuffer& buffer, const std::vector<br::BranchStackEntry>& stack) {
  for (const auto& entry : stack) {
    BrelBranchPoint point{};
    std::memcpy(point.branch, entry.parent.data(), sizeof point.branch);
    std::memcpy(point.revision, entry.branch_point.data(), sizeof point.revision);
    buffer.stack.push_back(point);
  }
  // An empty stack is a null pointer with length 0.
  return BrelBranchPointArray{buffer.stack.empty() ? nullptr : buffer.stack.data(), buffer.stack.size()};
}

void send_branch_created(const std::shared_ptr<runtime::ExecutionContext>& context, const br::CreatedBranch& created) {
  auto buffer = std::make_shared<BranchEventBuffer>();
  buffer->name = created.name;
  BrelEvent e = events::make(BREL_EVENT_BRANCH_CREATE);
  auto& data = e.data.branch_create;
  data.name = c_text(buffer->name);
  std::memcpy(data.latest, created.latest.data(), sizeof data.latest);
  data.is_commit = created.is_commit ? 1 : 0;
  context->send_event_with_buffer(e, std::shared_ptr<const BranchEventBuffer>(buffer));
}

asio::awaitable<BrelErrorDetail> create_work(rp::RepositoryRef repository, std::string name, std::string category,
                                             std::string id_text) {
  auto context = runtime::ExecutionContext::current();
  br::CreateRequest request;
  request.repository = rp::branch_access(*repository);
  request.instance = rp::instance_access(*repository);
  request.name = std::move(name);
  request.category = std::move(category);
  request.id_text = std::move(id_text);
  request.creator = std::string(context->globals().text(&BrelGlobals::identity));
  request.force = context->globals()->force != 0;
  // TODO(#97): the server's branch delete, once the repository has a connection.
  request.remote_delete = nullptr;
  request.on_created = [context](const br::CreatedBranch& created) { send_branch_created(context, created); };
  auto creating = br::create(std::move(request));
  auto created = co_await std::move(creating);
  if (!created) co_return error_detail::error_detail(created.error());
  co_return error_detail::success_error_detail();
}

// List passes as the call's events (kinds 14 to 16).
class ContextListEvents final : public br::ListEvents {
 public:
  explicit ContextListEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void begin(std::uint32_t location) override {
    BrelEvent e = events::make(BREL_EVENT_BRANCH_LIST_BEGIN);
    e.data.branch_list_begin.location = location;
    context_->send_event(e);
  }
  void entry(const br::ListEntry& entry) override {
    auto buffer = std::make_shared<BranchEventBuffer>();
    buffer->name = entry.name;
    buffer->category = entry.category;
    buffer->creator = entry.creator;
    BrelEvent e = events::make(BREL_EVENT_BRANCH_LIST_ENTRY);
    auto& data = e.data.branch_list_entry;
    data.location = entry.location;
    std::memcpy(data.id, entry.id.data(), sizeof data.id);
    data.name = c_text(buffer->name);
    data.category = c_text(buffer->category);
    std::memcpy(data.latest, entry.latest.data(), sizeof data.latest);
    data.stack = stack_array(*buffer, entry.stack);
    data.creator = c_text(buffer->creator);
    data.created = entry.created;
    data.is_current = entry.is_current ? 1 : 0;
    data.archived = entry.archived ? 1 : 0;
    context_->send_event_with_buffer(e, std::shared_ptr<const BranchEventBuffer>(buffer));
  }
  void end(std::uint32_t location, std::uint64_t count) override {
    BrelEvent e = events::make(BREL_EVENT_BRANCH_LIST_END);
    e.data.branch_list_end.location = location;
    e.data.branch_list_end.count = count;
    context_->send_event(e);
  }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

asio::awaitable<BrelErrorDetail> list_work(rp::RepositoryRef repository, bool archived) {
  auto context = runtime::ExecutionContext::current();
  if (context->globals()->remote != 0) {
    // TODO(#55): the server's listing; until a repository has a connection there is none.
    auto connecting = rp::remote_connection(repository);
    auto connection = co_await std::move(connecting);
    if (!connection) {
      auto error = brel_error_set::convert<brel_error_set::BranchError>(std::move(connection).error());
      error.push_context("Failed to connect to remote");
      co_return error_detail::error_detail(error);
    }
    co_return error_detail::success_error_detail();
  }
  auto listing = br::list_local(rp::branch_access(*repository), rp::instance_access(*repository), archived,
                                std::make_shared<ContextListEvents>(context));
  auto listed = co_await std::move(listing);
  if (!listed) co_return error_detail::error_detail(listed.error());
  // TODO(#55): the server's pass (location 1) unless the call is local-only.
  co_return error_detail::success_error_detail();
}

void send_info(const br::BranchDescription& info) {
  auto buffer = std::make_shared<BranchEventBuffer>();
  buffer->name = info.name;
  buffer->category = info.category;
  buffer->creator = info.creator;
  BrelEvent e = events::make(BREL_EVENT_BRANCH_INFO);
  auto& data = e.data.branch_info;
  std::memcpy(data.id, info.id.data(), sizeof data.id);
  data.name = c_text(buffer->name);
  data.category = c_text(buffer->category);
  std::memcpy(data.latest, info.latest.data(), sizeof data.latest);
  std::memcpy(data.latest_remote, info.latest_remote.data(), sizeof data.latest_remote);
  std::memcpy(data.parent, info.parent.data(), sizeof data.parent);
  std::memcpy(data.branch_point, info.branch_point.data(), sizeof data.branch_point);
  data.creator = c_text(buffer->creator);
  data.created = info.created;
  data.stack = stack_array(*buffer, info.stack);
  data.archived = info.archived ? 1 : 0;
  runtime::ExecutionContext::current()->send_event_with_buffer(e, std::shared_ptr<const BranchEventBuffer>(buffer));
}

asio::awaitable<BrelErrorDetail> info_work(rp::RepositoryRef repository, std::string branch, std::string link) {
  auto context = runtime::ExecutionContext::current();
  if (!link.empty()) {
    // TODO(#70): branches of linked repositories.
    auto error = brel_error_set::Traced<brel_error_set::BranchError>::make(
        brel_error_set::NotSupported{"branch info of a linked repository"});
    error.push_context("resolving link path");
    co_return error_detail::error_detail(error);
  }
  br::InfoRequest request;
  request.repository = rp::branch_access(*repository);
  request.instance = rp::instance_access(*repository);
  request.branch = std::move(branch);
  const auto& globals = context->globals();
  request.scope = globals->remote != 0  ? br::LookupScope::RemoteOnly
                  : globals->local != 0 ? br::LookupScope::LocalOnly
                                        : br::LookupScope::LocalThenRemote;
  auto describing = br::describe_branch(std::move(request));
  auto described = co_await std::move(describing);
  if (!described) co_return error_detail::error_detail(described.error());
  send_info(*described);
  co_return error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelBranchCreateArgs>::run(
    call_delegation::CallInput<BrelBranchCreateArgs> input) {
  std::string name = arg_text(input.args->branch);
  std::string category = arg_text(input.args->category);
  std::string id = arg_text(input.args->id);
  std::string arguments =
      fmt::format("BrelBranchCreateArgs {{ branch: {:?}, category: {:?}, id: {:?} }}", name, category, id);
  call::RepositoryOperation operation{
      "brel::branch::create", std::move(arguments), true,
      [name = std::move(name), category = std::move(category), id = std::move(id)](rp::RepositoryRef repository) {
        return create_work(std::move(repository), name, category, id);
      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelBranchListArgs>::run(
    call_delegation::CallInput<BrelBranchListArgs> input) {
  const bool archived = input.args->archived != 0;
  std::string arguments = fmt::format("BrelBranchListArgs {{ archived: {} }}", archived);
  call::RepositoryOperation operation{"brel::branch::list", std::move(arguments), false,
                                      [archived](rp::RepositoryRef repository) {
                                        return list_work(std::move(repository), archived);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelBranchInfoArgs>::run(
    call_delegation::CallInput<BrelBranchInfoArgs> input) {
  std::string branch = arg_text(input.args->branch);
  std::string link = arg_text(input.args->link);
  std::string arguments = fmt::format("BrelBranchInfoArgs {{ branch: {:?}, link: {:?} }}", branch, link);
  call::RepositoryOperation operation{
      "brel::branch::info", std::move(arguments), false,
      [branch = std::move(branch), link = std::move(link)](rp::RepositoryRef repository) {
        return info_work(std::move(repository), branch, link);
      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
