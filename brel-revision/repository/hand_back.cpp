#include "brel-revision/repository/hand_back.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/stores.h"

namespace brel_revision::repository::hand_back {

namespace rt = brel_base::runtime;

namespace {

struct BackgroundTasks {
  std::mutex mutex;
  std::vector<rt::JoinHandle<void>> running;
};

BackgroundTasks& background_tasks() {
  static auto* tasks = new BackgroundTasks();
  return *tasks;
}

// Runs detached from the call: an empty task context, so nothing reaches the call's host.
void start_background(asio::awaitable<void> task) {
  auto handle = rt::spawn_with_context(rt::worker_handle(), rt::TaskContext{}, std::move(task));
  auto& tasks = background_tasks();
  std::lock_guard guard(tasks.mutex);
  std::erase_if(tasks.running, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
  tasks.running.push_back(std::move(handle));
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
  brel_storage::MutableStoreRef mutable_store = repository->writable() ? repository->mutable_store : nullptr;
  start_background(
      flush_in_background(repository->immutable_store, std::move(mutable_store), repository->exclusive_access, sync));
}

void spawn_store_keep_alive(const RepositoryRef& repository, std::chrono::seconds hold) {
  start_background(hold_stores(repository->immutable_store, repository->mutable_store, hold));
}

std::chrono::seconds keep_alive_duration(std::uint64_t seconds) {
  if (seconds == 0) return std::chrono::seconds(10);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kMaxKeepAlive.count())));
}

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
