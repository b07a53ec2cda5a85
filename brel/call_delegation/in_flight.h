#pragma once

// The blocking calls under way: from just before their shutdown check until they return.
// The shutdown's drain waits for them (within the drain's limit), so that a call that
// passed the check runs on while the shutdown drains. A call whose host function is
// running on the thread that shuts the library down (brel_shutdown from inside an event
// callback) is not waited for: it cannot return before that callback does.

#include <memory>

#include "brel/callback.h"

namespace brel::call_delegation::in_flight {

namespace detail {
struct Record;
}

// One blocking call, registered while the object lives (on the calling thread's stack).
class Call {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Ties the sink to this call: while the host's function runs for one of its events, the
  // thread is known to deliver this call's events.
  void mark(callback::EventSink& sink) const;

 private:
  std::shared_ptr<const detail::Record> record_;
};

// Held by brel_shutdown while it runs: the call whose event the calling thread is
// delivering, if any, is not waited for meanwhile.
class ShutdownCaller {
 public:
  ShutdownCaller();
  ~ShutdownCaller();
  ShutdownCaller(const ShutdownCaller&) = delete;
  ShutdownCaller& operator=(const ShutdownCaller&) = delete;

 private:
  const void* delivering_;
};

}  // namespace brel::call_delegation::in_flight
