// The frame every blocking export runs: shutdown check, validation, the call's context,
// the operation's body on the worker runtime, then the complete and end events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brel-base/runtime.h"
#include "brel-error-set/detail.h"
#include "brel/call_delegation/early_failure.h"
#include "brel/call_delegation/validate.h"
#include "brel/callback.h"
#include "brel/execution_context.h"
#include "brel/include/brel.h"

namespace brel::call_delegation {

inline constexpr std::int32_t kShutDownStatus = 193;

// The outcome a body hands back: the detail that becomes the call's complete event.
using BodyResult = asio::awaitable<BrelErrorDetail>;

// True when the calling thread drives one of the library's runtimes (for example inside
// an event callback): such a thread cannot wait for a body.
bool on_runtime_thread();

// Delivers a refusal of a call made on a runtime thread (complete with code 3, then end)
// on the calling thread and returns 3.
std::int32_t refuse_on_runtime_thread(void* context, BrelEventFunction function);

// Builds the call's context from the globals record and the sink. A globals record whose
// texts cannot be copied leaves the context with empty globals and yields the error.
std::shared_ptr<runtime::ExecutionContext> make_call_context(const BrelGlobals& globals,
                                                             std::optional<callback::EventSink> sink,
                                                             std::optional<BrelErrorDetail>& copy_failure);

// Runs `detail_source` inside the context to completion on the worker runtime, completes
// the call's relay with its detail and returns the call's status.
std::int32_t run_to_completion(std::shared_ptr<runtime::ExecutionContext> context, BodyResult body);

// The detail of an operation whose body is not built yet.
BrelErrorDetail not_available_detail(std::string_view operation);

// The frame. `body(context, args)` runs once validation passed; the argument record stays
// borrowed from the host for the whole call, which blocks until the body completed.
template <typename Args, typename Body>
std::int32_t call_blocking(const BrelGlobals* globals, const Args* args, void* cb_context,
                           BrelEventFunction cb_function, Body&& body) {
  if (brel_base::runtime::is_shutting_down()) {
    report_early_failure(cb_context, cb_function);
    return kShutDownStatus;
  }
  if (on_runtime_thread()) return refuse_on_runtime_thread(cb_context, cb_function);

  static const BrelGlobals empty_globals{};
  const BrelGlobals& host_globals = globals != nullptr ? *globals : empty_globals;
  auto sink = callback::box_callback(cb_context, cb_function);

  auto checked = validate<Args>(host_globals, args);
  std::optional<BrelErrorDetail> copy_failure;
  auto context = make_call_context(checked ? host_globals : empty_globals, std::move(sink), copy_failure);
  if (!checked) {
    auto detail = brel_error_set::error_detail(checked.error());
    return run_to_completion(std::move(context), [](BrelErrorDetail d) -> BodyResult { co_return d; }(detail));
  }
  if (copy_failure) {
    return run_to_completion(std::move(context), [](BrelErrorDetail d) -> BodyResult { co_return d; }(*copy_failure));
  }
  return run_to_completion(context, std::forward<Body>(body)(context, args));
}

}  // namespace brel::call_delegation
