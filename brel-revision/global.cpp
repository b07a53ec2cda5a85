#include "brel-revision/global.h"

#include <cstdlib>
#include <system_error>

#include "brel-base/env.h"
#include "brel-revision/known_folders.h"

namespace brel_revision::global {

namespace es = brel_error_set;
namespace fs = std::filesystem;

namespace {

Result<fs::path> global_dir(const char* name) {
  fs::path dir;
  if (auto root = brel_base::env::text("BREL_GLOBAL_PATH")) {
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

Result<GlobalConfig> load_global_config_sync() {
  auto path = BREL_TRY(config_file_path());
  return BREL_TRY_CTX(util::config::load_configuration<GlobalConfig>(path), "Loading global config");
}

asio::awaitable<Result<util::config::Locked<GlobalConfig>>> load_global_config_locked() {
  BREL_CO_TRY(auto path, config_file_path());
  BREL_CO_TRY_CTX(auto locked, co_await util::config::load_configuration_locked<GlobalConfig>(path),
                  "Loading global config");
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

std::string_view sync_target_source_text(std::uint8_t source) { return source == 0 ? "local" : "remote"; }

}  // namespace brel_revision::global
