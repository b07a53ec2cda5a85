#include "brel-revision/repository/stores.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <asio/this_coro.hpp>

#include "brel-base/log.h"
#include "brel-base/sync.h"
#include "brel-io/blocking.h"
#include "brel-revision/shared_store.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/local/mutable_store.h"
#include "brel-storage/maintenance.h"

namespace brel_revision::repository {

namespace es = brel_error_set;
namespace local = brel_storage::local;
using brel_storage::ImmutableStoreRef;
using brel_storage::MutableStoreRef;

namespace {

constexpr const char* kCreateFailed = "Failed to create local store";

// Both caches are keyed by path_key of the root.
template <class Store>
struct WeakCache {
  std::mutex lock;
  std::map<std::filesystem::path, std::weak_ptr<Store>> stores;
  std::shared_mutex gates_lock;
  std::map<std::filesystem::path, std::shared_ptr<brel_base::sync::Semaphore>> gates;

  std::shared_ptr<Store> find(const std::filesystem::path& root) {
    std::lock_guard guard(lock);
    auto it = stores.find(root);
    return it == stores.end() ? nullptr : it->second.lock();
  }
  void drop_if_gone(const std::filesystem::path& root) {
    std::lock_guard guard(lock);
    if (auto it = stores.find(root); it != stores.end() && it->second.expired()) stores.erase(it);
  }
  void insert(const std::filesystem::path& root, const std::shared_ptr<Store>& store) {
    std::lock_guard guard(lock);
    stores[root] = store;
  }
  std::shared_ptr<brel_base::sync::Semaphore> gate(const std::filesystem::path& root) {
    {
      std::shared_lock read(gates_lock);
      if (auto it = gates.find(root); it != gates.end()) return it->second;
    }
    std::unique_lock write(gates_lock);
    auto [it, inserted] = gates.try_emplace(root);
    if (inserted) it->second = brel_base::sync::Semaphore::create(1);
    return it->second;
  }
};

WeakCache<brel_storage::ImmutableStore>& immutable_cache() {
  static auto* cache = new WeakCache<brel_storage::ImmutableStore>();
  return *cache;
}
WeakCache<brel_storage::MutableStore>& mutable_cache() {
  static auto* cache = new WeakCache<brel_storage::MutableStore>();
  return *cache;
}

struct MemoryCache {
  std::mutex lock;
  std::map<std::filesystem::path, StorePair> stores;
};
MemoryCache& memory_cache() {
  static auto* cache = new MemoryCache();
  return *cache;
}

// The shared store's directory, none without one.
shared_store::Result<std::optional<std::filesystem::path>> shared_store_dir(const RepositoryConfig& config) {
  if (!config.shared_store_to_use || !config.shared_store_to_use->use_shared_store.value_or(false))
    return std::optional<std::filesystem::path>{};
  return shared_store::load_for_repository(config);
}

asio::awaitable<std::filesystem::path> root_key(std::filesystem::path root) {
  auto job = [root = std::move(root)] { return path_key(root); };
  co_return co_await brel_io::detail::run_blocking(std::move(job));
}

}  // namespace

asio::awaitable<ApiResult<StorePair>> create_memory_stores() {
  local::immutable_store::RepositoryStoreOptions options;
  BREL_CO_TRY_CTX(auto immutable_store, co_await local::immutable_store::create_for_repository(options),
                  kCreateFailed);
  BREL_CO_TRY_CTX(auto mutable_store, co_await local::LocalMutableStore::open_shared(std::nullopt), kCreateFailed);
  co_return StorePair{std::move(immutable_store), std::move(mutable_store)};
}

std::optional<StorePair> cached_memory_stores(const std::filesystem::path& dot_dir) {
  MemoryCache& cache = memory_cache();
  std::lock_guard guard(cache.lock);
  auto it = cache.stores.find(dot_dir);
  if (it == cache.stores.end() || !it->second.immutable_store || !it->second.mutable_store) return std::nullopt;
  return it->second;
}

void cache_memory_stores(const std::filesystem::path& dot_dir, StorePair stores) {
  MemoryCache& cache = memory_cache();
  std::lock_guard guard(cache.lock);
  cache.stores[dot_dir] = std::move(stores);
}

void forget_cached_stores(const std::filesystem::path& dot_dir) {
  {
    MemoryCache& cache = memory_cache();
    std::lock_guard guard(cache.lock);
    cache.stores.erase(dot_dir);
  }
  const std::filesystem::path root = path_key(dot_dir);
  {
    auto& cache = immutable_cache();
    std::lock_guard guard(cache.lock);
    cache.stores.erase(root);
  }
  auto& cache = mutable_cache();
  std::lock_guard guard(cache.lock);
  cache.stores.erase(root);
}

void release_cached_stores(const std::filesystem::path& dot_dir) {
  {
    MemoryCache& cache = memory_cache();
    std::lock_guard guard(cache.lock);
    cache.stores.erase(dot_dir);
  }
  const std::filesystem::path root = path_key(dot_dir);
  // The released repository's store keeps no maintenance running; the next opening with
  // garbage collection starts it again.
  if (auto store = immutable_cache().find(root)) brel_storage::maintenance::stop(*store);
  immutable_cache().drop_if_gone(root);
  mutable_cache().drop_if_gone(root);
}

namespace {

// The store's evictor and compactor, when the options set limits (an opening with
// garbage collection); a store whose maintenance runs already keeps it.
asio::awaitable<void> start_maintenance(const ImmutableStoreRef& store, const StoreOptions& options) {
  brel_storage::maintenance::Settings settings;
  settings.max_capacity = options.max_capacity;
  settings.max_size = options.max_size;
  if (options.eviction_delay) settings.eviction_delay = *options.eviction_delay;
  if (options.compaction_delay) settings.compaction_delay = *options.compaction_delay;
  brel_storage::maintenance::start(co_await asio::this_coro::executor, store, settings);
}

}  // namespace

asio::awaitable<ApiResult<ImmutableStoreRef>> cached_immutable_store(StoreOptions options, std::filesystem::path given,
                                                                     bool verify_write) {
  const std::filesystem::path root = co_await root_key(std::move(given));
  auto& cache = immutable_cache();
  if (auto store = cache.find(root)) {
    BREL_LOG_DEBUG(kLogTarget, "Reusing cached immutable store");
    co_await start_maintenance(store, options);
    co_return store;
  }
  auto gate = cache.gate(root);
  auto permit = co_await gate->acquire();  // the gate is never closed
  if (auto store = cache.find(root)) {
    BREL_LOG_DEBUG(kLogTarget, "Reusing cached immutable store");
    co_await start_maintenance(store, options);
    co_return store;
  }
  local::immutable_store::RepositoryStoreOptions store_options;
  store_options.max_capacity = options.max_capacity;
  store_options.max_size = options.max_size;
  store_options.settings.verify_write = verify_write ? 1 : 0;
  store_options.path = root;
  BREL_CO_TRY_CTX(auto store, co_await local::immutable_store::create_for_repository(store_options), kCreateFailed);
  cache.insert(root, store);
  co_await start_maintenance(store, options);
  co_return store;
}

asio::awaitable<ApiResult<MutableStoreRef>> cached_mutable_store(std::filesystem::path given,
                                                                 ImmutableStoreRef immutable_store) {
  (void)immutable_store;  // the local mutable store keeps no reference to its content store
  const std::filesystem::path root = co_await root_key(std::move(given));
  auto& cache = mutable_cache();
  if (auto store = cache.find(root)) {
    BREL_LOG_DEBUG(kLogTarget, "Reusing cached mutable store");
    co_return store;
  }
  auto gate = cache.gate(root);
  auto permit = co_await gate->acquire();
  if (auto store = cache.find(root)) {
    BREL_LOG_DEBUG(kLogTarget, "Reusing cached mutable store");
    co_return store;
  }
  BREL_CO_TRY_CTX(auto store, co_await local::LocalMutableStore::open_shared(root), kCreateFailed);
  cache.insert(root, store);
  co_return store;
}

asio::awaitable<ApiResult<ImmutableStoreRef>> open_immutable_store(StoreOptions options, std::filesystem::path dot_dir,
                                                                   RepositoryConfig config, bool verify_write) {
  auto shared = shared_store_dir(config);
  if (!shared) {
    co_return std::unexpected(es::convert<es::ApiError>(
        std::move(shared.error()), es::Location::at(std::source_location::current(), "Failed to access shared store")));
  }
  std::filesystem::path root = shared->value_or(dot_dir);
  co_return co_await cached_immutable_store(options, std::move(root), verify_write);
}

asio::awaitable<ApiResult<MutableStoreRef>> open_mutable_store(std::filesystem::path dot_dir,
                                                               ImmutableStoreRef immutable_store,
                                                               RepositoryConfig config) {
  auto shared = shared_store_dir(config);
  if (!shared) {
    co_return std::unexpected(es::convert<es::ApiError>(
        std::move(shared.error()), es::Location::at(std::source_location::current(), "Failed to access shared store")));
  }
  std::filesystem::path root = dot_dir;
  if (*shared) {
    std::error_code ec;
    if (std::filesystem::exists(dot_dir / "mutable", ec)) {
      co_return es::fail_message(
          "This repository has a local mutable store but is configured to use a shared store. Reclone the "
          "repository with `brel clone --use-shared-store` to use the shared mutable store.");
    }
    root = **shared;
  }
  co_return co_await cached_mutable_store(std::move(root), std::move(immutable_store));
}

}  // namespace brel_revision::repository
