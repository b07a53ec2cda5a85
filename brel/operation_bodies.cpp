#include "brel/operation_bodies.h"

#include <variant>

#include "brel/call.h"
#include "brel/call_delegation/blocking.h"

namespace brel::operations {

asio::awaitable<std::int32_t> not_implemented(std::string_view name, bool needs_repository,
                                              runtime::Globals globals, std::optional<callback::EventSink> sink) {
  std::shared_ptr<runtime::ExecutionContext> context;
  if (needs_repository) {
    auto settled = co_await call::with_repository(std::move(globals), std::move(sink));
    if (auto* status = std::get_if<std::int32_t>(&settled)) co_return *status;
    context = std::move(std::get<call::RepositoryCall>(settled).context);
  } else {
    context = call::without_repository(std::move(globals), std::move(sink));
  }
  co_return co_await call::finish(std::move(context), call_delegation::not_available_detail(name));
}

asio::awaitable<std::int32_t> start_not_built(void* not_built, call_delegation::CheckedCall call) {
  const auto& operation = *static_cast<const NotBuilt*>(not_built);
  return not_implemented(operation.name, operation.needs_repository, std::move(call.globals), std::move(call.sink));
}

}  // namespace brel::operations
