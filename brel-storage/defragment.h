// Reassembly of fragment lists. A fragment list's payload is a table of 40-byte entries,
// each naming a sub-fragment (a leaf, or again a list) and the content position where it
// begins; positions are shared by every level of one content's tree.
//
// Two ways of reassembling a range:
// - into one buffer (`defragment`): every touched sub-fragment is loaded by its own task
//   and copied straight into its disjoint piece of the destination;
// - through the read pipeline (`read_pipeline`): a tree walk emits one leaf request per
//   wanted leaf chunk, in content order, on a bounded channel; a leaf stage loads them
//   under the memory budget; the bytes are written into a file at their positions or
//   sent in order on a stream.
// Lists nested deeper than kMaxListDepth below the top list are refused by both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <asio/awaitable.hpp>

#include "brel-base/channel.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/read_fragment.h"
#include "brel-storage/concurrency.h"

namespace brel_io {
class File;
}

namespace brel_storage::defragment {

// The deepest accepted list: the top list is at depth 0, a list at depth 16 is read, one
// at depth 17 refused.
inline constexpr uint64_t kMaxListDepth = 16;

// Capacities of the read pipeline's channels.
inline constexpr size_t kLeafRequestCapacity = 512;
inline constexpr size_t kChunkCapacity = 32;
inline constexpr size_t kOrderedQueueCapacity = 262144;
// Loads one list level (or one leaf stage) keeps running at once; more would only hold
// more fetched fragments in memory without reading faster.
inline constexpr size_t kLoadsInFlight = 32;
// A file writer keeps about this many bytes queued for writing and writes them in batches
// of at most this many chunks (or about this many bytes).
inline constexpr uint64_t kWriteQueueBytes = uint64_t{4} << 20;
inline constexpr size_t kWriteBatchChunks = 64;
inline constexpr uint64_t kWriteBatchBytes = uint64_t{2} << 20;
// Sublist loads a tree walk runs ahead of the one it processes.
inline constexpr size_t kSublistLoadsAhead = 8;

// A list payload as entries, read in place when it is 8-aligned, else from a copy.
struct EntryTable {
  Bytes storage;
  std::span<const FragmentListEntry> entries;
};
EntryTable entry_table(const Bytes& payload);

// A half-open range of content positions.
struct Span64 {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const Span64&, const Span64&) = default;
};

// Entry i's chunk: from its offset to the next entry's (or to content_end for the last).
// Fails on a decreasing offset or an empty chunk.
Result<Span64> chunk_range(std::span<const FragmentListEntry> entries, size_t index, uint64_t content_end,
                           std::source_location loc = std::source_location::current());

// The intersection of a chunk and a window relative to the chunk's start; none when empty.
std::optional<Span64> intersect(Span64 chunk, Span64 window);

// The index range [first, last) of the entries whose chunks overlap the window, none when
// no chunk does; every entry is checked by the chunk rule on the way.
Result<std::optional<std::pair<size_t, size_t>>> overlapping_entries(std::span<const FragmentListEntry> entries,
                                                                    uint64_t content_end, Span64 window);

// A sublist against the parent entry that names it and that entry's chunk.
Result<void> check_sublist(const FragmentListEntry& parent, std::span<const FragmentListEntry> sublist,
                           uint64_t sublist_size_content, Span64 parent_chunk);

// One wanted leaf chunk.
struct LeafRequest {
  fragment::Hash hash{};
  uint64_t range_start = 0;    // relative to the chunk's start
  uint64_t range_end = 0;      // exclusive
  fragment::Context context{};
  uint64_t output_offset = 0;  // relative to the window's start
  uint64_t chunk_size = 0;
};
using LeafRequestSender = brel_base::sync::Sender<LeafRequest>;
using LeafRequestReceiver = brel_base::sync::Receiver<LeafRequest>;

template <class T>
bool sender_closed(const brel_base::sync::Sender<T>& sender) {
  return sender.closed();
}

// Validates every entry of a leaf-level list and sends a request for each chunk that
// overlaps the window (absolute positions). A closed channel ends it with success.
asio::awaitable<Result<void>> send_leaf_requests(std::span<const FragmentListEntry> entries, Span64 window,
                                                 LeafRequestSender& sender, uint64_t total_content_size,
                                                 uint64_t base_offset, fragment::Context context);

