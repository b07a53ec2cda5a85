#include "brel-revision/repository/open.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/sync.h"
#include "brel-io/blocking.h"
#include "brel-revision/commit_anchors.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/path.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/ignore.h"
#include "brel-revision/repository/stores.h"
#include "brel-revision/util/time.h"
#include "brel-storage/local/mutable_store.h"

namespace brel_revision::repository {

namespace es = brel_error_set;
namespace lockfile = brel_base::fs::lock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoExclusiveAccess = "Failed to get exclusive access to repository";
constexpr const char* kNotFound = "Repository not found";
constexpr const char* kReadIdFailed = "Failed to read repository id";

struct LockRegistry {
  std::mutex locks_mutex;
  std::map<std::filesystem::path, std::weak_ptr<RepositoryLock>> locks;
  std::shared_mutex gates_mutex;
  std::map<std::filesystem::path, std::shared_ptr<brel_base::sync::Semaphore>> gates;

  RepositoryLockRef find(const std::filesystem::path& dot_dir) {
    std::lock_guard guard(locks_mutex);
    auto it = locks.find(dot_dir);
    return it == locks.end() ? nullptr : it->second.lock();
  }
  std::shared_ptr<brel_base::sync::Semaphore> gate(const std::filesystem::path& dot_dir) {
    {
      std::shared_lock read(gates_mutex);
      if (auto it = gates.find(dot_dir); it != gates.end()) return it->second;
    }
    std::unique_lock write(gates_mutex);
    auto [it, inserted] = gates.try_emplace(dot_dir);
    if (inserted) it->second = brel_base::sync::Semaphore::create(1);
    return it->second;
  }
};

LockRegistry& lock_registry() {
  static auto* registry = new LockRegistry();
  return *registry;
}

// The first 16 bytes of the file. NotFound when the file is missing; UnexpectedEof-like
// failures for a shorter file.
enum class IdRead : std::uint8_t { Ok, Missing, Failed };
struct IdFile {
  IdRead status = IdRead::Failed;
  Id bytes{};
  std::optional<brel_io::IoError> error;  // why a file that may be there could not be read
};
IdFile read_id_file(const std::filesystem::path& path) {
  IdFile out;
  auto data = brel_io::read_file(*brel_io::default_file_system(), path);
  if (!data) {
    out.status = data.error().kind() == brel_io::ErrorKind::NotFound ? IdRead::Missing : IdRead::Failed;
    if (out.status == IdRead::Failed) out.error = std::move(data.error());
    return out;
  }
  if (data->size() < out.bytes.size()) return out;
  std::memcpy(out.bytes.data(), data->data(), out.bytes.size());
  out.status = IdRead::Ok;
  return out;
}

brel_io::IoResult<void> write_id_file(const std::filesystem::path& path, const Id& id) {
  return brel_io::write_file(*brel_io::default_file_system(), path, std::as_bytes(std::span(id)), true);
}

bool is_zero(const Id& id) {
  for (auto b : id)
    if (b != 0) return false;
  return true;
}

// The registration whose path matches the working directory: the latest creation time,
// then the greater id. None when the listing fails.
asio::awaitable<std::optional<Id>> recover_instance(instance::InstanceRepositoryRef access,
                                                    std::filesystem::path working_directory) {
  std::string wanted = path::normalize_os_path(std::string(working_directory.native()));
  auto listing = instance::list_instances(access);
  auto records = co_await std::move(listing);
  if (!records) co_return std::nullopt;
  std::optional<instance::InstanceRecord> best;
  for (auto& record : *records) {
    if (is_zero(record.instance)) continue;
    if (path::normalize_os_path(std::string(record.path)) != wanted) continue;
    if (!best || record.created > best->created ||
        (record.created == best->created && record.instance > best->instance))
      best = record;
  }
  if (!best) co_return std::nullopt;
  co_return best->instance;
}

}  // namespace

Id new_instance_id() {
  Id id{};
  std::size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the clock part below still orders the ids
    }
    got += static_cast<std::size_t>(n);
  }
  const std::uint64_t millis = util::unix_time_millis();
  for (int i = 0; i < 6; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x70);  // version 7
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return id;
}

