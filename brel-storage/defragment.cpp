#include "brel-storage/defragment.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <sys/uio.h>

#include "brel-base/runtime.h"
#include "brel-base/task_set.h"
#include "brel-io/blocking.h"
#include "brel-io/file.h"
#include "brel-io/pool.h"
#include "brel-storage/concurrency.h"

namespace brel_storage::defragment {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using fragment::Fragment;
using read_fragment::FetchedFragment;
using read_fragment::ReadRequest;

namespace {

bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

bool hash_is_zero(const fragment::Hash& h) {
  return std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; });
}

fragment::Address sub_address(const fragment::Hash& hash, const fragment::Context& context) {
  return fragment::Address{hash, context};
}

// A task that ended without a result, as an error with the given frame message.
Error join_failure(const rt::JoinError& e, std::string_view message,
                   std::source_location loc = std::source_location::current()) {
  return Error::with_message(es::StringError{e.to_string()}, message, loc);
}

// The first error of a set of outcomes: later ones are dropped.
void merge(std::optional<Error>& slot, Result<void> outcome) {
  if (!outcome && !slot) slot = std::move(outcome.error());
}
void merge_join(std::optional<Error>& slot, rt::JoinResult<Result<void>> joined, std::string_view message) {
  if (!joined) {
    if (!slot) slot = join_failure(joined.error(), message);
    return;
  }
  merge(slot, std::move(*joined));
}

// Awaits a task to its end and maps an abnormal end to "task failure".
asio::awaitable<Result<void>> task_outcome(rt::JoinHandle<Result<void>>& handle) {
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(join_failure(joined.error(), "task failure"));
  co_return std::move(*joined);
}

// Aborts the tasks of a call that is dropped before it joined them.
struct AbortOnDrop {
  std::vector<rt::JoinHandle<Result<void>>*> handles;
  ~AbortOnDrop() {
    for (auto* h : handles) {
      if (h->valid() && !h->is_finished()) h->abort();
    }
  }
};

}  // namespace

EntryTable entry_table(const Bytes& payload) {
  EntryTable t;
  if (payload.empty() || fragment_list::is_entry_aligned(payload.span())) {
    t.storage = payload;
  } else {
    t.storage = Bytes::copy_of(payload.span());  // the allocation is suitably aligned
  }
  t.entries = fragment_list::as_entries(t.storage.span());
  return t;
}

Result<Span64> chunk_range(std::span<const FragmentListEntry> entries, size_t index, uint64_t content_end,
                           std::source_location loc) {
  const uint64_t start = entries[index].offset_content;
  const uint64_t end = index + 1 < entries.size() ? entries[index + 1].offset_content : content_end;
  if (end < start) {
    return std::unexpected(
        internal_error("fragment list offset_content is not strictly increasing inside content window", loc));
  }
  if (end == start) return std::unexpected(internal_error("fragment list chunk has zero size", loc));
  return Span64{start, end};
}

std::optional<Span64> intersect(Span64 chunk, Span64 window) {
  const uint64_t s = std::max(chunk.start, window.start);
  const uint64_t e = std::min(chunk.end, window.end);
  if (s >= e) return std::nullopt;
  return Span64{s - chunk.start, e - chunk.start};
}

Result<std::optional<std::pair<size_t, size_t>>> overlapping_entries(std::span<const FragmentListEntry> entries,
                                                                    uint64_t content_end, Span64 window) {
  std::optional<size_t> first;
  size_t last = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto chunk = BREL_TRY(chunk_range(entries, i, content_end));
    if (std::max(chunk.start, window.start) < std::min(chunk.end, window.end)) {
      if (!first) first = i;
      last = i + 1;
    }
  }
  if (!first) return std::optional<std::pair<size_t, size_t>>{};
  return std::optional<std::pair<size_t, size_t>>{std::pair{*first, last}};
}

