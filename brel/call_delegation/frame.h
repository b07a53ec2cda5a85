#pragma once

// The steps the blocking and the asynchronous call frames share, after the shutdown
// check: the service gate's runtime sizing, the event sink, validation, the call's own
// copy of the globals, the identity named by a token, and the copy of the argument
// record. The outcome is either the operation's input or the report of a refused call.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "brel/error_detail.h"
#include "brel/call_delegation/owned_args.h"
#include "brel/call_delegation/validate.h"
#include "brel/callback.h"
#include "brel/execution_context.h"
#include "brel/include/brel.h"

namespace brel::call_delegation {

// What an operation body receives and owns: the call's globals, its event sink and its
// own copy of the argument record.
template <typename Args>
struct CallInput {
  runtime::Globals globals;
  std::optional<callback::EventSink> sink;
  OwnedArgs<Args> args;
};

// A call refused before its operation starts: the error it completes with.
struct RefusedCall {
  brel::error_detail::OwnedErrorDetail error;
  runtime::Globals globals;
  std::optional<callback::EventSink> sink;
};

template <typename Args>
using Prepared = std::variant<CallInput<Args>, RefusedCall>;

// Where a failed token step is recorded in the error's trace: the frame's call of
// prepare_call (the blocking and the asynchronous frame each give their own).
using TokenFailureSite = std::source_location;

// When calls go to the service process, a worker runtime built now gets the service
// path's size (2 worker threads, 2 blocking threads, 10 s keep-alive).
void size_runtime_for_service();

// Sets the identity the call acts as from its identity token (else its access token).
// The token's claims are read without any verification: the result only picks the name
// the call acts under and grants nothing. Returns the failure reason, or none.
std::optional<std::string> identity_from_token(runtime::Globals& globals);

// Reports a refused call as a pseudo-operation "validate_arguments": builds the call's
// context from the globals and the sink, completes with the error and returns its code.
asio::awaitable<std::int32_t> report_invalid_arguments(RefusedCall refused);

namespace detail {
runtime::Globals copy_globals(const BrelGlobals& host, std::optional<brel::error_detail::OwnedErrorDetail>& failure);
brel::error_detail::OwnedErrorDetail token_failure(std::string reason, TokenFailureSite site);
brel::error_detail::OwnedErrorDetail copy_failure(const interface::CopyFailure& failure);
}  // namespace detail

// Validation, globals copy, token step and argument copy, in this order. Only the first
// failure is reported; after a validation failure neither the token step nor the
// argument copy runs.
template <typename Args>
Prepared<Args> prepare_call(const BrelGlobals& globals, const Args* args, std::optional<callback::EventSink> sink,
                            TokenFailureSite token_site) {
  auto checked = validate<Args>(globals, args);
  std::optional<brel::error_detail::OwnedErrorDetail> failure;
  runtime::Globals owned = detail::copy_globals(globals, failure);
  if (!checked) {
    return RefusedCall{brel::error_detail::OwnedErrorDetail(brel::error_detail::error_detail(checked.error())),
                       std::move(owned), std::move(sink)};
  }
  if (failure) return RefusedCall{std::move(*failure), std::move(owned), std::move(sink)};
  if (auto reason = identity_from_token(owned)) {
    return RefusedCall{detail::token_failure(std::move(*reason), token_site), std::move(owned), std::move(sink)};
  }
  auto copied = OwnedArgs<Args>::copy_from(args);
  if (!copied) return RefusedCall{detail::copy_failure(copied.error()), std::move(owned), std::move(sink)};
  return CallInput<Args>{std::move(owned), std::move(sink), std::move(*copied)};
}

// The awaitable that finishes a prepared call: the body with its input, or the report of
// the refusal.
template <typename Args, typename Body>
asio::awaitable<std::int32_t> run_prepared(Prepared<Args> prepared, Body& body) {
  if (auto* input = std::get_if<CallInput<Args>>(&prepared)) return body(std::move(*input));
  return report_invalid_arguments(std::move(std::get<RefusedCall>(prepared)));
}

}  // namespace brel::call_delegation
