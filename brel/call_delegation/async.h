// The frame every asynchronous export runs: the same checks and copies as the blocking
// frame, then the operation's body (or the report of a refused call) is spawned as a
// detached task and the export returns at once. Everything the call produces, its status
// included, reaches the host only as events. After the export returned nothing refers to
// the host's records any more.
#pragma once

#include <utility>

#include "brel-base/runtime.h"
#include "brel/call_delegation/early_failure.h"
#include "brel/call_delegation/frame.h"
#include "brel/callback.h"
#include "brel/include/brel.h"

namespace brel::call_delegation {

// Spawns the call's task, detached, on the runtime the calling thread runs in (else the
// worker runtime); a call made inside a task's context carries that context along.
void spawn_detached(asio::awaitable<std::int32_t> task);

// The frame. `body` must outlive the task (a function, not a capturing lambda).
template <typename Args, typename Body>
void call_async(const BrelGlobals* globals, const Args* args, void* cb_context, BrelEventFunction cb_function,
                Body&& body) {
  if (brel_base::runtime::is_shutting_down()) {
    report_early_failure(cb_context, cb_function);
    return;
  }
  size_runtime_for_service();

  static const BrelGlobals empty_globals{};
  auto prepared = prepare_call<Args>(globals != nullptr ? *globals : empty_globals, args,
                                     callback::box_callback(cb_context, cb_function),
                                     std::source_location::current());
  spawn_detached(run_prepared<Args>(std::move(prepared), body));
}

}  // namespace brel::call_delegation
