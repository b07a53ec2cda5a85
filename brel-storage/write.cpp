#include "brel-storage/write.h"

#include <fmt/core.h>

#include "brel-storage/chunker.h"
#include "brel-storage/compress.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/content.h"
#include "brel-storage/fragment_engine.h"
#include "brel-storage/hash.h"

namespace brel_storage::write {

namespace es = brel_error_set;
using fragment::Fragment;

namespace {

std::atomic<uint64_t> g_writes{0};
std::atomic<uint64_t> g_writes_high{0};

}  // namespace

uint64_t writes_in_progress() { return g_writes.load(std::memory_order_relaxed); }
uint64_t writes_in_progress_high_water() { return g_writes_high.load(std::memory_order_relaxed); }

WriteGauge::WriteGauge(bool active) : active_(active) {
  if (!active_) return;
  const uint64_t now = g_writes.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t high = g_writes_high.load(std::memory_order_relaxed);
  while (high < now && !g_writes_high.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

WriteGauge::~WriteGauge() {
  if (active_) g_writes.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

FragmentStoreArgs single_store_args(WriteRequest& request, const SingleFragment& single,
                                    std::optional<SemaphorePermit> permit,
                                    std::optional<fragment::Hash> resolve_key) {
  FragmentStoreArgs a;
  a.payload = std::move(request.content);
  a.partition = request.partition;
  a.address = single.address;
  a.fragment = single.fragment;
  a.tracker = request.tracker;
  a.counts = request.counts;
  a.permit = std::move(permit);
  a.store = request.store;
  a.remote = request.remote;
  a.resolve_key = resolve_key;
  a.keep_local_payload = request.options.local_cache != 0;
  a.retry_sleep = request.retry_sleep;
  return a;
}

WriteResult from_outcome(const StoreFragmentOutcome& o, uint64_t size) {
  WriteResult r;
  r.address = o.address;
  r.size = size;
  r.payload_local = o.payload_local;
  r.durable = o.durable;
  r.deduplicated = o.deduplicated;
  r.published_remote = o.published_remote;
  return r;
}

// The buffer write without the gauge (its callers count the write themselves).
asio::awaitable<Result<WriteResult>> write_buffer_uncounted(WriteRequest request) {
  const uint64_t length = request.content.size();
  if (length <= fragment::FRAGMENT_SIZE_THRESHOLD) {
    const SingleFragment single =
        single_fragment_address(request.content.span(), request.context, request.options);
    if (request.options.address_only != 0) {
      WriteResult r;
      r.address = single.address;
      r.size = length;
      co_return r;
    }
    std::optional<SemaphorePermit> permit = std::move(request.permit);
    if (!permit) permit = co_await concurrency::acquire_budget(length);
    BREL_CO_TRY(auto stored,
                co_await store_fragment(single_store_args(request, single, std::move(permit), std::nullopt)));
    co_return from_outcome(stored, length);
  }
  BREL_CO_TRY(auto written, co_await fragment_engine::write_content(std::move(request), nullptr));
  WriteResult out;
  out.address = written.address;
  out.size = length;
  out.payload_local = written.payload_local;
  out.durable = written.durable;
  co_return out;
}

WriteResult empty_result(const fragment::Context& context) {
  WriteResult r;
  r.address.context = context;
  return r;
}

}  // namespace

asio::awaitable<Result<WriteResult>> write_buffer(WriteRequest request) {
  WriteGauge gauge(request.options.address_only == 0);
  co_return co_await write_buffer_uncounted(std::move(request));
}

asio::awaitable<Result<WriteResult>> write_resolved(WriteRequest request, fragment::Hash key) {
  if (!request.remote) co_return co_await write_buffer(std::move(request));
  const uint64_t length = request.content.size();
  if (length <= fragment::FRAGMENT_SIZE_THRESHOLD) {
    WriteGauge gauge;
    const SingleFragment single =
        single_fragment_address(request.content.span(), request.context, request.options);
    std::optional<SemaphorePermit> permit = std::move(request.permit);
    if (!permit) permit = co_await concurrency::acquire_budget(length);
    BREL_CO_TRY(auto stored, co_await store_fragment(single_store_args(request, single, std::move(permit), key)));
    co_return from_outcome(stored, length);
  }
  PendingHashRef pending = new_pending_hash(key);
  BREL_CO_TRY(auto written, co_await fragment_engine::write_content(std::move(request), pending));
  WriteResult out;
  out.address = written.address;
  out.size = length;
  out.payload_local = written.payload_local;
  out.durable = written.durable;
  out.published_remote = pending_hash_published(*pending);
  co_return out;
}

namespace {

// Steps shared by the file writes: the file permit, the open, and the three sizes. With a
// key, a small file's fragment is stored with it.
asio::awaitable<Result<WriteResult>> store_file(FileWriteRequest request,
                                                std::optional<fragment::Hash> key) {
  std::optional<SemaphorePermit> file_permit = co_await concurrency::acquire_file_permit();
  if (!file_permit) {
    Error e = internal_error("Failed to acquire file limit permit");
    e.push_context("permit failed");
    co_return std::unexpected(std::move(e));
  }
  BREL_CO_TRY(auto opened, co_await content::open_file_with_retry(request.path));
  const uint64_t size = opened.size;
  if (size == 0) co_return empty_result(request.context);

  if (size > fragment::FRAGMENT_SIZE_THRESHOLD) {
    co_return co_await fragment_engine::write_file_stream(std::move(opened), size, request);
  }

  std::optional<SemaphorePermit> permit = co_await concurrency::acquire_budget(size);
  auto bytes = co_await content::read_range(opened.file, 0, size);
  if (!bytes) {
    co_return std::unexpected(Error::from_source(
        std::move(bytes.error()), fmt::format("read content: {}", request.path.string())));
  }
  opened.file.reset();
  WriteRequest w;
  w.options = request.options;
  w.store = std::move(request.store);
  w.content = std::move(*bytes);
  w.partition = request.partition;
  w.context = request.context;
  w.remote = std::move(request.remote);
  w.counts = std::move(request.counts);
  w.permit = std::move(permit);
  w.retry_sleep = std::move(request.retry_sleep);
  if (key) co_return co_await write_resolved(std::move(w), *key);
  co_return co_await write_buffer_uncounted(std::move(w));
}

}  // namespace

asio::awaitable<Result<WriteResult>> write_file(FileWriteRequest request) {
  WriteGauge gauge(request.options.address_only == 0);
  co_return co_await store_file(std::move(request), std::nullopt);
}

asio::awaitable<Result<WriteResult>> file_hash(std::filesystem::path path,
                                               fragment::Partition partition,
                                               fragment::Context context) {
  FileWriteRequest request;
  request.options.address_only = 1;
  request.path = std::move(path);
  request.partition = partition;
  request.context = context;
  BREL_CO_TRY_CTX(auto written, co_await write_file(std::move(request)), "hashing file");
  co_return written;
}

Result<void> check_resolved_write(const WriteOptions& options, const fragment::Hash& key,
                                  std::source_location loc) {
  bool zero = true;
  for (uint8_t b : key) zero = zero && b == 0;
  if (zero) {
    return std::unexpected(Error::make(
        es::InvalidArguments{
            "a zero key cannot be published; it is the mutable store's tombstone value"},
        loc));
  }
  if (options.address_only != 0) {
    return std::unexpected(Error::make(
        es::InvalidArguments{
            "a resolved write publishes a mapping, so it cannot address content without storing it"},
        loc));
  }
  return {};
}

asio::awaitable<Result<WriteResult>> put_file_resolved(FileWriteRequest request, fragment::Hash key) {
  BREL_CO_CHECK(check_resolved_write(request.options, key));
  WriteGauge gauge;
  co_return co_await store_file(std::move(request), key);
}

}  // namespace brel_storage::write
