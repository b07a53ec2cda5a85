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

#include "brel-error-set/traced.h"

namespace brel_revision::global {

template <typename T>
using Result = std::expected<T, brel_error_set::Traced<brel_error_set::Internal>>;

Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> data_dir();

// config_dir()/"config.toml"; config_dir's failure is passed on unchanged.
Result<std::filesystem::path> config_file_path();

// The settings of the global configuration that the library reads so far.
struct GlobalConfig {
  struct Service {
    std::optional<std::string> executable;
    bool use_automatically = false;
  } service;
};

// Reads config_file_path(); a missing file gives the defaults (nothing is written).
Result<GlobalConfig> load_global_config_sync();

// Loads the configuration for an update, lets `change` edit its [service] settings and
// saves it (a temporary twin "config.toml.tmp", flushed, then renamed over the file).
// Every other setting of the file is kept as it was. A failed load ends with the context
// "loading global config", a failed save with "saving global config". Returns the saved
// service settings.
Result<GlobalConfig::Service> update_service_settings(const std::function<void(GlobalConfig::Service&)>& change);

// Where a sync's target revision came from: "local" for 0, "remote" for any other value.
std::string_view sync_target_source_text(std::uint8_t source);

}  // namespace brel_revision::global
