#pragma once

// The per-user side of the library outside any repository: the global configuration
// directory (holding "config.toml") and the global data directory. With BREL_GLOBAL_PATH
// set to G they are G/config and G/data; otherwise the per-user configuration and data
// directories (brel-revision/known_folders.h). Both are created when missing. An empty
// BREL_GLOBAL_PATH counts as unset (it would name the process's current directory).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/util/config.h"

namespace brel_revision::global {

template <typename T>
using Result = std::expected<T, brel_error_set::Traced<brel_error_set::Internal>>;

Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> data_dir();

// config_dir()/"config.toml"; config_dir's failure is passed on unchanged.
Result<std::filesystem::path> config_file_path();

// The record of "config.toml" (brel-revision/util/config.h).
using GlobalConfig = util::config::GlobalConfig;
using ServiceConfig = util::config::ServiceConfig;
using ConfigLock = util::config::ConfigLock;

// Rewrites the keys of `default_shared_stores` into url keys (brel-revision/shared_store_key.h)
// so that a remote URL written with or without its scheme and trailing "/" finds its
// entry. Of several keys that become one, the one that sorts last as read wins; each one
// dropped is logged as a warning. The other fields are returned unchanged. Every load below
// applies it.
GlobalConfig normalize_store_keys(GlobalConfig config);

// Reads config_file_path() on the calling thread, without a lock; a missing file gives
// the defaults (nothing is written). A failed read ends with the context "Loading global
// config".
Result<GlobalConfig> load_global_config_sync();

// Loads the configuration for an update, holding the file's lock until the record is
// saved with save_global_config (or the lock dropped). A failure ends with the context
// "Loading global config"; the lock is then released.
asio::awaitable<Result<util::config::Locked<GlobalConfig>>> load_global_config_locked();

// Saves the configuration and releases the lock, whatever the outcome. A failure ends
// with the context "saving global config".
asio::awaitable<Result<void>> save_global_config(GlobalConfig config, ConfigLock lock);

// Loads the configuration for an update, lets `change` edit its [service] settings and
// saves it. Returns the saved service settings. Keys of the file that the record does not
// know are not kept.
asio::awaitable<Result<ServiceConfig>> update_service_settings(std::function<void(ServiceConfig&)> change);

// The external directory of a virtual-file-system instance: data_dir()/"external"/<the id
// as 32 lower-case hexadecimal digits>. Not created. A failure of data_dir gets "Missing
// global data directory".
Result<std::filesystem::path> external_dir(const std::array<std::uint8_t, 16>& instance_id);
// external_dir()/".brel" when anything exists there; none otherwise (also when the
// external directory cannot be found).
std::optional<std::filesystem::path> find_external_dot_dir(const std::array<std::uint8_t, 16>& instance_id);

// Where a sync's target revision came from: "local" for 0, "remote" for any other value.
std::string_view sync_target_source_text(std::uint8_t source);

}  // namespace brel_revision::global
