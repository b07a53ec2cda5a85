#pragma once

// The steps the blocking and the asynchronous call frames share, after the shutdown
// check: the service gate's runtime sizing, the event sink, validation, the call's own
// copy of the globals, the identity named by a token, and the copy of the argument
// record. The outcome is either the operation's input or the report of a refused call.

#include <cstdint>
#include <memory>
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

// The steps of a call that depend on its argument record's type, behind plain function
// pointers: the frame itself is compiled once, not once per operation.
struct ArgsSteps {
  // The reason of the first invalid text of the globals or the arguments, or none.
  std::optional<std::string> (*invalid_text)(const BrelGlobals& globals, const void* args);
  // The call's own copy of the argument record (an OwnedArgs<Args> on the heap).
  interface::CopyResult<void*> (*copy)(const void* args);
  void (*destroy)(void* owned) noexcept;
};

template <typename Args>
const ArgsSteps& args_steps() {
  static constexpr ArgsSteps steps{
      [](const BrelGlobals& globals, const void* args) {
        return invalid_text_reason<Args>(globals, static_cast<const Args*>(args));
      },
      [](const void* args) -> interface::CopyResult<void*> {
        auto copied = OwnedArgs<Args>::copy_from(static_cast<const Args*>(args));
        if (!copied) return std::unexpected(std::move(copied.error()));
        return new OwnedArgs<Args>(std::move(*copied));
      },
      [](void* owned) noexcept { delete static_cast<OwnedArgs<Args>*>(owned); },
  };
  return steps;
}

// A call that passed every check: its globals, its event sink and its own copy of the
// argument record (released with the record's steps unless a body took it).
class CheckedCall {
 public:
  CheckedCall(runtime::Globals globals, std::optional<callback::EventSink> sink, void* owned, const ArgsSteps& steps)
      : globals(std::move(globals)), sink(std::move(sink)), owned_(owned), steps_(&steps) {}
  CheckedCall(CheckedCall&& other) noexcept
      : globals(std::move(other.globals)), sink(std::move(other.sink)), owned_(std::exchange(other.owned_, nullptr)),
        steps_(other.steps_) {}
  CheckedCall& operator=(CheckedCall&&) = delete;
  ~CheckedCall() {
    if (owned_ != nullptr) steps_->destroy(owned_);
  }
  // Hands the owned record over; the caller releases it.
  void* take_args() { return std::exchange(owned_, nullptr); }

  runtime::Globals globals;
  std::optional<callback::EventSink> sink;

 private:
  void* owned_;
  const ArgsSteps* steps_;
};

using Prepared = std::variant<CheckedCall, RefusedCall>;

// Validation, globals copy, token step and argument copy, in this order. Only the first
// failure is reported; after a validation failure neither the token step nor the
// argument copy runs.
Prepared prepare_call(const BrelGlobals& globals, const void* args, const ArgsSteps& steps,
                      std::optional<callback::EventSink> sink, TokenFailureSite token_site);

// Starts an operation's body with the call's input; `body` points to the body object.
using BodyStart = asio::awaitable<std::int32_t> (*)(void* body, CheckedCall call);

template <typename Args, typename Body>
asio::awaitable<std::int32_t> start_body(void* body, CheckedCall call) {
  std::unique_ptr<OwnedArgs<Args>> owned(static_cast<OwnedArgs<Args>*>(call.take_args()));
  return (*static_cast<Body*>(body))(CallInput<Args>{std::move(call.globals), std::move(call.sink), std::move(*owned)});
}

// The awaitable that finishes a prepared call: the body started with its input, or the
// report of the refusal. The body is called before this returns (it need not outlive it).
asio::awaitable<std::int32_t> run_prepared(Prepared prepared, void* body, BodyStart start);

}  // namespace brel::call_delegation
