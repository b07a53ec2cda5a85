#include "brel/call_delegation/async.h"

namespace brel::call_delegation {

namespace rt = brel_base::runtime;

void spawn_detached(asio::awaitable<std::int32_t> task) {
  auto handle = rt::worker_handle();
  rt::spawn_with_context(handle, rt::try_current_context(), std::move(task)).detach();
}

void call_async(const BrelGlobals* globals, const void* args, const ArgsSteps& steps, void* cb_context,
                BrelEventFunction cb_function, void* body, BodyStart start, TokenFailureSite site) {
  if (rt::is_shutting_down()) {
    report_early_failure(cb_context, cb_function);
    return;
  }
  size_runtime_for_service();

  static const BrelGlobals empty_globals{};
  auto prepared = prepare_call(globals != nullptr ? *globals : empty_globals, args, steps,
                               callback::box_callback(cb_context, cb_function), site);
  spawn_detached(run_prepared(std::move(prepared), body, start));
}

}  // namespace brel::call_delegation
