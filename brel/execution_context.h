#pragma once

// The per-operation execution context: the call's event relay, its options (Globals) and
// a little per-call state, shared by reference count and held in the task-local slot
// BREL_CONTEXT while the operation's tasks run. Any code in those tasks reads the call's
// options and sends events to the host through it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "brel-base/runtime_context.h"
#include "brel/include/brel.h"
#include "brel/interface.h"
#include "brel/relay.h"

namespace brel_storage {
struct FragmentWriteCounts;
class WriteTracker;
}

namespace brel::runtime {

// The counts a branch push gathers for its branchPushStats event. `counting` is whether
// the call asked for statistics when the record was made.
struct PushStats {
  std::atomic<std::uint64_t> deduplicated{0};
  std::atomic<std::uint64_t> copied{0};
  std::atomic<std::uint64_t> put{0};
  std::atomic<std::uint64_t> progress{0};  // the push's own progress, not reported
  bool counting = false;
};

// The library's own copy of the host's globals record: the six texts are owned
// NUL-terminated copies, every other field is copied by value.
class Globals {
 public:
  // Empty texts, zero numbers, false flags.
  Globals();
  static interface::CopyResult<Globals> copy_from(const BrelGlobals& host);
  interface::CopyResult<Globals> clone() const;

  Globals(Globals&& other) noexcept;
  Globals& operator=(Globals&& other) noexcept;
  Globals(const Globals&) = delete;
  ~Globals();

  // The record with the library's texts; valid while this object lives.
  const BrelGlobals& record() const { return record_; }
  const BrelGlobals* operator->() const { return &record_; }

  // The interval between periodic progress events: 100 ms when event_interval_ms is 0,
  // at least 10 ms otherwise.
  std::uint64_t event_interval_ms() const;

  // One of the six texts as bytes.
  std::string_view text(BrelText BrelGlobals::*field) const;
  // Replaces one of the six texts by an owned text, releasing the previous one.
  void replace_text(BrelText BrelGlobals::*field, interface::OwnedText text);

 private:
  BrelGlobals record_;
};

class ExecutionContext {
 public:
  // Builds the context of a host call: publishes the call's file-count and
  // compression-task limits, gives the call a fresh random correlation id when it has
  // none, and hands the id's text to the relay.
  static std::shared_ptr<ExecutionContext> make(Globals globals, relay::Relay relay);

  // The context of the running task. A fatal stop outside a context scope, or when the
  // scope holds something else.
  static std::shared_ptr<ExecutionContext> current();
  // The same; none when the task has no context or one of another type.
  static std::shared_ptr<ExecutionContext> try_current();

  // The value to install as the BREL_CONTEXT scope of an operation's task.
  static brel_base::runtime::TaskContext as_task_context(std::shared_ptr<ExecutionContext> context);

  const Globals& globals() const { return globals_; }
  relay::Relay& relay() { return relay_; }
  const relay::Relay& relay() const { return relay_; }
  std::uint32_t mode() const { return mode_; }
  bool flag() const { return flag_; }

  // Sends one event through the relay; dropped (and released) when the stream is closed.
  void send_event(const BrelEvent& event, relay::KeepAlive keep_alive = {}) const;
  void emit(const BrelEvent& event) const { send_event(event); }
  void send_event_with_buffer(const BrelEvent& event, relay::KeepAlive buffer) const {
    send_event(event, std::move(buffer));
  }
  // A strong sender that keeps the call's stream open after the call finished.
  std::optional<relay::StrongSender> sender() const { return relay_.sender(); }

  // The correlation id as it may be written into a log line (control characters escaped).
  std::string log_correlation_id() const { return relay::escape_for_log(relay_.correlation_id()); }

  // Runs f on the scratch text, one holder at a time.
  template <typename F>
  decltype(auto) with_scratch(F&& f) {
    std::lock_guard lock(scratch_mutex_);
    return std::forward<F>(f)(scratch_);
  }

  // The call's statistics collector, made on first use and shared afterwards; none when
  // the call did not ask for statistics (stats == 0).
  template <typename T>
  std::shared_ptr<T> statistics() {
    if (globals_->stats == 0) return nullptr;
    return lazy<T>(stats_);
  }
  // The call's fragment-write counters: one record per context, made on first use.
  std::shared_ptr<brel_storage::FragmentWriteCounts> write_counts();
  // The call's push statistics: one record per context, made on first use.
  std::shared_ptr<PushStats> push_stats();

  // Sends one branchPushStats event with the push statistics of the running task's
  // context; nothing without one.
  static void emit_push_stats();
  // At the start of a branch push: with statistics off, sends the event now (so that every
  // push sends exactly one) and returns false; true when statistics are on and the push
  // must call emit_push_stats when it ends.
  static bool report_push_stats_early();

  // The second per-call object, made on first use and shared afterwards.
  template <typename T>
  std::shared_ptr<T> shared_object() {
    return lazy<T>(object_);
  }

  ExecutionContext(Globals globals, relay::Relay relay, std::uint32_t mode);

 private:
  struct LazySlot {
    std::once_flag once;
    std::shared_ptr<void> value;
    const std::type_info* type = nullptr;
  };
  template <typename T>
  std::shared_ptr<T> lazy(LazySlot& slot) {
    std::call_once(slot.once, [&] {
      slot.value = std::make_shared<T>();
      slot.type = &typeid(T);
    });
    if (*slot.type != typeid(T)) lazy_type_mismatch();
    return std::static_pointer_cast<T>(slot.value);
  }
  [[noreturn]] static void lazy_type_mismatch();

  relay::Relay relay_;
  Globals globals_;
  std::mutex scratch_mutex_;
  std::string scratch_;
  LazySlot stats_;
  LazySlot object_;
  LazySlot write_counts_;
  LazySlot push_stats_;
  std::uint32_t mode_;
  bool flag_ = false;
};

// Sends one event through the current context's relay (a fatal stop outside a context).
void send_event(const BrelEvent& event);

// A context for work without a host call of its own: empty globals, a relay without
// channel (every event is dropped), mode 5.
std::shared_ptr<ExecutionContext> new_task_context();

// Reports a failure of the service-process path as an error event: the text is logged at
// level 5 under "brel_revision::relay" and sent with its code (32 service unavailable,
// -1 internal).
void relay_error(const ExecutionContext& context, std::int32_t code, std::string_view text);

// A new write tracker for content writes of the running call. With `report_fragments`
// the tracker carries the observer that sends one fragmentWrite event (kind 113) for each
// fragment stored or found stored, through the context of the task that reports it (a
// report made outside an operation sends nothing); without, it carries no observer.
std::shared_ptr<brel_storage::WriteTracker> new_write_tracker(bool report_fragments);

// Sends a log record produced inside an operation to that operation's host as a log
// event; outside an operation nothing happens.
void forward_log_record(std::uint32_t level, std::string_view message);

// A random version-4 UUID as 36 lower-case characters with hyphens.
std::string random_uuid();

}  // namespace brel::runtime
