// Cutting content into chunks of at most 256 KiB: content-defined boundaries (FastCDC in
// its 2020 form: minimum 32 KiB, average 64 KiB, maximum 256 KiB, normalisation level 1,
// no seed, the standard gear table) or fixed-size ones. `split` cuts a buffer held in
// memory; `FileChunker` cuts a file while it is read, block by block, with the next block's
// read in flight while the chunks of the current one are handed out. Both give the same
// boundaries for the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-io/error.h"
#include "brel-storage/bytes.h"
#include "brel-storage/content.h"
#include "brel-storage/error.h"
#include "brel-storage/semaphore.h"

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

// Cuts an opened file while reading it. Owned by one task; its read task runs beside it on
// the same runtime. A file over 512 KiB is read 256 KiB at a time into two reused buffers of
// 512 KiB whose front 256 KiB take the tail carried over from the previous block; a smaller
// file is read whole into one buffer.
class FileChunker {
 public:
  struct Chunk {
    Bytes bytes;          // exactly the chunk's bytes
    uint64_t offset = 0;  // position of the chunk in the file
  };

  // Waits for the chunker's budget permit, then allocates its buffers.
  static asio::awaitable<FileChunker> create(ChunkMode mode, content::OpenedFile file,
                                             uint64_t file_size);

  FileChunker(FileChunker&&) noexcept = default;
  FileChunker& operator=(FileChunker&&) noexcept = default;
  ~FileChunker() = default;

  // The next chunk in file order, none at the end, or the read failure that stopped it.
  asio::awaitable<Result<std::optional<Chunk>>> next_chunk();

  // Told about every read the chunker starts (file offset, length); for tests.
  void set_read_observer(std::function<void(uint64_t, uint64_t)> observer) {
    read_observer_ = std::move(observer);
  }
  uint64_t budget_permits() const { return permit_ ? permit_->count() : 0; }
  uint64_t buffer_length() const { return buffer_length_; }
  uint64_t headroom() const { return headroom_; }

 private:
  using ReadTask = brel_base::runtime::JoinHandle<brel_io::IoResult<content::ReadBuffer>>;
  struct InFlight {
    ReadTask task;
    uint64_t length = 0;
  };

  FileChunker() = default;
  void cut_window();
  void install_buffer(Bytes buffer, uint64_t bytes_read);
  // Starts the next block's read into the spare buffer when possible.
  void start_read();
  void spawn_read(Bytes buffer);

  ChunkMode mode_;
  std::deque<std::pair<uint64_t, uint64_t>> ready_;  // (position in current, length)
  content::OpenedFile file_;
  Bytes current_;
  uint64_t base_ = 0;
  uint64_t data_length_ = 0;
  uint64_t headroom_ = 0;
  uint64_t consumed_ = 0;
  std::optional<InFlight> in_flight_;
  std::optional<Bytes> spare_;
  uint64_t window_offset_ = 0;
  uint64_t read_position_ = 0;
  uint64_t file_size_ = 0;
  std::optional<OwnedPermit> permit_;
  bool failed_ = false;
  bool end_of_input_ = false;
  uint64_t buffer_length_ = 0;
  std::function<void(uint64_t, uint64_t)> read_observer_;
};

}  // namespace brel_storage::chunker

namespace brel_storage {
using chunker::FileChunker;
}  // namespace brel_storage
