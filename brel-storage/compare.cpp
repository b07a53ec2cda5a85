#include "brel-storage/compare.h"


#include <algorithm>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/blocking.h"
#include "brel-io/driver.h"
#include "brel-io/file.h"
#include "brel-io/nowait.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/fragment_engine.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/log_targets.h"
#include "brel-storage/read.h"
#include "brel-storage/write.h"

namespace brel_storage::content {

fragment::Hash OnceHash::set(const fragment::Hash& value) {
  uint8_t expected = kEmpty;
  if (state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    value_ = value;
    state_.store(kSet, std::memory_order_release);
    return value;
  }
  // Another thread is storing its value: it takes as long as a 32-byte copy.
  while (state_.load(std::memory_order_acquire) != kSet) std::this_thread::yield();
  return value_;
}

CompareOutcome compare_result(const FileHashCache& cache, const fragment::Address& stored,
                              uint64_t stored_size, uint64_t file_size) {
  if (stored_size != file_size) return CompareOutcome::Differs;
  const bool zero = stored.hash_is_zero();
  if (file_size == 0) return zero ? CompareOutcome::Equal : CompareOutcome::Differs;
  if (zero) return CompareOutcome::Differs;
  if (file_size > kQuickHashLimit) return CompareOutcome::Undecided;
  const std::optional<fragment::Hash> known = cache.content_hash.get();
  if (!known) return CompareOutcome::Undecided;
  return *known == stored.hash ? CompareOutcome::Equal : CompareOutcome::Differs;
}

asio::awaitable<CompareOutcome> hash_file_and_compare(
    std::filesystem::path path, FileHashCacheRef cache, uint64_t file_size,
    fragment::Hash expected, std::function<void(uint64_t, uint64_t)> observer) {
  std::optional<fragment::Hash> known = cache->content_hash.get();
  if (!known) {
    std::optional<SemaphorePermit> permit = co_await concurrency::acquire_budget(file_size);
    if (observer) observer(0, file_size);
    auto reading = brel_io::Driver::global()->read(path);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return CompareOutcome::Unreadable;
    const fragment::Hash digest = hash::blake3(
        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    known = cache->content_hash.set(digest);
  }
  co_return *known == expected ? CompareOutcome::Equal : CompareOutcome::Differs;
}

}  // namespace brel_storage::content

namespace brel_storage::write {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using content::CompareOutcome;

namespace {

// The bytes [start, end) of a buffer whose first byte is at content offset `buffer_offset`;
// the range must lie inside the buffer.
std::span<const uint8_t> buffer_slice(const Bytes& buffer, uint64_t buffer_offset, uint64_t start,
                                      uint64_t end) {
  return std::span<const uint8_t>(buffer.data() + (start - buffer_offset), end - start);
}


// How one walk of a stored fragment list ended.
enum class WalkEnd { Equal, Differs, Inconclusive };

// Fragment reads of the comparison: local store first, then the remote, checked against
// their addresses as every read is (a list whose bytes were altered could name other
// content and make a different file compare equal); nothing is kept. A list that fails
// the check cannot be walked.
read::ReadRequest fragment_read(const CompareRequest& request, const fragment::Address& address) {
  read::ReadRequest r;
  r.options.decompress = true;
  r.options.verify = true;
  r.options.read_local = true;
  r.options.fetch_remote = true;
  r.store = request.store;
  r.partition = request.partition;
  r.address = address;
  r.remote = request.remote;
  r.retry_sleep = request.retry_sleep;
  return r;
}

// How the check of one block ended: every entry matched, one differed, or the check
// stopped early because another block had decided.
enum class BlockEnd : uint8_t { Equal, Differs, Stopped };

// A run of whole leaf entries, back to back: the bytes [start, end) of the file.
struct Block {
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<WorkEntry> entries;
};

// Consecutive blocks checked together: the checkers take the next unchecked block until
// none is left, so a thread switch is paid per checker, not per block. Each result slot
// is written by the checker that took its block and read once all checkers have ended.
struct Segment {
  std::vector<Block> blocks;
  std::vector<std::optional<Result<BlockEnd>>> results;
  std::atomic<size_t> next{0};
};

// What the block checks of one walk share. `stop` is set by the first check that decides
// (a difference or an error): the other checks then end before their next read or hash.
struct WalkShared {
  content::OpenedFile file;
  std::filesystem::path path;
  std::function<void(uint64_t, uint64_t)> observer;
  std::atomic<bool> stop{false};
};

// Reads the block's bytes into `buffer` (on this thread what the page cache holds, so the
// bytes are in this core's cache when they are hashed; the rest from the device) and
// checks every entry's hash, stopping at the first that differs.
asio::awaitable<Result<BlockEnd>> check_block(const WalkShared& shared, const Block& block,
                                              Bytes& buffer) {
  if (shared.stop.load(std::memory_order_relaxed)) co_return BlockEnd::Stopped;
  const uint64_t length = block.end - block.start;
  if (shared.observer) shared.observer(block.start, length);
  uint64_t done = 0;
  auto* bytes = reinterpret_cast<std::byte*>(buffer.mutable_data());
  while (done < length) {
    const std::optional<size_t> n = brel_io::nowait::read(
        shared.file.file->handle(), std::span<std::byte>(bytes + done, length - done),
        block.start + done);
    if (!n || *n == 0) break;  // must wait, or the file ended (the read below reports it)
    done += *n;
  }
  if (done < length) {
    content::ReadBuffer rest;
    rest.buffer = std::move(buffer);
    rest.start = done;
    rest.length = length - done;
    rest.offset = block.start + done;
    auto reading = content::read_exact_task(shared.file.file, std::move(rest));
    auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(Error::from_source(
          std::move(read.error()), fmt::format("read file: {}", shared.path.string())));
    }
    buffer = std::move(read->buffer);
  }
  const size_t n = block.entries.size();
  for (size_t k = 0; k < n; ++k) {
    if (shared.stop.load(std::memory_order_relaxed)) co_return BlockEnd::Stopped;
    const uint64_t start = block.entries[k].offset;
    const uint64_t end = k + 1 < n ? block.entries[k + 1].offset : block.end;
    if (hash::blake3(buffer_slice(buffer, block.start, start, end)) != block.entries[k].hash) {
      co_return BlockEnd::Differs;
    }
  }
  co_return BlockEnd::Equal;
}

// One checker of a segment: takes blocks until none is left or a check has decided.
asio::awaitable<void> check_blocks(std::shared_ptr<WalkShared> shared,
                                   std::shared_ptr<Segment> segment, uint64_t buffer_size) {
  // A task that is spawned starts on the spawning thread and would run there until its
  // first wait, which a file in the page cache never gives: it moves to a free thread first.
  {
    auto executor = co_await asio::this_coro::executor;
    auto yielding = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielding);
  }
  Bytes buffer = Bytes::allocate(buffer_size);
  for (;;) {
    const size_t b = segment->next.fetch_add(1, std::memory_order_relaxed);
    if (b >= segment->blocks.size()) break;
    auto checking = check_block(*shared, segment->blocks[b], buffer);
    Result<BlockEnd> r = co_await std::move(checking);
    if (!r || *r == BlockEnd::Differs) shared->stop.store(true, std::memory_order_relaxed);
    segment->results[b] = std::move(r);
    if (!buffer) buffer = Bytes::allocate(buffer_size);  // a failed read took the storage
  }
}

// The state of one walk: the work list, in which nested lists are replaced by their
// entries as the walk reaches them. The leaf entries are cut into blocks of whole entries
// of at most kCompareBlockSize bytes, so that no entry spans two blocks and each byte of
// the file is read once; the blocks are checked in segments by up to `checkers` tasks on
// the worker runtime at once, each with one block buffer. The first segment is one block,
// and each next one twice as many (up to kMaxSegmentBlocks), so that a change near the
// start of a file is found without reading much more.
class Walk {
 public:
  static constexpr size_t kMaxSegmentBlocks = 256;

