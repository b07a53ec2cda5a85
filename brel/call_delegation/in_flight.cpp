#include "brel/call_delegation/in_flight.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/use_awaitable.hpp>

#include "brel-base/shutdown.h"
#include "brel-base/sync_event.h"

namespace brel::call_delegation::in_flight {

namespace sync = brel_base::sync;

namespace detail {
struct Record {};
}  // namespace detail

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const void*> calls;     // the calls under way
  std::vector<const void*> excluded;  // calls delivering on a thread inside brel_shutdown
  // The drain's wake-up: made by the drain when it has to wait, set (and dropped) by the
  // next change, so that calls pay for it only while the drain waits.
  std::shared_ptr<sync::Event> changed;

  // Under the lock.
  bool only_excluded_left() const {
    return std::all_of(calls.begin(), calls.end(), [&](const void* call) {
      return std::find(excluded.begin(), excluded.end(), call) != excluded.end();
    });
  }
  // Under the lock; the caller sets the returned event, if any, after unlocking.
  std::shared_ptr<sync::Event> take_changed() { return std::exchange(changed, nullptr); }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void erase_one(std::vector<const void*>& from, const void* what) {
  auto it = std::find(from.begin(), from.end(), what);
  if (it != from.end()) from.erase(it);
}

// Applies `edit` to the registry under its lock, then wakes the drain if it waits.
template <class Edit>
void change(Edit&& edit) {
  Registry& r = registry();
  std::shared_ptr<sync::Event> changed;
  {
    std::lock_guard lock(r.mutex);
    edit(r);
    changed = r.take_changed();
  }
  if (changed) changed->set();
}

asio::awaitable<void> wait_for_calls() {
  Registry& r = registry();
  for (;;) {
    std::shared_ptr<sync::Event> changed;
    {
      std::lock_guard lock(r.mutex);
      if (r.only_excluded_left()) co_return;
      if (!r.changed) r.changed = std::make_shared<sync::Event>();
      changed = r.changed;
    }
    co_await changed->async_wait(asio::use_awaitable);
  }
}

void register_drain_wait() {
  static std::once_flag once;
  std::call_once(once, [] { brel_base::shutdown::add_drain_wait("blocking calls", wait_for_calls); });
}

}  // namespace

Call::Call() : record_(std::make_shared<const detail::Record>()) {
  register_drain_wait();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.calls.push_back(record_.get());
}

Call::~Call() {
  change([&](Registry& r) { erase_one(r.calls, record_.get()); });
}

void Call::mark(callback::EventSink& sink) const { sink.set_call(record_); }

ShutdownCaller::ShutdownCaller() : delivering_(callback::delivering()) {
  if (delivering_ == nullptr) return;
  change([&](Registry& r) { r.excluded.push_back(delivering_); });
}

ShutdownCaller::~ShutdownCaller() {
  if (delivering_ == nullptr) return;
  change([&](Registry& r) { erase_one(r.excluded, delivering_); });
}

}  // namespace brel::call_delegation::in_flight
