#include "brel-storage/maintenance.h"

#include <map>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/log.h"
#include "brel-storage/local/maintenance_trigger.h"

namespace brel_storage::maintenance {

namespace {

constexpr const char* kTarget = "brel_storage::maintenance";

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<EvictionProgressRef()>& hook() {
  static std::function<EvictionProgressRef()> h;
  return h;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

void set_progress_hook(std::function<EvictionProgressRef()> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

namespace {

// The stores whose maintenance runs, with the flag that stops it.
struct Running {
  std::weak_ptr<ImmutableStore> store;
  std::shared_ptr<std::atomic<bool>> stopped;
};
struct Registry {
  std::mutex mutex;
  std::map<const ImmutableStore*, Running> running;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

bool stop_requested(const StopFlag& stopped) { return stopped && stopped->load(); }

}  // namespace

void start(asio::any_io_executor executor, const std::shared_ptr<ImmutableStore>& store, const Settings& settings) {
  const bool evict = settings.max_capacity && *settings.max_capacity != 0;
  const bool compact = settings.max_size && *settings.max_size != 0;
  if (!store || (!evict && !compact)) return;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.running, [](const auto& entry) { return entry.second.store.expired(); });
    auto [it, inserted] = r.running.try_emplace(store.get(), Running{store, stopped});
    if (!inserted) {
      if (!it->second.stopped->load()) return;  // already running for this store
      it->second = Running{store, stopped};
    }
  }
  if (evict)
    asio::co_spawn(executor, run_evictor(store, *settings.max_capacity, settings.eviction_delay, stopped),
                   asio::detached);
  if (compact)
    asio::co_spawn(executor, run_compactor(store, *settings.max_size, settings.compaction_delay, stopped),
                   asio::detached);
}

void stop(const ImmutableStore& store) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.running.find(&store); it != r.running.end()) {
    it->second.stopped->store(true);
    r.running.erase(it);
  }
}

void stop_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [key, entry] : r.running) entry.stopped->store(true);
  r.running.clear();
}

asio::awaitable<void> run_evictor(std::weak_ptr<ImmutableStore> weak, uint64_t max_capacity,
                                  std::optional<std::chrono::nanoseconds> delay, StopFlag stopped) {
  const uint64_t capacity = std::max(max_capacity, kMinimumCapacity);
  const auto interval = delay.value_or(std::chrono::seconds(10));
  BREL_LOG_DEBUG(kTarget, "Store evictor enforcing max capacity of {}", capacity);
  while (true) {
    co_await sleep_for(interval);
    if (stop_requested(stopped)) break;
    auto store = weak.lock();
    if (!store) break;
    (void)co_await store->evict(capacity, false, nullptr);
  }
  BREL_LOG_DEBUG(kTarget, "Store evictor exiting");
}

asio::awaitable<void> run_compactor(std::weak_ptr<ImmutableStore> weak, uint64_t max_size,
                                    std::optional<std::chrono::nanoseconds> delay, StopFlag stopped) {
  const auto interval = delay.value_or(std::chrono::seconds(86400));
  BREL_LOG_DEBUG(kTarget, "Store compactor enforcing max size of {}", max_size);
  std::optional<uint64_t> resume;
  if (auto store = weak.lock()) resume = co_await store->compaction_resume_point();
  bool in_progress = resume.has_value();
  while (true) {
    if (!in_progress) co_await sleep_for(interval);
    if (stop_requested(stopped)) break;
    auto store = weak.lock();
    if (!store) break;
    if (!resume) resume = co_await store->compaction_resume_point();
    auto step = co_await store->compact(max_size, resume, false, nullptr);
    if (!step) {
      BREL_LOG_WARN(kTarget, "Store compactor failed: {}", step.error().to_string());
      break;
    }
    if (*step) {
      BREL_LOG_DEBUG(kTarget, "Store compactor completed a step, now at {}", **step);
      resume = *step;
      in_progress = true;
    } else {
      BREL_LOG_DEBUG(kTarget, "Store compactor finished");
      resume.reset();
      in_progress = false;
    }
  }
  BREL_LOG_DEBUG(kTarget, "Store compactor exiting");
}

asio::awaitable<void> run_once(std::shared_ptr<ImmutableStore> store, uint64_t max_size, uint64_t max_capacity,
                               bool flag, EvictionProgressRef progress) {
  auto resume = co_await store->compaction_resume_point();
  if (max_size != 0) {
    while (true) {
      auto step = co_await store->compact(max_size, resume, flag, progress);
      if (!step) {
        BREL_LOG_WARN(kTarget, "Store compactor failed: {}", step.error().to_string());
        break;
      }
      if (!*step) {
        BREL_LOG_DEBUG(kTarget, "Store compactor finished");
        break;
      }
      BREL_LOG_DEBUG(kTarget, "Store compactor completed a step, now at {}", **step);
      resume = *step;
    }
    BREL_LOG_DEBUG(kTarget, "Store compactor done");
  }
  if (max_capacity != 0) {
    (void)co_await store->evict(max_capacity, flag, progress);
    BREL_LOG_DEBUG(kTarget, "Store evictor done");
  }
}

void notify_task(local::MaintenanceTrigger& trigger, bool for_compaction) {
  auto store = trigger.store.lock();
  if (!store || !trigger.executor) return;
  EvictionProgressRef progress;
  {
    std::lock_guard lock(hook_mutex());
    if (hook()) progress = hook()();
  }
  uint64_t max_size = for_compaction ? trigger.max_size() : 0;
  uint64_t max_capacity = for_compaction ? 0 : trigger.max_capacity();
  asio::co_spawn(trigger.executor, run_once(std::move(store), max_size, max_capacity, trigger.flag(), std::move(progress)),
                 asio::detached);
}

}  // namespace brel_storage::maintenance
