#include "brel-storage/concurrency.h"

#include <algorithm>
#include <atomic>

#include <mutex>

#include "brel-base/log.h"
#include "brel-storage/completion_token.h"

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

FairSemaphore& file_limit() {
  static FairSemaphore* sem = [] {
    uint64_t n = g_file_count_limit.load(std::memory_order_relaxed);
    if (n == 0) n = kDefaultFileLimit;
    n = std::min(n, FairSemaphore::kMaxPermits);
    BREL_LOG_DEBUG(kTarget, "File parallel count limit set to {}", n);
    return new FairSemaphore(n);
  }();
  return *sem;
}

const std::shared_ptr<FairSemaphore>& compress_task_limit() {
  static const std::shared_ptr<FairSemaphore> sem = []() -> std::shared_ptr<FairSemaphore> {
    uint64_t n = g_compress_task_limit.load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    n = std::min(n, FairSemaphore::kMaxPermits);
    BREL_LOG_DEBUG(kTarget, "Compress task limit set to {}", n);
    return std::make_shared<FairSemaphore>(n);
  }();
  return sem;
}

const std::shared_ptr<FairSemaphore>& global_budget() {
  static const std::shared_ptr<FairSemaphore> sem =
      std::make_shared<FairSemaphore>(kBudgetPermits);
  return sem;
}

uint64_t permits_for_bytes(uint64_t bytes) {
  const uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  return std::clamp<uint64_t>(kib, 4, kBudgetPermits);
}

asio::awaitable<std::optional<SemaphorePermit>> acquire_file_permit() {
  FairSemaphore& sem = file_limit();
  const bool granted = co_await sem.acquire(1);
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(&sem, 1);
}

asio::awaitable<std::optional<OwnedPermit>> reserve_memory(uint64_t bytes) {
  const uint64_t n = permits_for_bytes(bytes);
  std::shared_ptr<FairSemaphore> sem = global_budget();
  const bool granted = co_await sem->acquire(n);
  if (!granted) co_return std::nullopt;
  co_return OwnedPermit(std::move(sem), n);
}

asio::awaitable<std::optional<OwnedPermit>> acquire_compress_permit() {
  std::shared_ptr<FairSemaphore> sem = compress_task_limit();
  if (!sem) co_return std::nullopt;
  const bool granted = co_await sem->acquire(1);
  if (!granted) co_return std::nullopt;
  co_return OwnedPermit(std::move(sem), 1);
}

asio::awaitable<std::optional<OwnedPermit>> acquire_chunk_permit(
    uint64_t bytes, const std::shared_ptr<FairSemaphore>& reserve) {
  const uint64_t n = permits_for_bytes(bytes);
  std::shared_ptr<FairSemaphore> budget = global_budget();
  if (budget->try_acquire(n)) co_return OwnedPermit(std::move(budget), n);
  if (reserve->try_acquire(1)) co_return OwnedPermit(reserve, 1);

  // Wait on both at once: the first grant wins, the other request is withdrawn, and a
  // grant that raced with the withdrawal is given straight back.
  struct Race {
    std::mutex mutex;
    bool decided = false;
    std::shared_ptr<FairSemaphore> winner;
    uint64_t count = 0;
    std::shared_ptr<FairSemaphore::Waiter> requests[2];
    CompletionToken token;
  };
  auto race = std::make_shared<Race>();
  auto on_grant = [race](std::shared_ptr<FairSemaphore> sem, uint64_t count) {
    return [race, sem = std::move(sem), count](bool granted) {
      if (!granted) return;
      {
        std::lock_guard lock(race->mutex);
        if (race->decided) {
          sem->release(count);
          return;
        }
        race->decided = true;
        race->winner = sem;
        race->count = count;
      }
      race->token.fire();
    };
  };
  race->requests[0] = budget->enqueue(n, on_grant(budget, n));
  race->requests[1] = reserve->enqueue(1, on_grant(reserve, 1));
  // Whatever is still queued is withdrawn when this task resumes or is abandoned.
  struct Withdraw {
    std::shared_ptr<Race> race;
    std::shared_ptr<FairSemaphore> sems[2];
    ~Withdraw() {
      sems[0]->cancel(race->requests[0]);
      sems[1]->cancel(race->requests[1]);
      // The requests' callbacks hold the race: break the cycle.
      race->requests[0].reset();
      race->requests[1].reset();
    }
  } withdraw{race, {budget, reserve}};
  co_await race->token.wait();
  co_return OwnedPermit(race->winner, race->count);
}

}  // namespace brel_storage::concurrency