asio::awaitable<ApiResult<RepositoryLockRef>> acquire_repository_lock(std::filesystem::path given) {
  // One lock per directory whatever its spelling: a second open of the lock file in this
  // process would wait for the first for ever.
  auto key_job = [given] { return path_key(given); };
  const std::filesystem::path dot_dir = co_await brel_io::detail::run_blocking(std::move(key_job));
  LockRegistry& registry = lock_registry();
  if (auto lock = registry.find(dot_dir)) co_return lock;
  auto gate = registry.gate(dot_dir);
  auto permit = co_await gate->acquire();  // never closed
  if (auto lock = registry.find(dot_dir)) co_return lock;

  auto open_job = [dot_dir]() -> brel_io::IoResult<std::pair<lockfile::FileHandle, std::filesystem::path>> {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(dot_dir, ec);
    if (ec) return brel_io::fail(brel_io::IoError::os(ec.value()));
    std::filesystem::path lock_path = canonical / kLockFile;
    auto handle = lockfile::open_lock_file(lock_path);
    if (!handle) return brel_io::fail(std::move(handle.error()));
    return std::pair{std::move(*handle), std::move(lock_path)};
  };
  auto opened = co_await brel_io::detail::run_blocking(std::move(open_job));
  if (!opened) co_return std::unexpected(es::Traced<es::ApiError>::from_source(std::move(opened.error()), kNoExclusiveAccess));
  auto [handle, lock_path] = std::move(*opened);

  // Another process may hold the repository for as long as it likes: wait, and say so once.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds delay = 200us;
  bool warned = false;
  for (;;) {
    auto locked = lockfile::lock_file(handle);
    if (locked) break;
    if (!lockfile::is_lock_violation(locked.error()))
      co_return std::unexpected(es::Traced<es::ApiError>::from_source(std::move(locked.error()), kNoExclusiveAccess));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (!warned && waited.count() >= 5) {
      BREL_LOG_WARN(kLogTarget, "Still waiting for exclusive access to repository \"{}\" after {} seconds",
                    lock_path.native(), waited.count());
      warned = true;
    }
    co_await brel_base::sync::sleep_for(delay);
    delay = std::min<std::chrono::nanoseconds>(2 * delay, 10ms);
  }
  auto lock = std::make_shared<RepositoryLock>(std::move(handle), std::move(lock_path));
  {
    std::lock_guard guard(registry.locks_mutex);
    registry.locks[dot_dir] = lock;
  }
  co_return lock;
}

