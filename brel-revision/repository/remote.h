#pragma once

// The remote slot of a repository handle: the connection to the repository's server, set
// up at most once and shared by every copy of the handle.
//
// The slot holds one of: no remote (the call was offline, or the configuration names no
// remote URL or an empty one), a pending connection attempt that any number of readers
// await, a connection, or the error the attempt ended with. A reader of a pending slot
// waits without holding the slot's lock; the first reader to finish stores the outcome,
// and from then on the slot never changes.
//
// The connection itself belongs to the transport; this layer only keeps and hands out the
// shared object.

#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "brel-base/rwlock.h"
#include "brel-error-set/traced.h"

namespace brel_revision::repository {

template <class T>
using TransportResult = brel_error_set::Result<T, brel_error_set::TransportError>;

// A live connection to the repository's server.
class Connection {
 public:
  virtual ~Connection() = default;
  // The URL the connection reached and the identity of its authenticated user (either may
  // be empty).
  virtual std::string remote_url() const = 0;
  virtual std::string identity() const = 0;
};
using ConnectionRef = std::shared_ptr<Connection>;
using ConnectionOutcome = TransportResult<ConnectionRef>;

// A connection attempt under way; every waiter gets the same outcome.
class PendingConnection {
 public:
  virtual ~PendingConnection() = default;
  virtual asio::awaitable<ConnectionOutcome> wait() = 0;
};
using PendingConnectionRef = std::shared_ptr<PendingConnection>;

struct NoRemoteState {};
struct PendingState {
  PendingConnectionRef attempt;
};
struct ConnectedState {
  ConnectionRef connection;
};
struct FailedState {
  brel_error_set::Traced<brel_error_set::TransportError> error;
};
using RemoteState = std::variant<NoRemoteState, PendingState, ConnectedState, FailedState>;

// A connection gives Connected; NoRemote gives no remote (the trace is dropped); any other
// failure gives Failed.
RemoteState remote_state_from(ConnectionOutcome outcome);

// The slot: the state under its reader-writer lock.
class RemoteSlot {
 public:
  explicit RemoteSlot(RemoteState state = NoRemoteState{}) : state_(std::move(state)) {}

  // The connection: at once for a settled slot (NoRemote "No remote configured" for no
  // remote, a copy of the stored error for a failed one); for a pending slot after the
  // attempt, whose outcome the first finisher stores.
  asio::awaitable<ConnectionOutcome> connection();

  // The current state (a copy), for inspection.
  asio::awaitable<RemoteState> state();

 private:
  brel_base::sync::AsyncRwLock lock_;
  RemoteState state_;
};
using RemoteSlotRef = std::shared_ptr<RemoteSlot>;

}  // namespace brel_revision::repository
