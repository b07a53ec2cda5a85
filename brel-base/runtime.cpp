#include "brel-base/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <fmt/core.h>

#include "brel-base/env.h"
#include "brel-base/log.h"
#include "brel-base/sync.h"
#include "brel-base/text.h"

namespace brel_base::runtime {

namespace {
constexpr std::string_view kTarget = "brel_base::runtime";
}  // namespace

// ---------------------------------------------------------------------------------------
// Fatal stops and the context slot

void fatal_stop(std::string_view message) {
  log::emit(log::LogLevel::Error, "brel", message);
  std::fprintf(stderr, "brel: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace detail {
namespace {
thread_local const TaskContext* t_context_slot = nullptr;
}  // namespace

const TaskContext* context_slot() { return t_context_slot; }

ContextSlotGuard::ContextSlotGuard(const TaskContext* context) : previous_(t_context_slot) {
  t_context_slot = context;
}
ContextSlotGuard::~ContextSlotGuard() { t_context_slot = previous_; }
}  // namespace detail

TaskContext try_current_context() {
  const TaskContext* slot = detail::context_slot();
  return slot != nullptr ? *slot : TaskContext{};
}

TaskContext current_context() {
  TaskContext context = try_current_context();
  if (!context) fatal_stop("BREL_CONTEXT is not set for the running task");
  return context;
}

// ---------------------------------------------------------------------------------------
// Thread budget

namespace {

// A set-once cell of a 64-bit value.
class OnceValue {
 public:
  bool set(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = value;
    return true;
  }
  std::optional<std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> value_;
};

OnceValue& thread_limit_cell() {
  static OnceValue* cell = new OnceValue;
  return *cell;
}
OnceValue& net_threads_cell() {
  static OnceValue* cell = new OnceValue;
  return *cell;
}
OnceValue& io_pool_threads_cell() {
  static OnceValue* cell = new OnceValue;
  return *cell;
}

std::uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> read_usize_env(const char* name) { return env::unsigned_in(name, 1, UINT64_MAX); }

std::uint64_t processor_count() {
  std::uint64_t parallelism = available_parallelism();
  if (parallelism == 0) parallelism = 1;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::uint64_t active = online > 0 ? static_cast<std::uint64_t>(online) : 0;
  return std::max(parallelism, active);
}

namespace detail {
std::expected<std::uint64_t, std::string> parse_io_pool_threads(std::string_view text) {
  static constexpr const char* kName = "BREL_IO_POOL_THREADS";
  static constexpr std::uint64_t kCeiling = 128;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::string_view trimmed = text;
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  if (auto value = brel_base::text::parse_unsigned(trimmed)) {
    if (*value == 0) {
      return std::unexpected(fmt::format("{} must be at least 1; a pool of 0 threads runs nothing", kName));
    }
    if (*value > kCeiling) {
      return std::unexpected(fmt::format("{} of {} exceeds the {}-thread ceiling", kName, *value, kCeiling));
    }
    return *value;
  }
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string_view why;
  if (trimmed.empty()) {
    why = "cannot parse integer from empty string";
  } else if (!digits.empty() &&
             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    why = "number too large to fit in target type";
  } else {
    why = "invalid digit found in string";
  }
  return std::unexpected(
      fmt::format("unsupported {} \"{}\": {} (expected a whole number of threads)", kName, text, why));
}
}  // namespace detail

std::uint64_t io_pool_default_size() {
  if (auto raw = env::raw("BREL_IO_POOL_THREADS")) {
    auto size = detail::parse_io_pool_threads(*raw);
    if (size) return *size;
    static std::once_flag reported;
    std::call_once(reported, [&] {
      std::fprintf(stderr, "brel-io: %s; using the default pool size instead\n", size.error().c_str());
    });
  }
  std::uint64_t parallelism = available_parallelism();
  if (parallelism == 0) parallelism = 2;
  return std::min<std::uint64_t>(2 * parallelism, 16);
}

bool set_io_pool_threads(std::uint64_t threads) {
  return io_pool_threads_cell().set(std::max<std::uint64_t>(threads, 1));
}

std::optional<std::uint64_t> io_pool_threads() { return io_pool_threads_cell().get(); }

ThreadCounts default_thread_counts() {
  ThreadCounts counts;
  counts.worker = std::max<std::uint64_t>(processor_count(), 2);
  counts.blocking = 3;
  counts.net = 2;
  counts.io = std::max<std::uint64_t>(io_pool_default_size(), 2);
  if (auto net = read_usize_env("BREL_NET_THREADS")) {
    counts.net = *net;
  } else if (auto stored = net_threads_cell().get()) {
    counts.net = *stored;
  }
  return counts;
}

ThreadCounts apply_thread_budget(ThreadCounts counts, std::optional<std::uint64_t> limit) {
  if (!limit || *limit == 0) return counts;
  const std::uint64_t n = *limit;
  std::array<std::uint64_t, 4> shares{counts.worker, counts.blocking, counts.net, counts.io};
  std::uint64_t sum = 0;
  for (auto x : shares) sum += x;
  if (sum <= n) return counts;

  std::array<std::uint64_t, 4> remainders{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    const unsigned __int128 product = static_cast<unsigned __int128>(n) * shares[i];
    const auto q = static_cast<std::uint64_t>(product / sum);
    remainders[i] = static_cast<std::uint64_t>(product % sum);
    shares[i] = q >= 3 ? q : 2;
    total += shares[i];
  }
  while (total > n) {
    // The largest share above 2; on equal values the later one.
    std::size_t pick = shares.size();
    for (std::size_t i = 0; i < shares.size(); ++i) {
      if (shares[i] > 2 && (pick == shares.size() || shares[i] >= shares[pick])) pick = i;
    }
    if (pick == shares.size()) break;
    --shares[pick];
    --total;
  }
  while (total < n) {
    // The largest remainder; on equal remainders the later one.
    std::size_t pick = 0;
    for (std::size_t i = 1; i < shares.size(); ++i) {
      if (remainders[i] >= remainders[pick]) pick = i;
    }
    if (remainders[pick] == 0) break;
    ++shares[pick];
    remainders[pick] = 0;
    ++total;
  }
  return ThreadCounts{shares[0], shares[1], shares[2], shares[3]};
}

ThreadCounts apply_thread_budget(ThreadCounts counts) {
  std::optional<std::uint64_t> limit = read_usize_env("BREL_MAX_THREADS");
  if (!limit) {
    auto stored = thread_limit_cell().get();
    if (stored && *stored != 0) limit = stored;
  }
  return apply_thread_budget(counts, limit);
}

bool set_thread_limit(std::uint64_t limit) { return thread_limit_cell().set(limit); }

// ---------------------------------------------------------------------------------------
// Runtimes

namespace {
thread_local std::shared_ptr<detail::RuntimeState> t_current_runtime;

// How the threads of a runtime wait for work. A thread that runs out of work may keep
// looking for more for a short while: the next handler often comes within microseconds,
// and waking a sleeping thread costs a futex call and a context switch (on virtual
// machines far more than most handlers take). Looking burns a core, though, and a library
// inside a host must not take the host's processor time while it waits. So each thread
// looks only on a budget: working earns it (a sixteenth of the time spent running
// handlers, at most one look's worth), looking spends it. A thread that did little work
// lately looks little or not at all, looking takes a small share of the processor time
// the work takes, and a runtime with nothing to do stops looking as soon as the budgets
// of its last handlers are spent.
//
// Of the threads that then go to sleep, one holds the watch: it sleeps inside the
// io_context, where posts from anywhere and timers wake it. The others sleep here, where
// posting does not reach them: posting to a runtime whose idle threads are still looking
// for work wakes nobody. The watch is never left unheld while threads sleep here: the
// watcher gives it up as it starts a task and wakes a sleeper to take it over, and a
// thread only sleeps here while someone holds it. A thread that starts a task while
// nobody is looking wakes one sleeper, so a burst of work spreads over the threads one
// wake-up at a time.
struct IdleThreads {
  const int max_looking = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  std::atomic<int> looking{0};
  std::atomic<int> parked{0};
  std::atomic<bool> watch_held{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t unparks = 0;  // under mutex
  bool stopping = false;      // under mutex

  // Wakes one sleeper here, if any. A thread about to sleep looks at the watch under the
  // lock: taking the lock here makes a release of the watch before this call visible to
  // that look, or lets this call see the sleeper.
  void unpark_one() {
    {
      std::lock_guard lock(mutex);
      if (parked.load() == 0) return;
      ++unparks;
    }
    cv.notify_one();
  }

  void found_work() {
    if (looking.load(std::memory_order_relaxed) != 0 || parked.load(std::memory_order_relaxed) == 0) return;
    unpark_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
  }

  // Sleeps while another thread holds the watch, until woken or for at most `limit`.
  // Progress never depends on the limit: it only bounds how long a missed wake-up could
  // keep this thread out of a burst of work.
  void park(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (stopping || !watch_held.load()) return;
    const std::uint64_t seen = unparks;
    parked.fetch_add(1);
    cv.wait_for(lock, limit, [&] { return stopping || unparks != seen || !watch_held.load(); });
    parked.fetch_sub(1);
  }
};

using IdleClock = std::chrono::steady_clock;

// A thread's budget for looking for work (see IdleThreads).
class LookBudget {
 public:
  // The longest look, and the most budget a thread keeps.
  static constexpr IdleClock::duration kLongest = std::chrono::microseconds(100);
  // Running handlers for this long earns one unit of looking.
  static constexpr int kWorkPerLook = 16;

  void earn(IdleClock::duration worked) { balance_ = std::min(balance_ + worked / kWorkPerLook, kLongest); }
  void spend(IdleClock::duration looked) { balance_ -= looked; }
  // How long the thread may look now.
  IdleClock::duration allowance() const { return balance_; }

 private:
  IdleClock::duration balance_{0};
};

thread_local IdleThreads* t_idle = nullptr;
// Whether this thread is counted in `looking`: it stops counting itself as soon as it
// starts a handler it found, so that the handler's start can wake a sleeper.
thread_local bool t_looking = false;
// Whether this thread holds the watch.
thread_local bool t_watching = false;
// Since when this thread has been running handlers (what earns it looking time).
thread_local IdleClock::time_point t_busy_since;

void stop_looking() {
  if (!t_looking) return;
  t_looking = false;
  t_idle->looking.fetch_sub(1, std::memory_order_relaxed);
}

void give_up_watch() {
  if (!t_watching) return;
  t_watching = false;
  t_idle->watch_held.store(false);
  t_idle->unpark_one();
}

// Looks for a handler for at most `limit` and runs the first one found; the time spent
// looking (up to the handler's start).
IdleClock::duration look_for_work(asio::io_context& io, IdleThreads& idle, IdleClock::time_point now,
                                  IdleClock::duration limit, bool& found) {
  found = false;
  t_looking = true;
  // At most half the processors look at once: more would only take processor time from
  // the threads that work.
  IdleClock::time_point t = now;
  if (idle.looking.fetch_add(1, std::memory_order_relaxed) < idle.max_looking) {
    const IdleClock::time_point until = now + limit;
    while (t < until) {
      for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
      if (io.poll_one() != 0) {
        found = true;
        break;
      }
      t = IdleClock::now();
    }
  }
  stop_looking();
  return t - now;
}

void run_handlers(asio::io_context& io, IdleThreads& idle) {
  t_idle = &idle;
  LookBudget budget;
  t_busy_since = IdleClock::now();
  while (!io.stopped()) {
    if (io.poll_one() != 0) {
      idle.found_work();
      continue;
    }
    IdleClock::time_point now = IdleClock::now();
    budget.earn(now - t_busy_since);
    const IdleClock::duration allowance = budget.allowance();
    if (allowance > IdleClock::duration::zero()) {
      bool found = false;
      const IdleClock::duration looked = look_for_work(io, idle, now, allowance, found);
      budget.spend(looked);
      now += looked;
      if (found) {
        t_busy_since = now;
        idle.found_work();
        continue;
      }
    }
    if (!idle.watch_held.exchange(true)) {
      t_watching = true;
      const bool ran = io.run_one() != 0;
      if (t_watching) {
        // A handler that is not a task's ran (or the context stopped): the watch is
        // still this thread's to give up.
        t_watching = false;
        idle.watch_held.store(false);
        t_busy_since = IdleClock::now();
        if (ran) idle.found_work();
      }
      // Otherwise a task's handler ran: its start handed the watch on and set
      // t_busy_since.
      continue;
    }
    idle.park(std::chrono::milliseconds(1000));
    t_busy_since = IdleClock::now();
  }
}

void set_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}
}  // namespace

void detail::handler_starting() noexcept {
  if (t_idle == nullptr) return;
  stop_looking();
  if (t_watching) {
    give_up_watch();  // a task may run long: another thread takes the watch
    t_busy_since = IdleClock::now();
  } else {
    t_idle->found_work();
  }
}

struct Runtime::Threads {
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t running = 0;
  bool shut_down = false;
  // The shutdown stopped waiting before every thread had ended: the last one to end
  // destroys the tasks still pending.
  bool abandoned = false;
  IdleThreads idle;
};

Runtime::Runtime(std::shared_ptr<detail::RuntimeState> state, std::unique_ptr<Threads> threads)
    : state_(std::move(state)), threads_(std::move(threads)) {}

std::unique_ptr<Runtime> Runtime::build(Config config) {
  auto state = std::make_shared<detail::RuntimeState>();
  state->info.flavor = config.flavor;
  state->info.worker_threads = std::max<std::uint64_t>(config.worker_threads, 1);
  if (config.flavor == Flavor::CurrentThread) state->info.worker_threads = 1;
  state->info.max_blocking_threads = std::max<std::uint64_t>(config.max_blocking_threads, 1);
  state->info.keep_alive = config.keep_alive;
  auto threads = std::make_unique<Threads>();
  threads->work.emplace(state->io.get_executor());
  Threads* shared = threads.get();
  for (std::uint64_t i = 0; i < state->info.worker_threads; ++i) {
    std::string name = config.thread_name ? config.thread_name() : std::string("brel-rt");
    if (i == 0) state->info.name = name;
    {
      std::lock_guard lock(shared->mutex);
      ++shared->running;
    }
    try {
      shared->threads.emplace_back([state, shared, name] {
        set_thread_name(name);
        t_current_runtime = state;
        for (;;) {
          try {
            run_handlers(state->io, shared->idle);
            break;
          } catch (const std::exception& e) {
            BREL_LOG_ERROR(kTarget, "a handler of runtime {} failed: {}", state->info.name, e.what());
          } catch (...) {
            BREL_LOG_ERROR(kTarget, "a handler of runtime {} failed", state->info.name);
          }
        }
        t_current_runtime.reset();
        bool last_of_abandoned = false;
        {
          std::lock_guard lock(shared->mutex);
          last_of_abandoned = --shared->running == 0 && shared->abandoned;
          shared->cv.notify_all();
        }
        // Nothing runs the context any more; `shared` may be gone once unlocked.
        if (last_of_abandoned) state->io.destroy_pending();
      });
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(shared->mutex);
        --shared->running;
      }
      Runtime failed(state, std::move(threads));
      failed.shutdown(std::chrono::seconds(10));
      return nullptr;
    }
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(state), std::move(threads)));
}

bool Runtime::shutdown(std::chrono::nanoseconds timeout, std::thread::id caller) {
  if (threads_->shut_down) return true;
  threads_->shut_down = true;
  state_->stopped.store(true, std::memory_order_release);
  threads_->work.reset();
  state_->io.stop();
  threads_->idle.stop();
  const bool caller_is_ours =
      caller != std::thread::id() &&
      std::any_of(threads_->threads.begin(), threads_->threads.end(),
                  [&](const std::thread& thread) { return thread.get_id() == caller; });
  const std::size_t left_running = caller_is_ours ? 1 : 0;
  bool others_ended;
  bool all_ended;
  {
    std::unique_lock lock(threads_->mutex);
    others_ended = threads_->cv.wait_for(lock, timeout, [&] { return threads_->running <= left_running; });
    all_ended = threads_->running == 0;
    threads_->abandoned = !all_ended;
  }
  for (auto& thread : threads_->threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id() || thread.get_id() == caller || !others_ended) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // With every thread gone, the tasks still pending are destroyed; their joins report
  // them as cancelled.
  if (all_ended) state_->io.destroy_pending();
  return all_ended;
}

Runtime::~Runtime() {
  if (threads_ && !threads_->shut_down) shutdown(std::chrono::hours(24));
  // Threads left running (a time-out) still refer to the thread record.
  if (threads_) {
    bool still_running;
    {
      std::lock_guard lock(threads_->mutex);
      still_running = threads_->running != 0;
    }
    if (still_running) (void)threads_.release();
  }
}

asio::any_io_executor RuntimeHandle::task_executor(TaskContext context) const {
  return asio::any_io_executor(
      ContextExecutor<asio::strand<asio::io_context::executor_type>>(
          asio::make_strand(state_->io.get_executor()), std::move(context)));
}

bool RuntimeHandle::is_current() const {
  return state_ != nullptr && t_current_runtime == state_;
}

std::optional<RuntimeHandle> current_handle() {
  if (t_current_runtime) return RuntimeHandle(t_current_runtime);
  return std::nullopt;
}

namespace {

std::atomic<std::uint64_t> g_worker_names{0};
std::atomic<std::uint64_t> g_net_names{0};

struct RuntimeCell {
  std::once_flag once;
  RuntimeHandle handle;
  std::atomic<Runtime*> owner{nullptr};
};

RuntimeCell& worker_cell() {
  static RuntimeCell* cell = new RuntimeCell;
  return *cell;
}
RuntimeCell& net_cell() {
  static RuntimeCell* cell = new RuntimeCell;
  return *cell;
}

std::unique_ptr<Runtime> build_worker_runtime(const RuntimeSettings* settings) {
  for (const char* name : {"BREL_WORKER_THREADS", "BREL_BLOCKING_THREADS", "BREL_COMPUTE_THREADS"}) {
    if (env::is_set(name)) {
      BREL_LOG_WARN(kTarget, "{}: is no longer used, size the runtime with BREL_MAX_THREADS", name);
    }
  }
  std::uint64_t keep_alive = 10;
  if (settings != nullptr && settings->net_threads && *settings->net_threads != 0) {
    net_threads_cell().set(*settings->net_threads);
  }
  ThreadCounts counts = default_thread_counts();
  if (settings != nullptr) {
    if (settings->worker_threads && *settings->worker_threads != 0) {
      counts.worker = *settings->worker_threads;
    }
    if (settings->blocking_threads != 0) counts.blocking = settings->blocking_threads + 1;
    keep_alive = settings->keep_alive_secs;
  }
  counts = apply_thread_budget(counts);
  set_io_pool_threads(counts.io);

  Runtime::Config config;
  config.flavor = Flavor::MultiThread;
  config.worker_threads = counts.worker;
  config.max_blocking_threads = std::max<std::uint64_t>(counts.blocking, 2) - 1;
  config.keep_alive = std::chrono::seconds(keep_alive);
  config.thread_name = [] { return fmt::format("brel-work-{}", g_worker_names.fetch_add(1)); };
  auto runtime = Runtime::build(std::move(config));
  if (!runtime) fatal_stop("Failed to create runtime");
  return runtime;
}

std::unique_ptr<Runtime> build_net_runtime() {
  ThreadCounts counts = apply_thread_budget(default_thread_counts());
  Runtime::Config config;
  config.flavor = Flavor::MultiThread;
  config.worker_threads = counts.net;
  config.max_blocking_threads = 1;
  config.keep_alive = std::chrono::seconds(10);
  config.thread_name = [] { return fmt::format("brel-net-{}", g_net_names.fetch_add(1)); };
  auto runtime = Runtime::build(std::move(config));
  if (!runtime) fatal_stop("Failed to create net runtime");
  return runtime;
}

RuntimeHandle worker_cell_handle(const RuntimeSettings* settings) {
  RuntimeCell& cell = worker_cell();
  std::call_once(cell.once, [&] {
    auto runtime = build_worker_runtime(settings);
    cell.handle = runtime->handle();
    cell.owner.store(runtime.release());
  });
  return cell.handle;
}

}  // namespace

RuntimeHandle global_handle() { return worker_cell_handle(nullptr); }

RuntimeHandle worker_handle() {
  if (auto current = current_handle()) return *current;
  return worker_cell_handle(nullptr);
}

RuntimeHandle worker_handle_with_settings(const RuntimeSettings& settings) {
  if (auto current = current_handle()) return *current;
  return worker_cell_handle(&settings);
}

RuntimeHandle net_handle() {
  RuntimeCell& cell = net_cell();
  std::call_once(cell.once, [&] {
    auto runtime = build_net_runtime();
    cell.handle = runtime->handle();
    cell.owner.store(runtime.release());
  });
  return cell.handle;
}

namespace {
std::atomic<std::uint32_t> g_shutdown_flag{0};
}  // namespace

bool begin_shutdown() {
  std::uint32_t expected = 0;
  return g_shutdown_flag.compare_exchange_strong(expected, 1);
}

bool is_shutting_down() { return g_shutdown_flag.load(std::memory_order_acquire) != 0; }

void shutdown_runtimes(std::chrono::nanoseconds timeout) {
  std::unique_ptr<Runtime> worker(worker_cell().owner.exchange(nullptr));
  std::unique_ptr<Runtime> net(net_cell().owner.exchange(nullptr));
  if (!worker && !net) return;
  std::exception_ptr failure;
  const std::thread::id caller = std::this_thread::get_id();
  try {
    std::thread stopper([&] {
      set_thread_name("brel-shutdown");
      try {
        for (Runtime* runtime : {worker.get(), net.get()}) {
          if (runtime == nullptr) continue;
          (void)try_block_on(runtime->handle(), drain_tracked(), TaskContext{});
          runtime->shutdown(timeout, caller);
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    stopper.join();
  } catch (const std::system_error&) {
    fatal_stop("Failed to spawn runtime shutdown thread");
  }
  if (failure) std::rethrow_exception(failure);
}

bool shutdown_wait(asio::awaitable<void> operation, std::chrono::nanoseconds limit) {
  auto wrapped = [](asio::awaitable<void> op, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    auto outcome = co_await sync::timeout(d, std::move(op));
    co_return outcome.has_value();
  }(std::move(operation), limit);

  auto current = current_handle();
  if (!current) return block_on(global_handle(), std::move(wrapped));
  if (current->flavor() == Flavor::MultiThread) return block_on(*current, std::move(wrapped));

  bool finished = false;
  std::exception_ptr failure;
  try {
    std::thread waiter([&] {
      set_thread_name("brel-shutdown-wait");
      try {
        finished = block_on(global_handle(), std::move(wrapped));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    waiter.join();
  } catch (const std::system_error&) {
    fatal_stop("Failed to spawn shutdown wait thread");
  }
  if (failure) std::rethrow_exception(failure);
  return finished;
}

// ---------------------------------------------------------------------------------------
// Tasks

std::string JoinError::to_string() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return message.empty() ? std::string("task panicked") : fmt::format("task panicked: {}", message);
}

namespace detail {

JoinError join_error_from(std::exception_ptr error, bool abort_requested) {
  JoinError out;
  out.payload = error;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    out.message = e.what();
    out.kind = abort_requested && e.code() == asio::error::operation_aborted ? JoinError::Kind::Cancelled
                                                                              : JoinError::Kind::Panicked;
  } catch (const std::exception& e) {
    out.message = e.what();
    out.kind = JoinError::Kind::Panicked;
  } catch (...) {
    out.message = "unknown exception";
    out.kind = JoinError::Kind::Panicked;
  }
  if (out.kind == JoinError::Kind::Cancelled) out.payload = nullptr;
  return out;
}

void wait_finished(const RuntimeHandle& runtime, TaskCore& task) {
  if (runtime.is_current() && runtime.flavor() == Flavor::CurrentThread && !task.finished.is_set()) {
    fatal_stop("cannot block on a task from the thread of its own single-threaded runtime");
  }
  task.finished.wait_blocking();
}

}  // namespace detail

namespace {
struct TrackedTasks {
  std::mutex mutex;
  std::unique_ptr<std::vector<std::shared_ptr<detail::TaskCore>>> tasks;
};
TrackedTasks& tracked() {
  static TrackedTasks* set = new TrackedTasks;
  return *set;
}
}  // namespace

void spawn_tracked(asio::awaitable<void> task) {
  TrackedTasks& set = tracked();
  std::lock_guard lock(set.mutex);
  if (!set.tasks) set.tasks = std::make_unique<std::vector<std::shared_ptr<detail::TaskCore>>>();
  std::erase_if(*set.tasks, [](const auto& core) { return core->finished.is_set(); });
  set.tasks->push_back(spawn(worker_handle(), std::move(task)).core());
}

asio::awaitable<void> drain_tracked() {
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    TrackedTasks& set = tracked();
    std::lock_guard lock(set.mutex);
    if (!set.tasks) co_return;
    tasks.swap(*set.tasks);
  }
  for (auto& core : tasks) {
    if (!core->finished.is_set()) co_await core->finished.async_wait(asio::use_awaitable);
  }
}

}  // namespace brel_base::runtime
