#include "brel-revision/repository/remote.h"

#include <utility>

namespace brel_revision::repository {

namespace es = brel_error_set;

RemoteState remote_state_from(ConnectionOutcome outcome) {
  if (outcome) return ConnectedState{std::move(*outcome)};
  if (outcome.error().inner.is<es::NoRemote>()) return NoRemoteState{};
  return FailedState{std::move(outcome.error())};
}

asio::awaitable<ConnectionOutcome> RemoteSlot::connection() {
  PendingConnectionRef attempt;
  {
    auto read = co_await lock_.shared();
    if (auto* connected = std::get_if<ConnectedState>(&state_)) co_return connected->connection;
    if (std::holds_alternative<NoRemoteState>(state_)) co_return es::fail<es::TransportError>(es::NoRemote{});
    if (auto* failed = std::get_if<FailedState>(&state_)) co_return std::unexpected(failed->error);
    attempt = std::get<PendingState>(state_).attempt;
  }
  auto waiting = attempt->wait();
  ConnectionOutcome outcome = co_await std::move(waiting);
  {
    auto write = co_await lock_.exclusive();
    if (std::holds_alternative<PendingState>(state_)) state_ = remote_state_from(outcome);
  }
  co_return outcome;
}

asio::awaitable<RemoteState> RemoteSlot::state() {
  auto read = co_await lock_.shared();
  co_return state_;
}

}  // namespace brel_revision::repository
