#include "brel/call_delegation/frame.h"

#include <fmt/core.h>

#include "brel-base/runtime.h"
#include "brel-error-set/traced.h"
#include "brel/call.h"
#include "brel/remote/service_process.h"
#include "brel-credential/jwt.h"

namespace brel::call_delegation {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;

void size_runtime_for_service() {
  if (!remote::service_process::use_service()) return;
  rt::RuntimeSettings settings;
  settings.worker_threads = 2;
  settings.blocking_threads = 2;
  settings.keep_alive_secs = 10;
  (void)rt::worker_handle_with_settings(settings);  // released at once: only its creation matters
}

std::optional<std::string> identity_from_token(runtime::Globals& globals) {
  std::string_view token;
  std::string_view kind;
  if (globals->identity_token.len != 0) {
    token = globals.text(&BrelGlobals::identity_token);
    kind = "identity token";
  } else if (globals->access_token.len != 0) {
    token = globals.text(&BrelGlobals::access_token);
    kind = "access token";
  } else {
    return std::nullopt;
  }
  if (globals->identity.len != 0) {
    return fmt::format("the {} already names the identity it acts as; do not also pass an identity", kind);
  }
  // The claims are decoded without verifying the token: the name only says whom the call
  // acts as (for records such as commit authors); the server authenticates the token.
  std::string identity = brel_credential::jwt::identity_from_token(token);
  if (identity.empty()) {
    return fmt::format("the {} is not a JSON Web Token naming an identity, so there is no identity to act as", kind);
  }
  globals.replace_text(&BrelGlobals::identity, interface::OwnedText(interface::to_c_string(identity)));
  return std::nullopt;
}

namespace detail {

runtime::Globals copy_globals(const BrelGlobals& host, std::optional<brel::error_detail::OwnedErrorDetail>& failure) {
  auto copied = runtime::Globals::copy_from(host);
  if (copied) return std::move(*copied);
  auto error = es::Traced<es::Internal>::from_message(
      fmt::format("the call's globals could not be copied: {}", copied.error().message));
  failure.emplace(brel::error_detail::error_detail(error));
  return runtime::Globals();
}

brel::error_detail::OwnedErrorDetail token_failure(std::string reason, TokenFailureSite site) {
  ValidationError error(es::InvalidArguments{std::move(reason)},
                        es::Trace::starting_with(es::Location::at(site)));
  return brel::error_detail::OwnedErrorDetail(brel::error_detail::error_detail(error));
}

brel::error_detail::OwnedErrorDetail copy_failure(const interface::CopyFailure& failure) {
  if (failure.status == es::InvalidArguments::code) {
    return brel::error_detail::OwnedErrorDetail(brel::error_detail::error_detail(validation_error(failure.message)));
  }
  auto error = es::Traced<es::Internal>::from_message(failure.message);
  return brel::error_detail::OwnedErrorDetail(brel::error_detail::error_detail(error));
}

}  // namespace detail

Prepared prepare_call(const BrelGlobals& globals, const void* args, const ArgsSteps& steps,
                      std::optional<callback::EventSink> sink, TokenFailureSite token_site) {
  auto reason = steps.invalid_text(globals, args);
  std::optional<brel::error_detail::OwnedErrorDetail> failure;
  runtime::Globals owned = detail::copy_globals(globals, failure);
  if (reason) {
    return RefusedCall{brel::error_detail::OwnedErrorDetail(brel::error_detail::error_detail(validation_error(std::move(*reason)))),
                       std::move(owned), std::move(sink)};
  }
  if (failure) return RefusedCall{std::move(*failure), std::move(owned), std::move(sink)};
  if (auto token_reason = identity_from_token(owned)) {
    return RefusedCall{detail::token_failure(std::move(*token_reason), token_site), std::move(owned), std::move(sink)};
  }
  auto copied = steps.copy(args);
  if (!copied) return RefusedCall{detail::copy_failure(copied.error()), std::move(owned), std::move(sink)};
  return CheckedCall(std::move(owned), std::move(sink), *copied, steps);
}

asio::awaitable<std::int32_t> run_prepared(Prepared prepared, void* body, BodyStart start) {
  if (auto* call = std::get_if<CheckedCall>(&prepared)) return start(body, std::move(*call));
  return report_invalid_arguments(std::move(std::get<RefusedCall>(prepared)));
}

asio::awaitable<std::int32_t> report_invalid_arguments(RefusedCall refused) {
  auto context = call::without_repository(std::move(refused.globals), std::move(refused.sink));
  co_return co_await call::finish(std::move(context), refused.error.release());
}

}  // namespace brel::call_delegation
