// The frame every blocking export runs: shutdown check, the service gate's runtime
// sizing, validation, the call's copies of its inputs, then the operation's body run to
// completion on the worker runtime while the calling thread waits; returns the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>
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
// task that the shutdown stopped before it finished gives the status of the complete
// event the host was handed (`completed`, see EventSink::record_complete), else 193.
std::int32_t run_blocking(asio::awaitable<std::int32_t> task, const std::atomic<std::int32_t>* completed = nullptr);

// The detail of an operation whose body is not built yet.
BrelErrorDetail not_available_detail(std::string_view operation);

// The frame, compiled once: `steps` are the argument record's, `start` starts the body
// that `body` points to. The token step's failures are traced at `site`.
std::int32_t call_blocking(const BrelGlobals* globals, const void* args, const ArgsSteps& steps, void* cb_context,
                           BrelEventFunction cb_function, void* body, BodyStart start, TokenFailureSite site);

// The frame. `body(CallInput<Args>)` returns the awaitable of the call's status; it runs
// once the inputs passed validation and are copied. A null globals pointer reads as
// empty globals. The call counts as under way before its shutdown check, so that a
// shutdown that begins after the check waits for it.
template <typename Args, typename Body>
std::int32_t call_blocking(const BrelGlobals* globals, const Args* args, void* cb_context,
                           BrelEventFunction cb_function, Body&& body) {
  return call_blocking(globals, static_cast<const void*>(args), args_steps<Args>(), cb_context, cb_function,
                       const_cast<void*>(static_cast<const void*>(std::addressof(body))),
                       &start_body<Args, std::remove_reference_t<Body>>, std::source_location::current());
}

}  // namespace brel::call_delegation
