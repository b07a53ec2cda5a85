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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-io/waker.h"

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
// senders learn that the consumer is gone from a failed `send`.
class MutableListStream {
 public:
  using Item = std::pair<MutableKey, MutableValue>;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<MutableListStream> stream) : stream_(std::move(stream)) {
      if (stream_) stream_->add_sender();
    }
    Sender(const Sender& other) : Sender(other.stream_) {}
    Sender(Sender&& other) noexcept : stream_(std::move(other.stream_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(stream_, other.stream_);
      return *this;
    }
    ~Sender() {
      if (stream_) stream_->drop_sender();
    }
    // False when the receiver has been dropped.
    bool send(Item item) const { return stream_->push(std::move(item)); }

   private:
    std::shared_ptr<MutableListStream> stream_;
  };

  // The next pair, or none once the stream has ended.
  asio::awaitable<std::optional<Item>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          Item item = std::move(queue_.front());
          queue_.pop_front();
          co_return item;
        }
        if (senders_ == 0) co_return std::nullopt;
      }
      co_await brel_io::detail::suspend([this](brel_io::detail::Waker w) {
        std::unique_lock lock(mutex_);
        if (!queue_.empty() || senders_ == 0) {
          lock.unlock();
          std::move(w).wake();
        } else {
          waker_ = std::move(w);
        }
      });
    }
  }

  // Marks the receiving side as gone: later sends fail.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    brel_io::detail::Waker w;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) w = std::move(waker_);
    }
    std::move(w).wake();
  }
  bool push(Item item) {
    brel_io::detail::Waker w;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(item));
      w = std::move(waker_);
    }
    std::move(w).wake();
    return true;
  }

  std::mutex mutex_;
  std::deque<Item> queue_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  brel_io::detail::Waker waker_;
};

// The receiving end of a listing; dropping it closes the stream for the senders.
class MutableListReceiver {
 public:
  explicit MutableListReceiver(std::shared_ptr<MutableListStream> stream) : stream_(std::move(stream)) {}
  MutableListReceiver(MutableListReceiver&&) noexcept = default;
  MutableListReceiver& operator=(MutableListReceiver&& other) noexcept {
    if (this != &other) {
      if (stream_) stream_->close();
      stream_ = std::move(other.stream_);
    }
    return *this;
  }
  ~MutableListReceiver() {
    if (stream_) stream_->close();
  }
  asio::awaitable<std::optional<MutableListStream::Item>> next() { return stream_->next(); }

 private:
  std::shared_ptr<MutableListStream> stream_;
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
