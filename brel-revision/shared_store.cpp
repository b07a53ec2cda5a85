#include "brel-revision/shared_store.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "brel-base/fs/lock.h"
#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-io/psync_job.h"
#include "brel-revision/global.h"
#include "brel-revision/path.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/fs_util.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/local/mutable_store.h"

namespace brel_revision::shared_store {

namespace es = brel_error_set;
namespace fs = std::filesystem;
namespace config = util::config;

namespace {

bool path_exists(const fs::path& path) { return brel_io::psync::job::metadata(path).has_value(); }

es::Traced<es::Internal> message_error(std::string text,
                                       std::source_location loc = std::source_location::current()) {
  return es::Traced<es::Internal>::from_message(std::move(text), loc);
}

// The text of a path as the registry and the messages show it.
std::string display(const fs::path& path) { return path.string(); }

// Writes the record to `path` through "<path>.tmp" and a rename, holding the file's lock
// (waiting at most config::kLockWait for it) as every configuration save does: a reader
// sees the old file or the new one whole, and two writers do not interleave.
InternalResult<void> write_locked(const fs::path& path, const SharedStoreConfig& record) {
  auto held = brel_base::fs::lock::FileLock::acquire_blocking(path, config::kLockWait);
  if (!held) {
    return std::unexpected(message_error(fmt::format("failed to lock config {}: {}", path.native(), held.error().message())));
  }
  const std::string text = record.serialize_toml();
  const fs::path temporary = config::temp_path(path);
  const std::span<const std::byte> segments[] = {std::as_bytes(std::span(text))};
  const brel_io::OpenRequest request{.write = true, .create = true, .truncate = true};
  auto replaced = brel_io::psync::job::write_replace_keeping(temporary, path, request, segments, true);
  if (replaced) return {};
  const auto& error = replaced.error();
  switch (error.step) {
    case brel_io::psync::job::ReplaceStep::Write:
      return std::unexpected(message_error(fmt::format("failed to write config {}: {}, {} is unchanged",
                                                       temporary.native(), error.error.message(), path.native())));
    case brel_io::psync::job::ReplaceStep::Rename:
      return std::unexpected(message_error(
          fmt::format("failed to rename {} onto {}: {}, the new configuration is in the temporary file",
                      temporary.native(), path.native(), error.error.message())));
    case brel_io::psync::job::ReplaceStep::SyncDir:
      break;
  }
  return std::unexpected(
      message_error(fmt::format("failed to sync the folder of config {}: {}, the new configuration is in place",
                                path.native(), error.error.message())));
}

InternalResult<fs::path> absolute_path(std::string_view text, std::string_view working_directory) {
  auto absolute = path::absolute(text, working_directory);
  if (!absolute) return std::unexpected(es::convert<es::Internal>(std::move(absolute.error())));
  return std::move(*absolute);
}

asio::awaitable<InternalResult<void>> save_registry(SharedStoreRegistry registry, config::ConfigLock lock) {
  auto path = registry_path();
  if (!path) co_return std::unexpected(std::move(path.error()));  // the lock goes with this frame
  BREL_CO_CHECK_CTX(co_await config::save_configuration(*path, registry, std::move(lock)), "saving global config");
  co_return InternalResult<void>{};
}

asio::awaitable<InternalResult<config::Locked<SharedStoreRegistry>>> load_registry_for_update() {
  BREL_CO_TRY(auto path, registry_path());
  auto make_dir = [dir = path.parent_path()] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  };
  if (const std::error_code ec = co_await brel_io::detail::run_blocking(std::move(make_dir))) {
    co_return std::unexpected(es::Traced<es::Internal>::from_source(
        ec, fmt::format("failed to lock config {}: {}", path.native(), ec.message())));
  }
  BREL_CO_TRY_CTX(auto locked, co_await config::load_configuration_locked<SharedStoreRegistry>(path),
                  "Loading global config");
  co_return std::move(locked);
}

}  // namespace

StoreConfig creation_store_config() {
  StoreConfig store;
  store.max_capacity = kMaxCapacity;
  store.eviction_delay = kEvictionDelaySeconds;
  store.max_size = kMaxSize;
  store.compaction_delay = kCompactionDelaySeconds;
  return store;
}

InternalResult<fs::path> registry_path() {
  fs::path data = BREL_TRY_CTX(global::data_dir(), "Unable to get global data dir");
  return data / "stores" / "registry.toml";
}

asio::awaitable<Result<void>> create(std::optional<std::string> remote_url, fs::path root, fs::path store_dir,
                                     std::function<void(const fs::path&)> on_created) {
  SharedStoreConfig record;
  record.remote_url = remote_url;
  record.store_config = creation_store_config();

  {
    brel_storage::local::immutable_store::RepositoryStoreOptions options;
    options.max_capacity = kMaxCapacity;
    options.max_size = kMaxSize;
    options.path = store_dir;
    BREL_CO_TRY_CTX(auto immutable_store,
                    co_await brel_storage::local::immutable_store::create_for_repository(std::move(options)),
                    "creating immutable store");
    BREL_CO_TRY_CTX(auto mutable_store, co_await brel_storage::local::LocalMutableStore::open(store_dir),
                    "creating mutable store");
    // Both handles go here: the store is opened again by whoever uses it.
  }

  if (on_created) on_created(store_dir);

  const fs::path config_path = store_dir / kConfigFileName;
  BREL_CO_CHECK_CTX(co_await config::save_configuration(config_path, record), "saving shared store config");

  BREL_CO_TRY_CTX(auto locked, co_await load_registry_for_update(), "Loading registry to write");
  {
    BREL_LOG_DEBUG(kLogTarget, "Adding shared store to registry");
    config::SharedStoreRegistryEntry entry{remote_url.value_or(std::string()),
                                           path::normalize_os_path(display(root))};
    auto& entries = locked.record.entries;
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const config::SharedStoreRegistryEntry& e) { return e.path == entry.path; });
    if (!known) entries.push_back(std::move(entry));
  }
  BREL_CO_CHECK_CTX(co_await save_registry(std::move(locked.record), std::move(locked.lock)),
                    "Saving shared store registry");
  co_return Result<void>{};
}

