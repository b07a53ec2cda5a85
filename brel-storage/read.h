// Reading fragments: one fragment by address (local store first, then the remote, with
// hash checks, a heal request for a corrupt remote copy and a local copy of what was
// fetched), whole contents into owned buffers and caller buffers, and reads of resolve
// keys. Reassembly of fragment lists is in defragment.h, reads into files in read_file.h,
// streamed reads in read_stream.h.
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
#include "brel-storage/bytes.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/remote.h"

namespace brel_storage {
class MutableStore;
}

namespace brel_storage::read {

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

// A half-open byte range of content.
struct ReadRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Cuts a range to a content of `length` bytes: no range is (0, length); otherwise
// s = min(start, length), e = max(s, min(end, length)).
std::pair<uint64_t, uint64_t> clamp(const std::optional<ReadRange>& range, uint64_t length);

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

// Whether the first content_size bytes of the buffer hash to `hash` (logs why not).
bool verify_in_buffer(uint64_t content_size, const fragment::Hash& hash,
                      std::span<const uint8_t> buffer);

// Copies the input to the start of the destination; Oversized when it does not fit.
Result<uint64_t> copy_into_buffer(std::span<const uint8_t> input, std::span<uint8_t> dest,
                                  std::source_location loc = std::source_location::current());

// Writes a range of an already fetched fragment (content of a leaf, or a list reassembled
// from `request`'s source at `depth`) into the caller's slice; the number of bytes written.
asio::awaitable<Result<uint64_t>> copy_fragment_range(FetchedFragment fetched,
                                                      std::optional<ReadRange> range,
                                                      std::span<uint8_t> dest, uint64_t depth,
                                                      ReadRequest request);

// The content of the range (whole content without one) as one buffer: a leaf's shared
// sub-buffer, or a list reassembled into one allocation. `decompress` is forced on.
asio::awaitable<Result<Bytes>> read_immutable(ReadRequest request, std::optional<ReadRange> range);

// The content of the range into a caller slice whose length must equal the range's; the
// root fragment's header. An empty range leaves the slice untouched.
asio::awaitable<Result<fragment::Fragment>> read_immutable_into(ReadRequest request,
                                                  std::optional<ReadRange> range,
                                                  std::span<uint8_t> dest);

struct BufferRead {
  bool filled = false;                       // the destination holds the content
  std::optional<fragment::Fragment> header;  // the fragment read, when one was
  uint64_t written = 0;                      // content bytes placed
};

// Places an address's whole content straight into the caller's buffer. Anything about the
// fragment that does not fit this fast path answers not filled instead of failing; the
// caller then falls back to an ordinary read.
asio::awaitable<Result<BufferRead>> read_into_buffer(ReadRequest request, std::span<uint8_t> dest,
                                                     uint64_t depth, bool local_only);

struct ResolvedRead {
  fragment::Address address;  // the address the key resolved to
  FetchedFragment fragment;   // its content, decompressed
};

// Reads the content a resolve key (the request's address: key hash and context) names:
// the local mapping first, then the server.
asio::awaitable<Result<ResolvedRead>> read_resolved(
    ReadRequest request, std::shared_ptr<MutableStore> mutable_store);

// The store's answer for one address (a batch of one through resolve), or its error.
asio::awaitable<StoreResult<QueryMatch>> query_one(ImmutableStoreRef store,
                                                    fragment::Partition partition,
                                                    fragment::Address address);

}  // namespace brel_storage::read
