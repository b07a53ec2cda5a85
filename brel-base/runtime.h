// The library's asynchronous runtimes.
//
// A runtime is a pool of named threads running one Asio io_context; `RuntimeHandle` is a
// cheap, cloneable reference to one. Two process-wide runtimes exist, both built lazily:
// the worker runtime (operations run there, blocking exports wait for it) and the network
// runtime (server connections). Both are sized from one thread budget.
//
// Tasks are `asio::awaitable` coroutines started with `spawn`, which returns a join handle
// (join, abort, detach). Every task runs on its own strand of the runtime, behind an
// executor that installs the task's context (BREL_CONTEXT, see runtime_context.h) around
// each handler, so a coroutine sees its context after every suspension. A spawned task
// inherits the context of the task that spawned it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "brel-base/runtime_context.h"
#include "brel-base/runtime_fatal.h"
#include "brel-base/sync_event.h"
#include "brel-base/waker.h"

namespace brel_base::runtime {

// ---------------------------------------------------------------------------------------
// Thread budget

// How the worker runtime is built when it does not exist yet.
struct RuntimeSettings {
  // Replaces the default worker share when present and non-zero.
  std::optional<std::uint64_t> worker_threads;
  // Stored as the process's network thread count when present and non-zero.
  std::optional<std::uint64_t> net_threads;
  // 0: none given; otherwise the blocking share becomes this count plus 1.
  std::uint64_t blocking_threads = 0;
  // How long an idle blocking thread stays alive.
  std::uint64_t keep_alive_secs = 10;
};

// The four shares of the thread budget.
struct ThreadCounts {
  std::uint64_t worker = 0;
  std::uint64_t blocking = 0;
  std::uint64_t net = 0;
  std::uint64_t io = 0;
  friend bool operator==(const ThreadCounts&, const ThreadCounts&) = default;
};

// A decimal whole number from the environment: optional single "+", then ASCII digits
// only; nothing when absent, malformed, overflowing or 0.
std::optional<std::uint64_t> read_usize_env(const char* name);

// The processors available to the process (at least 1).
std::uint64_t processor_count();

// worker = max(processors, 2), blocking 3, net 2 (or BREL_NET_THREADS, or the stored
// network thread count), io = max(the I/O pool's default size, 2).
ThreadCounts default_thread_counts();

// Scales the shares down to the process's thread limit (BREL_MAX_THREADS, else the limit
// set by `set_thread_limit`), with a floor of 2 threads per share.
ThreadCounts apply_thread_budget(ThreadCounts counts);
// The same with an explicit limit (no limit when absent or 0).
ThreadCounts apply_thread_budget(ThreadCounts counts, std::optional<std::uint64_t> limit);

// Stores the process's thread limit once; true when this call stored it.
bool set_thread_limit(std::uint64_t limit);

// The I/O pool's size setting. The pool (brel-io) reads it when it is created.
//
// The pool's own size: BREL_IO_POOL_THREADS (surrounding blanks ignored, optional "+",
// 1 to 128), else min(2 x available parallelism, 16). An invalid value is reported once
// on standard error and the default applies.
std::uint64_t io_pool_default_size();
// Stores max(threads, 1) as the pool's thread count unless a count was stored before;
// true when this call stored it.
bool set_io_pool_threads(std::uint64_t threads);
// The stored count, if any.
std::optional<std::uint64_t> io_pool_threads();

namespace detail {
// The pool size a BREL_IO_POOL_THREADS text asks for, or why it is refused (the text of
// the standard-error line between "brel-io: " and "; using the default pool size instead").
std::expected<std::uint64_t, std::string> parse_io_pool_threads(std::string_view text);
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Runtimes

enum class Flavor { MultiThread, CurrentThread };

// The parameters a runtime was built with.
struct RuntimeInfo {
  std::string name;
  Flavor flavor = Flavor::MultiThread;
  std::uint64_t worker_threads = 1;
  std::uint64_t max_blocking_threads = 1;
  std::chrono::seconds keep_alive{10};
};

namespace detail {
// The io_context of a runtime, able to destroy its pending handlers once its threads are
// gone.
class RuntimeContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_pending() { shutdown(); }
};

// Called by a runtime thread as it starts a task's handler: a thread watching the
// context for posts hands the watch to a sleeping thread, and otherwise, when no other
// thread is looking for work, one sleeping thread is woken, so that work arriving in a
// burst keeps spreading over the threads while this one is busy.
void handler_starting() noexcept;

struct RuntimeState {
  RuntimeContext io;
  RuntimeInfo info;
  std::atomic<bool> stopped{false};
};
}  // namespace detail

class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeState> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  Flavor flavor() const { return state_->info.flavor; }
  const RuntimeInfo& info() const { return state_->info; }
  bool is_stopped() const { return state_->stopped.load(std::memory_order_acquire); }
  asio::io_context& context() const { return state_->io; }
  asio::io_context::executor_type executor() const { return state_->io.get_executor(); }

