// Storing one fragment: the fragment store (`write::store_fragment`), the one door through
// which a fragment enters the content store, and the fragment put (`write::put_fragment`),
// which uploads it to the remote when there is one and writes the target store.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"
#include "brel-storage/bytes.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/in_flight_uploads.h"
#include "brel-storage/remote.h"
#include "brel-storage/semaphore.h"
#include "brel-storage/store_types.h"
#include "brel-storage/write_tracker.h"

namespace brel_storage::write {

// The sleep of retried store and upload steps; null means the runtime's timer.
using RetrySleep = std::shared_ptr<const brel_base::retry::SleepFn>;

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
  std::optional<OwnedPermit> permit;             // budget held while the payload is held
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
  std::optional<OwnedPermit> permit;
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

}  // namespace brel_storage::write