Result<void> check_sublist(const FragmentListEntry& parent, std::span<const FragmentListEntry> sublist,
                           uint64_t sublist_size_content, Span64 parent_chunk) {
  if (hash_is_zero(parent.hash)) {
    return std::unexpected(
        internal_error(fmt::format("fragment list entry at content offset {} has a zero hash", parent_chunk.start)));
  }
  if (sublist.empty()) {
    return std::unexpected(internal_error(fmt::format("fragment sublist at offset {} is empty", parent_chunk.start)));
  }
  if (sublist_size_content == 0) {
    return std::unexpected(
        internal_error(fmt::format("fragment sublist at offset {} expands to zero bytes", parent_chunk.start)));
  }
  const uint64_t first = sublist.front().offset_content;
  if (first != parent.offset_content) {
    return std::unexpected(internal_error(fmt::format("fragment sublist starts at {} but its parent entry places it at {}",
                                                      first, parent.offset_content)));
  }
  uint64_t sub_end = 0;
  if (add_overflows(first, sublist_size_content, sub_end)) {
    return std::unexpected(internal_error("fragment sublist offset + content size overflows u64"));
  }
  if (sub_end != parent_chunk.end) {
    return std::unexpected(internal_error(
        fmt::format("fragment sublist at content offset {} expands to {} bytes but its parent's list gives it {}",
                    parent_chunk.start, sublist_size_content, parent_chunk.end - parent_chunk.start)));
  }
  return {};
}

