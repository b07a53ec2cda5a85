#include "brel-revision/global.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "brel-base/env.h"
#include "brel-base/text.h"
#include "brel-io/psync_job.h"
#include "brel-revision/known_folders.h"

namespace brel_revision::global {

namespace es = brel_error_set;
namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view text) { return brel_base::text::is_valid_utf8(text); }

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

std::string interrupted_save_note(const fs::path& file) {
  fs::path temporary = file;
  temporary += ".tmp";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(temporary, ec))) return {};
  return fmt::format(", an interrupted save left {} which may hold a recoverable copy", temporary.native());
}

Result<GlobalConfig> loading_failure(std::string text) {
  auto error = es::Traced<es::Internal>::from_message(std::move(text));
  error.push_context("Loading global config");
  return std::unexpected(std::move(error));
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return GlobalConfig{};
    return loading_failure(fmt::format("failed to read config {}: {}{}", path.native(),
                                       std::error_code(errno, std::generic_category()).message(),
                                       interrupted_save_note(path)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  if (!valid_utf8(bytes)) {
    return loading_failure(fmt::format("config {} is not valid UTF-8{}", path.native(), interrupted_save_note(path)));
  }
  GlobalConfig config;
  try {
    toml::table table = toml::parse(bytes);
    if (auto* service = table["service"].as_table()) {
      if (auto executable = (*service)["executable"].value<std::string>()) config.service.executable = *executable;
      if (auto use = (*service)["use_automatically"].value<bool>()) config.service.use_automatically = *use;
    }
  } catch (const toml::parse_error& error) {
    return loading_failure(fmt::format("failed to parse config {}: {}{}", path.native(), error.description(),
                                       interrupted_save_note(path)));
  }
  return config;
}

namespace {

// The file's text, or none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::optional<std::string>(buffer.str());
}

std::expected<void, std::string> save_atomically(const fs::path& path, const std::string& text) {
  // Written beside the file, synced, renamed over it and the folder synced: a crash leaves
  // the old configuration or the new one.
  fs::path temporary = path;
  temporary += ".tmp";
  const std::span<const std::byte> segments[] = {std::as_bytes(std::span(text))};
  const brel_io::OpenRequest req{.write = true, .create = true, .truncate = true};
  if (auto saved = brel_io::psync::job::write_replace(temporary, path, req, segments); !saved)
    return std::unexpected(fmt::format("saving {}: {}", path.native(), saved.error().message()));
  return {};
}

Result<GlobalConfig::Service> update_failure(std::string text, std::string_view context) {
  auto error = es::Traced<es::Internal>::from_message(std::move(text));
  error.push_context(context);
  return std::unexpected(std::move(error));
}

}  // namespace

Result<GlobalConfig::Service> update_service_settings(const std::function<void(GlobalConfig::Service&)>& change) {
  auto path = BREL_TRY_CTX(config_file_path(), "loading global config");
  auto existing = read_if_present(path);
  if (!existing) return update_failure(fmt::format("failed to read config {}: {}", path.native(), existing.error()), "loading global config");
  toml::table document;
  if (*existing) {
    if (!brel_base::text::is_valid_utf8(**existing)) {
      return update_failure(fmt::format("config {} is not valid UTF-8", path.native()), "loading global config");
    }
    try {
      document = toml::parse(**existing);
    } catch (const toml::parse_error& error) {
      return update_failure(fmt::format("failed to parse config {}: {}", path.native(), error.description()),
                            "loading global config");
    }
  }
  GlobalConfig::Service service;
  if (auto* table = document["service"].as_table()) {
    if (auto executable = (*table)["executable"].value<std::string>()) service.executable = *executable;
    if (auto use = (*table)["use_automatically"].value<bool>()) service.use_automatically = *use;
  }
  change(service);
  if (!document["service"].is_table()) document.insert_or_assign("service", toml::table{});
  auto* table = document["service"].as_table();
  if (service.executable) {
    table->insert_or_assign("executable", *service.executable);
  } else {
    table->erase("executable");
  }
  // An unset use_automatically reads as false; switching it off clears it.
  if (service.use_automatically) {
    table->insert_or_assign("use_automatically", true);
  } else {
    table->erase("use_automatically");
  }
  std::ostringstream out;
  out << document << "\n";
  if (auto saved = save_atomically(path, out.str()); !saved) return update_failure(saved.error(), "saving global config");
  return service;
}

std::string_view sync_target_source_text(std::uint8_t source) { return source == 0 ? "local" : "remote"; }

}  // namespace brel_revision::global
