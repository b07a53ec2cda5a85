// Cutting content into chunks of at most 256 KiB: content-defined boundaries (FastCDC in
// its 2020 form: minimum 32 KiB, average 64 KiB, maximum 256 KiB, normalisation level 1,
// no seed, the standard gear table) or fixed-size ones. `split` cuts a buffer held in
// memory; `FileChunker` cuts a file while it is read, block by block, with the next blocks'
// reads in flight while the chunks of the current one are handed out. Both give the same
// boundaries for the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-io/error.h"
#include "brel-io/pool.h"
#include "brel-storage/fragment.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/content.h"
#include "brel-storage/error.h"

namespace brel_storage::chunker {

inline constexpr uint64_t MIN_SIZE = 32768;
inline constexpr uint64_t AVG_SIZE = 65536;
inline constexpr uint64_t MAX_SIZE = 262144;

// The standard gear table, the same table shifted left by one bit, and the 26 masks.
const std::array<uint64_t, 256>& gear();
const std::array<uint64_t, 256>& gear_shifted();
const std::array<uint64_t, 26>& masks();

// The first content-defined chunk of `data`: its length and the gear hash at the cut (0
// when the data is not longer than the minimum and is taken whole).
struct Cut {
  uint64_t length = 0;
  uint64_t hash = 0;
};
Cut cut(std::span<const uint8_t> data);

// How boundaries are found: fixed steps of `step` bytes, or content-defined.
struct ChunkMode {
  bool fixed = false;
  uint64_t step = 0;  // used only when fixed
  friend bool operator==(const ChunkMode&, const ChunkMode&) = default;
};

// Fixed when the size is non-zero, with step min(size, 262144); content-defined otherwise.
ChunkMode mode_for_fixed_size(uint64_t fixed_size_chunk);

// [start, end) in the buffer.
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Cuts the whole buffer; an empty one gives no range. The buffer is released at the end
// (callers keep their own reference to the bytes they slice). `step` must be non-zero when
// `fixed` is set.
std::vector<Range> split(Bytes content, bool fixed, uint64_t step);
// The same over a span, for callers that hold the bytes themselves.
std::vector<Range> split_span(std::span<const uint8_t> content, ChunkMode mode);

// Cuts an opened file while reading it. Owned by one task. A file over 512 KiB is read
// 256 KiB at a time, in groups of four reads that one job on the I/O pool makes into one
// buffer whose front 256 KiB take the tail carried over from the previous group; the next
// group is read while the current one is cut. A smaller file is read whole into one
// buffer. Chunks are handed out as slices of those buffers (no copy): a buffer lives, and
// keeps its budget, until the last chunk cut from it is dropped.
class FileChunker {
 public:
  struct Chunk {
    Bytes bytes;          // exactly the chunk's bytes
    uint64_t offset = 0;  // position of the chunk in the file
  };

  // Reads of 256 KiB that one job makes into one buffer, and the jobs of one chunker in
  // flight at once.
  static constexpr uint64_t kBlocksPerBuffer = 4;
  static constexpr size_t kReadAhead = 2;

  // Waits for the chunker's budget permit, then allocates its first buffer.
  static asio::awaitable<FileChunker> create(ChunkMode mode, content::OpenedFile file,
                                             uint64_t file_size);

  FileChunker(FileChunker&&) noexcept = default;
  FileChunker& operator=(FileChunker&&) noexcept = default;
  ~FileChunker() = default;

  // The next chunk in file order, none at the end, or the read failure that stopped it.
  asio::awaitable<Result<std::optional<Chunk>>> next_chunk();

  // True when next_chunk answers without waiting for a read.
  bool has_ready() const;

  // Told about every read the chunker starts (file offset, length); for tests.
  void set_read_observer(std::function<void(uint64_t, uint64_t)> observer) {
    read_observer_ = std::move(observer);
  }
  uint64_t budget_permits() const { return budget_permits_; }
  uint64_t buffer_length() const { return buffer_length_; }
  uint64_t headroom() const { return headroom_; }

 private:
  using ReadOutcome = brel_io::IoResult<content::ReadBuffer>;
  using ReadTask = brel_base::runtime::JoinHandle<ReadOutcome>;
  using ReadJob = std::shared_ptr<brel_io::SyscallTask<ReadOutcome>>;
  struct InFlight {
    ReadJob job;     // a read run straight on the I/O pool
    ReadTask task;   // else a read task on the runtime (completion-port back-end)
    uint64_t length = 0;
  };
  // The budget of the buffers of a large file: two buffers' worth is the chunker's own
  // (held until the chunker and every buffer it paid for are gone), enough for the current
  // buffer and the next one, so that the chunker always makes progress; more are taken
  // from the global budget while it has room.
  struct Reserve;

  FileChunker() = default;
  void cut_window();
  void install_buffer(Bytes buffer, uint64_t bytes_read);
  // A new buffer of a large file with its budget: without waiting (empty when none is
  // free now), or waiting for it.
  std::optional<Bytes> try_buffer();
  asio::awaitable<Bytes> wait_buffer();
  // Starts further reads while buffers are free, up to kReadAhead jobs in flight.
  void start_reads();
  void spawn_read(Bytes buffer);

  ChunkMode mode_;
  std::deque<std::pair<uint64_t, uint64_t>> ready_;  // (position in current, length)
  content::OpenedFile file_;
  Bytes current_;
  uint64_t base_ = 0;
  uint64_t data_length_ = 0;
  uint64_t headroom_ = 0;
  uint64_t consumed_ = 0;
  std::deque<InFlight> in_flight_;
  uint64_t window_offset_ = 0;
  uint64_t read_position_ = 0;   // reads completed up to here
  uint64_t issued_position_ = 0; // reads started up to here
  uint64_t file_size_ = 0;
  std::shared_ptr<Reserve> reserve_;
  uint64_t budget_permits_ = 0;
  bool failed_ = false;
  bool end_of_input_ = false;
  uint64_t buffer_length_ = 0;
  std::function<void(uint64_t, uint64_t)> read_observer_;
};

}  // namespace brel_storage::chunker

namespace brel_storage {
using chunker::FileChunker;
}  // namespace brel_storage