  // A fresh strand of this runtime that runs every handler inside `context`.
  asio::any_io_executor task_executor(TaskContext context) const;

  // Whether the calling thread is one of this runtime's threads.
  bool is_current() const;

  const std::shared_ptr<detail::RuntimeState>& state() const { return state_; }
  friend bool operator==(const RuntimeHandle& a, const RuntimeHandle& b) {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::RuntimeState> state_;
};

// Owns a runtime's threads. Building starts them; `shutdown` stops them.
class Runtime {
 public:
  struct Config {
    Flavor flavor = Flavor::MultiThread;
    std::uint64_t worker_threads = 1;
    std::uint64_t max_blocking_threads = 1;
    std::chrono::seconds keep_alive{10};
    // Gives each new thread its name (at most 15 characters are kept).
    std::function<std::string()> thread_name;
  };

  // Nothing when a thread cannot be started.
  static std::unique_ptr<Runtime> build(Config config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const { return RuntimeHandle(state_); }

  // Stops the runtime: no handler starts any more; waits at most `timeout` for the
  // threads to end. Once all have ended the tasks still pending are destroyed: here when
  // they ended in time, else by the last thread to end. `caller`, when it is one of this
  // runtime's threads (a handler of it asked for the shutdown), is not waited for: it
  // cannot end before the shutdown returns. True when all threads ended in time.
  bool shutdown(std::chrono::nanoseconds timeout, std::thread::id caller = {});

 private:
  struct Threads;
  Runtime(std::shared_ptr<detail::RuntimeState> state, std::unique_ptr<Threads> threads);
  std::shared_ptr<detail::RuntimeState> state_;
  std::unique_ptr<Threads> threads_;
};

// The runtime the calling thread is one of the threads of, if any.
std::optional<RuntimeHandle> current_handle();

// The runtime the calling thread runs in, else the worker runtime (built on first use).
RuntimeHandle worker_handle();
// The same; a worker runtime built by this call uses the given settings.
RuntimeHandle worker_handle_with_settings(const RuntimeSettings& settings);
// The worker runtime, whatever runtime the calling thread runs in.
RuntimeHandle global_handle();
// The network runtime (built on first use).
RuntimeHandle net_handle();

// The shutdown flag: set once by `begin_shutdown`, never cleared.
bool begin_shutdown();
bool is_shutting_down();

// Takes both process-wide runtimes out of their cells and stops them on a thread named
// "brel-shutdown": for each, drains the tracked tasks, then stops it waiting at most
// `timeout`. Handles obtained later refer to stopped runtimes. Called on a thread of one
// of them, that thread is not waited for.
void shutdown_runtimes(std::chrono::nanoseconds timeout);

// Blocks the calling thread on `operation` for at most `timeout`: true when it finished in
// time, false when the time ran out first (it is then cancelled and abandoned). From a
// plain thread the operation runs on the worker runtime; from a thread of a
// multi-threaded runtime on that runtime; from a single-threaded runtime's thread it runs
// on the worker runtime while a thread named "brel-shutdown-wait" waits for it.
bool shutdown_wait(asio::awaitable<void> operation, std::chrono::nanoseconds timeout);

// ---------------------------------------------------------------------------------------
// Tasks

// Why a joined task gave no value.
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;
  std::exception_ptr payload;  // the exception that ended a panicked task

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panicked; }
  // "task was cancelled" or "task panicked: {message}".
  std::string to_string() const;
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

// An executor wrapper that installs a task's context in the thread's slot around every
// function it runs and restores the previous slot value afterwards.
template <typename Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, TaskContext context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const TaskContext& task_context() const noexcept { return context_; }

