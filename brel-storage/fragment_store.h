// Storing one fragment: the fragment store (`store_fragment`), the one door through which
// a fragment enters the content store, and the fragment put (`put_fragment`), which uploads
// it to the remote when there is one and writes the target store; with them the requests,
// options and answers of content writes, which the content writes (write.h) and the
// fragment engine (fragment_engine.h) share.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"
#include "brel-storage/retry_sleep.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/in_flight_uploads.h"
#include "brel-storage/remote.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/store_types.h"
#include "brel-storage/write_tracker.h"

namespace brel_storage::fragment_store {

using brel_storage::RetrySleep;

// The store's answer for an address; every failure of the query is answered MatchNone.
asio::awaitable<QueryMatch> query_match(ImmutableStoreRef store, fragment::Partition partition,
                                        fragment::Address address);

struct FragmentPut {
  QueryMatch query_match;
  ImmutableStoreRef store;
  Bytes payload;  // at least size_payload bytes
  fragment::Partition partition{};
  fragment::Address address;
  fragment::Fragment fragment;
  RemoteSessionSlotRef remote;                   // null: local only
  std::shared_ptr<FragmentWriteCounts> counts;   // null: nothing is counted
  std::optional<SemaphorePermit> permit;             // budget held while the payload is held
  bool keep_local_payload = false;
  InFlightGuard in_flight;                       // the entry this put releases at its end
  std::optional<fragment::Hash> resolve_key;
  RetrySleep retry_sleep;
};

struct PutOutcome {
  bool payload_local = false;
  bool durable = false;
  bool published_remote = false;
};

// Stores the fragment on the remote (copy or upload; failures there are not errors) and in
// the target store (with FRAGMENT_DURABLE when the remote holds it). Only a failed
// target-store write fails the put.
asio::awaitable<Result<PutOutcome>> put_fragment(FragmentPut put);

struct FragmentStoreArgs {
  Bytes payload;  // uncompressed: a leaf's content or a fragment list's entries
  fragment::Partition partition{};
  fragment::Address address;
  fragment::Fragment fragment;  // size_payload == payload length; bit 0 for a list
  WriteTrackerRef tracker;
  std::shared_ptr<FragmentWriteCounts> counts;
  std::optional<SemaphorePermit> permit;
  ImmutableStoreRef store;
  RemoteSessionSlotRef remote;
  std::optional<fragment::Hash> resolve_key;
  bool keep_local_payload = false;
  RetrySleep retry_sleep;
};

struct StoreFragmentOutcome {
  fragment::Address address;
  fragment::Fragment fragment;
  bool payload_local = false;
  bool durable = false;
  bool deduplicated = false;
  bool published_remote = false;
};

// Checks the fragment, skips it when the target store holds it already (or another writer
// of this process is uploading it), else puts it: in the background through the tracker
// when one is given and no resolve key is, otherwise inside the call.
asio::awaitable<Result<StoreFragmentOutcome>> store_fragment(FragmentStoreArgs args);
// ---------------------------------------------------------------------------------------
// What a content write is asked and answers.

// The options of a content write (16 bytes: a size, then eight one-byte fields).
struct WriteOptions {
  // 0: content-defined chunking; otherwise fixed chunks of min(value, 262144) bytes.
  uint64_t fixed_size_chunk = 0;
  uint8_t header_bit17 = 0;  // copied into flag bit 17 of every header the write makes
  uint8_t local_cache = 0;   // flag bit 16 of every header; keep the payload locally
  uint8_t use_remote = 0;    // read by the revision layer's writer only (exactly 1: remote)
  uint8_t address_only = 0;  // non-zero: compute the address, store nothing
  uint8_t reserved[4] = {};  // carried along, not read

  // Stores min(size, 262144) as the fixed chunk size.
  WriteOptions& set_fixed_size_chunk(uint64_t size);
  // Flags of every header this write makes (before bit 0 of a list).
  uint32_t header_flags() const {
    return (header_bit17 != 0 ? fragment::FRAGMENT_OPTION_BIT17 : 0u) |
           (local_cache != 0 ? fragment::FRAGMENT_OPTION_BIT16 : 0u);
  }
};
static_assert(sizeof(WriteOptions) == 16);

// The answer of every content write.
struct WriteResult {
  fragment::Address address;    // of the single fragment, or of the top fragment list
  uint64_t size = 0;            // content length
  bool payload_local = false;   // the local store holds every fragment's payload
  bool durable = false;         // every fragment is known to be on the server
  bool deduplicated = false;    // single-fragment content only: the store skipped it
  bool published_remote = false;  // the resolve key went to the server with the content
};

// The resolve key of a resolved write of several chunks, and whether the store of the top
// list published it.
struct PendingHash {
  fragment::Hash key{};
  std::atomic<bool> published{false};
};
using PendingHashRef = std::shared_ptr<PendingHash>;

PendingHashRef new_pending_hash(const fragment::Hash& key);
// Sets `published` when the record is present and the store published the key.
void mark_pending_published(const PendingHashRef& pending, const StoreFragmentOutcome& outcome);
bool pending_hash_published(const PendingHash& pending);

// Address and header of content stored as one fragment (and of every chunk): BLAKE3 of the
// content with the write's context; flags from the options; both sizes the length.
struct SingleFragment {
  fragment::Address address;
  fragment::Fragment fragment;
};
SingleFragment single_fragment_address(std::span<const uint8_t> content,
                                       const fragment::Context& context,
                                       const WriteOptions& options);
// The header of a chunk (or single fragment) of the given length.
fragment::Fragment chunk_header(uint64_t length, const WriteOptions& options);

// A write of content held in memory. The write owns the buffer, the permit and the
// references from the call on.
struct WriteRequest {
  WriteOptions options;
  ImmutableStoreRef store;
  Bytes content;
  fragment::Partition partition{};
  fragment::Context context{};
  RemoteSessionSlotRef remote;                  // null: the write stays local
  WriteTrackerRef tracker;                      // handed to every store call
  std::shared_ptr<FragmentWriteCounts> counts;  // the operation's write counters
  std::optional<SemaphorePermit> permit;            // budget the caller holds for the content
  RetrySleep retry_sleep;                       // null: the runtime's timer
};

// A write of a working-tree file.
struct FileWriteRequest {
  WriteOptions options;
  ImmutableStoreRef store;  // may be null when `address_only` is set
  std::filesystem::path path;
  fragment::Partition partition{};
  fragment::Context context{};
  RemoteSessionSlotRef remote;                  // the repository's store handle, if any
  std::shared_ptr<FragmentWriteCounts> counts;  // the operation's progress counters
  RetrySleep retry_sleep;
};

// The upload of one fragment the local store holds (the storage upload operation): a
// fragment the local store records as durable is left alone (`already_durable`); one whose
// payload it lacks is PayloadNotFound, one it does not know AddressNotFound; otherwise the
// stored form is put on the remote as it is (no compression) and the local entry is
// rewritten as durable once the remote holds it. A remote failure is not an error:
// `durable` stays false.
struct UploadOutcome {
  bool already_durable = false;
  bool durable = false;
};
asio::awaitable<Result<UploadOutcome>> upload_fragment(ImmutableStoreRef store,
                                                       fragment::Partition partition,
                                                       fragment::Address address,
                                                       RemoteSessionSlotRef remote,
                                                       std::shared_ptr<FragmentWriteCounts> counts,
                                                       RetrySleep retry_sleep = nullptr);

}  // namespace brel_storage::fragment_store