asio::awaitable<ApiResult<RepositoryRef>> open_local(std::filesystem::path working_directory, DiskAccess access,
                                                     std::optional<write_token::WriteGuardRef> write_token,
                                                     OpenOptions options) {
  BREL_CO_CHECK(require_utf8_path(working_directory));
  const std::filesystem::path dot_dir = find_dot_dir(working_directory);

  RepositoryLockRef lock;
  if (access != DiskAccess::None) {
    BREL_CO_TRY(lock, co_await acquire_repository_lock(dot_dir));
  }

  auto read_ids = [dot_dir] { return std::pair{read_id_file(dot_dir / kIdFile), read_id_file(dot_dir / kInstanceFile)}; };
  auto [id_file, instance_file] = co_await brel_io::detail::run_blocking(std::move(read_ids));
  // A file that could not be read (too many open files, no access) is no proof that the
  // repository is missing: the failure is reported as it is.
  for (const IdFile* file : {&id_file, &instance_file}) {
    if (file->error) {
      co_return std::unexpected(es::Traced<es::ApiError>::from_source(*file->error, kReadIdFailed));
    }
  }
  if (id_file.status != IdRead::Ok) co_return es::fail_message(kNotFound);
  const Id repository_id = id_file.bytes;
  Id instance_id{};
  bool instance_known = false;
  switch (instance_file.status) {
    case IdRead::Ok:
      instance_id = instance_file.bytes;
      instance_known = true;
      break;
    case IdRead::Missing:
      if (access == DiskAccess::None)
        co_return es::fail_message("Repository requires migration, open with disk access first");
      break;
    case IdRead::Failed:
      co_return es::fail_message(kNotFound);
  }

  BREL_CO_TRY(auto config, load_config(dot_dir));

  // TODO(#51): the identity learned from the server and the background connection to
  // `remote_url`; until then every handle starts without a remote.
  if (!options.offline && config.remote_url && !config.remote_url->empty())
    BREL_LOG_DEBUG(kLogTarget, "Using repository config remote: {}", *config.remote_url);
  RemoteState remote = NoRemoteState{};

  StorePair stores;
  if (access == DiskAccess::None) {
    BREL_CO_TRY(stores, co_await create_memory_stores());
  } else if (options.in_memory) {
    if (auto cached = cached_memory_stores(dot_dir)) {
      BREL_LOG_DEBUG(kLogTarget, "Reusing cached in-memory stores");
      stores = std::move(*cached);
    } else {
      BREL_CO_TRY(stores, co_await create_memory_stores());
      cache_memory_stores(dot_dir, stores);
    }
  } else {
    const bool collect = access == DiskAccess::Write && !options.no_gc && !options.dry_run;
    const bool verify_write = config.store && config.store->verify_write.value_or(false);
    BREL_CO_TRY(stores.immutable_store,
                co_await open_immutable_store(store_limits(collect, config.store), dot_dir, config, verify_write));
    BREL_CO_TRY(stores.mutable_store, co_await open_mutable_store(dot_dir, stores.immutable_store, config));
  }

  IgnoreMatcher ignore = build_ignore_matcher(working_directory, dot_dir);

  if (auto local_store = std::dynamic_pointer_cast<brel_storage::local::LocalMutableStore>(stores.mutable_store);
      local_store && local_store->needs_upgrade()) {
    BREL_LOG_DEBUG(kLogTarget, "Upgrading local mutable store");
    const std::filesystem::path store_dir = *local_store->directory();
    auto ready_job = [store_dir] { return upgrade::conversion_ready(*brel_io::default_file_system(), store_dir); };
    const bool ready = co_await brel_io::detail::run_blocking(std::move(ready_job));
    std::shared_ptr<upgrade::LegacyConverter> converter;
    if (!ready) {
      RemoteSlot slot(remote);
      auto connecting = slot.connection();
      auto connection = co_await std::move(connecting);
      if (!connection || !options.legacy_converter) {
        co_return es::fail_message("Unable to upgrade local store to current client, need a connection to server");
      }
      converter = options.legacy_converter(*connection);
      remote = ConnectedState{*connection};
    }
    auto upgrading = upgrade::upgrade_store(store_dir, std::move(converter));
    BREL_CO_CHECK_CTX(co_await std::move(upgrading), "Failed to create local store");
    // The store is opened anew from the upgraded files.
    const std::filesystem::path root = store_dir.parent_path();
    local_store.reset();
    stores.mutable_store.reset();
    BREL_CO_TRY(stores.mutable_store, co_await cached_mutable_store(root, stores.immutable_store));
    BREL_LOG_DEBUG(kLogTarget, "Upgraded local mutable store");
  }

  if (!instance_known) {
    Repository probe = Repository::make(std::nullopt, stores.immutable_store, stores.mutable_store, repository_id, {},
                                        NoRemoteState{});
    auto recovering = recover_instance(instance_access(probe), working_directory);
    if (auto recovered = co_await std::move(recovering)) {
      instance_id = *recovered;
      BREL_LOG_DEBUG("brel_revision::instance", "Recovered instance ID {} from path match",
                     branch::id_text(instance_id));
    } else {
      BREL_LOG_DEBUG("brel_revision::instance", "No matching instance found, generating new instance ID");
      instance_id = new_instance_id();
    }
    auto write_job = [dot_dir, instance_id] { return write_id_file(dot_dir / kInstanceFile, instance_id); };
    auto written = co_await brel_io::detail::run_blocking(std::move(write_job));
    if (!written) {
      co_return std::unexpected(es::Traced<es::ApiError>::from_source(
          std::move(written.error()), "Failed to write local repository state: failed to write instance ID"));
    }
  }

  const bool zuvi = config.vfs && config.vfs->vfs_type == util::config::VfsType::Zuvi;
  if (zuvi) co_return es::fail_message("Loading a ZUVI repository without using the service");

  auto built = std::make_shared<Repository>(Repository::make(RepositoryContext{working_directory, dot_dir},
                                                             stores.immutable_store, stores.mutable_store,
                                                             repository_id, instance_id, std::move(remote),
                                                             ignore.filter));
  built->write_access = std::move(write_token);
  built->exclusive_access = std::move(lock);
  built->skip_read_cache = !options.cache;
  built->direct_write = config.file && config.file->direct_write.value_or(false);
  RepositoryRef repository = built;

  if (repository->write_access) {
    auto access_view = instance_access(*repository);
    const auto key = instance::registration_key(instance_id);
    auto loading = repository->mutable_store->load(repository_id, key.key, key.kind);
    auto registered = co_await std::move(loading);
    if (!registered || !*registered) {
      auto registering = instance::register_instance(access_view, working_directory.native(), instance_id);
      if (auto r = co_await std::move(registering); !r)
        BREL_LOG_WARN(kLogTarget, "Failed to register instance: {}", r.error().to_string());
    }
    instance::FlushStores flush = [repository]() -> asio::awaitable<instance::AnchorResult<void>> {
      auto flushed = co_await flush_stores(repository, true);
      if (!flushed) co_return std::unexpected(es::convert<es::AnchorError>(std::move(flushed.error()), es::Location::here()));
      co_return instance::AnchorResult<void>{};
    };
    auto migrating = instance::migrate_legacy_anchors(access_view, std::move(flush));
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return std::unexpected(es::convert<es::ApiError>(std::move(migrated.error()), es::Location::here()));
    if (!options.dry_run) {
      // A commit that a stopped process left between its steps is finished before anything
      // reads the anchors (commit_anchors.h); when it cannot be, the calls report what they find.
      auto completing = commit::complete_interrupted_commit(repository, true);
      if (auto completed = co_await std::move(completing); !completed)
        BREL_LOG_WARN(kLogTarget, "Failed to complete an interrupted commit: {}", completed.error().to_string());
    }
  }
  co_return repository;
}

}  // namespace brel_revision::repository
