// Exports that configure the library's process-wide resources and shut it down.
#include "brel/include/brel.h"

#include "brel-base/allocator/allocator.h"
#include "brel-base/runtime.h"
#include "brel-base/shutdown.h"
#include "brel-storage/maintenance.h"
#include "brel/call_delegation/in_flight.h"

namespace {
constexpr int32_t kShutDown = 193;

// The shutdown's waits. BREL_TEST_SHUTDOWN_LIMIT_MS (milliseconds) shortens both the drain
// and the runtime stop for tests that run past them; hosts leave it unset.
brel_base::shutdown::Bounds shutdown_bounds() {
  brel_base::shutdown::Bounds bounds;
  if (auto ms = brel_base::runtime::read_usize_env("BREL_TEST_SHUTDOWN_LIMIT_MS")) {
    bounds.drain = bounds.runtimes = std::chrono::milliseconds(*ms);
  }
  return bounds;
}
}  // namespace

extern "C" {

BREL_API int32_t brel_set_allocator(BrelAllocFn alloc, BrelAllocZeroedFn alloc_zeroed,
                                    BrelReallocFn realloc_fn, BrelFreeFn free_fn) {
  if (alloc == nullptr || alloc_zeroed == nullptr || realloc_fn == nullptr || free_fn == nullptr) {
    return 1;
  }
  brel_base::allocator::HostAllocator host{alloc, alloc_zeroed, realloc_fn, free_fn};
  return brel_base::allocator::set_host_allocator(host) ? 0 : 1;
}

BREL_API int32_t brel_set_thread_limit(uint64_t limit) {
  return brel_base::runtime::set_thread_limit(limit) ? 0 : 1;
}

BREL_API int32_t brel_shutdown(void) {
  // Called from inside an event callback, the callback's own call cannot end before this
  // returns: the drain does not wait for it.
  const brel::call_delegation::in_flight::ShutdownCaller caller;
  // The stores' evictors and compactors start no new run once the shutdown begins.
  brel_storage::maintenance::stop_all();
  return brel_base::shutdown::library_shutdown(shutdown_bounds()) ? 0 : kShutDown;
}

}  // extern "C"
