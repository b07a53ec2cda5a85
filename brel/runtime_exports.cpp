// Exports that configure the library's process-wide resources and shut it down.
#include "brel/include/brel.h"

#include "brel-base/allocator/allocator.h"
#include "brel-base/runtime.h"
#include "brel-base/shutdown.h"

namespace {
constexpr int32_t kShutDown = 193;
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
  return brel_base::shutdown::library_shutdown() ? 0 : kShutDown;
}

}  // extern "C"