  Walk(const CompareRequest& request, std::filesystem::path path, content::OpenedFile file,
       uint64_t file_size, std::vector<WorkEntry> entries, size_t checkers)
      : request_(request),
        shared_(std::make_shared<WalkShared>()),
        file_size_(file_size),
        block_(std::min(file_size, kCompareBlockSize)),
        checkers_(std::max<size_t>(1, checkers)),
        entries_(std::move(entries)) {
    shared_->file = std::move(file);
    shared_->path = std::move(path);
    shared_->observer = request.read_observer;
  }

  asio::awaitable<Result<WalkEnd>> run() {
    size_t i = 0;
    size_t segment_blocks = 1;
    for (;;) {
      auto segment = std::make_shared<Segment>();
      auto cutting = cut(i, segment_blocks, segment->blocks);
      const std::optional<WalkEnd> cut_end = co_await std::move(cutting);
      if (!segment->blocks.empty()) {
        auto checking = check(segment);
        std::optional<Result<WalkEnd>> decided = co_await std::move(checking);
        if (decided) co_return std::move(*decided);
      }
      if (cut_end) co_return *cut_end;
      segment_blocks = std::min(kMaxSegmentBlocks, segment_blocks * 2);
    }
  }

 private:
  // Cuts up to `count` blocks from entry i on (nested lists are expanded on the way);
  // an end once the list is done (Equal, when every block cut is) or cannot be walked
  // (Inconclusive).
  asio::awaitable<std::optional<WalkEnd>> cut(size_t& i, size_t count, std::vector<Block>& out) {
    Block pending;
    std::optional<WalkEnd> end_of_walk;
    for (;;) {
      if (i == entries_.size()) {
        end_of_walk = WalkEnd::Equal;
        break;
      }
      const uint64_t start = entries_[i].offset;
      const uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].offset : file_size_;
      if (end < start) {
        end_of_walk = WalkEnd::Inconclusive;
        break;
      }
      if (entries_[i].list || end - start > fragment::FRAGMENT_SIZE_THRESHOLD) {
        auto expanding = expand(i, start, end);
        if (!co_await std::move(expanding)) {
          end_of_walk = WalkEnd::Inconclusive;
          break;
        }
        continue;
      }
      if (end > file_size_) {
        end_of_walk = WalkEnd::Inconclusive;
        break;
      }
      if (!pending.entries.empty() && end - pending.start > block_) {
        out.push_back(std::move(pending));
        pending = Block();
        if (out.size() == count) break;
      }
      if (pending.entries.empty()) pending.start = start;
      pending.end = end;
      pending.entries.push_back(entries_[i]);
      ++i;
    }
    // The last block before the end of the walk (a full segment stops with none pending).
    if (!pending.entries.empty()) out.push_back(std::move(pending));
    co_return end_of_walk;
  }