asio::awaitable<Result<void>> send_leaf_requests(std::span<const FragmentListEntry> entries, Span64 window,
                                                 LeafRequestSender& sender, uint64_t total_content_size,
                                                 uint64_t base_offset, fragment::Context context) {
  uint64_t content_end = 0;
  if (add_overflows(base_offset, total_content_size, content_end)) {
    co_return std::unexpected(internal_error("fragment list base_offset + total_content_size overflows u64"));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    BREL_CO_TRY(auto chunk, chunk_range(entries, i, content_end));
    const uint64_t size = chunk.end - chunk.start;
    if (size > FRAGMENT_SIZE_THRESHOLD) {
      co_return std::unexpected(internal_error(
          fmt::format("fragment list chunk size {} exceeds FRAGMENT_SIZE_THRESHOLD {}", size, FRAGMENT_SIZE_THRESHOLD)));
    }
    if (hash_is_zero(entries[i].hash)) {
      co_return std::unexpected(internal_error(
          fmt::format("fragment list entry {} at content offset {} has a zero hash", i, entries[i].offset_content)));
    }
    auto wanted = intersect(chunk, window);
    if (!wanted) continue;
    LeafRequest request{entries[i].hash, wanted->start, wanted->end, context,
                        chunk.start + wanted->start - window.start, size};
    if (!co_await sender.send(request)) co_return Result<void>{};
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------
// Reassembly into one buffer

asio::awaitable<Result<void>> fetch_entry(ReadRequest request, uint64_t inner_start, uint64_t inner_end,
                                          uint64_t chunk_size, Destination part, uint64_t depth,
                                          std::optional<SemaphorePermit> permit) {
  BREL_CO_TRY(auto fetched, co_await read_fragment::read_fragment(request));
  if (fetched.header.is_list()) {
    // The list's own loads take their budget; holding this one while they wait for theirs
    // could starve them.
    permit.reset();
    co_return co_await defragment(std::move(request), std::move(fetched), inner_start, inner_end, part, depth);
  }
  const auto& payload = fetched.payload;
  // A leaf of another size than its chunk means the list or the leaf is damaged: copying
  // the range would hand out a cut or shifted content.
  if (payload.size() != chunk_size) {
    co_return std::unexpected(internal_error(
        fmt::format("leaf fragment content size {} does not match expected {}", payload.size(), chunk_size)));
  }
  if (inner_start > inner_end || inner_end > payload.size()) {
    co_return std::unexpected(internal_error(
        fmt::format("unexpected size: buffer {} vs range {}..{}", payload.size(), inner_start, inner_end)));
  }
  const uint64_t n = inner_end - inner_start;
  if (n > part.bytes.size()) {
    co_return std::unexpected(
        internal_error(fmt::format("unexpected size: target {} vs range {}", part.bytes.size(), n)));
  }
  if (n != 0) std::memcpy(part.bytes.data(), payload.data() + inner_start, static_cast<size_t>(n));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> defragment(ReadRequest request, FetchedFragment list, uint64_t start, uint64_t end,
                                         Destination dest, uint64_t depth) {
  if (depth > kMaxListDepth) co_return std::unexpected(internal_error("defragment recursion depth exceeded"));
  if (list.payload.size() < list.header.size_payload) co_return std::unexpected(internal_error("insufficient buffer"));
  if (list.payload.size() < fragment_list::ENTRY_SIZE) {
    co_return std::unexpected(internal_error(
        fmt::format("Defragmenting malformed fragment list, size {} is too small", list.payload.size())));
  }
  EntryTable table = entry_table(list.payload);
  list.payload.reset();
  const auto entries = table.entries;
  uint64_t abs_start = 0;
  if (add_overflows(start, entries.front().offset_content, abs_start)) {
    co_return std::unexpected(internal_error("fragment offset overflow"));
  }
  // Where the last chunk ends: the list's content size from its first entry's position.
  uint64_t content_end = 0;
  if (add_overflows(entries.front().offset_content, list.header.size_content, content_end)) {
    co_return std::unexpected(internal_error("fragment list base_offset + total_content_size overflows u64"));
  }
  uint64_t len = end > start ? end - start : 0;
  len = std::min<uint64_t>(len, dest.bytes.size());
  // Offsets must not decrease, or some bytes of the window would lie in no chunk.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].offset_content < entries[i - 1].offset_content) {
      co_return std::unexpected(
          internal_error("fragment list offset_content is not strictly increasing inside content window"));
    }
  }
  if (len == 0) co_return Result<void>{};
  uint64_t abs_end = 0;
  if (add_overflows(abs_start, len, abs_end)) co_return std::unexpected(internal_error("fragment offset overflow"));

  // The chunk holding abs_start (the last one starting at or before it) and the last
  // chunk starting before abs_end.
  auto by_offset = [](const FragmentListEntry& e, uint64_t v) { return e.offset_content < v; };
  const size_t first_after = static_cast<size_t>(
      std::upper_bound(entries.begin(), entries.end(), abs_start,
                       [](uint64_t v, const FragmentListEntry& e) { return v < e.offset_content; }) -
      entries.begin());
  const size_t first = first_after == 0 ? 0 : first_after - 1;
  const size_t last = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), abs_end, by_offset) -
                                          entries.begin());  // one past the last chunk starting before abs_end

  rt::TaskSet<Result<void>> tasks;
  std::optional<Error> slot;
  uint64_t remaining = len;
  std::span<uint8_t> front = dest.bytes.first(static_cast<size_t>(len));
  for (size_t k = last; k-- > first && remaining > 0 && !slot;) {
    const uint64_t cs = entries[k].offset_content;
    const uint64_t from = std::max(cs, abs_start);
    const uint64_t window_end = abs_start + remaining;
    if (window_end <= from) continue;  // an empty chunk (equal offsets)
    const uint64_t part = window_end - from;
    auto chunk = chunk_range(entries, k, content_end);
    if (!chunk) {
      slot = std::move(chunk.error());
      break;
    }
    const uint64_t chunk_size = chunk->end - chunk->start;
    // Budget for the one fragment this load holds at a time.
    auto permit = co_await concurrency::reserve_memory(std::min<uint64_t>(chunk_size, FRAGMENT_SIZE_THRESHOLD));
    Destination piece{front.last(static_cast<size_t>(part)), dest.keep};
    front = front.first(front.size() - static_cast<size_t>(part));
    ReadRequest sub = request.with_address(sub_address(entries[k].hash, request.address.context));
    tasks.spawn(fetch_entry(std::move(sub), from - cs, from - cs + part, chunk_size, piece, depth + 1,
                            std::move(permit)));
    while (tasks.size() >= kLoadsInFlight && !slot) {
      auto done = co_await tasks.join_next();
      if (!done) break;
      merge_join(slot, std::move(*done), "task failure");
    }
    while (auto done = co_await tasks.try_join_next()) merge_join(slot, std::move(*done), "task failure");
    remaining -= part;
  }
  table = EntryTable{};
  while (auto done = co_await tasks.join_next()) merge_join(slot, std::move(*done), "task failure");
  if (slot) co_return std::unexpected(std::move(*slot));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> check_content_bound(ReadRequest request, FetchedFragment list, uint64_t start,
                                                  uint64_t end, uint64_t depth) {
  if (depth > kMaxListDepth) co_return std::unexpected(internal_error("defragment recursion depth exceeded"));
  if (list.payload.size() < fragment_list::ENTRY_SIZE) co_return Result<void>{};  // refused by the reassembly
  EntryTable table = entry_table(list.payload);
  const auto entries = table.entries;
  const uint64_t base = entries.front().offset_content;
  uint64_t content_end = 0, abs_start = 0, abs_end = 0;
  if (add_overflows(base, list.header.size_content, content_end) || add_overflows(base, start, abs_start) ||
      add_overflows(base, end, abs_end)) {
    co_return std::unexpected(internal_error("fragment list base_offset + total_content_size overflows u64"));
  }
  BREL_CO_TRY(auto touched, overlapping_entries(entries, content_end, Span64{abs_start, abs_end}));
  if (!touched) co_return Result<void>{};
  for (size_t i = touched->first; i < touched->second; ++i) {
    BREL_CO_TRY(auto chunk, chunk_range(entries, i, content_end));
    if (chunk.end - chunk.start <= FRAGMENT_SIZE_THRESHOLD) continue;
    // More than a leaf holds: it must be a sublist of exactly that size.
    BREL_CO_TRY(auto sub, co_await read_fragment::read_fragment(
                              request.with_address(sub_address(entries[i].hash, request.address.context))));
    if (!sub.header.is_list()) {
      co_return std::unexpected(internal_error(fmt::format("leaf fragment content size {} does not match expected {}",
                                                           sub.payload.size(), chunk.end - chunk.start)));
    }
    if (sub.payload.size() < fragment_list::ENTRY_SIZE) {
      co_return std::unexpected(internal_error(
          fmt::format("Defragmenting malformed fragment list, size {} is too small", sub.payload.size())));
    }
    EntryTable sub_table = entry_table(sub.payload);
    BREL_CO_CHECK(check_sublist(entries[i], sub_table.entries, sub.header.size_content, chunk));
    const uint64_t inner_start = std::max(chunk.start, abs_start) - chunk.start;
    const uint64_t inner_end = std::min(chunk.end, abs_end) - chunk.start;
    BREL_CO_CHECK(co_await check_content_bound(
        request.with_address(sub_address(entries[i].hash, request.address.context)), std::move(sub), inner_start,
        inner_end, depth + 1));
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------
// The read pipeline

namespace {

struct Level {
  EntryTable table;
  uint64_t total_content_size = 0;
};

asio::awaitable<Result<void>> walk_list(ReadRequest request, Level level, Span64 window, LeafRequestSender& sender,
                                        uint64_t depth);

asio::awaitable<Result<FetchedFragment>> load_sublist(ReadRequest request) {
  co_return co_await read_fragment::read_fragment(std::move(request));
}

// The children [first, last) of a list whose first touched child (`probe`) is a list.
asio::awaitable<Result<void>> walk_sublists(const ReadRequest& request, const Level& level, uint64_t content_end,
                                            size_t first, size_t last, FetchedFragment probe, Span64 window,
                                            LeafRequestSender& sender, uint64_t depth) {
  const auto entries = level.table.entries;
  const auto& context = request.address.context;
  // Loads of the following siblings run ahead, at most kSublistLoadsAhead of them.
  std::deque<rt::JoinHandle<Result<FetchedFragment>>> ahead;
  size_t next_spawn = first + 1;
  auto top_up = [&] {
    while (next_spawn < last && ahead.size() < kSublistLoadsAhead) {
      ahead.push_back(rt::spawn(rt::worker_handle(),
                                load_sublist(request.with_address(sub_address(entries[next_spawn].hash, context)))));
      ++next_spawn;
    }
  };
  std::optional<FetchedFragment> child(std::move(probe));
  for (size_t i = first; i < last; ++i) {
    if (i > first) {
      if (sender.closed()) co_return Result<void>{};
      auto handle = std::move(ahead.front());
      ahead.pop_front();
      top_up();
      auto joined = co_await handle.join();
      if (!joined) co_return std::unexpected(join_failure(joined.error(), "load task join"));
      BREL_CO_TRY(auto fetched, std::move(*joined));
      child.emplace(std::move(fetched));
    } else {
      top_up();
    }
    if (!child->header.is_list()) {
      co_return std::unexpected(internal_error("expected fragment sublist but peer returned a leaf fragment"));
    }
    if (child->payload.size() < child->header.size_payload) {
      co_return std::unexpected(internal_error("insufficient buffer"));
    }
    Level sub{entry_table(child->payload), child->header.size_content};
    child.reset();
    BREL_CO_TRY(auto chunk, chunk_range(entries, i, content_end));
    BREL_CO_CHECK(check_sublist(entries[i], sub.table.entries, sub.total_content_size, chunk));
    BREL_CO_CHECK(co_await walk_list(request, std::move(sub), window, sender, depth + 1));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> walk_list(ReadRequest request, Level level, Span64 window, LeafRequestSender& sender,
                                        uint64_t depth) {
  if (sender.closed()) co_return Result<void>{};
  if (depth > kMaxListDepth) {
    co_return std::unexpected(internal_error(fmt::format("fragment tree recursion depth exceeded {}", kMaxListDepth)));
  }
  const auto entries = level.table.entries;
  if (entries.empty()) {
    co_return std::unexpected(internal_error(
        fmt::format("fragment list is empty, claiming {} bytes of content", level.total_content_size)));
  }
  const uint64_t base = entries.front().offset_content;
  uint64_t content_end = 0;
  if (add_overflows(base, level.total_content_size, content_end)) {
    co_return std::unexpected(internal_error("fragment list base_offset + total_content_size overflows u64"));
  }
  BREL_CO_TRY(auto touched, overlapping_entries(entries, content_end, window));
  if (!touched) co_return Result<void>{};
  const auto [first, last] = *touched;
  BREL_CO_TRY(auto probe, co_await read_fragment::read_fragment(
                              request.with_address(sub_address(entries[first].hash, request.address.context))));
  if (!probe.header.is_list()) {
    probe.payload.reset();  // the leaf stage reads it again
    co_return co_await send_leaf_requests(entries, window, sender, level.total_content_size, base,
                                          request.address.context);
  }
  co_return co_await walk_sublists(request, level, content_end, first, last, std::move(probe), window, sender, depth);
}

asio::awaitable<Result<void>> load_leaf_and_send(ReadRequest request, LeafRequest leaf,
                                                 std::optional<SemaphorePermit> permit, ChunkSender output) {
  BREL_CO_TRY(auto loaded, co_await load_leaf(std::move(request), leaf, std::move(permit)));
  auto sending = output.send(Chunk{std::move(loaded.bytes), leaf.output_offset, std::move(loaded.permit)});
  (void)co_await std::move(sending);
  co_return Result<void>{};
}

// Takes a permit of the memory budget for a leaf; an error when the budget refuses.
asio::awaitable<Result<std::optional<SemaphorePermit>>> leaf_budget(uint64_t bytes) {
  auto permit = co_await concurrency::reserve_memory(bytes);
  if (!permit) co_return std::unexpected(Error::with_message(es::StringError{"memory budget refused"}, "permit"));
  co_return std::move(permit);
}

using LeafHandle = rt::JoinHandle<Result<LoadedLeaf>>;

asio::awaitable<Result<void>> fill_leaf_queue(ReadRequest request, LeafRequestReceiver requests,
                                              brel_base::sync::Sender<LeafHandle> queue) {
  for (;;) {
    auto leaf = co_await requests.recv();
    if (!leaf) break;
    BREL_CO_TRY(auto permit, co_await leaf_budget(leaf->chunk_size));
    if (queue.closed()) break;
    auto handle = rt::spawn(rt::worker_handle(), load_leaf(request, *leaf, std::move(permit)));
    if (!co_await queue.send(std::move(handle))) break;
  }
  co_return Result<void>{};
}

// The file writer of a read pipeline. The writing task hands chunks to a queue; a pool job
// writes what is queued and ends when the queue is empty, and the task starts another one
// when chunks arrive while none runs. So at most one job writes into the file at a time
// (writes into one file take its lock in turn anyway), a job never waits for chunks on a
// pool thread, and while the file is the bottleneck one job writes without a break.
struct WriterState {
  struct Pending {
    Bytes bytes;
    uint64_t offset = 0;
    std::optional<SemaphorePermit> permit;  // the budget the bytes hold until they are written
  };

  std::mutex mutex;
  std::deque<Pending> queue;
  uint64_t queued_bytes = 0;  // queued or being written
  bool running = false;       // a job was started and has not ended
  bool stop = false;          // the writing task is gone: write nothing more
  std::optional<brel_io::IoError> error;
  std::shared_ptr<brel_base::sync::Event> changed = std::make_shared<brel_base::sync::Event>();

  // Under the lock: wakes the task waiting for a change.
  void signal_locked() { changed->set(); }
  // Under the lock: the event to wait on for the next change.
  std::shared_ptr<brel_base::sync::Event> next_change_locked() {
    if (changed->is_set()) changed = std::make_shared<brel_base::sync::Event>();
    return changed;
  }
};

// Bytes one system call writes at most. The page cache sizes the pages it takes for a
// write by the write's length; writes of a few hundred KiB get pages that were in use
// shortly before, while megabyte writes were seen to get large pages that cost several
// times as much to fill for the first time.
constexpr size_t kMaxWriteCall = size_t{256} << 10;

// Writes pieces that lie back to back in the file, starting at the first one's offset,
// with positional vector writes of at most kMaxWriteCall bytes.
brel_io::IoResult<void> write_run(int fd, std::span<const WriterState::Pending> run) {
  constexpr size_t kMaxVectors = IOV_MAX < 64 ? IOV_MAX : 64;
  uint64_t offset = run.front().offset;
  size_t index = 0;
  size_t skip = 0;  // bytes of run[index] already written
  while (index < run.size()) {
    std::array<iovec, kMaxVectors> vectors;
    int count = 0;
    size_t call_bytes = 0;
    for (size_t k = index; k < run.size() && static_cast<size_t>(count) < kMaxVectors && call_bytes < kMaxWriteCall;
         ++k) {
      const size_t from = k == index ? skip : 0;
      const size_t n = std::min(run[k].bytes.size() - from, kMaxWriteCall - call_bytes);
      if (n == 0) continue;
      vectors[static_cast<size_t>(count)].iov_base = const_cast<uint8_t*>(run[k].bytes.data() + from);
      vectors[static_cast<size_t>(count)].iov_len = n;
      call_bytes += n;
      ++count;
    }
    if (count == 0) break;  // only empty pieces were left
    const ssize_t n = ::pwritev(fd, vectors.data(), count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return brel_io::fail_errno();
    }
    if (n == 0) {
      return brel_io::fail(brel_io::error_with_text(brel_io::ErrorKind::WriteZero, "file refused further writes"));
    }
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const size_t rest = run[index].bytes.size() - skip;
      if (left < rest) {
        skip += left;
        left = 0;
      } else {
        left -= rest;
        ++index;
        skip = 0;
      }
    }
  }
  return {};
}

// The pool job: writes queued chunks, a batch at a time sorted by offset with the pieces
// that meet written together, until the queue is empty, the task is gone or a write fails.
struct WriterJob {
  brel_io::SharedHandle handle;
  std::shared_ptr<WriterState> state;

  // False when a write failed (the error is in the state).
  bool operator()() const {
    std::vector<WriterState::Pending> batch;
    for (;;) {
      uint64_t batch_bytes = 0;
      {
        std::lock_guard lock(state->mutex);
        if (state->stop || state->queue.empty()) {
          state->running = false;
          state->signal_locked();
          return true;
        }
        while (!state->queue.empty() && batch.size() < kWriteBatchChunks && batch_bytes < kWriteBatchBytes) {
          batch_bytes += state->queue.front().bytes.size();
          batch.push_back(std::move(state->queue.front()));
          state->queue.pop_front();
        }
      }
      std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
      brel_io::IoResult<void> written;
      const std::span<const WriterState::Pending> all(batch);
      for (size_t i = 0; i < all.size() && written;) {
        size_t j = i + 1;
        while (j < all.size() && all[j].offset == all[j - 1].offset + all[j - 1].bytes.size()) ++j;
        written = write_run(handle.fd(), all.subspan(i, j - i));
        i = j;
      }
      std::deque<WriterState::Pending> dropped;
      {
        std::lock_guard lock(state->mutex);
        state->queued_bytes -= batch_bytes;
        if (!written) {
          state->error = std::move(written.error());
          dropped.swap(state->queue);
          state->queued_bytes = 0;
          state->running = false;
        }
        state->signal_locked();
      }
      batch.clear();  // buffers and budget go back
      if (!written) return false;
    }
  }
};

// Stops the writer's job when the writing task ends, also when it is dropped.
struct StopWriter {
  std::shared_ptr<WriterState> state;
  ~StopWriter() {
    std::lock_guard lock(state->mutex);
    state->stop = true;
  }
};

// Waits for a change of the writer state.
asio::awaitable<void> wait_change(std::shared_ptr<brel_base::sync::Event> event) {
  if (!event->is_set()) co_await event->async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<LoadedLeaf>> load_leaf(ReadRequest request, LeafRequest leaf,
                                              std::optional<SemaphorePermit> permit) {
  BREL_CO_TRY(auto fetched,
              co_await read_fragment::read_fragment(request.with_address(sub_address(leaf.hash, leaf.context))));
  if (fetched.header.is_list()) {
    co_return std::unexpected(internal_error("expected leaf fragment but peer returned an intermediate fragment list"));
  }
  if (fetched.payload.size() != leaf.chunk_size) {
    co_return std::unexpected(internal_error(fmt::format("leaf fragment content size {} does not match expected {}",
                                                         fetched.payload.size(), leaf.chunk_size)));
  }
  co_return LoadedLeaf{
      fetched.payload.slice(static_cast<size_t>(leaf.range_start), static_cast<size_t>(leaf.range_end - leaf.range_start)),
      std::move(permit)};
}

asio::awaitable<Result<void>> walk_fragment_tree(ReadRequest request, FetchedFragment root, uint64_t begin,
                                                 uint64_t end, LeafRequestSender sender) {
  if (root.payload.size() < root.header.size_payload) co_return std::unexpected(internal_error("insufficient buffer"));
  if (root.payload.size() < fragment_list::ENTRY_SIZE) {
    co_return std::unexpected(internal_error(
        fmt::format("fragment list is empty, claiming {} bytes of content", root.header.size_content)));
  }
  Level level{entry_table(root.payload), root.header.size_content};
  root.payload.reset();
  const uint64_t base = level.table.entries.front().offset_content;
  Span64 window;
  if (add_overflows(begin, base, window.start) || add_overflows(end, base, window.end)) {
    co_return std::unexpected(internal_error("content range offset overflow"));
  }
  co_return co_await walk_list(std::move(request), std::move(level), window, sender, 0);
}

asio::awaitable<Result<void>> load_leaves_unordered(ReadRequest request, LeafRequestReceiver requests,
                                                    ChunkSender output) {
  rt::TaskSet<Result<void>> loads;
  std::optional<Error> slot;
  for (;;) {
    auto leaf = co_await requests.recv();
    if (!leaf) break;
    auto permit = co_await leaf_budget(leaf->chunk_size);
    if (!permit) {
      slot = std::move(permit.error());
      break;
    }
    if (output.closed()) break;
    loads.spawn(load_leaf_and_send(request, *leaf, std::move(*permit), output));
    while (loads.size() >= kLoadsInFlight && !slot) {
      auto done = co_await loads.join_next();
      if (!done) break;
      merge_join(slot, std::move(*done), "task failure");
    }
    while (auto done = co_await loads.try_join_next()) merge_join(slot, std::move(*done), "task failure");
    if (slot) break;
  }
  requests.reset();
  while (auto done = co_await loads.join_next()) merge_join(slot, std::move(*done), "task failure");
  output.reset();
  if (slot) co_return std::unexpected(std::move(*slot));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stream_leaves_in_order(ReadRequest request, LeafRequestReceiver requests,
                                                     StreamSender output) {
  auto [queue_tx, queue_rx] = brel_base::sync::bounded_channel<LeafHandle>(kOrderedQueueCapacity);
  auto filler = rt::spawn(rt::worker_handle(), fill_leaf_queue(std::move(request), std::move(requests), std::move(queue_tx)));
  AbortOnDrop guard{{}};
  std::optional<Error> error;
  for (;;) {
    auto handle = co_await queue_rx.recv();
    if (!handle) break;
    auto joined = co_await handle->join();
    if (!joined) {
      error = join_failure(joined.error(), "load task join");
      break;
    }
    if (!*joined) {
      error = std::move(joined->error());
      break;
    }
    LoadedLeaf leaf = std::move(**joined);
    auto sending = output.send(StreamItem(std::move(leaf.bytes)));
    const bool sent = co_await std::move(sending);
    leaf.permit.reset();
    if (!sent) break;
  }
  queue_rx.reset();
  output.reset();
  auto filled = co_await filler.join();
  if (error) co_return std::unexpected(std::move(*error));
  if (!filled) co_return std::unexpected(join_failure(filled.error(), "stream queue join"));
  co_return std::move(*filled);
}

asio::awaitable<Result<void>> write_file_chunks(ChunkReceiver chunks, std::shared_ptr<brel_io::File> file,
                                                uint64_t length) {
  auto state = std::make_shared<WriterState>();
  StopWriter stop_guard{state};
  std::optional<Error> slot;
  uint64_t accepted = 0;
  for (;;) {
    auto chunk = co_await chunks.recv();
    if (!chunk) break;
    const uint64_t n = chunk->bytes.size();
    uint64_t chunk_end = 0;
    if (add_overflows(chunk->output_offset, n, chunk_end)) {
      slot = internal_error("file write offset + data length overflows usize");
      break;
    }
    if (chunk_end > length) {
      slot = internal_error(
          fmt::format("file write out of bounds: offset {} + {} > {}", chunk->output_offset, n, length));
      break;
    }
    accepted += n;
    // Room in the queue, unless the job failed.
    bool failed = false;
    bool start = false;
    for (;;) {
      std::shared_ptr<brel_base::sync::Event> change;
      {
        std::lock_guard lock(state->mutex);
        if (state->error) {
          failed = true;
        } else if (state->queued_bytes < kWriteQueueBytes) {
          state->queue.push_back(WriterState::Pending{std::move(chunk->bytes), chunk->output_offset,
                                                      std::move(chunk->permit)});
          state->queued_bytes += n;
          start = !state->running;
          state->running = true;
        } else {
          change = state->next_change_locked();
        }
      }
      if (!change) break;
      co_await wait_change(std::move(change));
    }
    if (failed) break;
    if (start) brel_io::Pool::global()->submit(WriterJob{file->handle(), state});
  }
  chunks.reset();
  // The job writes what was queued.
  for (;;) {
    std::shared_ptr<brel_base::sync::Event> change;
    {
      std::lock_guard lock(state->mutex);
      if (!state->running) {
        if (state->error && !slot) slot = Error::from_source(std::move(*state->error), "write to file");
        break;
      }
      if (slot) state->stop = true;  // nothing more is needed after a failure
      change = state->next_change_locked();
    }
    co_await wait_change(std::move(change));
  }
  if (!slot && accepted != length) {
    slot = internal_error(fmt::format("defragmented content covers {} of {} bytes", accepted, length));
  }
  if (slot) co_return std::unexpected(std::move(*slot));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> read_pipeline(ReadRequest request, FetchedFragment root, uint64_t begin, uint64_t end,
                                            std::variant<FileTarget, StreamSender> target) {
  request.options.decompress = true;
  auto [requests_tx, requests_rx] = brel_base::sync::bounded_channel<LeafRequest>(kLeafRequestCapacity);
  rt::JoinHandle<Result<void>> walk, leaves, writer;
  AbortOnDrop guard{{&walk, &leaves, &writer}};
  walk = rt::spawn(rt::worker_handle(), walk_fragment_tree(request, std::move(root), begin, end, std::move(requests_tx)));
  if (auto* file = std::get_if<FileTarget>(&target)) {
    auto [chunks_tx, chunks_rx] = brel_base::sync::bounded_channel<Chunk>(kChunkCapacity);
    leaves = rt::spawn(rt::worker_handle(), load_leaves_unordered(request, std::move(requests_rx), std::move(chunks_tx)));
    writer = rt::spawn(rt::worker_handle(), write_file_chunks(std::move(chunks_rx), file->file, file->length));
  } else {
    leaves = rt::spawn(rt::worker_handle(), stream_leaves_in_order(request, std::move(requests_rx),
                                                                   std::move(std::get<StreamSender>(target))));
  }
  std::optional<Error> slot;
  merge(slot, co_await task_outcome(walk));
  merge(slot, co_await task_outcome(leaves));
  if (writer.valid()) merge(slot, co_await task_outcome(writer));
  if (slot) co_return std::unexpected(std::move(*slot));
  co_return Result<void>{};
}

}  // namespace brel_storage::defragment
