#include "brel-storage/immutable_store.h"

namespace brel_storage {

namespace {
template <class T>
StoreResult<T> not_supported(const char* operation) {
  return brel_error_set::fail<brel_error_set::StoreClientError>(brel_error_set::NotSupported{operation});
}
}  // namespace

asio::awaitable<StoreResult<void>> ImmutableStore::obliterate(fragment::Partition, fragment::Address,
                                                              std::shared_ptr<ObliterationTally>) {
  co_return not_supported<void>("obliterate");
}

asio::awaitable<StoreResult<void>> ImmutableStore::copy(fragment::Partition, fragment::Address, fragment::Partition,
                                                        fragment::Context, bool) {
  co_return not_supported<void>("copy");
}

asio::awaitable<uint64_t> ImmutableStore::evict(uint64_t, bool, EvictionProgressRef) { co_return 0; }

asio::awaitable<StoreResult<std::optional<uint64_t>>> ImmutableStore::compact(uint64_t, std::optional<uint64_t>, bool,
                                                                              EvictionProgressRef) {
  co_return StoreResult<std::optional<uint64_t>>{std::nullopt};
}

asio::awaitable<std::optional<uint64_t>> ImmutableStore::compaction_resume_point() { co_return std::nullopt; }

asio::awaitable<void> ImmutableStore::pause_maintenance(bool) { co_return; }

asio::awaitable<StoreResult<void>> ImmutableStore::verify(bool) { co_return StoreResult<void>{}; }

}  // namespace brel_storage