  // Checks the segment's blocks; the first deciding result in file order, if any.
  asio::awaitable<std::optional<Result<WalkEnd>>> check(std::shared_ptr<Segment> segment) {
    const size_t n = segment->blocks.size();
    segment->results.resize(n);
    std::vector<rt::JoinHandle<void>> tasks;
    const size_t count = std::min(checkers_, n);
    tasks.reserve(count);
    for (size_t k = 0; k < count; ++k) {
      tasks.push_back(rt::spawn(rt::worker_handle(), check_blocks(shared_, segment, block_)));
    }
    std::optional<Result<WalkEnd>> failed;
    for (auto& task : tasks) {
      auto joined = co_await task.join();
      if (!joined && !failed) {
        shared_->stop.store(true, std::memory_order_relaxed);
        failed = std::unexpected(
            Error::from_source(joined.error().to_string(), "hash compare read task failure"));
      }
    }
    for (auto& r : segment->results) {
      if (!r) continue;  // not taken: a check had decided
      if (!*r) {
        co_return std::optional<Result<WalkEnd>>(std::unexpected(std::move(r->error())));
      }
      if (**r == BlockEnd::Differs) co_return std::optional<Result<WalkEnd>>(WalkEnd::Differs);
    }
    co_return failed;
  }

  // Replaces the nested list at entry i by its entries; false when the walk cannot go on.
  asio::awaitable<bool> expand(size_t i, uint64_t start, uint64_t end) {
    const fragment::Address address{entries_[i].hash, request_.address.context};
    auto reading = read::read_fragment(fragment_read(request_, address));
    auto sub = co_await std::move(reading);
    if (!sub) co_return false;
    if (!sub->header.is_list()) {
      BREL_LOG_WARN(log_targets::kWrite, "Subfragment was not expected fragment list");
      co_return false;
    }
    std::vector<WorkEntry> inner = work_entries(sub->payload.span(), end);
    // A list that names no content, or starts elsewhere than its entry, would leave file
    // bytes uncompared.
    if (inner.empty() || inner.front().offset != start) co_return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), inner.begin(), inner.end());
    co_return true;
  }

  const CompareRequest& request_;
  std::shared_ptr<WalkShared> shared_;
  uint64_t file_size_ = 0;
  uint64_t block_ = 0;
  size_t checkers_ = 1;
  std::vector<WorkEntry> entries_;
};

// The comparison without its error frames.
class Comparison {
 public:
  explicit Comparison(CompareRequest request) : request_(std::move(request)) {
    if (!request_.cache) request_.cache = std::make_shared<FileHashCache>();
  }

