// Shutting the library down once, with bounded waits.
//
// `library_shutdown` raises the shutdown flag (every later operation is refused), lets
// work already running finish for a bounded time, closes the server connections, stops
// both runtimes, finalizes the default allocator and releases ended service processes.
// The subsystems that own in-flight work, connections and service processes register
// their steps here.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

namespace brel_base::shutdown {

// The bounds of the waits.
struct Bounds {
  std::chrono::nanoseconds drain = std::chrono::seconds(10);
  std::chrono::nanoseconds runtimes = std::chrono::seconds(10);
};

// A wait for in-flight work (a repository's pending work, open handles' edits and
// writes). All registered waits run together during the drain; each completes when its
// work has ended and yields nothing.
using DrainWait = std::function<asio::awaitable<void>()>;
void add_drain_wait(std::string name, DrainWait wait);

// Closes the server connections; bounds its own wait (at most 5 seconds, through
// runtime::shutdown_wait) and logs its own time-out warning. Never fails.
void set_connection_close(std::function<void()> close_all);

// Releases the records of service processes that have ended. Never fails.
void set_service_reaper(std::function<void()> reap_exited);

// The drain: every registered wait, run concurrently; completes when all have completed.
asio::awaitable<void> drain_operation();

// Runs the shutdown once per process: true for the call that performed it; a later call
// logs "Shutdown was already called" and returns false at once.
bool library_shutdown(const Bounds& bounds = {});

}  // namespace brel_base::shutdown
