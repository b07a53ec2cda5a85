// Reading content: one fragment by address (read_fragment.h, whose names this namespace
// carries too), whole contents into owned buffers and caller buffers, and reads of resolve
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
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/read_fragment.h"
#include "brel-storage/remote.h"

namespace brel_storage {
class MutableStore;
}

namespace brel_storage::read {

using read_fragment::kLogTarget;
using brel_storage::RetrySleep;

// The read of one fragment under the names the content reads use.
using read_fragment::ReadOptions;
using read_fragment::FetchedFragment;
using read_fragment::ReadRequest;
using read_fragment::remote_fetches_in_flight;
using read_fragment::get_with_retry;
using read_fragment::decompress_and_verify;
using read_fragment::fetch_remote;
using read_fragment::read_fragment;
using read_fragment::query_one;

// A half-open byte range of content.
struct ReadRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Cuts a range to a content of `length` bytes: no range is (0, length); otherwise
// s = min(start, length), e = max(s, min(end, length)).
std::pair<uint64_t, uint64_t> clamp(const std::optional<ReadRange>& range, uint64_t length);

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

}  // namespace brel_storage::read
