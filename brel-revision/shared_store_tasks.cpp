#include "brel-revision/shared_store_tasks.h"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-io/blocking.h"
#include "brel-io/psync_job.h"
#include "brel-revision/global.h"
#include "brel-revision/path.h"
#include "brel-revision/util/fs.h"
#include "brel-storage/fs_util.h"

namespace brel_revision::shared_store {

namespace es = brel_error_set;
namespace fs = std::filesystem;

namespace {

// The root's own name: a store directory below a root named "", "." or ".." would not lie
// in a directory of its own.
bool has_own_name(const fs::path& root) {
  const fs::path name = root.filename();
  return !name.empty() && name != "." && name != "..";
}

asio::awaitable<Result<void>> remove_store_dir(fs::path root, fs::path store_dir) {
  const std::string context = fmt::format("removing shared store at {}", store_dir.string());
  if (!has_own_name(root)) {
    co_return std::unexpected(es::Traced<es::SharedStoreError>::from_message(
        fmt::format("{}: the store does not lie in a directory of its own", context)));
  }
  auto job = [store_dir] {
    return util::fs::remove_forced(brel_storage::fs_util::native_remove_calls(), store_dir);
  };
  BREL_CO_CHECK_CTX(co_await brel_io::detail::run_blocking(std::move(job)), context);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> make_default(const std::string& url, const fs::path& root) {
  BREL_CO_TRY_CTX(auto locked, co_await global::load_global_config_locked(), "loading global config");
  const std::string root_text = root.string();
  if (!brel_base::text::is_valid_utf8(root_text)) co_return es::fail_message("bad path");
  locked.record.default_shared_stores.insert_or_assign(url_key(url),
                                                       util::config::DefaultSharedStoreConfigValue{root_text});
  BREL_CO_CHECK(co_await global::save_global_config(std::move(locked.record), std::move(locked.lock)));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> create_for_remote(CreateRequest request,
                                                std::function<void(const fs::path&)> on_created) {
  std::string url = std::move(request.remote_url);
  if (url.ends_with('/')) url.pop_back();
  auto named = remote_root_name(url);
  if (!named) {
    co_return std::unexpected(es::convert<es::SharedStoreError>(
        std::move(named.error()), es::Location::at(std::source_location::current(), "resolving shared store path")));
  }

  fs::path root;
  if (!request.path.empty()) {
    auto base = path::absolute(request.path, request.working_directory);
    if (!base) {
      co_return std::unexpected(es::convert<es::SharedStoreError>(
          std::move(base.error()), es::Location::at(std::source_location::current(), "resolving shared store path")));
    }
    root = *base / *named;
  } else {
    BREL_CO_TRY_CTX(auto found, default_root(url), "failed to make default shared store path");
    root = std::move(found);
  }
  const fs::path store_dir = root / kStoreDirName;

  auto probe = [store_dir] { return brel_io::psync::job::metadata(store_dir).has_value(); };
  if (co_await brel_io::detail::run_blocking(std::move(probe))) {
    if (!request.force) {
      co_return es::fail_message(fmt::format("Found existing shared store at {}", store_dir.string()));
    }
    BREL_CO_CHECK(co_await remove_store_dir(root, store_dir));
  }

  BREL_CO_CHECK(co_await create(url, root, store_dir, std::move(on_created)));
  if (request.make_default) BREL_CO_CHECK(co_await make_default(url, root));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> prepare_for_new_repository(RepositoryConfig config, std::string working_directory) {
  const auto& use = config.shared_store_to_use;
  if (!use || !use->use_shared_store.value_or(false)) co_return Result<void>{};
  auto resolving = [path = use->shared_store_path, url = config.remote_url, working_directory] {
    return resolve_path(path, url, working_directory);
  };
  auto resolved = co_await brel_io::detail::run_blocking(std::move(resolving));
  if (!resolved) {
    co_return std::unexpected(es::convert<es::SharedStoreError>(
        std::move(resolved.error()), es::Location::at(std::source_location::current(), "resolving shared store path")));
  }
  const fs::path root = std::move(*resolved);
  auto probing = [root] { return find_store_dir(root).has_value(); };
  if (co_await brel_io::detail::run_blocking(std::move(probing))) co_return Result<void>{};

  // A store of the older layout lies beside the root instead of inside it: it moves in when
  // it serves the same remote.
  auto migrating = [root, url = config.remote_url]() -> std::pair<bool, Result<void>> {
    auto legacy = find_store_dir(root.parent_path());
    if (!legacy) return {false, Result<void>{}};
    auto loaded = load_config(*legacy);
    const std::optional<std::string> store_url = loaded ? loaded->remote_url : std::nullopt;
    auto same = same_remote(store_url, url);
    if (!same || !*same) return {false, Result<void>{}};
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
      return {true, std::unexpected(es::Traced<es::SharedStoreError>::from_source(
                        ec, fmt::format("creating shared store directory {}", root.string())))};
    }
    const fs::path target = root / kStoreDirName;
    std::filesystem::rename(*legacy, target, ec);
    if (ec) {
      return {true, std::unexpected(es::Traced<es::SharedStoreError>::from_source(
                        ec, fmt::format("migrating legacy shared store {} to {}", legacy->string(), target.string())))};
    }
    return {true, Result<void>{}};
  };
  auto [migrated, moved] = co_await brel_io::detail::run_blocking(std::move(migrating));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (!migrated) {
    const fs::path store_dir = root / kStoreDirName;
    BREL_LOG_WARN(kLogTarget, "Creating new shared store for remote {} in shared store at {}",
                  config.remote_url.value_or(""), store_dir.string());
    BREL_CO_CHECK(co_await create(config.remote_url, root, store_dir));
  }
  if (!use->shared_store_path && config.remote_url && brel_base::text::is_valid_utf8(root.string())) {
    BREL_CO_CHECK(co_await make_default(*config.remote_url, root));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<StoresInfo>> info() {
  auto job = [] {
    auto config = global::load_global_config_sync();
    if (!config) return InternalResult<StoresInfo>(std::unexpected(std::move(config.error())));
    StoresInfo info;
    info.use_automatically = config->use_shared_store_automatically.value_or(false);
    for (const auto& [key, value] : config->default_shared_stores) {
      auto dir = find_store_dir(fs::path(value.path_to_store));
      DefaultStoreInfo entry{key, dir ? dir->string() : (fs::path(value.path_to_store) / kStoreDirName).string(),
                             dir.has_value()};
      info.stores.push_back(std::move(entry));
    }
    return InternalResult<StoresInfo>(std::move(info));
  };
  BREL_CO_TRY_CTX(auto info, co_await brel_io::detail::run_blocking(std::move(job)), "loading global config");
  co_return std::move(info);
}

asio::awaitable<Result<void>> set_use_automatically(bool enabled) {
  BREL_CO_TRY_CTX(auto locked, co_await global::load_global_config_locked(), "loading global config");
  locked.record.use_shared_store_automatically = enabled ? std::optional<bool>(true) : std::nullopt;
  BREL_CO_CHECK(co_await global::save_global_config(std::move(locked.record), std::move(locked.lock)));
  co_return Result<void>{};
}

}  // namespace brel_revision::shared_store
