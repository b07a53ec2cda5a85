#include "brel/call_delegation/blocking.h"

#include <fmt/core.h>

#include "brel-error-set/traced.h"
#include "brel/events.h"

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
    event.data.complete.detail = brel::error_detail::error_detail(error);
    (*sink)(&event);
    events::release(event);
    event = events::end();
    (*sink)(&event);
    events::release(event);
  }
  return error.code();
}

std::int32_t run_blocking(asio::awaitable<std::int32_t> task, const std::atomic<std::int32_t>* completed) {
  auto handle = rt::worker_handle();
  auto status = rt::try_block_on(handle, std::move(task), rt::TaskContext{});
  if (status) return *status;
  // The shutdown stopped the worker runtime while the call was still under way (its
  // callback outlasted the shutdown's limits, or shut the library down itself). A call
  // whose complete event reached the host returns that event's status; one stopped before
  // it ends as shut down. Anything else that ends the task is a fault of the library.
  if (status.error().is_cancelled() && rt::is_shutting_down()) {
    const std::int32_t delivered = completed != nullptr ? completed->load() : callback::EventSink::kNoComplete;
    return delivered != callback::EventSink::kNoComplete ? delivered : kShutDownStatus;
  }
  rt::fatal_stop(status.error().to_string());
}

std::int32_t call_blocking(const BrelGlobals* globals, const void* args, const ArgsSteps& steps, void* cb_context,
                           BrelEventFunction cb_function, void* body, BodyStart start, TokenFailureSite site) {
  const in_flight::Call under_way;
  if (rt::is_shutting_down()) {
    report_early_failure(cb_context, cb_function);
    return kShutDownStatus;
  }
  if (on_runtime_thread()) return refuse_on_runtime_thread(cb_context, cb_function);
  size_runtime_for_service();

  static const BrelGlobals empty_globals{};
  auto sink = callback::box_callback(cb_context, cb_function);
  auto completed = std::make_shared<std::atomic<std::int32_t>>(callback::EventSink::kNoComplete);
  if (sink) {
    sink->record_complete(completed);
    under_way.mark(*sink);
  }
  auto prepared = prepare_call(globals != nullptr ? *globals : empty_globals, args, steps, std::move(sink), site);
  return run_blocking(run_prepared(std::move(prepared), body, start), completed.get());
}

BrelErrorDetail not_available_detail(std::string_view operation) {
  auto error = es::Traced<es::Internal>::from_message(fmt::format("operation not implemented yet: {}", operation));
  return brel::error_detail::error_detail(error);
}

}  // namespace brel::call_delegation
