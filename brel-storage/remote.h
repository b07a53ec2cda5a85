// The content store's view of the remote: the repository's session slot, through which a
// session (a RemoteStorage and its 32-bit id) is obtained, and the remote storage
// operations that writes use. The transport implements them; the content store only holds
// and passes the slot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/bytes.h"
#include "brel-storage/fragment.h"

namespace brel_storage {

template <class T>
using TransportResult = brel_error_set::Result<T, brel_error_set::TransportError>;

class RemoteStorage {
 public:
  virtual ~RemoteStorage() = default;

  // Copies a fragment the server holds under another partition or context to the session's
  // partition under the target context, without the payload crossing the network.
  virtual asio::awaitable<TransportResult<void>> copy(uint32_t session_id,
                                                      fragment::Partition from_partition,
                                                      fragment::Address from_address,
                                                      fragment::Context target_context) = 0;
  // Stores the fragment on the server under the session's partition.
  virtual asio::awaitable<TransportResult<void>> put(uint32_t session_id, fragment::Address address,
                                                     fragment::Fragment fragment,
                                                     Bytes payload) = 0;
  // Stores the fragment and publishes the resolve key for it.
  virtual asio::awaitable<TransportResult<void>> put_resolved(uint32_t session_id,
                                                              fragment::Hash resolve_key,
                                                              fragment::Address address,
                                                              fragment::Fragment fragment,
                                                              Bytes payload) = 0;
};

struct RemoteSession {
  std::shared_ptr<RemoteStorage> storage;
  uint32_t id = 0;
};

class RemoteSessionSlot {
 public:
  virtual ~RemoteSessionSlot() = default;
  // The slot's session, established once and shared.
  virtual asio::awaitable<TransportResult<RemoteSession>> acquire_pending() = 0;
  // Whether a session for the partition is (or could be made) live on the connection.
  virtual asio::awaitable<bool> ensure_live(fragment::Partition partition) = 0;
};

using RemoteSessionSlotRef = std::shared_ptr<RemoteSessionSlot>;

}  // namespace brel_storage
