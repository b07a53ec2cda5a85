// Resolve mappings: a resolved write makes its content findable under a caller-chosen
// 32-byte key by a record of the mutable store (kind 7) from the key to the content's
// hash, always in the repository's local mutable store and, when the content is on the
// server, on the server as well. A removed mapping is the all-zero value, the mutable
// store's tombstone.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/local/mutable_store_interface.h"
#include "brel-storage/remote.h"
#include "brel-storage/write.h"

namespace brel_storage::write {

// The record kind of resolve mappings in the mutable store.
inline constexpr uint32_t kResolveMappingKind = 7;

// Publishes key → the written content's hash after the content write. With a remote the
// server's record is written first (skipped when the write's own upload published the key,
// or, with a warning, when the content is not on the server), then the local record; a
// failed server write leaves no local record. Returns the write's result unchanged.
asio::awaitable<Result<WriteResult>> publish_resolve_mapping(fragment::Hash key, fragment::Partition partition,
                                                             MutableStoreRef local, RemoteSessionSlotRef remote,
                                                             WriteResult written);

// Removes the key's mapping: the local tombstone first, so that the key stops resolving
// locally even when the server cannot be reached, then, with a remote, the server's
// resolved put of the zero-hash address. The result has the zero-hash address with the
// context, size 0, `payload_local` set and `durable` set when the server step ran.
asio::awaitable<Result<WriteResult>> remove_resolve_mapping(fragment::Hash key, fragment::Partition partition,
                                                            fragment::Context context, MutableStoreRef local,
                                                            RemoteSessionSlotRef remote);

}  // namespace brel_storage::write