// A piece of a destination: the bytes to fill and, for an owned buffer, a reference that
// keeps the allocation alive while a task writes into it.
struct Destination {
  std::span<uint8_t> bytes;
  Bytes keep;
};

// Fills dest with the bytes [start, end) of the list's content (relative to its first
// entry's position; end is lowered to fit dest). `request` names the list's address and
// the source of every sub-fragment read.
asio::awaitable<Result<void>> defragment(read_fragment::ReadRequest request, read_fragment::FetchedFragment list, uint64_t start,
                                         uint64_t end, Destination dest, uint64_t depth);

// One sub-fragment of a reassembly: its range [inner_start, inner_end) into `part`. A leaf
// must hold exactly its chunk's `chunk_size` bytes.
asio::awaitable<Result<void>> fetch_entry(read_fragment::ReadRequest request, uint64_t inner_start, uint64_t inner_end,
                                          uint64_t chunk_size, Destination part, uint64_t depth,
                                          std::optional<SemaphorePermit> permit);

// Before room is made for the range [start, end) of a list's content: every touched entry
// whose chunk claims more than one leaf holds must name a sublist of exactly that size
// (checked down the tree), so that a header's size_content alone never sizes an
// allocation or a file.
asio::awaitable<Result<void>> check_content_bound(read_fragment::ReadRequest request, read_fragment::FetchedFragment list,
                                                  uint64_t start, uint64_t end, uint64_t depth = 0);

// Loaded bytes of one chunk with the budget they hold.
struct Chunk {
  Bytes bytes;
  uint64_t output_offset = 0;
  std::optional<SemaphorePermit> permit;
};
using ChunkSender = brel_base::sync::Sender<Chunk>;
using ChunkReceiver = brel_base::sync::Receiver<Chunk>;

// An element of an ordered content stream: the next bytes, or the failure that ends it.
using StreamItem = Result<Bytes>;
using StreamSender = brel_base::sync::Sender<StreamItem>;
using StreamReceiver = brel_base::sync::Receiver<StreamItem>;

struct FileTarget {
  std::shared_ptr<brel_io::File> file;
  uint64_t length = 0;  // the window's length: exactly this many bytes must be written
};

// The tree walk of a root list: leaf requests for the window [begin, end) (relative to the
// root's first entry), in content order.
asio::awaitable<Result<void>> walk_fragment_tree(read_fragment::ReadRequest request, read_fragment::FetchedFragment root,
                                                 uint64_t begin, uint64_t end, LeafRequestSender sender);

// Loads leaves as requests come, under the memory budget; each load sends its bytes with
// their output offset as soon as it has them.
asio::awaitable<Result<void>> load_leaves_unordered(read_fragment::ReadRequest request, LeafRequestReceiver requests,
                                                    ChunkSender output);

struct LoadedLeaf {
  Bytes bytes;
  std::optional<SemaphorePermit> permit;
};
// One leaf load: the requested bytes of the leaf, which must be a leaf of the chunk's size.
asio::awaitable<Result<LoadedLeaf>> load_leaf(read_fragment::ReadRequest request, LeafRequest leaf,
                                              std::optional<SemaphorePermit> permit);

// Loads leaves many at a time and sends their bytes in request order.
asio::awaitable<Result<void>> stream_leaves_in_order(read_fragment::ReadRequest request, LeafRequestReceiver requests,
                                                     StreamSender output);

// Writes chunks into the file at their offsets: they are queued for one pool job at a time
// that writes them in batches, chunks that meet in one write; exactly `length` bytes must
// arrive.
asio::awaitable<Result<void>> write_file_chunks(ChunkReceiver chunks, std::shared_ptr<brel_io::File> file,
                                                uint64_t length);

// Reassembles [begin, end) of a root list into a file (at positions) or onto an ordered
// stream. The first error in the order walk, leaf stage, writer wins.
asio::awaitable<Result<void>> read_pipeline(read_fragment::ReadRequest request, read_fragment::FetchedFragment root, uint64_t begin,
                                            uint64_t end, std::variant<FileTarget, StreamSender> target);

}  // namespace brel_storage::defragment