  asio::awaitable<Result<CompareOutcome>> run() {
    BREL_CO_TRY(auto joined, join_node_path(request_.root, request_.path));
    path_ = std::move(joined);

    std::optional<SemaphorePermit> file_permit = co_await concurrency::acquire_file_permit();
    if (!file_permit) {
      Error e = internal_error("Failed to acquire file limit permit");
      e.push_context("permit failed");
      co_return std::unexpected(std::move(e));
    }

    auto querying = brel_io::Driver::global()->metadata(path_);
    auto meta = co_await std::move(querying);
    if (!meta) co_return CompareOutcome::Unreadable;
    file_size_ = meta->size;

    const CompareOutcome quick =
        content::compare_result(*request_.cache, request_.address, request_.size, file_size_);
    if (quick != CompareOutcome::Undecided) co_return quick;
    if (file_size_ <= content::kQuickHashLimit) co_return co_await whole_file_hash();
    if (file_size_ <= fragment::FRAGMENT_SIZE_THRESHOLD && request_.store) {
      auto asking = request_.store->metadata(request_.partition, request_.address);
      auto stored = co_await std::move(asking);
      if (stored && stored->match != 0 && !stored->fragment.is_list()) {
        co_return co_await whole_file_hash();
      }
    }
    co_return co_await stored_list();
  }

 private:
  asio::awaitable<CompareOutcome> whole_file_hash() {
    return content::hash_file_and_compare(path_, request_.cache, file_size_, request_.address.hash,
                                          request_.read_observer);
  }

  asio::awaitable<Result<CompareOutcome>> by_address() {
    return compare_file_address(path_, request_.cache, request_.store, request_.partition,
                                request_.address, file_size_, request_.read_observer);
  }

  asio::awaitable<Result<CompareOutcome>> stored_list() {
    auto reading = read::read_fragment(fragment_read(request_, request_.address));
    auto top = co_await std::move(reading);
    if (!top || top->payload.empty()) {
      if (file_size_ <= fragment::FRAGMENT_SIZE_THRESHOLD) {
        const CompareOutcome o = co_await whole_file_hash();
        if (o == CompareOutcome::Equal) co_return o;
      }
      co_return co_await by_address();
    }
    if (top->header.size_content != file_size_) co_return CompareOutcome::Differs;
    if (!top->header.is_list()) co_return co_await whole_file_hash();
    if (top->payload.size() < fragment_list::ENTRY_SIZE) co_return co_await by_address();
    std::vector<WorkEntry> entries = work_entries(top->payload.span(), file_size_);
    top->payload = Bytes();
    if (entries.front().offset != 0) co_return co_await by_address();

    auto opening = content::open_file_with_retry(path_);
    auto opened = co_await std::move(opening);
    if (!opened) co_return CompareOutcome::Unreadable;
    // The file changed size since it was queried: it no longer holds the stored content.
    if (opened->size != file_size_) co_return CompareOutcome::Differs;

    // One checker per worker thread, each with one block buffer.
    const size_t checkers = static_cast<size_t>(rt::worker_handle().info().worker_threads);
    const uint64_t block = std::min(file_size_, kCompareBlockSize);
    auto reserving = concurrency::acquire_budget(block * std::max<size_t>(checkers, 1));
    std::optional<SemaphorePermit> permit = co_await std::move(reserving);
    WalkEnd end = WalkEnd::Inconclusive;
    {
      Walk walk(request_, path_, std::move(*opened), file_size_, std::move(entries), checkers);
      BREL_CO_TRY(auto walked, co_await walk.run());
      end = walked;
    }
    permit.reset();
    switch (end) {
      case WalkEnd::Equal:
        co_return CompareOutcome::Equal;
      case WalkEnd::Differs:
        co_return CompareOutcome::Differs;
      case WalkEnd::Inconclusive:
        break;
    }
    co_return co_await by_address();
  }

  CompareRequest request_;
  std::filesystem::path path_;
  uint64_t file_size_ = 0;
};

asio::awaitable<Result<CompareOutcome>> compare(CompareRequest request) {
  Comparison comparison(std::move(request));
  co_return co_await comparison.run();
}

}  // namespace

FileComparison to_file_comparison(CompareOutcome outcome) {
  switch (outcome) {
    case CompareOutcome::Equal:
      return FileComparison::Equal;
    case CompareOutcome::Unreadable:
      return FileComparison::Unreadable;
    case CompareOutcome::Differs:
    case CompareOutcome::DiffersByAddress:
    case CompareOutcome::Undecided:
      break;
  }
  return FileComparison::Differs;
}

