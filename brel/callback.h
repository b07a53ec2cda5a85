#pragma once

// The host's callback as the library holds it: the event sink of a call.

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "brel/include/brel.h"

namespace brel::callback {

namespace detail {
// The call whose event the host's function is handling on this thread, if it was named.
inline thread_local const void* t_delivering = nullptr;
}  // namespace detail

// Calls the host's function with the event first and the host's context second. The
// library never reads or frees the context.
class EventSink {
 public:
  EventSink(void* context, BrelEventFunction function) : context_(context), function_(function) {}

  void operator()(const BrelEvent* event) const {
    if (completed_ && event->kind == BREL_EVENT_COMPLETE) completed_->store(event->data.complete.status);
    const void* outer = std::exchange(detail::t_delivering, call_.get());
    function_(event, context_);
    detail::t_delivering = outer;
  }

  // Names the call this sink delivers for; the sink keeps the name alive.
  void set_call(std::shared_ptr<const void> call) { call_ = std::move(call); }
  // Where the status of the complete event goes as the host is handed it (kNoComplete
  // until then): a blocking call returns exactly that status.
  static constexpr std::int32_t kNoComplete = INT32_MIN;
  void record_complete(std::shared_ptr<std::atomic<std::int32_t>> status) { completed_ = std::move(status); }

 private:
  void* context_;
  BrelEventFunction function_;
  std::shared_ptr<const void> call_;
  std::shared_ptr<std::atomic<std::int32_t>> completed_;
};

// The call (as named with set_call) whose event the host's function is handling on the
// calling thread; null outside the host's function or for an unnamed call.
inline const void* delivering() { return detail::t_delivering; }

// No sink when the host passed no function.
inline std::optional<EventSink> box_callback(void* context, BrelEventFunction function) {
  if (function == nullptr) return std::nullopt;
  return EventSink(context, function);
}

}  // namespace brel::callback
