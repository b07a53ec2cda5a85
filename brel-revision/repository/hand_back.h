#pragma once

// What happens to a repository after a local call is done with it, and the process-wide
// work that outlives the calls.
//
// Each call that used a repository starts a background flush of its stores and, when the
// call asks for it, a keep-alive that holds the stores for a few seconds so that the next
// call finds them in the store caches. Both run detached from the call (in an empty task
// context, reporting nothing to the host) and belong to one process-wide set of background
// tasks; waiting for that set is the repository flush. Releasing a repository path drops
// the cached stores of its dot directories that nobody holds any more.

#include <chrono>
#include <filesystem>
#include <functional>

#include <asio/awaitable.hpp>

#include "brel-revision/repository/repository.h"

namespace brel_revision::repository::hand_back {

// Starts the flush of the repository's stores: the immutable store, then the mutable store
// when the handle holds write access (also when the first flush failed), each with `sync`.
// A failed flush is logged as a warning. The task holds the repository's exclusive access
// until both flushes are done.
void spawn_background_flush(const RepositoryRef& repository, bool sync);

// Starts the task that holds both stores of the repository for `hold` and then lets go.
void spawn_store_keep_alive(const RepositoryRef& repository, std::chrono::seconds hold);

// How long the stores are held after a call that asks for it: the call's seconds, 10 for 0,
// at most kMaxKeepAlive (a repository flush waits for the keep-alive too).
inline constexpr std::chrono::seconds kMaxKeepAlive{3600};
std::chrono::seconds keep_alive_duration(std::uint64_t seconds);

// Waits until every background flush started before this call has ended: what the
// shutdown's drain, a repository release and a normal process exit (from the first flush
// on, an exit handler waits, at most 10 seconds) wait for before the stores go.
asio::awaitable<void> wait_for_pending_writes();

// Waits until every background task started before this call has ended. Tasks started
// meanwhile are left to a later wait. Nothing to wait for when none was ever started.
asio::awaitable<void> wait_for_background_tasks();

// Releases the cached stores of `path` joined with ".yoz" and with ".brel" (the path as
// given, not made absolute): release_cached_stores of stores.h. Stores still in use stay
// findable, so the next call shares them. Never fails; a path with nothing cached is no
// error.
void release(const std::filesystem::path& path);

}  // namespace brel_revision::repository::hand_back
