// The immutable store interface: the store of fragments addressed by content. The local
// immutable store implements it, and so do the remote store clients; the content store's
// writes and reads are handed a shared reference to one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/fragment.h"
#include "brel-storage/store_types.h"

namespace brel_storage {

template <class T>
using StoreResult = brel_error_set::Result<T, brel_error_set::StoreClientError>;

// What one obliteration (with the sub-fragments of a fragment list) did; shared by the
// recursive calls and read by the caller afterwards.
struct ObliterationTally {
  std::atomic<uint64_t> entries_obliterated{0};
  std::atomic<uint64_t> payloads_cleared{0};
};

// Receives the progress of eviction and compaction; every notification does nothing
// unless overridden.
class EvictionProgress {
 public:
  virtual ~EvictionProgress() = default;
  virtual void started(uint64_t /*target_capacity*/) {}
  virtual void bucket_evicted(uint64_t /*removed*/) {}
  virtual void finished(uint64_t /*total_removed*/) {}
  virtual void compaction_started(uint64_t /*max_size*/) {}
  virtual void compaction_progress(uint64_t /*reclaimed*/) {}
  virtual void compaction_finished(uint64_t /*total_reclaimed*/) {}
};
using EvictionProgressRef = std::shared_ptr<EvictionProgress>;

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

  // Maintenance. A store that keeps nothing of its own (a remote store client) answers
  // NotSupported, or does nothing where there is no failure to report.

  // Removes the fragment (and, for a fragment list, what it lists) for good.
  virtual asio::awaitable<StoreResult<void>> obliterate(fragment::Partition partition, fragment::Address address,
                                                        std::shared_ptr<ObliterationTally> tally);
  // Makes a stored fragment visible under another partition and context.
  virtual asio::awaitable<StoreResult<void>> copy(fragment::Partition source_partition,
                                                  fragment::Address source_address,
                                                  fragment::Partition target_partition,
                                                  fragment::Context target_context, bool evictable);
  // Drops the least recently used entries to bring the entry count near the capacity;
  // returns the number removed.
  virtual asio::awaitable<uint64_t> evict(uint64_t target_capacity, bool flag, EvictionProgressRef progress);
  // One step of pack compaction; returns the next group to compact, none when finished.
  virtual asio::awaitable<StoreResult<std::optional<uint64_t>>> compact(uint64_t max_size,
                                                                        std::optional<uint64_t> resume, bool sync,
                                                                        EvictionProgressRef progress);
  virtual asio::awaitable<std::optional<uint64_t>> compaction_resume_point();
  // Makes running and later eviction and compaction give up; with keep false only until
  // the running ones have ended.
  virtual asio::awaitable<void> pause_maintenance(bool keep);
  // Checks every stored payload against its entry (findings go to the log); with heal,
  // entries of bad payloads are removed.
  virtual asio::awaitable<StoreResult<void>> verify(bool heal);
};

using ImmutableStoreRef = std::shared_ptr<ImmutableStore>;

}  // namespace brel_storage