  template <typename Property>
  auto query(const Property& p) const noexcept
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), context_};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), context_};
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute(Invoker<std::decay_t<Function>>{context_, std::forward<Function>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <typename F>
  struct Invoker {
    TaskContext context;
    F function;
    void operator()() {
      detail::handler_starting();
      detail::ContextSlotGuard guard(&context);
      std::move(function)();
    }
  };

  Inner inner_;
  TaskContext context_;
};

namespace detail {

// The executor a task runs on, kept only while the runtime's execution context lives.
struct TaskExecutor {
  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;
};

// Registered with the context in place of a handler: whoever destroys it (the task's end,
// or the context's shutdown, whichever comes first) empties the cell while the context
// still exists.
class ForgetExecutor {
 public:
  explicit ForgetExecutor(std::shared_ptr<TaskExecutor> cell) : cell_(std::move(cell)) {}
  ForgetExecutor(ForgetExecutor&&) noexcept = default;
  ForgetExecutor(const ForgetExecutor&) = delete;
  ForgetExecutor& operator=(const ForgetExecutor&) = delete;
  ForgetExecutor& operator=(ForgetExecutor&&) = delete;
  ~ForgetExecutor() {
    if (!cell_) return;
    std::lock_guard lock(cell_->mutex);
    cell_->executor.reset();
  }
  void operator()() {}

 private:
  std::shared_ptr<TaskExecutor> cell_;
};

// The type-independent part of a spawned task. A join handle may outlive the runtime:
// the task's executor is then gone (it must not be destroyed after its context).
struct TaskCore {
  std::shared_ptr<TaskExecutor> executor = std::make_shared<TaskExecutor>();
  waker::Waker executor_lifetime;
  asio::cancellation_signal cancel;
  std::atomic<bool> abort_requested{false};
  sync::Event finished;
  virtual ~TaskCore() = default;

  void set_executor(const asio::any_io_executor& ex) {
    {
      std::lock_guard lock(executor->mutex);
      executor->executor = ex;
    }
    executor_lifetime = waker::Waker::from_handler(asio::bind_executor(ex, ForgetExecutor(executor)));
  }

  // Calls `on_end(std::error_code)` on the task's executor once the task has ended; at
  // once, on the calling thread, when the task has no executor (it never ran on a live
  // runtime, so it has ended).
  template <typename OnEnd>
  void when_finished(OnEnd on_end) {
    const bool waiting = with_executor([&](const asio::any_io_executor& ex) {
      finished.async_wait(asio::bind_executor(ex, on_end));
    });
    if (!waiting) on_end(std::error_code{});
  }

  // Runs `use` on the task's executor while its context lives; false (nothing run) when
  // the task never got one or its runtime is gone.
  template <typename Use>
  bool with_executor(Use&& use) {
    std::lock_guard lock(executor->mutex);
    if (!executor->executor) return false;
    use(*executor->executor);
    return true;
  }
};

template <typename T>
struct TaskState : TaskCore {
  std::mutex mutex;
  bool completed = false;
  std::optional<JoinResult<T>> result;

  void complete(JoinResult<T> outcome) {
    {
      std::lock_guard lock(mutex);
      if (completed) return;
      completed = true;
      result.emplace(std::move(outcome));
    }
    finished.set();
  }

  JoinResult<T> take() {
    std::lock_guard lock(mutex);
    if (!result) return std::unexpected(JoinError{JoinError::Kind::Cancelled, "result already taken", {}});
    JoinResult<T> out = std::move(*result);
    result.reset();
    return out;
  }
};

JoinError join_error_from(std::exception_ptr error, bool abort_requested);

// The completion of a spawned task's coroutine. Destroyed without being called (its
// runtime stopped before the task finished), it reports the task as cancelled.
template <typename T>
struct SpawnCompletion {
  std::shared_ptr<TaskState<T>> state;

  explicit SpawnCompletion(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
  SpawnCompletion(SpawnCompletion&&) noexcept = default;
  SpawnCompletion& operator=(SpawnCompletion&&) = delete;
  ~SpawnCompletion() {
    if (state) state->complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}, {}}));
  }

  void operator()(std::exception_ptr error) {
    auto s = std::move(state);
    if (error) {
      s->complete(std::unexpected(join_error_from(error, s->abort_requested.load())));
    } else {
      // A task ending normally has stored its result already; this is a no-op then.
      s->complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}, {}}));
    }
  }
};

