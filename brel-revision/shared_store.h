#pragma once

// Shared stores: one local content store (an immutable and a mutable store) that every
// working copy of the same remote on this machine can use instead of stores of its own.
//
// Layout (DATA is the global data directory, brel-revision/global.h):
//
//   DATA/stores/registry.toml        the stores created on this machine (SharedStoreRegistry)
//   DATA/stores/registry.toml.lock   held while the registry is updated
//   ROOT                             the store root of one remote (resolve_path below)
//   ROOT/shared_store                the store directory ("global_store" in an older layout,
//                                    used as it is when present)
//   STORE/shared_store.toml          SharedStoreConfig: the remote it serves and its limits
//                                    ("global.toml" in an older layout, migrated on load)
//   STORE/...                        the local immutable and mutable stores
//
// The default root of a remote is DATA/shared_store/<url_dir_name> (shared_store_key.h);
// older layouts placed it at DATA/<url_dir_name> or DATA/<directory name of the whole URL>,
// which are used when they exist and the first does not.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/shared_store_key.h"
#include "brel-revision/util/config.h"

namespace brel_revision::shared_store {

template <class T>
using Result = brel_error_set::Result<T, brel_error_set::SharedStoreError>;
template <class T>
using InternalResult = brel_error_set::Result<T, brel_error_set::Internal>;

using util::config::GlobalConfig;
using util::config::RepositoryConfig;
using util::config::SharedStoreConfig;
using util::config::SharedStoreRegistry;
using util::config::StoreConfig;

inline constexpr std::string_view kLogTarget = "brel_revision::shared_store";
inline constexpr std::string_view kStoreDirName = "shared_store";
inline constexpr std::string_view kLegacyStoreDirName = "global_store";
inline constexpr std::string_view kConfigFileName = "shared_store.toml";
inline constexpr std::string_view kLegacyConfigFileName = "global.toml";

// The limits a new shared store is given (and written into its "shared_store.toml").
inline constexpr std::uint64_t kMaxCapacity = 2000000;
inline constexpr std::uint64_t kEvictionDelaySeconds = 30;
inline constexpr std::uint64_t kMaxSize = 10737418240;  // 10 GiB
inline constexpr std::uint64_t kCompactionDelaySeconds = 50;
StoreConfig creation_store_config();

// DATA/stores/registry.toml. A failure to find the data directory gets "Unable to get
// global data dir".
InternalResult<std::filesystem::path> registry_path();

// Creates a shared store in `store_dir` (the callers pass ROOT/shared_store) and registers
// it: the immutable store (context "creating immutable store"), the mutable store
// ("creating mutable store"), then `on_created` with the store directory (the caller sends
// its event), "shared_store.toml" ("saving shared store config") and the registry entry
// of ROOT under the registry's lock ("Loading registry to write", "Saving shared store
// registry"). An entry whose path text equals ROOT's is kept as it is. What a failing step
// leaves behind stays; the store handles are released before returning.
asio::awaitable<Result<void>> create(std::optional<std::string> remote_url, std::filesystem::path root,
                                     std::filesystem::path store_dir,
                                     std::function<void(const std::filesystem::path&)> on_created = {});

// The directory name of a remote's store root (url_dir_name). A URL without a key ("",
// "///", "brels://") names no remote: its name would be empty and the root the directory
// above; it fails with "remote URL \"<url>\" names no remote".
InternalResult<std::string> remote_root_name(std::string_view remote_url);

// The default root of a remote (see the layout above). A failure to find the data
// directory is passed on.
InternalResult<std::filesystem::path> default_root(std::string_view remote_url);

// The root that GlobalConfig names for the remote: the entry of `default_shared_stores`
// under the remote's url key, made absolute against `working_directory` (empty: the
// process's current directory; "bad path" when that cannot be read); without an entry,
// default_root.
InternalResult<std::filesystem::path> shared_store_path(const GlobalConfig& config, std::string_view remote_url,
                                                        std::string_view working_directory = {});

// The root that serves a repository: with a shared store path, that path (absolute against
// `working_directory`, "resolving shared store path") joined with the remote's directory
// name; without, shared_store_path of the global configuration ("loading global config",
// "getting shared store path"). "no remote url" without a remote URL.
InternalResult<std::filesystem::path> resolve_path(const std::optional<std::string>& shared_store_path,
                                                   const std::optional<std::string>& remote_url,
                                                   std::string_view working_directory = {});

// ROOT/shared_store when it exists, else ROOT/global_store when that exists, else
// SharedStoreNotFound naming ROOT/shared_store.
Result<std::filesystem::path> find_store_dir(const std::filesystem::path& root);

// The store's configuration. "shared_store.toml" when present ("Loading shared store
// config"); else an older "global.toml" is read ("Loading legacy shared store config"),
// written as "shared_store.toml" ("migrating global config") and removed ("removing
// redundant legacy global config"); with neither, SharedStoreNotFound naming `store_dir`.
// Blocking: the repository open calls it on its own thread.
Result<SharedStoreConfig> load_config(const std::filesystem::path& store_dir);

// Whether two remote URLs name one remote: their url keys are equal byte for byte. "No
// shared store remote URL" / "No repository remote URL" when one is absent.
InternalResult<bool> same_remote(const std::optional<std::string>& store_url,
                                 const std::optional<std::string>& repository_url);

// The store directory a repository uses; none when its `shared_store_to_use` is absent or
// not switched on. A store whose configuration cannot be loaded is SharedStoreNotFound
// naming the store directory, its trace carrying the cause. A store of another remote
// fails with "Loading the shared store for a repo with remote url \"<repository's>\" but
// the shared store had the remote url \"<store's>\"".
Result<std::optional<std::filesystem::path>> load_for_repository(const RepositoryConfig& config,
                                                                 std::string_view working_directory = {});

}  // namespace brel_revision::shared_store
