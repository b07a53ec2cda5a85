// The payload side of the local immutable store: reading the payload an index entry points
// at from its group's pack store, the pack stores' total size, and the move of payloads
// out of the store-wide pack store of older stores into the group pack stores.
//
// Owns: no state of its own; each group's pack store (packstore.h) owns its pack files.
// Invariants:
//  - A size taken from an index entry never sizes an allocation or a read above
//    FRAGMENT_SIZE_THRESHOLD: such an entry is damaged and its read fails.
//  - A compaction may empty a pack file between a lookup and the read of its payload; a
//    reader compares the pack store's truncation count from before the lookup with the
//    count after the read and repeats a read that raced one (at most
//    kMovedPayloadRetries times).
//  - The old pack store is removed only once every bucket's payloads were moved and the
//    buckets saved durably; a payload that could not be moved for a passing cause keeps
//    the bucket in its old form for the next opening.
// Locks: an upgrade holds one bucket slot exclusively while it moves the bucket's payloads,
// then the group's write lock and the slot shared to save the bucket (the index's order).
// May call: Packstore, and the Index for slots, levels and bucket saves.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/fragment.h"
#include "brel-storage/local/immutable_index.h"

namespace brel_storage {
class Packstore;
}

namespace brel_storage::local::immutable_store {

// Reads of a payload that a compaction moved while they ran are repeated this often.
inline constexpr int kMovedPayloadRetries = 8;

// Whether the sizes of a stored entry's header agree as the store writes them: an
// uncompressed fragment's content is its payload, and a fragment list holds at least one
// entry and stands for at least one content byte per entry. An entry that fails is damaged:
// read, it would hand out less (or other) content than its address stands for.
brel_error_set::Result<void, brel_error_set::StoreClientError> check_entry_sizes(const fragment::Fragment& header,
                                                                                 const fragment::Address& address);

// Set when an entry asks for a payload larger than any the store writes (a damaged entry).
std::optional<brel_error_set::Traced<brel_error_set::Internal>> oversized_payload(const ImmutableData& data);

// The payload of an entry. Fails without reading when the entry has no local payload
// ("Load failed, no data stored locally") or an oversized one; `transient` as for
// Packstore::read.
asio::awaitable<brel_error_set::Result<Bytes, brel_error_set::Internal>> load_payload(Packstore& packstore,
                                                                                      const ImmutableData& data,
                                                                                      bool* transient = nullptr);

// Total bytes of the pack files of every group (a pack store that cannot say counts 0).
asio::awaitable<uint64_t> total_pack_size(Index& index);

// Moves one bucket's payloads from the store-wide pack store of older stores into its
// group's pack store; true when every payload of the bucket was moved.
asio::awaitable<bool> upgrade_bucket(Index& index, uint32_t group, uint32_t bucket, Packstore& old_packstore);
// Moves every payload of the old store-wide pack store (root/"pack", which exists) into
// the group pack stores and removes it; the index is loaded. A pack store that cannot be
// measured or an incomplete move keeps the old pack store for the next opening.
asio::awaitable<brel_error_set::Result<void, brel_error_set::StoreClientError>> upgrade_old_packstore(Index& index);

}  // namespace brel_storage::local::immutable_store
