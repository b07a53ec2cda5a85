#include "brel/call_delegation/async.h"

namespace brel::call_delegation {

namespace rt = brel_base::runtime;

void spawn_detached(asio::awaitable<std::int32_t> task) {
  auto handle = rt::worker_handle();
  rt::spawn_with_context(handle, rt::try_current_context(), std::move(task)).detach();
}

}  // namespace brel::call_delegation