template <typename T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->complete(JoinResult<void>{});
  } else {
    state->complete(JoinResult<T>(co_await std::move(task)));
  }
}

}  // namespace detail

// A spawned task. Dropping the handle detaches the task (it keeps running).
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_->finished.is_set(); }

  // Waits for the task and takes its result (once).
  asio::awaitable<JoinResult<T>> join() {
    auto state = state_;
    // A finished task's result is taken without suspending.
    if (!state->finished.is_set()) co_await state->finished.async_wait(asio::use_awaitable);
    co_return state->take();
  }

  // The same from a plain thread (never from a thread of the task's runtime).
  JoinResult<T> join_blocking() {
    state_->finished.wait_blocking();
    return state_->take();
  }

  // Requests cancellation: the operation the task waits on is cancelled and the task
  // ends at its next suspension; its join then reports Cancelled. A task that finished
  // first keeps its result.
  void abort() const {
    auto state = state_;
    if (!state || state->finished.is_set()) return;
    state->abort_requested.store(true);
    state->with_executor([&](const asio::any_io_executor& ex) {
      asio::post(ex, [state] { state->cancel.emit(asio::cancellation_type::all); });
    });
  }

  // Lets the task run on without anyone joining it.
  void detach() { state_.reset(); }

  std::shared_ptr<detail::TaskCore> core() const { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `runtime` inside `context`. On a stopped runtime the task does not
// start and its join reports Cancelled.
template <typename T>
JoinHandle<T> spawn_with_context(const RuntimeHandle& runtime, TaskContext context,
                                 asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  if (runtime.is_stopped()) {
    state->complete(std::unexpected(JoinError{JoinError::Kind::Cancelled, "runtime is shut down", {}}));
    return JoinHandle<T>(state);
  }
  const asio::any_io_executor executor = runtime.task_executor(std::move(context));
  state->set_executor(executor);
  auto slot = state->cancel.slot();
  asio::co_spawn(executor, detail::run_task<T>(std::move(task), state),
                 asio::bind_cancellation_slot(slot, detail::SpawnCompletion<T>(state)));
  return JoinHandle<T>(std::move(state));
}

// Starts `task` on `runtime`; it inherits the context of the calling task, if any.
template <typename T>
JoinHandle<T> spawn(const RuntimeHandle& runtime, asio::awaitable<T> task) {
  return spawn_with_context(runtime, try_current_context(), std::move(task));
}

// Starts `task` on the runtime the caller runs in (else the worker runtime).
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return spawn(worker_handle(), std::move(task));
}

namespace detail {
// Blocks the calling thread until the task has finished. On a thread of the task's own
// multi-threaded runtime it keeps running that runtime's handlers meanwhile.
void wait_finished(const RuntimeHandle& runtime, TaskCore& task);
}  // namespace detail

// Runs `task` to completion on `runtime` and blocks the calling thread until then. The
// task runs inside `context` (by default the caller's).
template <typename T>
JoinResult<T> try_block_on(const RuntimeHandle& runtime, asio::awaitable<T> task,
                           TaskContext context = try_current_context()) {
  auto handle = spawn_with_context(runtime, std::move(context), std::move(task));
  detail::wait_finished(runtime, *handle.core());
  return handle.join_blocking();
}

// As try_block_on; a task that ends in a fatal stop or cannot run stops the process.
template <typename T>
T block_on(const RuntimeHandle& runtime, asio::awaitable<T> task,
           TaskContext context = try_current_context()) {
  auto result = try_block_on(runtime, std::move(task), std::move(context));
  if (!result) fatal_stop(result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `task` inside `context` and completes with its result (the scope of BREL_CONTEXT):
// the task runs as a child on the caller's runtime; a fatal stop in it is raised again
// in the caller.
template <typename T>
asio::awaitable<T> with_context(TaskContext context, asio::awaitable<T> task) {
  auto handle = spawn_with_context(worker_handle(), std::move(context), std::move(task));
  auto result = co_await handle.join();
  if (!result) {
    if (result.error().payload) std::rethrow_exception(result.error().payload);
    fatal_stop(result.error().to_string());
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Adds a background task to the process-wide tracked set (spawned on the runtime the
// caller runs in, else the worker runtime, with the caller's context).
void spawn_tracked(asio::awaitable<void> task);
// Completes when every task tracked so far has finished (results are discarded).
asio::awaitable<void> drain_tracked();

}  // namespace brel_base::runtime
