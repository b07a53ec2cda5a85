#pragma once

// The host's callback as the library holds it: the event sink of a call.

#include <optional>

#include "brel/include/brel.h"

namespace brel::callback {

// Calls the host's function with the event first and the host's context second. The
// library never reads or frees the context.
class EventSink {
 public:
  EventSink(void* context, BrelEventFunction function) : context_(context), function_(function) {}
  void operator()(const BrelEvent* event) const { function_(event, context_); }

 private:
  void* context_;
  BrelEventFunction function_;
};

// No sink when the host passed no function.
inline std::optional<EventSink> box_callback(void* context, BrelEventFunction function) {
  if (function == nullptr) return std::nullopt;
  return EventSink(context, function);
}

}  // namespace brel::callback
