#include "brel/call_delegation/blocking.h"

#include <fmt/core.h>

#include "brel-error-set/traced.h"
#include "brel/events.h"
#include "brel/relay.h"

namespace brel::call_delegation {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;

bool on_runtime_thread() { return rt::current_handle().has_value(); }

std::int32_t refuse_on_runtime_thread(void* context, BrelEventFunction function) {
  auto error = validation_error(
      "a blocking call cannot wait on one of the library's runtime threads (such as inside an event "
      "callback); make it from a thread of the host");
  auto sink = callback::box_callback(context, function);
  if (sink) {
    BrelEvent event = events::make(BREL_EVENT_COMPLETE);
    event.data.complete.status = error.code();
    event.data.complete.detail = es::error_detail(error);
    (*sink)(&event);
    events::release(event);
    event = events::end();
    (*sink)(&event);
    events::release(event);
  }
  return error.code();
}

std::shared_ptr<runtime::ExecutionContext> make_call_context(const BrelGlobals& globals,
                                                             std::optional<callback::EventSink> sink,
                                                             std::optional<BrelErrorDetail>& copy_failure) {
  auto copied = runtime::Globals::copy_from(globals);
  runtime::Globals owned;
  if (copied) {
    owned = std::move(*copied);
  } else {
    auto error = es::Traced<es::Internal>::from_message("the call's globals could not be copied");
    copy_failure = es::error_detail(error);
  }
  return runtime::ExecutionContext::make(std::move(owned), relay::Relay(std::move(sink)));
}

namespace {
asio::awaitable<std::int32_t> complete(std::shared_ptr<runtime::ExecutionContext> context, BodyResult body) {
  BrelErrorDetail detail = co_await std::move(body);
  co_return co_await context->relay().finish(detail);
}
}  // namespace

std::int32_t run_to_completion(std::shared_ptr<runtime::ExecutionContext> context, BodyResult body) {
  auto handle = rt::worker_handle();
  auto task_context = runtime::ExecutionContext::as_task_context(context);
  return rt::block_on(handle, complete(context, std::move(body)), std::move(task_context));
}

BrelErrorDetail not_available_detail(std::string_view operation) {
  auto error = es::Traced<es::Internal>::from_message(fmt::format("operation not implemented yet: {}", operation));
  return es::error_detail(error);
}

}  // namespace brel::call_delegation
