#include "brel-revision/repository/config.h"

#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "brel-base/text.h"
#include "brel-revision/path.h"

namespace brel_revision::repository {

namespace es = brel_error_set;

std::filesystem::path path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) canonical = absolute;
  std::filesystem::path normal = canonical.lexically_normal();
  // "a/b/" and "a/b" name one directory.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::filesystem::path find_dot_dir(const std::filesystem::path& working_directory) {
  std::filesystem::path legacy = working_directory / kLegacyDotDirName;
  std::error_code ec;
  if (std::filesystem::is_directory(legacy, ec)) return legacy;
  return working_directory / kDotDirName;
}

es::Result<void, es::InvalidPath> require_utf8_path(const std::filesystem::path& path, std::source_location loc) {
  const std::string& text = path.native();
  if (brel_base::text::is_valid_utf8(text)) return {};
  return es::fail(es::InvalidPath{brel_base::text::lossy_utf8(text)}, loc);
}

ConfigResult<RepositoryConfig> read_config(const std::filesystem::path& path) {
  return BREL_TRY_CTX(util::config::load_configuration<RepositoryConfig>(path), "Failed to load config file");
}

ConfigResult<RepositoryConfig> load_config(const std::filesystem::path& dot_dir) {
  return read_config(dot_dir / kConfigFile);
}

ConfigResult<RepositoryConfig> load_config_at(const std::filesystem::path& working_directory) {
  return load_config(find_dot_dir(working_directory));
}

asio::awaitable<ConfigResult<void>> save_config(std::filesystem::path path, RepositoryConfig config) {
  BREL_CO_CHECK_CTX(co_await util::config::save_configuration(std::move(path), config), "Failed to save config file");
  co_return ConfigResult<void>{};
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 1000) return false;
  bool part_start = true;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '/') {
      if (part_start) return false;  // empty part
      part_start = true;
      continue;
    }
    if (!alnum && c != '.' && c != '_' && c != '-') return false;
    if (part_start && c == '.') return false;
    part_start = false;
  }
  return !part_start;  // a trailing '/' leaves an empty last part
}

std::string invalid_name_message(std::string_view name) {
  return fmt::format(
      "'{}' is not a valid repository name, names may hold letters, digits, '/', '-', '_' and '.'; include a "
      "scheme such as brel:// to name a remote",
      name);
}

std::optional<std::string> name_from_path(std::string_view text, std::string_view working_directory) {
  if (!brel_base::text::is_valid_utf8(text)) return std::nullopt;
  std::filesystem::path resolved{std::string(text)};
  if (auto absolute = path::absolute(text, working_directory)) resolved = std::move(*absolute);
  resolved = resolved.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  std::string name = resolved.filename().native();
  if (name.empty() || name == "." || name == ".." || !brel_base::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

ConfigResult<std::optional<SharedStoreChoice>> resolve_shared_store(const util::config::GlobalConfig& global,
                                                                    SharedStoreUse use, std::string_view path,
                                                                    std::string_view working_directory) {
  const bool enabled = use == SharedStoreUse::Enabled ||
                       (use == SharedStoreUse::Inherit && global.use_shared_store_automatically.value_or(false));
  if (!enabled) return std::optional<SharedStoreChoice>{};
  if (path.empty()) return std::optional<SharedStoreChoice>(SharedStoreChoice{});
  std::string resolved = BREL_TRY_CTX(path::absolute_normalized(path, working_directory), "Invalid path");
  return std::optional<SharedStoreChoice>(SharedStoreChoice{std::move(resolved)});
}

ConfigResult<void> check_vfs_config(const RepositoryConfig& config) {
  const bool zuvi = config.vfs && config.vfs->vfs_type == util::config::VfsType::Zuvi;
  const bool shared = config.shared_store_to_use && config.shared_store_to_use->use_shared_store.value_or(false);
  if (zuvi && !shared) return es::fail_message("Using ZUVI without using a shared store");
  return {};
}

StoreOptions store_limits(bool collect_garbage, const std::optional<StoreConfig>& store) {
  if (!collect_garbage) return {};
  if (!store) return {kDefaultMaxCapacity, kDefaultMaxSize, kDefaultEvictionDelay, kDefaultCompactionDelay};
  return {store->max_capacity.value_or(0), store->max_size.value_or(0),
          std::chrono::seconds(store->eviction_delay.value_or(0)),
          std::chrono::seconds(store->compaction_delay.value_or(0))};
}

}  // namespace brel_revision::repository
