// The working instances of a repository: listing them (with their state), pruning the
// stale ones, and recording the current path of this instance.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/instance_registry.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace es = brel_error_set;
namespace rp = brel_revision::repository;
namespace in = brel_revision::instance;

namespace {


// "repositoryInstance" (kind 145) events of the call.
class ContextInstanceEvents final : public in::InstanceEventSink {
 public:
  explicit ContextInstanceEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}

  void repository_instance(const in::Id& instance, std::string_view path, std::string_view branch_name,
                           const in::Id& branch, const in::Hash& revision, std::uint8_t stale) override {
    struct Texts {
      std::string path;
      std::string branch_name;
    };
    auto texts = std::make_shared<const Texts>(Texts{std::string(path), std::string(branch_name)});
    BrelEvent event = events::make(BREL_EVENT_REPOSITORY_INSTANCE);
    auto& d = event.data.repository_instance;
    std::memcpy(d.instance_id, instance.data(), instance.size());
    d.path = c_text(texts->path);
    d.branch_name = c_text(texts->branch_name);
    std::memcpy(d.branch, branch.data(), branch.size());
    std::memcpy(d.revision, revision.data(), revision.size());
    d.stale = stale;
    context_->send_event_with_buffer(event, texts);
  }
  // Not sent by these operations.
  void branch_multiple_instance(const in::Id&, const std::vector<in::Id>&, const std::vector<std::string>&) override {}

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

asio::awaitable<BrelErrorDetail> list_work(rp::RepositoryRef repository) {
  ContextInstanceEvents sink(runtime::ExecutionContext::current());
  auto listing = in::list_instance_events(rp::instance_access(*repository), sink);
  co_return error_detail::error_detail(co_await std::move(listing));
}

asio::awaitable<BrelErrorDetail> prune_work(rp::RepositoryRef repository) {
  if (!repository->writable()) co_return error_detail::error_detail(es::Traced<es::InstanceError>::make(es::WriteRequired{}));
  ContextInstanceEvents sink(runtime::ExecutionContext::current());
  auto pruning = in::prune_instance_events(rp::instance_access(*repository), sink);
  co_return error_detail::error_detail(co_await std::move(pruning));
}

asio::awaitable<BrelErrorDetail> update_path_work(rp::RepositoryRef repository) {
  auto working = repository->working_directory();
  std::string path = working ? working->string() : std::string("<unset>");
  const in::Id instance = repository->instance_id;
  auto registering =
      in::register_instance(rp::instance_access(*repository), path, instance, in::OthersAtPath::Retire);
  auto registered = co_await std::move(registering);
  if (!registered) co_return error_detail::error_detail(registered.error());
  BREL_LOG_DEBUG("brel_revision::instance", "Updated instance path to {}", path);
  co_return error_detail::success_error_detail();
}

template <class Args>
asio::awaitable<std::int32_t> run_instance_operation(call_delegation::CallInput<Args> input,
                                                     std::string_view variant, std::string_view span,
                                                     std::string_view record, bool write_token,
                                                     asio::awaitable<BrelErrorDetail> (*work)(rp::RepositoryRef)) {
  const call::RemoteCommand command{variant, "{}"};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  call::RepositoryOperation operation{span, std::string(record), write_token,
                                      [work](rp::RepositoryRef repository) { return work(std::move(repository)); }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryInstanceListArgs>::run(
    call_delegation::CallInput<BrelRepositoryInstanceListArgs> input) {
  auto running = run_instance_operation(std::move(input), "RepositoryInstanceList", "brel::repository::instance_list",
                                        "BrelRepositoryInstanceListArgs", false, &list_work);
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryInstancePruneArgs>::run(
    call_delegation::CallInput<BrelRepositoryInstancePruneArgs> input) {
  auto running = run_instance_operation(std::move(input), "RepositoryInstancePrune", "brel::repository::instance_prune",
                                        "BrelRepositoryInstancePruneArgs", true, &prune_work);
  co_return co_await std::move(running);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryUpdatePathArgs>::run(
    call_delegation::CallInput<BrelRepositoryUpdatePathArgs> input) {
  auto running = run_instance_operation(std::move(input), "RepositoryUpdatePath",
                                        "brel::repository::repository_update_path", "BrelRepositoryUpdatePathArgs",
                                        true, &update_path_work);
  co_return co_await std::move(running);
}

}  // namespace brel::operations