Result<std::filesystem::path> join_node_path(const std::filesystem::path& root,
                                             std::string_view relative, std::source_location loc) {
  bool valid = !relative.empty() && relative.find('\0') == std::string_view::npos;
  for (size_t begin = 0; valid && begin <= relative.size();) {
    size_t slash = relative.find('/', begin);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(begin, slash - begin);
    valid = !part.empty() && part != "." && part != "..";
    begin = slash + 1;
  }
  if (!valid) {
    return std::unexpected(Error::make(
        es::InvalidArguments{fmt::format("not a path inside the working tree: {}", relative)}, loc));
  }
  return root / std::filesystem::path(relative);
}

asio::awaitable<brel_error_set::Result<FileComparison, StorageError>> compare_file_with_stored(
    CompareRequest request) {
  auto comparing = compare(std::move(request));
  auto outcome = co_await std::move(comparing);
  if (!outcome) {
    Error e = std::move(outcome.error());
    e.push_context("comparing file against stored content");
    auto converted = es::convert<StorageError>(std::move(e));
    converted.push_context("Failed to compare the file to stored content");
    co_return std::unexpected(std::move(converted));
  }
  co_return to_file_comparison(*outcome);
}

asio::awaitable<Result<CompareOutcome>> compare_file_address(
    std::filesystem::path path, FileHashCacheRef cache, ImmutableStoreRef store,
    fragment::Partition partition, fragment::Address stored, uint64_t file_size,
    std::function<void(uint64_t, uint64_t)> observer) {
  if (!cache) cache = std::make_shared<FileHashCache>();
  std::optional<fragment::Hash> known = cache->address_hash.get();
  if (!known) {
    auto opening = content::open_file_with_retry(path);
    auto opened = co_await std::move(opening);
    if (!opened) co_return CompareOutcome::Unreadable;
    if (observer) observer(0, file_size);
    fragment::Hash digest{};
    if (file_size > fragment::FRAGMENT_SIZE_THRESHOLD) {
      // The file pass of a stored file, computing addresses only: the file is cut and
      // hashed, and the fragment list built and hashed, exactly as storing would.
      FileWriteRequest pass;
      pass.options.address_only = 1;
      pass.store = std::move(store);
      pass.path = path;
      pass.partition = partition;
      pass.context = stored.context;
      auto passing = fragment_engine::write_file_stream(std::move(*opened), file_size, pass);
      BREL_CO_TRY(auto r, co_await std::move(passing));
      digest = r.address.hash;
    } else if (file_size > 0) {
      // Content of one fragment: its address is the BLAKE3 of the content.
      std::optional<SemaphorePermit> permit = co_await concurrency::acquire_budget(file_size);
      auto reading = content::read_range(opened->file, 0, file_size);
      auto bytes = co_await std::move(reading);
      if (!bytes) {
        co_return std::unexpected(Error::from_source(std::move(bytes.error()),
                                                     fmt::format("read content: {}", path.string())));
      }
      digest = hash::blake3(bytes->span());
    }
    known = cache->address_hash.set(digest);
  }
  co_return *known == stored.hash ? CompareOutcome::Equal : CompareOutcome::DiffersByAddress;
}

std::vector<WorkEntry> work_entries(std::span<const uint8_t> payload, uint64_t content_end) {
  const size_t n = fragment_list::entry_count(payload.size());
  std::vector<WorkEntry> out(n);
  for (size_t k = 0; k < n; ++k) {
    const FragmentListEntry e = fragment_list::read_entry(payload, k);
    out[k].hash = e.hash;
    out[k].offset = e.offset_content;
  }
  // Lists are built level by level: when one entry other than the last spans more than a
  // leaf can hold, every entry of this list names a list.
  bool nested = false;
  for (size_t k = 0; k + 1 < n && !nested; ++k) {
    nested = out[k + 1].offset > out[k].offset &&
             out[k + 1].offset - out[k].offset > fragment::FRAGMENT_SIZE_THRESHOLD;
  }
  for (size_t k = 0; k < n; ++k) {
    const uint64_t end = k + 1 < n ? out[k + 1].offset : content_end;
    out[k].list = nested || (end > out[k].offset && end - out[k].offset > fragment::FRAGMENT_SIZE_THRESHOLD);
  }
  return out;
}

}  // namespace brel_storage::write
