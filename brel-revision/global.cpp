#include "brel-revision/global.h"

#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include "brel-base/env.h"
#include "brel-base/log.h"
#include "brel-revision/known_folders.h"
#include "brel-revision/shared_store_key.h"

namespace brel_revision::global {

namespace es = brel_error_set;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "brel_revision::global";

Result<fs::path> global_dir(const char* name) {
  fs::path dir;
  if (auto root = brel_base::env::text("BREL_GLOBAL_PATH"); root && !root->empty()) {
    dir = fs::path(*root) / name;
  } else {
    auto dirs = known_folders::project_dirs();
    if (!dirs) return std::unexpected(es::Traced<es::Internal>::from_message("project directory not found"));
    dir = std::string_view(name) == "config" ? dirs->config_dir : dirs->data_dir;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    fs::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(es::Traced<es::Internal>::from_message(
          fmt::format("creating global config dir {}: {}", dir.native(), ec.message())));
    }
  }
  return dir;
}

}  // namespace

Result<fs::path> config_dir() { return global_dir("config"); }
Result<fs::path> data_dir() { return global_dir("data"); }

Result<fs::path> config_file_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / "config.toml";
}

GlobalConfig normalize_store_keys(GlobalConfig config) {
  std::map<std::string, util::config::DefaultSharedStoreConfigValue> normalized;
  std::map<std::string, std::string> loaded_as;  // normalised key -> the key it was read under
  for (auto& [key, value] : config.default_shared_stores) {
    std::string new_key = shared_store::url_key(key);
    if (auto earlier = loaded_as.find(new_key); earlier != loaded_as.end()) {
      BREL_LOG_WARN(kLogTarget,
                    "default_shared_stores: \"{}\" and \"{}\" name the same remote \"{}\"; the entry of \"{}\" is "
                    "dropped",
                    earlier->second, key, new_key, earlier->second);
      earlier->second = key;
    } else {
      loaded_as.emplace(new_key, key);
    }
    normalized.insert_or_assign(std::move(new_key), std::move(value));
  }
  config.default_shared_stores = std::move(normalized);
  return config;
}

Result<GlobalConfig> load_global_config_sync() {
  auto path = BREL_TRY(config_file_path());
  return normalize_store_keys(
      BREL_TRY_CTX(util::config::load_configuration<GlobalConfig>(path), "Loading global config"));
}

asio::awaitable<Result<util::config::Locked<GlobalConfig>>> load_global_config_locked() {
  BREL_CO_TRY(auto path, config_file_path());
  BREL_CO_TRY_CTX(auto locked, co_await util::config::load_configuration_locked<GlobalConfig>(path),
                  "Loading global config");
  locked.record = normalize_store_keys(std::move(locked.record));
  co_return std::move(locked);
}

asio::awaitable<Result<void>> save_global_config(GlobalConfig config, ConfigLock lock) {
  auto path = config_file_path();
  if (!path) co_return std::unexpected(std::move(path.error()));  // the lock goes with this frame
  BREL_CO_CHECK_CTX(co_await util::config::save_configuration(*path, config, std::move(lock)), "saving global config");
  co_return Result<void>{};
}

asio::awaitable<Result<ServiceConfig>> update_service_settings(std::function<void(ServiceConfig&)> change) {
  BREL_CO_TRY(auto locked, co_await load_global_config_locked());
  change(locked.record.service);
  ServiceConfig saved = locked.record.service;
  BREL_CO_CHECK(co_await save_global_config(std::move(locked.record), std::move(locked.lock)));
  co_return saved;
}

Result<fs::path> external_dir(const std::array<std::uint8_t, 16>& instance_id) {
  fs::path data = BREL_TRY_CTX(data_dir(), "Missing global data directory");
  std::string hex;
  hex.reserve(32);
  for (const std::uint8_t b : instance_id) hex += fmt::format("{:02x}", b);
  return data / "external" / hex;
}

std::optional<fs::path> find_external_dot_dir(const std::array<std::uint8_t, 16>& instance_id) {
  auto dir = external_dir(instance_id);
  if (!dir) return std::nullopt;
  fs::path dot_dir = *dir / ".brel";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dot_dir, ec))) return std::nullopt;
  return dot_dir;
}

std::string_view sync_target_source_text(std::uint8_t source) { return source == 0 ? "local" : "remote"; }

}  // namespace brel_revision::global
