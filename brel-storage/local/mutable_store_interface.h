// The mutable store interface: small named records (a 32-byte key in a 16-byte partition
// holding a 32-byte value) with load, store, compare-and-swap, list and flush. The local
// mutable store implements it, and so do the remote store clients; branch heads, anchors,
// modification-time records and resolve mappings reach their records only through it.
//
// Key classes: the store replaces byte 2 of every key with the low byte of `key_class`,
// so the records of one kind can be listed. The all-zero value means "no record".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/channel.h"
#include "brel-error-set/traced.h"

namespace brel_storage {

// The same type as fragment::Partition.
using MutablePartition = std::array<uint8_t, 16>;
using MutableKey = std::array<uint8_t, 32>;
using MutableValue = std::array<uint8_t, 32>;

template <class T>
using MutableResult = brel_error_set::Result<T, brel_error_set::StorageError>;

inline bool is_zero_value(const MutableValue& value) {
  for (uint8_t b : value)
    if (b != 0) return false;
  return true;
}

// An unbounded stream of (key, value) pairs between any number of producing tasks and one
// consumer. It ends for the consumer once every sender is gone and the queue is drained;
// senders learn that the consumer is gone from a failed `try_send`.
struct MutableListStream {
  using Item = std::pair<MutableKey, MutableValue>;
  using Sender = brel_base::sync::Sender<Item>;
};

// The receiving end of a listing; dropping it closes the stream for the senders. A
// default-made receiver is a listing without records.
class MutableListReceiver {
 public:
  MutableListReceiver() = default;
  explicit MutableListReceiver(brel_base::sync::Receiver<MutableListStream::Item> receiver)
      : receiver_(std::move(receiver)) {}
  MutableListReceiver(MutableListReceiver&&) noexcept = default;
  MutableListReceiver& operator=(MutableListReceiver&&) noexcept = default;

  // The next pair, or none once the stream has ended.
  asio::awaitable<std::optional<MutableListStream::Item>> next() {
    if (!receiver_) co_return std::nullopt;
    co_return co_await receiver_.recv();
  }

 private:
  brel_base::sync::Receiver<MutableListStream::Item> receiver_;
};

class MutableStore {
 public:
  virtual ~MutableStore() = default;

  // The record's value; none when the record is absent or holds zeros.
  virtual asio::awaitable<MutableResult<std::optional<MutableValue>>> load(
      MutablePartition partition, MutableKey key, uint32_t key_class) = 0;
  // Sets the record; storing zeros makes it read as absent.
  virtual asio::awaitable<MutableResult<void>> store(MutablePartition partition, MutableKey key,
                                                     MutableValue value, uint32_t key_class) = 0;
  // Sets the record to `new_value` when it holds `expected` (zeros for an absent record)
  // and returns what it held before; the swap took place exactly when that equals
  // `expected`.
  virtual asio::awaitable<MutableResult<MutableValue>> compare_and_swap(MutablePartition partition,
                                                                        MutableKey key,
                                                                        MutableValue expected,
                                                                        MutableValue new_value,
                                                                        uint32_t key_class) = 0;
  // The records of a non-zero class (all partitions when `partition` is all zeros), keys
  // as stored, in no defined order; class 0 yields an empty stream. Returns at once.
  virtual MutableListReceiver list(MutablePartition partition, uint32_t key_class) = 0;
  // Writes every changed record to disk; each bucket file is replaced whole, and with
  // `through_temp` the files are also flushed to disk before the flush reports success.
  virtual asio::awaitable<MutableResult<void>> flush(bool through_temp) = 0;
};

using MutableStoreRef = std::shared_ptr<MutableStore>;

}  // namespace brel_storage
