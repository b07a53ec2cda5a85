#include "brel-storage/read.h"

namespace brel_storage::read {

asio::awaitable<StoreResult<QueryMatch>> query_one(ImmutableStoreRef store,
                                                    fragment::Partition partition,
                                                    fragment::Address address) {
  QueryMatch slot{};
  auto r = co_await store->resolve(partition, std::span(&address, 1), std::span(&slot, 1));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return slot;
}

}  // namespace brel_storage::read
