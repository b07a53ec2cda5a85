// The repository family's maintenance operations: flush (wait for the background work of
// earlier calls), release (forget the cached stores of a repository path) and garbage
// collection (the local immutable store's compaction and eviction, run once within the
// call, with progress events).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/hand_back.h"
#include "brel-storage/immutable_store.h"
#include "brel/error_detail.h"
#include "brel/maintenance_observer.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace es = brel_error_set;
namespace rp = brel_revision::repository;

namespace {

constexpr std::string_view kMaintenanceTarget = "brel_storage::maintenance";

// The store's progress reports as the call's events (kinds 223 to 228).
class ObservedProgress final : public brel_storage::EvictionProgress {
 public:
  explicit ObservedProgress(std::shared_ptr<MaintenanceObserver> observer) : observer_(std::move(observer)) {}
  void started(std::uint64_t target) override { observer_->eviction_begin(target); }
  void bucket_evicted(std::uint64_t removed) override { observer_->eviction_progress(removed); }
  void finished(std::uint64_t total) override { observer_->eviction_end(total); }
  void compaction_started(std::uint64_t target) override { observer_->compaction_begin(target); }
  void compaction_progress(std::uint64_t bytes) override { observer_->compaction_progress(bytes); }
  void compaction_finished(std::uint64_t total) override { observer_->compaction_end(total); }

 private:
  std::shared_ptr<MaintenanceObserver> observer_;
};

asio::awaitable<BrelErrorDetail> flush_work() {
  co_await rp::hand_back::wait_for_background_tasks();
  co_return brel::error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> release_work(std::string repository_path) {
  // What earlier calls left to write reaches the stores' files before they are let go.
  co_await rp::hand_back::wait_for_pending_writes();
  rp::hand_back::release(std::filesystem::path(std::move(repository_path)));
  co_return brel::error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> gc_work(rp::RepositoryRef repository) {
  auto dot_dir = repository->repository_path();
  if (!dot_dir) {
    co_return brel::error_detail::error_detail(es::Traced<es::InvalidArguments>::make(es::InvalidArguments{dot_dir.error()}));
  }
  auto reading = brel_io::detail::run_blocking([dir = *dot_dir] { return rp::load_config(dir); });
  auto config = co_await std::move(reading);
  if (!config) co_return brel::error_detail::error_detail(config.error());

  // Compaction works on pack bytes and so against max_size; eviction on index entries and
  // so against max_capacity: the pairing of the store's own maintenance. (The other
  // pairing compacted a store down to max_capacity bytes, 2 MB by default, and never
  // evicted.)
  const std::uint64_t compaction_limit = config->store ? config->store->max_size.value_or(0) : 0;
  const std::uint64_t eviction_limit = config->store ? config->store->max_capacity.value_or(0) : 0;

  const auto context = runtime::ExecutionContext::try_current();
  const bool sync = context && context->globals()->sync_data != 0;
  brel_storage::EvictionProgressRef progress;
  if (auto observer = make_maintenance_observer()) progress = std::make_shared<ObservedProgress>(std::move(observer));

  const brel_storage::ImmutableStoreRef& store = repository->immutable_store;
  auto resuming = store->compaction_resume_point();
  std::optional<std::uint64_t> resume = co_await std::move(resuming);

  if (compaction_limit != 0) {
    for (;;) {
      auto step = store->compact(compaction_limit, resume, sync, progress);
      auto stepped = co_await std::move(step);
      if (!stepped) {
        BREL_LOG_WARN(kMaintenanceTarget, "Store compactor failed: {}", stepped.error().to_string());
        break;
      }
      if (!*stepped) {
        BREL_LOG_DEBUG(kMaintenanceTarget, "Store compactor finished");
        break;
      }
      BREL_LOG_DEBUG(kMaintenanceTarget, "Store compactor completed a step, now at {}", **stepped);
      resume = *stepped;
    }
    BREL_LOG_DEBUG(kMaintenanceTarget, "Store compactor done");
  }
  if (eviction_limit != 0) {
    // The store's eviction has no failure result: whatever it could not evict stays.
    auto evicting = store->evict(eviction_limit, sync, progress);
    (void)co_await std::move(evicting);
    BREL_LOG_DEBUG(kMaintenanceTarget, "Store evictor done");
  }
  co_return brel::error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryFlushArgs>::run(
    call_delegation::CallInput<BrelRepositoryFlushArgs> input) {
  const call::RemoteCommand command{"RepositoryFlush", "{}"};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  // Opens no repository and does not look at the repository path.
  auto operation = call::run_plain_operation(std::move(input.globals), std::move(input.sink),
                                             "brel::repository::flush", "BrelRepositoryFlushArgs",
                                             [] { return flush_work(); });
  co_return co_await std::move(operation);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryReleaseArgs>::run(
    call_delegation::CallInput<BrelRepositoryReleaseArgs> input) {
  const call::RemoteCommand command{"RepositoryRelease", "{}"};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  // The path exactly as the caller gave it: entries are cached under the text the opening
  // call resolved, and release does not resolve it again.
  std::string path(input.globals.text(&BrelGlobals::repository_path));
  // Built in its own statement: g++ 12 destroys a capturing lambda inside co_await twice.
  auto operation = call::run_plain_operation(std::move(input.globals), std::move(input.sink),
                                             "brel::repository::release", "BrelRepositoryReleaseArgs",
                                             [path = std::move(path)] { return release_work(path); });
  co_return co_await std::move(operation);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryGcArgs>::run(
    call_delegation::CallInput<BrelRepositoryGcArgs> input) {
  const call::RemoteCommand command{"RepositoryGc", "{}"};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  call::RepositoryOperation operation{"brel::repository::gc", "BrelRepositoryGcArgs", true,
                                      [](rp::RepositoryRef repository) { return gc_work(std::move(repository)); }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
