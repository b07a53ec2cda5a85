#include "brel-storage/resolve_mapping.h"
#include "brel-storage/log_targets.h"

#include <utility>

#include "brel-base/log.h"

namespace brel_storage::write {

namespace {


// The server's record of the mapping (kind 7, name = key, value = hash).
asio::awaitable<TransportResult<void>> remote_mutable_store(RemoteSessionSlotRef remote, fragment::Hash key,
                                                            fragment::Hash value) {
  auto acquire = remote->acquire_pending();
  BREL_CO_TRY(auto session, co_await std::move(acquire));
  auto write = session.storage->mutable_store(session.id, kResolveMappingKind, key, value);
  co_return co_await std::move(write);
}

// The server's resolved put without payload; with a zero-hash address it removes the key.
asio::awaitable<TransportResult<void>> remote_put_resolved(RemoteSessionSlotRef remote, fragment::Hash key,
                                                           fragment::Address address) {
  auto acquire = remote->acquire_pending();
  BREL_CO_TRY(auto session, co_await std::move(acquire));
  auto put = session.storage->put_resolved(session.id, key, address, fragment::Fragment{}, Bytes{});
  co_return co_await std::move(put);
}

}  // namespace

asio::awaitable<Result<WriteResult>> publish_resolve_mapping(fragment::Hash key, fragment::Partition partition,
                                                             MutableStoreRef local, RemoteSessionSlotRef remote,
                                                             WriteResult written) {
  if (remote) {
    if (written.published_remote) {
      // The key went to the server with the content.
    } else if (!written.durable) {
      BREL_LOG_WARN(log_targets::kWrite, "Key {} not published remotely: content {} is not stored remotely",
                    fragment::to_hex(key), fragment::to_string(written.address));
    } else {
      auto request = remote_mutable_store(remote, key, written.address.hash);
      auto sent = co_await std::move(request);
      if (!sent) co_return std::unexpected(from_transport(std::move(sent.error()), written.address));
    }
  }
  auto store = local->store(partition, key, written.address.hash, kResolveMappingKind);
  auto stored = co_await std::move(store);
  if (!stored) {
    co_return std::unexpected(Error::from_source(std::move(stored.error()), "failed to publish local resolve mapping"));
  }
  co_return written;
}

asio::awaitable<Result<WriteResult>> remove_resolve_mapping(fragment::Hash key, fragment::Partition partition,
                                                            fragment::Context context, MutableStoreRef local,
                                                            RemoteSessionSlotRef remote) {
  auto store = local->store(partition, key, MutableValue{}, kResolveMappingKind);
  auto stored = co_await std::move(store);
  if (!stored) {
    co_return std::unexpected(Error::from_source(std::move(stored.error()), "failed to remove local resolve mapping"));
  }
  WriteResult result;
  result.address = fragment::Address{fragment::Hash{}, context};
  result.size = 0;
  result.payload_local = true;
  if (remote) {
    auto request = remote_put_resolved(remote, key, result.address);
    auto sent = co_await std::move(request);
    if (!sent) co_return std::unexpected(from_transport(std::move(sent.error()), result.address));
    result.durable = true;
  }
  co_return result;
}

}  // namespace brel_storage::write
