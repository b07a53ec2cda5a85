#include "brel-storage/concurrency.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <mutex>

#include "brel-base/log.h"
#include "brel-base/sync_event.h"

namespace brel_storage::concurrency {

namespace {

constexpr std::string_view kTarget = "brel_storage::concurrency";

std::atomic<uint64_t> g_file_count_limit{0};
std::atomic<uint64_t> g_compress_task_limit{0};

}  // namespace

void set_limits(uint64_t file_count_limit, uint64_t compress_task_limit) {
  g_file_count_limit.store(file_count_limit, std::memory_order_relaxed);
  g_compress_task_limit.store(compress_task_limit, std::memory_order_relaxed);
}

uint64_t file_permits(uint64_t configured, std::optional<uint64_t> open_file_limit) {
  uint64_t n = configured == 0 ? kDefaultFileLimit : configured;
  if (open_file_limit) {
    // Half of what the process may open is left to the host, the stores' own files
    // (pack files, state files) and sockets.
    n = std::min(n, std::max<uint64_t>(*open_file_limit / 2, kMinFileLimit));
  }
  return std::min<uint64_t>(n, Semaphore::kMaxPermits);
}

std::optional<uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

Semaphore& file_limit() {
  // Never destroyed: permits may still be dropped while the process exits.
  static std::shared_ptr<Semaphore>* sem = [] {
    const uint64_t n = file_permits(g_file_count_limit.load(std::memory_order_relaxed), open_file_limit());
    BREL_LOG_DEBUG(kTarget, "File parallel count limit set to {}", n);
    return new std::shared_ptr<Semaphore>(Semaphore::create(n));
  }();
  return **sem;
}

const std::shared_ptr<Semaphore>& compress_task_limit() {
  static const std::shared_ptr<Semaphore> sem = []() -> std::shared_ptr<Semaphore> {
    uint64_t n = g_compress_task_limit.load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    n = std::min<uint64_t>(n, Semaphore::kMaxPermits);
    BREL_LOG_DEBUG(kTarget, "Compress task limit set to {}", n);
    return Semaphore::create(n);
  }();
  return sem;
}

const std::shared_ptr<Semaphore>& global_budget() {
  static const std::shared_ptr<Semaphore> sem = Semaphore::create(kBudgetPermits);
  return sem;
}

uint64_t permits_for_bytes(uint64_t bytes) {
  const uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  return std::clamp<uint64_t>(kib, 4, kBudgetPermits);
}

asio::awaitable<std::optional<SemaphorePermit>> acquire_file_permit() {
  auto permit = co_await file_limit().acquire(1);
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

asio::awaitable<std::optional<SemaphorePermit>> reserve_memory(uint64_t bytes) {
  auto permit = co_await global_budget()->acquire(permits_for_bytes(bytes));
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

asio::awaitable<std::optional<SemaphorePermit>> acquire_compress_permit() {
  std::shared_ptr<Semaphore> sem = compress_task_limit();
  if (!sem) co_return std::nullopt;
  auto permit = co_await sem->acquire(1);
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

asio::awaitable<std::optional<SemaphorePermit>> acquire_chunk_permit(
    uint64_t bytes, const std::shared_ptr<Semaphore>& reserve) {
  const uint64_t n = permits_for_bytes(bytes);
  std::shared_ptr<Semaphore> budget = global_budget();
  if (auto permit = budget->try_acquire_now(n)) co_return std::move(*permit);
  if (auto permit = reserve->try_acquire_now(1)) co_return std::move(*permit);

  // Wait on both at once: the first grant wins, the other request is withdrawn, and a
  // grant that raced with the withdrawal is given straight back.
  struct Race {
    std::mutex mutex;
    bool decided = false;
    std::shared_ptr<Semaphore> winner;
    uint64_t count = 0;
    brel_base::sync::Event decided_event;
  };
  auto race = std::make_shared<Race>();
  auto on_grant = [race](std::shared_ptr<Semaphore> sem, uint64_t count) {
    return [race, sem = std::move(sem), count](bool granted) {
      if (!granted) return;
      {
        std::lock_guard lock(race->mutex);
        if (race->decided) {
          sem->add_permits(count);
          return;
        }
        race->decided = true;
        race->winner = sem;
        race->count = count;
      }
      race->decided_event.set();
    };
  };
  // Whatever is still queued is withdrawn when this task resumes or is abandoned.
  struct Withdraw {
    std::shared_ptr<Semaphore> sems[2];
    Semaphore::RequestId requests[2] = {};
    bool queued[2] = {false, false};
    ~Withdraw() {
      for (int i = 0; i < 2; ++i) {
        if (queued[i]) sems[i]->withdraw(requests[i]);
      }
    }
  } withdraw{{budget, reserve}};
  withdraw.requests[0] = budget->enqueue(n, on_grant(budget, n));
  withdraw.queued[0] = true;
  withdraw.requests[1] = reserve->enqueue(1, on_grant(reserve, 1));
  withdraw.queued[1] = true;
  co_await race->decided_event.async_wait(asio::use_awaitable);
  co_return SemaphorePermit(race->winner, race->count);
}

}  // namespace brel_storage::concurrency
