#include "brel/repository_create.h"

#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-revision/repository/stores.h"
#include "brel-revision/global.h"
#include "brel-revision/metadata_key.h"
#include "brel-revision/path.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/metadata.h"
#include "brel-revision/repository/open.h"
#include "brel-revision/repository/url.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/util/time.h"
#include "brel-storage/hash.h"
#include "brel/call.h"

namespace brel::repository_create {

namespace es = brel_error_set;
namespace md = brel_revision::metadata;

namespace {

class NoServer final : public ServerConnector {
 public:
  asio::awaitable<ApiResult<std::shared_ptr<ServerConnection>>> connect(std::string, std::string) override {
    co_return es::fail<es::ApiError>(es::NoRemote{});
  }
};

Id default_branch_id() {
  const auto digest = brel_storage::hash::blake3(std::string_view(rp::kDefaultBranchName));
  Id id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

std::uint64_t unix_seconds() { return brel_revision::util::unix_time_millis() / 1000; }

// The repository path as every other call resolves it (symbolic links decide where ".."
// leads), without a trailing separator.
ApiResult<std::filesystem::path> absolute_repository_path(const CreateInput& input) {
  return call::resolve_repository_path(input.repository_path, input.working_directory);
}

struct NameAndEndpoint {
  std::string name;
  std::string endpoint;
};

ApiResult<NameAndEndpoint> name_and_endpoint(const CreateInput& input, const std::filesystem::path& path,
                                             bool local_only) {
  NameAndEndpoint out;
  const std::string& url = input.repository_url;
  if (!url.empty()) {
    if (!local_only && url.find("://") == std::string::npos && url.find('/') == std::string::npos) {
      return es::fail<es::ApiError>(es::InvalidArguments{
          fmt::format("repository URL '{}' must include a host name, pass --offline to create a local repository "
                      "named '{}'",
                      url, url)});
    }
    auto parsed = BREL_TRY_CTX(rp::parse_repository_url(url, local_only), "parsing repository URL");
    out.name = std::move(parsed.name);
    out.endpoint = std::move(parsed.endpoint);
  } else if (!local_only) {
    return es::fail<es::ApiError>(es::InvalidArguments{
        "a repository URL is required, pass --offline to create a local repository named after the current "
        "directory"});
  } else {
    auto derived = rp::name_from_path(path.native(), input.working_directory);
    if (!derived) return es::fail_message("Unable to derive repository name from path");
    out.name = std::move(*derived);
  }
  if (!rp::is_valid_name(out.name)) {
    if (url.empty())
      return es::fail_message(fmt::format("Directory name '{}' is not a valid repository name, pass a name or URL",
                                          out.name));
    if (local_only) return es::fail_message(rp::invalid_name_message(out.name));
    return es::fail_message("Invalid repository URL");
  }
  return out;
}

// Where a replaced dot directory waits while its successor is made: beside it, under a
// name the working-tree scan passes over (temporary files end in ".~breltemp").
std::filesystem::path aside_name(const std::filesystem::path& dot_dir) {
  const Id nonce = rp::new_instance_id();
  std::string hex;
  for (std::uint8_t b : nonce) hex += fmt::format("{:02x}", b);
  return dot_dir.parent_path() / fmt::format("{}.{}.~breltemp", dot_dir.filename().native(), hex);
}

enum class DotEntry { Missing, Directory, Other };

// Only a directory (or a link to one) at the dot directory's name is a repository to
// replace; anything else there is the user's and is never moved or removed.
DotEntry dot_entry(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return DotEntry::Missing;
  return std::filesystem::is_directory(path, ec) ? DotEntry::Directory : DotEntry::Other;
}

asio::awaitable<ApiResult<void>> server_step(ServerConnector& server, const std::string& endpoint,
                                             const std::string& identity, ServerRepositoryRecord record,
                                             std::string& connection_identity) {
  auto connecting = server.connect(endpoint, identity);
  BREL_CO_TRY_CTX(auto connection, co_await std::move(connecting), "connecting to remote");
  connection_identity = connection->identity();
  record.creator = connection_identity;
  auto acquiring = connection->repository_service();
  BREL_CO_TRY_CTX(auto service, co_await std::move(acquiring), "acquiring repository service");
  auto creating = service->create_repository(std::move(record));
  BREL_CO_CHECK_CTX(co_await std::move(creating), "creating repository on server");
  co_return ApiResult<void>{};
}

// The name-to-id record: the repository id and 16 zero bytes under ("yoz", "id", name).
asio::awaitable<ApiResult<void>> store_name_to_id(rp::RepositoryRef repository, std::string name) {
  if (!repository->mutable_store) co_return es::fail_message("Failed to store repository metadata");
  const auto key = md::MetadataKey::from_text("yoz", "id", name);
  brel_storage::MutableValue value{};
  std::memcpy(value.data(), repository->repository_id.data(), repository->repository_id.size());
  auto storing = repository->mutable_store->store(repository->repository_id, key.key, value, key.kind);
  BREL_CO_CHECK_CTX(co_await std::move(storing), "Failed to store repository metadata");
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> store_metadata(rp::RepositoryRef repository, std::string name,
                                                rp::RepositoryMetadata record) {
  auto block = [&]() -> ApiResult<md::Metadata> {
    return BREL_TRY_CTX(rp::encode_repository_metadata(record), "storing metadata");
  }();
  if (!block) co_return std::unexpected(std::move(block.error()));
  auto writing = md::write_metadata(rp::immutable_access(*repository), *block);
  auto written = co_await std::move(writing);
  if (!written) {
    auto error = es::convert<es::ApiError>(std::move(written.error()),
                                           es::Location::at(std::source_location::current(),
                                                            "Failed to store repository metadata"));
    error.push_context("storing metadata");
    co_return std::unexpected(std::move(error));
  }
  auto storing = rp::store_repository_metadata(repository, *written);
  BREL_CO_CHECK_CTX(co_await std::move(storing), "storing metadata hash");

  auto mapping = store_name_to_id(repository, name);
  BREL_CO_CHECK_CTX(co_await std::move(mapping), "storing name-to-id mapping");
  co_return ApiResult<void>{};
}

// The steps the creation runs once the dot directory is made; `failed` says that one of
// them, not the making, failed.
asio::awaitable<ApiResult<void>> metadata_step(std::shared_ptr<bool> failed, rp::RepositoryRef repository,
                                               std::string name, rp::RepositoryMetadata record) {
  auto storing = store_metadata(std::move(repository), std::move(name), std::move(record));
  auto stored = co_await std::move(storing);
  *failed = !stored;
  co_return stored;
}

asio::awaitable<ApiResult<void>> flush_step(std::shared_ptr<bool> failed, FlushStores flush,
                                            rp::RepositoryRef repository) {
  auto flushing = flush ? flush(std::move(repository)) : rp::flush_stores(std::move(repository), true);
  auto flushed = co_await std::move(flushing);
  if (!flushed) {
    *failed = true;
    flushed.error().push_context("flushing the new repository");
  }
  co_return flushed;
}

}  // namespace

std::shared_ptr<ServerConnector> no_server() { return std::make_shared<NoServer>(); }

asio::awaitable<ApiResult<CreatedRepository>> create_repository(CreateInput input,
                                                                std::shared_ptr<ServerConnector> server,
                                                                FlushStores flush) {
  const bool local_only = input.offline || input.local;
  BREL_CO_TRY(const std::filesystem::path path, absolute_repository_path(input));
  const std::optional<Id> requested_id = rp::parse_repository_id(input.id);

  auto loading = brel_io::detail::run_blocking([] { return brel_revision::global::load_global_config_sync(); });
  BREL_CO_TRY_CTX(auto global, co_await std::move(loading), "loading global config");

  const std::optional<std::string> description =
      input.description.empty() ? std::nullopt : std::optional<std::string>(input.description);
  const auto use = input.use_shared_store == 0   ? rp::SharedStoreUse::Inherit
                   : input.use_shared_store == 1 ? rp::SharedStoreUse::Enabled
                                                 : rp::SharedStoreUse::Disabled;
  BREL_CO_TRY_CTX(const auto shared_store,
                  rp::resolve_shared_store(global, use, input.shared_store_path, input.working_directory),
                  "resolving shared store config");

  BREL_CO_TRY(auto named, name_and_endpoint(input, path, local_only));
  BREL_CO_CHECK(rp::require_utf8_path(path));
  const std::filesystem::path dot_dir = rp::find_dot_dir(path);

  const Id repository_id = requested_id ? *requested_id : rp::new_instance_id();
  const Id branch_id = default_branch_id();

  // Everything that can be refused without touching the disk or the server is refused
  // here, before the write token and the server.
  rp::RepositoryConfig config;
  config.store = rp::StoreConfig{rp::kDefaultMaxCapacity, static_cast<std::uint64_t>(rp::kDefaultEvictionDelay.count()),
                                 rp::kDefaultMaxSize,
                                 static_cast<std::uint64_t>(rp::kDefaultCompactionDelay.count()), std::nullopt};
  config.remote_url = named.endpoint;
  if (!input.identity.empty()) config.identity = input.identity;
  if (shared_store) config.shared_store_to_use = brel_revision::util::config::SharedStoreToUseConfig{true, shared_store->path};
  config.file = brel_revision::util::config::FileConfig{false, false};
  config.vfs = brel_revision::util::config::VfsConfig{};
  config.vfs->vfs_type =
      input.vfs != 0 ? brel_revision::util::config::VfsType::Zuvi : brel_revision::util::config::VfsType::None;
  BREL_CO_CHECK_CTX(rp::check_vfs_config(config), "Error validating repository config");

  // The token first: a second creation of the path waits here and then finds the first
  // one's dot directory.
  auto acquiring = rp::acquire_write_token(path);
  rp::write_token::WriteGuardRef token = co_await std::move(acquiring);

  auto probing = brel_io::detail::run_blocking([dot_dir] { return dot_entry(dot_dir); });
  const DotEntry entry = co_await std::move(probing);
  if (entry == DotEntry::Other)
    co_return es::fail_message(fmt::format("{} exists and is not a directory", dot_dir.string()));
  const bool existed = entry == DotEntry::Directory;
  if (existed && !input.force) co_return es::fail<es::ApiError>(es::RepositoryAlreadyExists{path.string()});

  if (!local_only && !named.endpoint.empty()) {
    ServerRepositoryRecord record{repository_id, named.name, description.value_or(""), branch_id,
                                  std::string(rp::kDefaultBranchName), std::string(), unix_seconds()};
    std::string connection_identity;
    auto asking = server_step(*server, named.endpoint, input.identity, std::move(record), connection_identity);
    BREL_CO_CHECK(co_await std::move(asking));
    if (!config.identity && !connection_identity.empty()) config.identity = connection_identity;
  }

  // A replaced dot directory is moved aside, not removed, until the new one is complete: a
  // creation that fails after this point puts it back whole.
  std::optional<std::filesystem::path> set_aside;
  if (existed) {
    const std::filesystem::path aside = aside_name(dot_dir);
    auto moving = brel_io::detail::run_blocking([dot_dir, aside] {
      std::error_code ec;
      std::filesystem::rename(dot_dir, aside, ec);
      return ec;
    });
    if (const std::error_code ec = co_await std::move(moving)) {
      co_return std::unexpected(es::Traced<es::ApiError>::from_source(
          ec, fmt::format("removing previous repository in path {}", path.string())));
    }
    set_aside = aside;
    // The stores of the old dot directory are not the new repository's.
    rp::forget_cached_stores(dot_dir);
  }

  rp::RepositoryCreateRequest request;
  request.config = config;
  request.working_directory = path;
  request.write_token = token;
  request.repository_id = repository_id;
  request.branch_id = branch_id;
  // The steps after the dot directory is made keep their own contexts; a failure of the
  // making itself gets "creating local repository on disk".
  auto own_step_failed = std::make_shared<bool>(false);
  request.finish = [own_step_failed, name = named.name,
                    record = rp::RepositoryMetadata{named.name, description.value_or(""), branch_id,
                                                    std::string(rp::kDefaultBranchName), input.identity,
                                                    unix_seconds()}](rp::RepositoryRef repository) {
    return metadata_step(own_step_failed, std::move(repository), name, record);
  };
  request.flush = [own_step_failed, flush = std::move(flush)](rp::RepositoryRef repository) {
    return flush_step(own_step_failed, flush, std::move(repository));
  };
  rp::OpenOptions options;
  options.identity = input.identity;
  options.offline = input.offline;
  options.local = input.local;
  options.in_memory = input.in_memory;
  auto creating = rp::create_on_disk(std::move(request), options);
  auto created = co_await std::move(creating);

  if (set_aside) {
    auto settling = brel_io::detail::run_blocking([dot_dir, aside = *set_aside, ok = created.has_value()] {
      std::error_code ec;
      if (ok) {
        std::filesystem::remove_all(aside, ec);
        if (ec) BREL_LOG_WARN("brel::repository", "Failed to remove the replaced repository {}: {}", aside.native(),
                              ec.message());
      } else {
        // The failed creation removed what it made; the old dot directory goes back. A dot
        // directory found there now is another maker's and stays: the old one then waits
        // aside.
        std::filesystem::rename(aside, dot_dir, ec);
        if (ec) BREL_LOG_WARN("brel::repository", "Failed to restore the previous repository from {}: {}",
                              aside.native(), ec.message());
      }
      return 0;
    });
    co_await std::move(settling);
  }
  if (!created) {
    if (!*own_step_failed) created.error().push_context("creating local repository on disk");
    co_return std::unexpected(std::move(created.error()));
  }

  co_return CreatedRepository{repository_id, std::move(named.name), path};
}

}  // namespace brel::repository_create
