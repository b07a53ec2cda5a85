// Repository creation, information and configuration: brel_repository_create (a plain
// operation: there is no repository to open yet), brel_repository_info (the local form
// reads the repository at the call's path) and brel_repository_config_get (one value of the
// repository's "config.toml").
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brel-io/blocking.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/metadata.h"
#include "brel-revision/repository/open.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"
#include "brel/repository_create.h"

namespace brel::operations {

namespace es = brel_error_set;
namespace rp = brel_revision::repository;
namespace rc = brel::repository_create;

namespace {


// ---------------------------------------------------------------------------------------
// Create

std::string_view vfs_name(std::uint32_t vfs) { return vfs == 0 ? "none" : vfs == 1 ? "default" : "zuvi"; }
std::string_view shared_store_name(std::uint32_t use) {
  return use == 0 ? "inherit" : use == 1 ? "enabled" : "disabled";
}

void send_repository_created(const rc::CreatedRepository& created) {
  struct Texts {
    std::string name;
    std::string path;
  };
  auto texts = std::make_shared<const Texts>(Texts{created.name, created.path.string()});
  BrelEvent event = events::make(BREL_EVENT_REPOSITORY_CREATE);
  std::memcpy(event.data.repository_create.id, created.id.data(), created.id.size());
  event.data.repository_create.name = c_text(texts->name);
  event.data.repository_create.path = c_text(texts->path);
  runtime::ExecutionContext::current()->send_event_with_buffer(event, texts);
}

asio::awaitable<BrelErrorDetail> create_work(rc::CreateInput input) {
  auto creating = rc::create_repository(std::move(input), rc::no_server());
  auto created = co_await std::move(creating);
  if (!created) co_return error_detail::error_detail(created.error());
  send_repository_created(*created);
  co_return error_detail::success_error_detail();
}

// ---------------------------------------------------------------------------------------
// Info

struct RepositoryData {
  std::string remote_url;
  rp::Id id{};
  rp::Id instance_id{};
  rp::RepositoryMetadata metadata;
};

void send_repository_data(RepositoryData data) {
  auto held = std::make_shared<const RepositoryData>(std::move(data));
  BrelEvent event = events::make(BREL_EVENT_REPOSITORY_DATA);
  auto& d = event.data.repository_data;
  d.remote_url = c_text(held->remote_url);
  std::memcpy(d.id, held->id.data(), held->id.size());
  std::memcpy(d.instance_id, held->instance_id.data(), held->instance_id.size());
  d.name = c_text(held->metadata.name);
  d.description = c_text(held->metadata.description);
  std::memcpy(d.default_branch, held->metadata.default_branch.data(), held->metadata.default_branch.size());
  d.default_branch_name = c_text(held->metadata.default_branch_name);
  d.creator = c_text(held->metadata.creator);
  d.created = held->metadata.created;
  runtime::ExecutionContext::current()->send_event_with_buffer(event, held);
}

asio::awaitable<rp::ApiResult<RepositoryData>> local_info(std::string repository_path, rp::OpenOptions options) {
  auto opening = rp::open_local(std::filesystem::path(std::move(repository_path)), rp::DiskAccess::Read,
                                std::nullopt, std::move(options));
  BREL_CO_TRY_CTX(rp::RepositoryRef repository, co_await std::move(opening), "Failed to open repository");
  auto loading = rp::load_repository_metadata(repository);
  BREL_CO_TRY_CTX(const auto hash, co_await std::move(loading), "Failed to load repository metadata");
  auto reading = rp::read_repository_metadata(rp::immutable_access(*repository), hash);
  BREL_CO_TRY_CTX(auto metadata, co_await std::move(reading), "Failed to load repository metadata");

  RepositoryData data;
  if (auto working = repository->working_directory()) {
    auto config_reading = brel_io::detail::run_blocking([dir = *working] { return rp::load_config_at(dir); });
    auto config = co_await std::move(config_reading);
    if (config && config->remote_url) data.remote_url = *config->remote_url;
  }
  data.id = repository->repository_id;
  data.instance_id = repository->instance_id;
  data.metadata = std::move(metadata);
  co_return data;
}

// The server forms. TODO(#51): ask the server's repository service once the transport
// exists; until then they end where the server would be needed.
asio::awaitable<rp::ApiResult<RepositoryData>> server_info(std::string repository_path, std::string repository_url) {
  if (repository_url.empty()) {
    const std::filesystem::path dot_dir = rp::find_dot_dir(std::filesystem::path(repository_path));
    auto reading = brel_io::detail::run_blocking([dot_dir]() -> rp::ApiResult<rp::RepositoryConfig> {
      for (std::string_view name : {rp::kIdFile, rp::kInstanceFile}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dot_dir / name, ec);
        if (ec || size < 16) {
          return std::unexpected(es::Traced<es::ApiError>::from_source(
              ec ? ec : std::make_error_code(std::errc::invalid_argument), "Invalid repository path"));
        }
      }
      return BREL_TRY(rp::load_config(dot_dir));
    });
    BREL_CO_TRY(auto config, co_await std::move(reading));
    if (!config.remote_url || config.remote_url->empty()) co_return es::fail<es::ApiError>(es::NoRemote{});
  }
  co_return es::fail<es::ApiError>(es::NoRemote{});
}

asio::awaitable<BrelErrorDetail> info_work(std::string repository_url) {
  const auto context = runtime::ExecutionContext::current();
  const runtime::Globals& globals = context->globals();
  std::string repository_path(globals.text(&BrelGlobals::repository_path));
  rp::ApiResult<RepositoryData> data;
  if (globals->local != 0) {
    auto reading = local_info(std::move(repository_path), call::open_options(globals));
    data = co_await std::move(reading);
  } else {
    auto asking = server_info(std::move(repository_path), std::move(repository_url));
    data = co_await std::move(asking);
  }
  if (!data) co_return error_detail::error_detail(data.error());
  send_repository_data(std::move(*data));
  co_return error_detail::success_error_detail();
}

// ---------------------------------------------------------------------------------------
// Configuration get

rp::ApiResult<std::string> config_value(const std::filesystem::path& dot_dir, const std::string& key) {
  namespace cfg = brel_revision::util::config;
  const std::filesystem::path file = dot_dir / rp::kConfigFile;
  auto bytes = BREL_TRY_CTX(cfg::detail::read_file(file), "Failed to load config file");
  if (!bytes) {
    return std::unexpected(es::Traced<es::ApiError>::from_source(std::make_error_code(std::errc::no_such_file_or_directory),
                                                                 "Failed to load config file"));
  }
  auto config = BREL_TRY_CTX(cfg::parse_config<rp::RepositoryConfig>(*bytes, file), "Failed to load config file");
  if (key == "remote_url") return config.remote_url.value_or("");
  if (key == "identity") return config.identity.value_or("");
  return es::fail_message("Invalid repository path");
}

asio::awaitable<BrelErrorDetail> config_get_work(rp::RepositoryRef repository, std::string key) {
  auto dot_dir = repository->repository_path();
  if (!dot_dir) co_return error_detail::error_detail(es::Traced<es::ApiError>::make(es::InvalidArguments{dot_dir.error()}));
  auto reading = brel_io::detail::run_blocking([dir = *dot_dir, key] { return config_value(dir, key); });
  auto value = co_await std::move(reading);
  if (!value) co_return error_detail::error_detail(value.error());
  struct Texts {
    std::string key;
    std::string value;
  };
  auto texts = std::make_shared<const Texts>(Texts{std::move(key), std::move(*value)});
  BrelEvent event = events::make(BREL_EVENT_REPOSITORY_CONFIG_GET);
  event.data.repository_config_get.key = c_text(texts->key);
  event.data.repository_config_get.value = c_text(texts->value);
  runtime::ExecutionContext::current()->send_event_with_buffer(event, texts);
  co_return error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryCreateArgs>::run(
    call_delegation::CallInput<BrelRepositoryCreateArgs> input) {
  const BrelRepositoryCreateArgs& args = input.args.get();
  rc::CreateInput create;
  create.repository_url = text_of(args.repository_url);
  create.description = text_of(args.description);
  create.id = text_of(args.id);
  create.vfs = args.vfs;
  create.use_shared_store = args.use_shared_store;
  create.shared_store_path = text_of(args.shared_store_path);
  const nlohmann::json fields = {{"repository_url", create.repository_url},
                                 {"description", create.description},
                                 {"id", create.id},
                                 {"vfs", vfs_name(create.vfs)},
                                 {"use_shared_store", shared_store_name(create.use_shared_store)},
                                 {"shared_store_path", create.shared_store_path}};
  const call::RemoteCommand command{"RepositoryCreate", fields.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;

  const runtime::Globals& globals = input.globals;
  create.repository_path = std::string(globals.text(&BrelGlobals::repository_path));
  create.working_directory = std::string(globals.text(&BrelGlobals::working_directory));
  create.identity = std::string(globals.text(&BrelGlobals::identity));
  create.force = globals->force != 0;
  create.offline = globals->offline != 0;
  create.local = globals->local != 0;
  create.in_memory = globals->in_memory != 0;
  std::string arguments = fmt::format(
      "BrelRepositoryCreateArgs {{ repository_url: {:?}, description: {:?}, id: {:?}, vfs: {}, use_shared_store: {}, "
      "shared_store_path: {:?} }}",
      create.repository_url, create.description, create.id, create.vfs, create.use_shared_store,
      create.shared_store_path);
  auto operation = call::run_plain_operation(std::move(input.globals), std::move(input.sink),
                                             "brel::repository::create", std::move(arguments),
                                             [create = std::move(create)] { return create_work(create); });
  co_return co_await std::move(operation);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryInfoArgs>::run(
    call_delegation::CallInput<BrelRepositoryInfoArgs> input) {
  std::string url = text_of(input.args->repository_url);
  const call::RemoteCommand command{"RepositoryInfo", nlohmann::json{{"repository_url", url}}.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  std::string arguments = fmt::format("BrelRepositoryInfoArgs {{ repository_url: {:?} }}", url);
  auto operation = call::run_plain_operation(std::move(input.globals), std::move(input.sink),
                                             "brel::repository::info", std::move(arguments),
                                             [url = std::move(url)] { return info_work(url); });
  co_return co_await std::move(operation);
}

asio::awaitable<std::int32_t> OperationBody<BrelRepositoryConfigGetArgs>::run(
    call_delegation::CallInput<BrelRepositoryConfigGetArgs> input) {
  std::string key = text_of(input.args->key);
  const call::RemoteCommand command{"RepositoryConfigGet", nlohmann::json{{"key", key}}.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  std::string arguments = fmt::format("BrelRepositoryConfigGetArgs {{ key: {:?} }}", key);
  call::RepositoryOperation operation{"brel::repository::config_get", std::move(arguments), false,
                                      [key = std::move(key)](rp::RepositoryRef repository) {
                                        return config_get_work(std::move(repository), key);
                                      },
                                      true};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
