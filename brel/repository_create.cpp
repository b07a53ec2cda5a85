#include "brel/repository_create.h"

#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "brel-io/blocking.h"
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

// The repository path made absolute against the call's working directory, without a
// trailing separator.
ApiResult<std::filesystem::path> absolute_repository_path(const CreateInput& input) {
  std::filesystem::path path = BREL_TRY_CTX(brel_revision::path::absolute(input.repository_path, input.working_directory),
                                            "resolving repository path");
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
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

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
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

asio::awaitable<ApiResult<void>> store_metadata(const rp::RepositoryRef& repository, const std::string& name,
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

  auto probing = brel_io::detail::run_blocking([dot_dir] { return entry_exists(dot_dir); });
  const bool existed = co_await std::move(probing);
  if (existed && !input.force) co_return es::fail<es::ApiError>(es::RepositoryAlreadyExists{path.string()});

  if (!local_only && !named.endpoint.empty()) {
    ServerRepositoryRecord record{repository_id, named.name, description.value_or(""), branch_id,
                                  std::string(rp::kDefaultBranchName), std::string(), unix_seconds()};
    std::string connection_identity;
    auto asking = server_step(*server, named.endpoint, input.identity, std::move(record), connection_identity);
    BREL_CO_CHECK(co_await std::move(asking));
    if (!config.identity && !connection_identity.empty()) config.identity = connection_identity;
  }

  if (existed) {
    auto removing = brel_io::detail::run_blocking([dot_dir] {
      std::error_code ec;
      std::filesystem::remove_all(dot_dir, ec);
      return ec;
    });
    if (const std::error_code ec = co_await std::move(removing)) {
      co_return std::unexpected(es::Traced<es::ApiError>::from_source(
          ec, fmt::format("removing previous repository in path {}", path.string())));
    }
  }

  rp::RepositoryCreateRequest request;
  request.config = config;
  request.working_directory = path;
  request.write_token = token;
  request.repository_id = repository_id;
  request.branch_id = branch_id;
  rp::OpenOptions options;
  options.identity = input.identity;
  options.offline = input.offline;
  options.local = input.local;
  options.in_memory = input.in_memory;
  auto creating = rp::create_on_disk(std::move(request), options);
  BREL_CO_TRY_CTX(rp::RepositoryRef repository, co_await std::move(creating), "creating local repository on disk");

  rp::RepositoryMetadata record{named.name,   description.value_or(""), branch_id, std::string(rp::kDefaultBranchName),
                                input.identity, unix_seconds()};
  auto storing = store_metadata(repository, named.name, std::move(record));
  BREL_CO_CHECK(co_await std::move(storing));

  auto flushing = flush ? flush(repository) : rp::flush_stores(repository, true);
  BREL_CO_CHECK_CTX(co_await std::move(flushing), "flushing the new repository");

  co_return CreatedRepository{repository_id, std::move(named.name), path};
}

}  // namespace brel::repository_create
