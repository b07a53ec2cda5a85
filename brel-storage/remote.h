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
#include "brel-storage/fragment.h"

namespace brel_storage {

template <class T>
using TransportResult = brel_error_set::Result<T, brel_error_set::TransportError>;

// A fragment as the server delivers it: the header and the payload as stored (still
// compressed when the header says so).
struct RemoteFragment {
  fragment::Fragment fragment;
  Bytes payload;
};

// The server's answer to a resolve key: the address the key names and that fragment.
struct RemoteResolved {
  fragment::Address address;
  fragment::Fragment fragment;
  Bytes payload;
};

// The status of a verify request that means the server healed its copy.
inline constexpr uint32_t kVerifyHealed = 1;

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

  // Reads used by the read path. A client that does not offer one answers NotSupported.
  // The fragment stored under the address in the session's partition.
  virtual asio::awaitable<TransportResult<RemoteFragment>> get(uint32_t session_id,
                                                               fragment::Address address) {
    (void)session_id, (void)address;
    return unsupported<RemoteFragment>("get");
  }
  // The second get operation: same arguments and answer; by default the plain get.
  virtual asio::awaitable<TransportResult<RemoteFragment>> get_variant(uint32_t session_id,
                                                                       fragment::Address address) {
    return get(session_id, address);
  }
  // Asks the server to check its copy (and heal it when `heal` is set); the answer is a
  // status, kVerifyHealed when the copy was healed.
  virtual asio::awaitable<TransportResult<uint32_t>> verify(uint32_t session_id,
                                                            fragment::Address address, bool heal) {
    (void)session_id, (void)address, (void)heal;
    return unsupported<uint32_t>("verify");
  }
  // The address a resolve key (its hash and context) names and that fragment.
  virtual asio::awaitable<TransportResult<RemoteResolved>> get_resolved(uint32_t session_id,
                                                                        fragment::Address key) {
    (void)session_id, (void)key;
    return unsupported<RemoteResolved>("get_resolved");
  }
  // Writes one record of the server's mutable store in the session's partition (the last
  // writer wins; an all-zero value removes the record).
  virtual asio::awaitable<TransportResult<void>> mutable_store(uint32_t session_id, uint32_t record_kind,
                                                               fragment::Hash name, fragment::Hash value) {
    (void)session_id, (void)record_kind, (void)name, (void)value;
    return unsupported<void>("mutable_store");
  }

 private:
  template <class T>
  static asio::awaitable<TransportResult<T>> unsupported(const char* what) {
    co_return std::unexpected(brel_error_set::Traced<brel_error_set::TransportError>::make(
        brel_error_set::NotSupported{what}));
  }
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
  // Drops the cached session so that the next acquire establishes a new one.
  virtual void invalidate_cached() {}
};

using RemoteSessionSlotRef = std::shared_ptr<RemoteSessionSlot>;

}  // namespace brel_storage
