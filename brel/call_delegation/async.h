// The frame every asynchronous export runs: the same checks and copies as the blocking
// frame, then the operation's body (or the report of a refused call) is spawned as a
// detached task and the export returns at once. Everything the call produces, its status
// included, reaches the host only as events. After the export returned nothing refers to
// the host's records any more.
#pragma once

#include <memory>
#include <source_location>
#include <type_traits>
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

// The frame, compiled once: `steps` are the argument record's, `start` starts the body
// that `body` points to (before this returns). The token step's failures are traced at
// `site`.
void call_async(const BrelGlobals* globals, const void* args, const ArgsSteps& steps, void* cb_context,
                BrelEventFunction cb_function, void* body, BodyStart start, TokenFailureSite site);

// The frame. `body` must outlive the task (a function, not a capturing lambda).
template <typename Args, typename Body>
void call_async(const BrelGlobals* globals, const Args* args, void* cb_context, BrelEventFunction cb_function,
                Body&& body) {
  call_async(globals, static_cast<const void*>(args), args_steps<Args>(), cb_context, cb_function,
             const_cast<void*>(static_cast<const void*>(std::addressof(body))),
             &start_body<Args, std::remove_reference_t<Body>>, std::source_location::current());
}

}  // namespace brel::call_delegation
