// The revision layer's door to the immutable content store. Every routine takes the
// repository, fetches its immutable store, partition and shared remote session handle,
// runs one content-store operation and marks a failure with one context frame naming the
// operation ("reading immutable data", "writing immutable content"). Failures arrive in
// the content store's RemoteStoreError set and leave in the revision layer's StorageError
// set: a kind both sets list stays that kind, anything else becomes Internal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-io/buffer.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/read.h"
#include "brel-storage/read_file.h"
#include "brel-storage/remote.h"
#include "brel-storage/store_types.h"
#include "brel-storage/write.h"
#include "brel-storage/write_tracker.h"

namespace brel_revision::immutable {

template <class T>
using Result = brel_error_set::Result<T, brel_error_set::StorageError>;

using brel_storage::Bytes;
using brel_storage::fragment::Address;
using brel_storage::fragment::Context;
using brel_storage::fragment::Fragment;
using brel_storage::fragment::Partition;
using brel_storage::read::ReadOptions;
using brel_storage::read::ReadRange;
using brel_storage::write::WriteOptions;
using brel_storage::write::WriteResult;

// Fixed chunk size of the revision state's block writes.
inline constexpr uint64_t kStateBlockChunkSize = 262144;

// What the immutable access needs of a repository: its immutable store and partition,
// the maker of its remote session handle, the setting that keeps its writes local, and
// the write counters of the operation that runs.
class Repository {
 public:
  // Makes the shared remote session handle; a null handle: the repository has no remote.
  using SessionFactory = std::function<brel_storage::RemoteSessionSlotRef()>;
  // The running operation's write counters; null when it keeps none.
  using WriteCountsSource = std::function<std::shared_ptr<brel_storage::FragmentWriteCounts>()>;

  Repository(brel_storage::ImmutableStoreRef store, Partition partition,
             SessionFactory session_factory = {}, bool writes_local_only = false,
             WriteCountsSource write_counts = {})
      : store_(std::move(store)),
        partition_(partition),
        session_factory_(std::move(session_factory)),
        writes_local_only_(writes_local_only),
        write_counts_(std::move(write_counts)) {}

  const brel_storage::ImmutableStoreRef& store() const { return store_; }
  const Partition& partition() const { return partition_; }
  bool writes_local_only() const { return writes_local_only_; }
  std::shared_ptr<brel_storage::FragmentWriteCounts> write_counts() const {
    return write_counts_ ? write_counts_() : nullptr;
  }

  // The back-off wait of every read and write (none: the runtime's timer).
  brel_storage::RetrySleep retry_sleep;

 private:
  friend brel_storage::RemoteSessionSlotRef store_handle(const Repository& repository);

  brel_storage::ImmutableStoreRef store_;
  Partition partition_{};
  SessionFactory session_factory_;
  bool writes_local_only_ = false;
  WriteCountsSource write_counts_;

  mutable std::mutex session_mutex_;
  mutable bool session_made_ = false;
  mutable brel_storage::RemoteSessionSlotRef session_;
};

using RepositoryRef = std::shared_ptr<const Repository>;

// The repository's shared remote session handle: made by its factory on first use under
// the repository's lock and kept; later calls return the same handle. Null without a
// remote.
brel_storage::RemoteSessionSlotRef store_handle(const Repository& repository);

// The options of the revision layer's ordinary content writes: content-defined chunking,
// no local cache, and the remote session unless the repository keeps its writes local.
WriteOptions release_options(const Repository& repository);

// The options of a state block write: fixed 262144-byte chunks, kept in the local cache,
// with the remote session when the block is to reach the remote store.
WriteOptions state_block_options(bool to_remote);

// The bytes of the range (the whole content without one) as one shared buffer: a slice of
// a leaf's content or a new buffer for a fragment list. Content larger than `size_limit`
// fails with Oversized. The content is always delivered decompressed.
asio::awaitable<Result<Bytes>> read_data(RepositoryRef repository, Address address,
                                         std::optional<ReadRange> range,
                                         std::optional<uint64_t> size_limit, ReadOptions options);

// The bytes of the range into `destination`, whose length must equal the range's; the
// root fragment's header. A range that is empty once cut to the content leaves the
// destination untouched.
asio::awaitable<Result<Fragment>> read_exact(RepositoryRef repository, Address address,
                                             std::optional<ReadRange> range,
                                             std::optional<uint64_t> size_limit, ReadOptions options,
                                             std::span<uint8_t> destination);

// The range into a file, through a temporary file named after the target with
// ".~breltemp" appended unless the options ask to write in place; the root header and
// what was written.
asio::awaitable<Result<std::pair<Fragment, brel_storage::read::FileOutcome>>> read_to_file(
    RepositoryRef repository, Address address, std::optional<ReadRange> range, ReadOptions options,
    std::filesystem::path target);

// A record of exactly `size` bytes: all zeros for the empty address (nothing is read) and
// for empty stored content. Longer content fails with Oversized, shorter with Internal.
asio::awaitable<Result<Bytes>> read_record(RepositoryRef repository, Address address, ReadOptions options,
                                           uint64_t size);

// Stores a fixed-size record as content of exactly its length; the record's buffer is
// handed to the write path as it is.
asio::awaitable<Result<WriteResult>> store_record(WriteOptions options, RepositoryRef repository, Bytes record,
                                                  Context context);

// Stores in-memory content as the write path does (one leaf up to 262144 bytes, chunks and
// a fragment list above). The remote session goes with the write when bit 0 of the
// options' `use_remote` is set. A tracker (optional) carries the fragment observer of the
// write; with one, uploads run in the background and the caller collects them with
// WriteTracker::await_all.
asio::awaitable<Result<WriteResult>> write_content(WriteOptions options, RepositoryRef repository, Bytes content,
                                                   Context context,
                                                   brel_storage::WriteTrackerRef tracker = nullptr);

// Stores the content of the file at `path` (a regular file only; anything else fails with
// InvalidArguments, as a missing file does). An empty file is the zero address with the
// context and stores nothing.
asio::awaitable<Result<WriteResult>> write_file(WriteOptions options, RepositoryRef repository,
                                                std::filesystem::path path, Context context);

}  // namespace brel_revision::immutable
