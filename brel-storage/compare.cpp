#include "brel-storage/compare.h"

#include <blake3.h>
#include <fcntl.h>

#include <algorithm>
#include <thread>
#include <utility>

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
    std::optional<OwnedPermit> permit = co_await concurrency::acquire_budget(file_size);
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

constexpr std::string_view kLogTarget = "brel_storage::write";

// How one walk of a stored fragment list ended.
enum class WalkEnd { Equal, Differs, Inconclusive };

// Fragment reads of the comparison: local store first, then the remote; only headers and
// list entries are used, so nothing is decompressed, verified or kept.
read::ReadRequest fragment_read(const CompareRequest& request, const fragment::Address& address) {
  read::ReadRequest r;
  r.options.read_local = true;
  r.options.fetch_remote = true;
  r.store = request.store;
  r.partition = request.partition;
  r.address = address;
  r.remote = request.remote;
  r.retry_sleep = request.retry_sleep;
  return r;
}

fragment::Hash finish(blake3_hasher& hasher) {
  fragment::Hash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

asio::awaitable<void> advise_job(std::shared_ptr<brel_io::File> file, uint64_t offset,
                                 uint64_t length) {
  auto advising = brel_io::detail::run_blocking([file = std::move(file), offset, length] {
    return ::posix_fadvise(file->handle().fd(), static_cast<off_t>(offset),
                           static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  });
  (void)co_await std::move(advising);
}

// Asks the kernel to start reading the range into the page cache, in a pool job nobody
// waits for: the device works while the walk hashes.
void advise_read_ahead(const content::OpenedFile& file, uint64_t offset, uint64_t length) {
  rt::spawn(rt::worker_handle(), advise_job(file.file, offset, length)).detach();
}

// The state of one walk: the work list, the opened file and one block buffer, whose
// storage every read of the walk reuses.
class Walk {
 public:
  Walk(const CompareRequest& request, std::filesystem::path path, content::OpenedFile file,
       uint64_t file_size, std::vector<WorkEntry> entries)
      : request_(request),
        path_(std::move(path)),
        file_(std::move(file)),
        file_size_(file_size),
        block_(std::min(file_size, kCompareBlockSize)),
        entries_(std::move(entries)) {}

  asio::awaitable<Result<WalkEnd>> run() {
    size_t i = 0;
    for (;;) {
      if (i == entries_.size()) co_return WalkEnd::Equal;
      const uint64_t start = entries_[i].offset;
      const uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].offset : file_size_;
      if (end < start) co_return WalkEnd::Inconclusive;

      if (entries_[i].list || end - start > fragment::FRAGMENT_SIZE_THRESHOLD) {
        auto expanded = co_await expand(i, start, end);
        if (!expanded) co_return WalkEnd::Inconclusive;
        continue;
      }
      if (end > file_size_) co_return WalkEnd::Inconclusive;

      fragment::Hash digest;
      if (start == end) {
        digest = hash::blake3(std::span<const uint8_t>());
      } else if (held_ && held_offset_ <= start && end <= held_offset_ + held_length_) {
        digest = hash::blake3(buffer_slice(held_, held_offset_, start, end));
      } else {
        // The entry begins in the block held (or in none) and ends in later blocks: it is
        // hashed piece by piece, so that no byte of the file is read twice.
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        uint64_t pos = start;
        while (pos < end) {
          if (!held_ || pos < held_offset_ || pos >= held_offset_ + held_length_) {
            auto got = co_await next_block(pos, i);
            if (!got) co_return std::unexpected(std::move(got.error()));
          }
          const uint64_t stop = std::min(end, held_offset_ + held_length_);
          const auto piece = buffer_slice(held_, held_offset_, pos, stop);
          blake3_hasher_update(&hasher, piece.data(), piece.size());
          pos = stop;
        }
        digest = finish(hasher);
      }
      if (digest != entries_[i].hash) co_return WalkEnd::Differs;
      ++i;
    }
  }

 private:
  void observe(uint64_t offset, uint64_t length) const {
    if (request_.read_observer) request_.read_observer(offset, length);
  }

  // Replaces the nested list at entry i by its entries; false when the walk cannot go on.
  asio::awaitable<bool> expand(size_t i, uint64_t start, uint64_t end) {
    const fragment::Address address{entries_[i].hash, request_.address.context};
    auto reading = read::read_fragment(fragment_read(request_, address));
    auto sub = co_await std::move(reading);
    if (!sub) co_return false;
    if (!sub->header.is_list()) {
      BREL_LOG_WARN(kLogTarget, "Subfragment was not expected fragment list");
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

  // Makes the block that starts at `pos` the held one, in the held buffer's storage. The
  // bytes the page cache holds are copied on this thread, the one that hashes them next
  // (a copy made on another core would leave them in that core's cache and slow the
  // hashing down); only what must come from the device is read by a task of its own,
  // which the walk waits for. Then, for a file that is not in the page cache, the kernel
  // is asked to bring in the next block while this one is hashed.
  asio::awaitable<Result<void>> next_block(uint64_t pos, size_t index) {
    if (held_) {
      spare_ = std::move(held_);
      held_ = Bytes();
      held_length_ = 0;
    }
    const uint64_t length = std::min(file_size_ - pos, kCompareBlockSize);
    content::ReadBuffer buffer = take_read_buffer(spare_, block_, length);
    observe(pos, length);
    uint64_t done = 0;
    auto* bytes = reinterpret_cast<std::byte*>(buffer.buffer.mutable_data());
    while (done < length) {
      const std::optional<size_t> n = brel_io::nowait::read(
          file_.file->handle(), std::span<std::byte>(bytes + done, length - done), pos + done);
      if (!n || *n == 0) break;  // must wait, or the file ended (the read below reports it)
      done += *n;
    }
    if (done < length) {
      buffer.start = done;
      buffer.length = length - done;
      RangeReadTask task = spawn_range_read(file_, std::move(buffer), pos + done);
      auto joined = co_await task.join();
      if (!joined) {
        co_return std::unexpected(
            Error::from_source(joined.error().to_string(), "hash compare read task failure"));
      }
      if (!*joined) {
        co_return std::unexpected(Error::from_source(std::move(joined->error()),
                                                     fmt::format("read file: {}", path_.string())));
      }
      buffer = std::move(**joined);
    }
    held_ = std::move(buffer.buffer);
    held_offset_ = pos;
    held_length_ = length;

    // A file the page cache holds needs no read ahead (asking for it would only cost);
    // once a block had to come from the device, the next block is always asked for.
    cold_ = cold_ || done < length;
    if (cold_) {
      if (auto next = next_read_ahead(entries_, index, pos + length, file_size_)) {
        advise_read_ahead(file_, *next, std::min(file_size_ - *next, kCompareBlockSize));
      }
    }
    co_return Result<void>{};
  }

  const CompareRequest& request_;
  std::filesystem::path path_;
  content::OpenedFile file_;
  uint64_t file_size_ = 0;
  uint64_t block_ = 0;
  std::vector<WorkEntry> entries_;
  Bytes held_;
  uint64_t held_offset_ = 0;
  uint64_t held_length_ = 0;
  std::optional<Bytes> spare_;
  bool cold_ = false;
};

// The comparison without its error frames.
class Comparison {
 public:
  explicit Comparison(CompareRequest request) : request_(std::move(request)) {
    if (!request_.cache) request_.cache = std::make_shared<FileHashCache>();
  }

  asio::awaitable<Result<CompareOutcome>> run() {
    auto joined = join_node_path(request_.root, request_.path);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    path_ = std::move(*joined);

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

    const uint64_t block = std::min(file_size_, kCompareBlockSize);
    std::optional<OwnedPermit> permit = co_await concurrency::acquire_budget(block);
    WalkEnd end = WalkEnd::Inconclusive;
    {
      Walk walk(request_, path_, std::move(*opened), file_size_, std::move(entries));
      auto walked = co_await walk.run();
      if (!walked) co_return std::unexpected(std::move(walked.error()));
      end = *walked;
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
      auto r = co_await std::move(passing);
      if (!r) co_return std::unexpected(std::move(r.error()));
      digest = r->address.hash;
    } else if (file_size > 0) {
      // Content of one fragment: its address is the BLAKE3 of the content.
      std::optional<OwnedPermit> permit = co_await concurrency::acquire_budget(file_size);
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

content::ReadBuffer take_read_buffer(std::optional<Bytes>& spare, uint64_t block_size,
                                     uint64_t length) {
  content::ReadBuffer r;
  if (spare) {
    r.buffer = std::move(*spare);
    spare.reset();
  } else {
    r.buffer = Bytes::allocate(block_size);
  }
  r.start = 0;
  r.length = length;
  return r;
}

RangeReadTask spawn_range_read(const content::OpenedFile& file, content::ReadBuffer buffer,
                               uint64_t offset) {
  buffer.offset = offset;
  return rt::spawn(rt::worker_handle(), content::read_exact_task(file.file, std::move(buffer)));
}

std::optional<uint64_t> next_read_ahead(std::span<const WorkEntry> entries, size_t index,
                                        uint64_t covered_end, uint64_t file_size) {
  const size_t n = entries.size();
  for (size_t j = index; j < n; ++j) {
    const uint64_t start = entries[j].offset;
    const uint64_t end = j + 1 < n ? entries[j + 1].offset : file_size;
    if (end < start) return std::nullopt;
    if (end <= covered_end) continue;
    if (end > file_size || entries[j].list || end - start > fragment::FRAGMENT_SIZE_THRESHOLD) {
      return std::nullopt;
    }
    return covered_end;
  }
  return std::nullopt;
}

std::span<const uint8_t> buffer_slice(const Bytes& buffer, uint64_t buffer_offset, uint64_t start,
                                      uint64_t end) {
  return std::span<const uint8_t>(buffer.data() + (start - buffer_offset), end - start);
}

}  // namespace brel_storage::write
