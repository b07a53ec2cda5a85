#pragma once

// The per-user side of the library outside any repository: the global configuration
// directory (holding "config.toml") and the global data directory. With BREL_GLOBAL_PATH
// set to G they are G/config and G/data; otherwise the per-user configuration and data
// directories (brel-revision/known_folders.h). Both are created when missing.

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

// Where a sync's target revision came from: "local" for 0, "remote" for any other value.
std::string_view sync_target_source_text(std::uint8_t source);

}  // namespace brel_revision::global
