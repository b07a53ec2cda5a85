// The service family's settings: naming the service executable and switching automatic
// use of the service process, both kept in the [service] table of the global
// configuration. They always run in the calling process.
#include <optional>
#include <string>

#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel/error_detail.h"
#include "brel/call.h"
#include "brel-revision/global.h"
#include "brel/operation_bodies.h"
#include "brel/remote/service_process.h"

namespace brel::operations {

namespace es = brel_error_set;

namespace {

constexpr std::string_view kTarget = "brel::service";
constexpr std::string_view kGateTarget = "brel::remote::service_process";

void warn_when_no_executable(const brel_revision::global::ServiceConfig& service) {
  if (!service.use_automatically.value_or(false) || brel_base::text::non_empty_trimmed(service.executable)) return;
  BREL_LOG_WARN(kGateTarget,
                "No service executable is named, so commands will keep running in the process that runs them. "
                "Name the build to serve this machine with `brel service set-executable <path>`, or under {} in "
                "the global config.",
                "[service] executable");
}

asio::awaitable<BrelErrorDetail> set_executable(std::string executable) {
  // Built in its own statement: g++ 12 mishandles a lambda written inside co_await.
  auto update = brel_revision::global::update_service_settings(
      [&](brel_revision::global::ServiceConfig& service) {
        auto trimmed = brel_base::text::trim(executable);
        if (trimmed.empty()) {
          service.executable.reset();
          BREL_LOG_INFO(kTarget, "Brel service executable cleared");
        } else {
          service.executable = std::string(trimmed);
          BREL_LOG_INFO(kTarget, "Brel service executable set to {}", *service.executable);
        }
        warn_when_no_executable(service);
      });
  auto saved = co_await std::move(update);
  if (!saved) co_return brel::error_detail::error_detail(saved.error());
  remote::service_process::reset_use_service();
  co_return brel::error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> set_use_automatically(bool enabled) {
  // Switching off clears the setting instead of storing false.
  auto update = brel_revision::global::update_service_settings([&](brel_revision::global::ServiceConfig& service) {
    service.use_automatically = enabled ? std::optional<bool>(true) : std::nullopt;
  });
  auto saved = co_await std::move(update);
  if (!saved) co_return brel::error_detail::error_detail(saved.error());
  remote::service_process::reset_use_service();
  if (enabled) {
    BREL_LOG_INFO(kTarget, "Brel commands will be carried out by the service");
  } else {
    BREL_LOG_INFO(kTarget, "Brel commands will be carried out in the process that runs them");
  }
  warn_when_no_executable(*saved);
  co_return brel::error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelServiceSetExecutableArgs>::run(
    call_delegation::CallInput<BrelServiceSetExecutableArgs> input) {
  std::string executable(input.args->executable.len == 0 ? std::string_view()
                                                          : std::string_view(input.args->executable.ptr,
                                                                             input.args->executable.len));
  auto context = call::without_repository(std::move(input.globals), std::move(input.sink));
  co_return co_await call::run_local(std::move(context), set_executable(std::move(executable)));
}

asio::awaitable<std::int32_t> OperationBody<BrelServiceSetUseAutomaticallyArgs>::run(
    call_delegation::CallInput<BrelServiceSetUseAutomaticallyArgs> input) {
  const bool enabled = input.args->enabled != 0;
  auto context = call::without_repository(std::move(input.globals), std::move(input.sink));
  co_return co_await call::run_local(std::move(context), set_use_automatically(enabled));
}

}  // namespace brel::operations
