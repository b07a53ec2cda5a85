// Reading one fragment by address: the local store first, then the remote, with hash
// checks, a heal request for a corrupt remote copy and a local copy of what was fetched.
// Reassembly of fragment lists (defragment.h) and the content reads (read.h) build on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"
#include "brel-storage/retry_sleep.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/remote.h"

namespace brel_storage::read_fragment {

inline constexpr const char* kLogTarget = "brel_storage::read";

using brel_storage::RetrySleep;

// How a read goes. The eight switches are one byte each in the C layout, in this order.
struct ReadOptions {
  std::optional<uint64_t> max_content_size;  // largest content the caller accepts
  bool decompress = false;     // deliver content, not the compressed payload
  bool verify = false;         // check the content hash against the address
  bool read_local = false;     // ask the store handed to the read first
  bool fetch_remote = false;   // fall back to the remote
  bool store_fetched = false;  // keep a local copy of what the remote delivered
  bool write_in_place = false; // reads into files: write the target itself, no temporary
  bool flush_to_disk = false;  // reads into files: flush the file before closing it
  bool get_variant = false;    // fetch with the remote's second get operation

  // The switches of ordinary reads: decompress, verify, read_local and fetch_remote.
  static ReadOptions standard() {
    ReadOptions o;
    o.decompress = o.verify = o.read_local = o.fetch_remote = true;
    return o;
  }
};

// A fragment as read: its header and payload (after decompression, the content and the
// decompressed header).
struct FetchedFragment {
  fragment::Fragment header;
  Bytes payload;
};

// One read: where from and how. Sub-fragment reads copy it with another address.
struct ReadRequest {
  ReadOptions options;
  ImmutableStoreRef store;
  fragment::Partition partition{};
  fragment::Address address;
  RemoteSessionSlotRef remote;  // null: the read never goes remote
  RetrySleep retry_sleep;

  ReadRequest with_address(const fragment::Address& a) const {
    ReadRequest r = *this;
    r.address = a;
    return r;
  }
};

// Remote fetches running at this moment in the process.
int64_t remote_fetches_in_flight();

// Counts one remote fetch for as long as it lives (also when the read is dropped); the
// fetches of resolve keys count too.
struct RemoteFetchGauge {
  RemoteFetchGauge();
  ~RemoteFetchGauge();
  RemoteFetchGauge(const RemoteFetchGauge&) = delete;
  RemoteFetchGauge& operator=(const RemoteFetchGauge&) = delete;
};

// Asks the remote to heal its copy of the address; whether it did. Any failure of the
// request counts as not healed.
asio::awaitable<bool> request_heal(const RemoteSessionSlotRef& remote, fragment::Address address);

// One store get, retried while the store is overloaded (store back-off). Absence is
// AddressNotFound of the address; other failures Internal "store get failed".
asio::awaitable<Result<FetchedFragment>> get_with_retry(ImmutableStoreRef store,
                                                        fragment::Partition partition,
                                                        fragment::Address address,
                                                        RetrySleep sleep = {});

// Decompresses (a compressed fragment) and checks the hash against the address, as the
// two switches ask. Mismatch: Internal "fragment hash mismatch, got <hash>".
Result<FetchedFragment> decompress_and_verify(bool decompress, bool verify, FetchedFragment fetched,
                                              const fragment::Address& address);

// The remote get of one address with back-off and up to 5 reconnects.
asio::awaitable<Result<FetchedFragment>> fetch_remote(RemoteSessionSlotRef remote,
                                                      fragment::Address address, bool get_variant,
                                                      RetrySleep sleep = {});

// The full read of one fragment.
asio::awaitable<Result<FetchedFragment>> read_fragment(ReadRequest request);

// The store's answer for one address (a batch of one through resolve), or its error.
asio::awaitable<StoreResult<QueryMatch>> query_one(ImmutableStoreRef store,
                                                    fragment::Partition partition,
                                                    fragment::Address address);

}  // namespace brel_storage::read_fragment