InternalResult<std::string> remote_root_name(std::string_view remote_url) {
  std::string name = url_dir_name(remote_url);
  if (name.empty()) return es::fail_message(fmt::format("remote URL \"{}\" names no remote", remote_url));
  return name;
}

InternalResult<fs::path> default_root(std::string_view remote_url) {
  const std::string name = BREL_TRY(remote_root_name(remote_url));
  fs::path data = BREL_TRY(global::data_dir());
  const fs::path candidates[] = {data / kStoreDirName / name, data / name, data / whole_url_dir_name(remote_url)};
  for (const fs::path& candidate : candidates)
    if (path_exists(candidate)) return candidate;
  return candidates[0];
}

InternalResult<fs::path> shared_store_path(const GlobalConfig& global_config, std::string_view remote_url,
                                           std::string_view working_directory) {
  const auto entry = global_config.default_shared_stores.find(url_key(remote_url));
  if (entry == global_config.default_shared_stores.end()) return default_root(remote_url);
  auto absolute = path::absolute(entry->second.path_to_store, working_directory);
  if (!absolute) return es::fail_message("bad path");
  return std::move(*absolute);
}

InternalResult<fs::path> resolve_path(const std::optional<std::string>& shared_store_path_text,
                                      const std::optional<std::string>& remote_url,
                                      std::string_view working_directory) {
  if (shared_store_path_text) {
    fs::path base =
        BREL_TRY_CTX(absolute_path(*shared_store_path_text, working_directory), "resolving shared store path");
    if (!remote_url) return es::fail_message("no remote url");
    return base / BREL_TRY(remote_root_name(*remote_url));
  }
  GlobalConfig global_config = BREL_TRY_CTX(global::load_global_config_sync(), "loading global config");
  if (!remote_url) return es::fail_message("no remote url");
  return BREL_TRY_CTX(shared_store_path(global_config, *remote_url, working_directory), "getting shared store path");
}

Result<fs::path> find_store_dir(const fs::path& root) {
  fs::path store_dir = root / kStoreDirName;
  if (path_exists(store_dir)) return store_dir;
  fs::path legacy = root / kLegacyStoreDirName;
  if (path_exists(legacy)) return legacy;
  return es::fail(es::SharedStoreNotFound{display(store_dir)});
}

Result<SharedStoreConfig> load_config(const fs::path& store_dir) {
  const fs::path path = store_dir / kConfigFileName;
  const fs::path legacy = store_dir / kLegacyConfigFileName;
  if (path_exists(path)) {
    return BREL_TRY_CTX(config::load_configuration<SharedStoreConfig>(path), "Loading shared store config");
  }
  if (!path_exists(legacy)) return es::fail(es::SharedStoreNotFound{display(store_dir)});
  SharedStoreConfig record =
      BREL_TRY_CTX(config::load_configuration<SharedStoreConfig>(legacy), "Loading legacy shared store config");
  BREL_TRY_CTX(write_locked(path, record), "migrating global config");
  BREL_TRY_CTX(util::fs::delete_with_write_permission(brel_storage::fs_util::native_remove_calls(), legacy),
               "removing redundant legacy global config");
  return record;
}

InternalResult<bool> same_remote(const std::optional<std::string>& store_url,
                                 const std::optional<std::string>& repository_url) {
  if (!store_url) return es::fail_message("No shared store remote URL");
  if (!repository_url) return es::fail_message("No repository remote URL");
  return url_key(*store_url) == url_key(*repository_url);
}

Result<std::optional<fs::path>> load_for_repository(const RepositoryConfig& repository_config,
                                                    std::string_view working_directory) {
  const auto& use = repository_config.shared_store_to_use;
  if (!use || !use->use_shared_store.value_or(false)) return std::optional<fs::path>();
  fs::path root = BREL_TRY(resolve_path(use->shared_store_path, repository_config.remote_url, working_directory));
  fs::path store_dir = BREL_TRY(find_store_dir(root));
  auto loaded = load_config(store_dir);
  if (!loaded) {
    // Reported as a missing store, with the reason the store could not be read kept in the
    // trace.
    const std::string cause = loaded.error().to_string();
    return std::unexpected(es::Traced<es::SharedStoreError>::inherit_trace(
        es::SharedStoreNotFound{display(store_dir)}, std::move(loaded.error()),
        fmt::format("the shared store's configuration could not be loaded: {}", cause)));
  }
  const bool same = BREL_TRY(same_remote(loaded->remote_url, repository_config.remote_url));
  if (!same) {
    return es::fail_message(
        fmt::format("Loading the shared store for a repo with remote url \"{}\" but the shared store had the remote "
                    "url \"{}\"",
                    *repository_config.remote_url, *loaded->remote_url));
  }
  return std::optional<fs::path>(std::move(store_dir));
}

}  // namespace brel_revision::shared_store
