// The immutable store interface: the store of fragments addressed by content. The local
// immutable store implements it, and so do the remote store clients; the content store's
// writes and reads are handed a shared reference to one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/bytes.h"
#include "brel-storage/fragment.h"
#include "brel-storage/store_types.h"

namespace brel_storage {

template <class T>
using StoreResult = brel_error_set::Result<T, brel_error_set::StoreClientError>;

class ImmutableStore {
 public:
  virtual ~ImmutableStore() = default;

  // The entry's header and, when the store holds it, its payload. Absence is
  // AddressNotFound or PayloadNotFound; overload is SlowDown.
  virtual asio::awaitable<StoreResult<StoredFragment>> get(fragment::Partition partition,
                                                           fragment::Address address) = 0;

  // Places the entry's content in dest (decompressing a stored leaf); returns the header and
  // the number of content bytes placed. Oversized when dest is too small.
  struct GetInto {
    fragment::Fragment fragment;
    uint64_t written = 0;
  };
  virtual asio::awaitable<StoreResult<GetInto>> get_into(fragment::Partition partition,
                                                         fragment::Address address,
                                                         std::span<uint8_t> dest) = 0;

  // The header, optional payload and match word (zero: no usable record) for the address.
  virtual asio::awaitable<StoreResult<StoredMetadata>> metadata(fragment::Partition partition,
                                                                fragment::Address address) = 0;

  // Fills one QueryMatch per address (results.size() >= addresses.size()).
  virtual asio::awaitable<StoreResult<void>> resolve(fragment::Partition partition,
                                                     std::span<const fragment::Address> addresses,
                                                     std::span<QueryMatch> results) = 0;

  // Records the header, with the payload when given. FRAGMENT_DURABLE in the header tells
  // the store that the remote holds the fragment. SlowDown: overloaded, may be repeated.
  virtual asio::awaitable<StoreResult<void>> store(fragment::Partition partition,
                                                   fragment::Address address,
                                                   fragment::Fragment fragment,
                                                   std::optional<Bytes> payload,
                                                   bool overwrite) = 0;

  // Writes what the store holds in memory to its files.
  virtual asio::awaitable<StoreResult<void>> flush(bool sync) = 0;
};

using ImmutableStoreRef = std::shared_ptr<ImmutableStore>;

}  // namespace brel_storage
