// The read path's share of what storing and reading agree on.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "brel-storage/immutable_store.h"

namespace brel_storage::read {

// The store's answer for one address (a batch of one through resolve), or its error.
asio::awaitable<StoreResult<QueryMatch>> query_one(ImmutableStoreRef store,
                                                    fragment::Partition partition,
                                                    fragment::Address address);

}  // namespace brel_storage::read
