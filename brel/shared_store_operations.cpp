// The shared-store family: creating a shared store for a remote, reporting the default
// shared stores of the global configuration, and switching their automatic use. None of
// them opens a repository; each goes to the service process when the gate says so.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "brel-revision/shared_store_tasks.h"
#include "brel/c_text.h"
#include "brel/error_detail.h"
#include "brel/events.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"

namespace brel::operations {

namespace ss = brel_revision::shared_store;

namespace {


// The texts an event points to, kept by the relay until the host's function returned.
struct InfoBuffer {
  std::vector<std::string> keys;
  std::vector<std::string> paths;
  std::vector<BrelText> key_texts;
  std::vector<BrelText> path_texts;
  std::vector<std::uint8_t> exists;
};

void send_shared_store_created(const std::filesystem::path& store_dir) {
  auto path = std::make_shared<const std::string>(store_dir.string());
  BrelEvent event = events::make(BREL_EVENT_SHARED_STORE_CREATE);
  event.data.shared_store_create.path = c_text(*path);
  runtime::ExecutionContext::current()->send_event_with_buffer(event, path);
}

void send_info(const ss::StoresInfo& info) {
  auto buffer = std::make_shared<InfoBuffer>();
  for (const auto& store : info.stores) {
    buffer->keys.push_back(store.remote_key);
    buffer->paths.push_back(store.store_dir);
    buffer->exists.push_back(store.exists ? 1 : 0);
  }
  for (std::size_t i = 0; i < buffer->keys.size(); ++i) {
    buffer->key_texts.push_back(c_text(buffer->keys[i]));
    buffer->path_texts.push_back(c_text(buffer->paths[i]));
  }
  BrelEvent event = events::make(BREL_EVENT_SHARED_STORE_INFO);
  auto& data = event.data.shared_store_info;
  data.use_automatically = info.use_automatically ? 1 : 0;
  const std::uint64_t n = buffer->keys.size();
  // An empty array is a null pointer with length 0.
  data.remote_urls = BrelTextArray{n == 0 ? nullptr : buffer->key_texts.data(), n};
  data.paths = BrelTextArray{n == 0 ? nullptr : buffer->path_texts.data(), n};
  data.exists = BrelByteArray{n == 0 ? nullptr : buffer->exists.data(), n};
  runtime::ExecutionContext::current()->send_event_with_buffer(event, std::shared_ptr<const InfoBuffer>(buffer));
}

asio::awaitable<BrelErrorDetail> create_work(ss::CreateRequest request) {
  auto created = co_await ss::create_for_remote(std::move(request), send_shared_store_created);
  if (!created) co_return brel::error_detail::error_detail(created.error());
  co_return brel::error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> info_work() {
  auto info = co_await ss::info();
  if (!info) co_return brel::error_detail::error_detail(info.error());
  send_info(*info);
  co_return brel::error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> set_use_automatically_work(bool enabled) {
  auto set = co_await ss::set_use_automatically(enabled);
  if (!set) co_return brel::error_detail::error_detail(set.error());
  co_return brel::error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelSharedStoreCreateArgs>::run(
    call_delegation::CallInput<BrelSharedStoreCreateArgs> input) {
  ss::CreateRequest request;
  request.remote_url = text_of(input.args->remote_url);
  request.path = text_of(input.args->path);
  request.make_default = input.args->make_default != 0;
  request.force = input.globals->force != 0;
  request.working_directory = std::string(input.globals.text(&BrelGlobals::working_directory));

  const nlohmann::json fields = {
      {"remote_url", request.remote_url}, {"path", request.path}, {"make_default", request.make_default}};
  const call::RemoteCommand command{"SharedStoreCreate", fields.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;

  std::string arguments =
      fmt::format("BrelSharedStoreCreateArgs {{ remote_url: \"{}\", path: \"{}\", make_default: {} }}",
                  request.remote_url, request.path, request.make_default);
  // Built in its own statement: g++ 12 destroys a capturing lambda inside co_await twice.
  auto operation = call::run_plain_operation(std::move(input.globals), std::move(input.sink),
                                             "brel::shared_store::create", std::move(arguments),
                                             [request = std::move(request)] { return create_work(request); });
  co_return co_await std::move(operation);
}

asio::awaitable<std::int32_t> OperationBody<BrelSharedStoreInfoArgs>::run(
    call_delegation::CallInput<BrelSharedStoreInfoArgs> input) {
  const call::RemoteCommand command{"SharedStoreInfo", "{}"};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  auto operation = call::run_plain_operation(std::move(input.globals), std::move(input.sink),
                                             "brel::shared_store::info", "BrelSharedStoreInfoArgs",
                                             [] { return info_work(); });
  co_return co_await std::move(operation);
}

asio::awaitable<std::int32_t> OperationBody<BrelSharedStoreSetUseAutomaticallyArgs>::run(
    call_delegation::CallInput<BrelSharedStoreSetUseAutomaticallyArgs> input) {
  const bool enabled = input.args->enabled != 0;
  const call::RemoteCommand command{"SharedStoreSetUseAutomatically",
                                    nlohmann::json{{"enabled", enabled}}.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;
  auto operation = call::run_plain_operation(
      std::move(input.globals), std::move(input.sink), "brel::shared_store::set_use_automatically",
      fmt::format("BrelSharedStoreSetUseAutomaticallyArgs {{ enabled: {} }}", enabled),
      [enabled] { return set_use_automatically_work(enabled); });
  co_return co_await std::move(operation);
}

}  // namespace brel::operations
