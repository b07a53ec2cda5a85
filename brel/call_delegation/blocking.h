// The frame every blocking export runs: shutdown check, the service gate's runtime
// sizing, validation, the call's copies of its inputs, then the operation's body run to
// completion on the worker runtime while the calling thread waits; returns the status.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "brel-base/runtime.h"
#include "brel/call_delegation/early_failure.h"
#include "brel/call_delegation/frame.h"
#include "brel/call_delegation/in_flight.h"
#include "brel/callback.h"
#include "brel/include/brel.h"

namespace brel::call_delegation {

inline constexpr std::int32_t kShutDownStatus = 193;

// True when the calling thread drives one of the library's runtimes (for example inside
// an event callback): such a thread cannot wait for a body.
bool on_runtime_thread();

// Delivers a refusal of a call made on a runtime thread (complete with code 3, then end)
// on the calling thread and returns 3.
std::int32_t refuse_on_runtime_thread(void* context, BrelEventFunction function);

// Runs the call's task to completion on the worker runtime; the calling thread waits. A
// task that the shutdown stopped before it finished gives 193.
std::int32_t run_blocking(asio::awaitable<std::int32_t> task);

// The detail of an operation whose body is not built yet.
BrelErrorDetail not_available_detail(std::string_view operation);

// The frame. `body(CallInput<Args>)` returns the awaitable of the call's status; it runs
// once the inputs passed validation and are copied. A null globals pointer reads as
// empty globals. The call counts as under way before its shutdown check, so that a
// shutdown that begins after the check waits for it.
template <typename Args, typename Body>
std::int32_t call_blocking(const BrelGlobals* globals, const Args* args, void* cb_context,
                           BrelEventFunction cb_function, Body&& body) {
  const in_flight::Call under_way;
  if (brel_base::runtime::is_shutting_down()) {
    report_early_failure(cb_context, cb_function);
    return kShutDownStatus;
  }
  if (on_runtime_thread()) return refuse_on_runtime_thread(cb_context, cb_function);
  size_runtime_for_service();

  static const BrelGlobals empty_globals{};
  auto sink = callback::box_callback(cb_context, cb_function);
  if (sink) under_way.mark(*sink);
  auto prepared = prepare_call<Args>(globals != nullptr ? *globals : empty_globals, args, std::move(sink),
                                     std::source_location::current());
  return run_blocking(run_prepared<Args>(std::move(prepared), body));
}

}  // namespace brel::call_delegation
