#include "brel-revision/repository/hand_back.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/shutdown.h"
#include "brel-base/sync.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/stores.h"

namespace brel_revision::repository::hand_back {

namespace rt = brel_base::runtime;

namespace {

struct BackgroundTasks {
  std::mutex mutex;
  std::vector<rt::JoinHandle<void>> running;
  // The flushes among them: what the shutdown drain and a normal exit wait for (a
  // keep-alive only holds stores and has nothing to write).
  std::vector<rt::JoinHandle<void>> flushing;
};

BackgroundTasks& background_tasks() {
  static auto* tasks = new BackgroundTasks();
  return *tasks;
}

// Runs detached from the call: an empty task context, so nothing reaches the call's host.
void start_background(asio::awaitable<void> task, bool is_flush) {
  auto handle = rt::spawn_with_context(rt::worker_handle(), rt::TaskContext{}, std::move(task));
  auto& tasks = background_tasks();
  std::lock_guard guard(tasks.mutex);
  const auto finished = [](const rt::JoinHandle<void>& h) { return h.is_finished(); };
  std::erase_if(tasks.running, finished);
  std::erase_if(tasks.flushing, finished);
  if (is_flush) tasks.flushing.push_back(handle);
  tasks.running.push_back(std::move(handle));
}

// Until none is left: a call that ends meanwhile starts its flush after the first look.
asio::awaitable<void> wait_for_flushes() {
  for (;;) {
    std::vector<rt::JoinHandle<void>> taken;
    {
      auto& tasks = background_tasks();
      std::lock_guard guard(tasks.mutex);
      taken.swap(tasks.flushing);
    }
    if (taken.empty()) co_return;
    for (auto& task : taken) (void)co_await task.join();
  }
}

// A process that ends through exit() (main returning, or exit called) without having
// shut the library down still writes what its repositories' flushes hold; the waits are
// bounded as the shutdown's drain is.
void flush_at_exit() {
  if (rt::is_shutting_down()) return;
  {
    auto& tasks = background_tasks();
    std::lock_guard guard(tasks.mutex);
    if (tasks.flushing.empty()) return;
  }
  if (!rt::shutdown_wait(wait_for_flushes(), std::chrono::seconds(10)))
    BREL_LOG_WARN(kLogTarget, "Timed out writing the repositories' pending records at exit");
}

// Registered with the first flush: the shutdown drain waits for the flushes, and so does a
// normal process exit.
void register_flush_waits() {
  static std::once_flag once;
  std::call_once(once, [] {
    brel_base::shutdown::add_drain_wait("repositories", [] { return wait_for_flushes(); });
    std::atexit(flush_at_exit);
  });
}

asio::awaitable<void> flush_in_background(brel_storage::ImmutableStoreRef immutable_store,
                                          brel_storage::MutableStoreRef mutable_store, RepositoryLockRef exclusive,
                                          bool sync) {
  if (immutable_store) {
    auto flushing = immutable_store->flush(sync);
    if (auto flushed = co_await std::move(flushing); !flushed)
      BREL_LOG_WARN(kLogTarget, "Background flush of the immutable store failed: {}", flushed.error().to_string());
  }
  if (mutable_store) {
    auto flushing = mutable_store->flush(sync);
    if (auto flushed = co_await std::move(flushing); !flushed)
      BREL_LOG_WARN(kLogTarget, "Background flush of the mutable store failed: {}", flushed.error().to_string());
  }
  // The exclusive access goes only now, after both flushes.
  exclusive.reset();
}

asio::awaitable<void> hold_stores(brel_storage::ImmutableStoreRef immutable_store,
                                  brel_storage::MutableStoreRef mutable_store, std::chrono::seconds hold) {
  co_await brel_base::sync::sleep_for(hold);
  immutable_store.reset();
  mutable_store.reset();
}

}  // namespace

void spawn_background_flush(const RepositoryRef& repository, bool sync) {
  register_flush_waits();
  brel_storage::MutableStoreRef mutable_store = repository->writable() ? repository->mutable_store : nullptr;
  start_background(
      flush_in_background(repository->immutable_store, std::move(mutable_store), repository->exclusive_access, sync),
      true);
}

void spawn_store_keep_alive(const RepositoryRef& repository, std::chrono::seconds hold) {
  start_background(hold_stores(repository->immutable_store, repository->mutable_store, hold), false);
}

std::chrono::seconds keep_alive_duration(std::uint64_t seconds) {
  if (seconds == 0) return std::chrono::seconds(10);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kMaxKeepAlive.count())));
}

asio::awaitable<void> wait_for_pending_writes() { co_await wait_for_flushes(); }

asio::awaitable<void> wait_for_background_tasks() {
  std::vector<rt::JoinHandle<void>> taken;
  {
    auto& tasks = background_tasks();
    std::lock_guard guard(tasks.mutex);
    taken.swap(tasks.running);
  }
  // A task that failed or was cancelled has nothing more to wait for.
  for (auto& task : taken) (void)co_await task.join();
}

void release(const std::filesystem::path& path) {
  for (std::string_view name : {kLegacyDotDirName, kDotDirName}) release_cached_stores(path / name);
}

}  // namespace brel_revision::repository::hand_back
