#include "brel-base/shutdown.h"

#include <mutex>
#include <utility>
#include <vector>

#include "brel-base/allocator/allocator.h"
#include "brel-base/log.h"
#include "brel-base/runtime.h"

namespace brel_base::shutdown {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, DrainWait>> drain_waits;
  std::function<void()> connection_close;
  std::function<void()> service_reaper;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void add_drain_wait(std::string name, DrainWait wait) {
  std::lock_guard lock(registry().mutex);
  registry().drain_waits.emplace_back(std::move(name), std::move(wait));
}

void set_connection_close(std::function<void()> close_all) {
  std::lock_guard lock(registry().mutex);
  registry().connection_close = std::move(close_all);
}

void set_service_reaper(std::function<void()> reap_exited) {
  std::lock_guard lock(registry().mutex);
  registry().service_reaper = std::move(reap_exited);
}

asio::awaitable<void> drain_operation() {
  std::vector<DrainWait> waits;
  {
    std::lock_guard lock(registry().mutex);
    for (auto& [name, wait] : registry().drain_waits) waits.push_back(wait);
  }
  // Start every wait first so they run together, then await them all.
  std::vector<runtime::JoinHandle<void>> running;
  running.reserve(waits.size());
  auto here = runtime::worker_handle();
  for (auto& wait : waits) running.push_back(runtime::spawn(here, wait()));
  for (auto& task : running) (void)co_await task.join();
}

bool library_shutdown(const Bounds& bounds) {
  if (!runtime::begin_shutdown()) {
    BREL_LOG_WARN("brel", "Shutdown was already called");
    return false;
  }
  if (!runtime::shutdown_wait(drain_operation(), bounds.drain)) {
    BREL_LOG_WARN("brel", "Timed out draining during shutdown; in-flight edits or writes may be incomplete");
  }
  std::function<void()> close_connections;
  std::function<void()> reap_services;
  {
    std::lock_guard lock(registry().mutex);
    close_connections = registry().connection_close;
    reap_services = registry().service_reaper;
  }
  if (close_connections) close_connections();
  runtime::shutdown_runtimes(bounds.runtimes);
  allocator::finalize_default();
  if (reap_services) reap_services();
  return true;
}

}  // namespace brel_base::shutdown
