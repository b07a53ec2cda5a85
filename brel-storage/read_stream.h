// Streamed reads: the background task that feeds an ordered stream of content buffers on
// a bounded channel. A failure reaches the consumer as one error element after the
// buffers already delivered; the end of the stream is the success.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-storage/defragment.h"
#include "brel-storage/read.h"

namespace brel_storage::read {

// Sends the window [begin, end) of a root fragment (a leaf's content, or a list
// reassembled by the read pipeline) on `output`, then ends the stream.
asio::awaitable<void> read_stream(ReadRequest request, FetchedFragment root, uint64_t begin, uint64_t end,
                                  defragment::StreamSender output);
// The same for the storage get-resolved operation (its own log words).
asio::awaitable<void> read_resolved_stream(ReadRequest request, FetchedFragment root, uint64_t begin, uint64_t end,
                                           defragment::StreamSender output);

}  // namespace brel_storage::read
