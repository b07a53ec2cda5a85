#include "brel-storage/fragment_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "brel-storage/chunker.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"

namespace brel_storage::fragment_engine {

namespace rt = brel_base::runtime;
using fragment::Address;
using fragment::Fragment;

namespace {

fragment_store::FragmentStoreArgs store_args(const Target& t, Bytes payload, const Address& address,
                                    const Fragment& fragment, std::optional<SemaphorePermit> permit,
                                    std::optional<fragment::Hash> resolve_key) {
  fragment_store::FragmentStoreArgs a;
  a.payload = std::move(payload);
  a.partition = t.partition;
  a.address = address;
  a.fragment = fragment;
  a.tracker = t.tracker;
  a.counts = t.counts;
  a.permit = std::move(permit);
  a.store = t.store;
  a.remote = t.remote;
  a.resolve_key = resolve_key;
  a.keep_local_payload = t.options.local_cache != 0;
  a.retry_sleep = t.retry_sleep;
  return a;
}

// Unfinished batch tasks of one file pass (each up to 1 MiB of content): enough to
// keep every worker thread busy, few enough that the read buffers they hold stay small.
constexpr size_t kFileBatchesInFlight = 16;

Error join_failure(const rt::JoinError& e, std::source_location loc) {
  return Error::from_source(e.to_string(), "task failure", loc);
}

// Budget for `n` bytes: split off the held permit when it holds enough, else waited for.
asio::awaitable<std::optional<SemaphorePermit>> permit_for(uint64_t n, std::optional<SemaphorePermit>& held) {
  const uint64_t p = concurrency::budget_permits_for(n);
  if (held && held->count() >= p) co_return held->split(p);
  co_return co_await concurrency::acquire_budget(n);
}

}  // namespace

asio::awaitable<Result<ChunkResult>> chunk_task(ChunkTaskInput input) {
  ChunkResult out;
  out.index = input.index;
  out.offset = input.offset;
  out.address.hash = hash::blake3(input.payload.span());
  out.address.context = input.target->context;
  if (input.target->options.address_only != 0) co_return out;
  BREL_CO_TRY(auto r, co_await fragment_store::store_fragment(store_args(*input.target, std::move(input.payload),
                                                                         out.address, input.fragment,
                                                                         std::move(input.permit), std::nullopt)));
  out.address = r.address;
  out.payload_local = r.payload_local;
  out.durable = r.durable;
  co_return out;
}

asio::awaitable<Result<std::vector<ChunkResult>>> chunk_batch_task(ChunkBatch batch) {
  std::vector<ChunkResult> out;
  out.reserve(batch.size());
  for (ChunkTaskInput& input : batch) {
    BREL_CO_TRY(auto r, co_await chunk_task(std::move(input)));
    out.push_back(r);
  }
  co_return out;
}

void record_result(CollectorState& state, rt::JoinResult<Result<std::vector<ChunkResult>>> outcome,
                   std::source_location loc) {
  if (outcome && *outcome) {
    const std::vector<ChunkResult>& done = **outcome;
    state.finished.insert(state.finished.end(), done.begin(), done.end());
    return;
  }
  if (state.first_error) return;
  if (!outcome) {
    state.first_error = join_failure(outcome.error(), loc);
  } else {
    state.first_error = std::move(outcome->error());
  }
}

void drain_finished(CollectorState& state) {
  while (!state.tasks.empty()) {
    auto r = state.tasks.try_next();
    if (!r) return;
    record_result(state, std::move(*r));
  }
}

asio::awaitable<Result<EngineResult>> collect(CollectorState& state, uint64_t chunk_count,
                                              std::shared_ptr<const Target> target,
                                              uint64_t content_length,
                                              fragment_store::PendingHashRef pending) {
  while (!state.tasks.empty()) {
    auto r = co_await state.tasks.next();
    record_result(state, std::move(r));
  }
  if (state.first_error) co_return std::unexpected(std::move(*state.first_error));
  if (chunk_count == 0) {
    co_return std::unexpected(internal_error(
        fmt::format("no chunks were written for {} bytes of content", content_length)));
  }

  const uint64_t list_bytes = fragment_list::ENTRY_SIZE * chunk_count;
  std::optional<SemaphorePermit> permit = co_await concurrency::acquire_budget(list_bytes);
  Bytes payload = Bytes::allocate(list_bytes);
  std::span<uint8_t> out(payload.mutable_data(), list_bytes);
  bool all_local = true;
  bool all_durable = true;
  for (const ChunkResult& c : state.finished) {
    fragment_list::write_entry(out, c.index, c.address.hash, c.offset);
    all_local = all_local && c.payload_local;
    all_durable = all_durable && c.durable;
  }
  state.finished.clear();
  if (!all_durable) pending.reset();

  ListStoreRequest list;
  list.target = std::move(target);
  list.payload = std::move(payload);
  list.content_size = content_length;
  list.permit = std::move(permit);
  list.pending = std::move(pending);
  BREL_CO_TRY(auto stored, co_await store_list(std::move(list)));
  stored.payload_local = stored.payload_local && all_local;
  stored.durable = stored.durable && all_durable;
  co_return stored;
}

asio::awaitable<Result<EngineResult>> write_content(fragment_store::WriteRequest request,
                                                    fragment_store::PendingHashRef pending) {
  auto target = std::make_shared<Target>();
  target->options = request.options;
  target->store = std::move(request.store);
  target->partition = request.partition;
  target->context = request.context;
  target->remote = std::move(request.remote);
  target->tracker = std::move(request.tracker);
  target->counts = std::move(request.counts);
  target->retry_sleep = std::move(request.retry_sleep);
  const bool address_only = request.options.address_only != 0;
  const uint64_t length = request.content.size();

  const chunker::ChunkMode mode = chunker::mode_for_fixed_size(request.options.fixed_size_chunk);
  std::vector<chunker::Range> ranges = chunker::split(request.content, mode.fixed, mode.step);

  CollectorState state;
  std::optional<SemaphorePermit> held = std::move(request.permit);
  uint64_t index = 0;
  ChunkBatch batch;
  uint64_t batch_bytes = 0;
  for (const chunker::Range& range : ranges) {
    const uint64_t n = range.end - range.start;
    ChunkTaskInput input;
    input.payload = request.content.slice(range.start, n);
    input.fragment = fragment_store::chunk_header(n, request.options);
    input.index = index;
    input.offset = range.start;
    if (!address_only) input.permit = co_await permit_for(n, held);
    input.target = target;
    batch.push_back(std::move(input));
    batch_bytes += n;
    if (batch_bytes >= kBatchBytes) {
      state.tasks.spawn(chunk_batch_task(std::exchange(batch, {})));
      batch_bytes = 0;
    }
    ++index;
  }
  if (!batch.empty()) state.tasks.spawn(chunk_batch_task(std::move(batch)));
  held.reset();
  ranges = {};
  request.content.reset();
  co_return co_await collect(state, index, std::move(target), length, std::move(pending));
}

asio::awaitable<Result<fragment_store::WriteResult>> write_file_stream(content::OpenedFile file, uint64_t size,
                                                              const fragment_store::FileWriteRequest& request) {
  auto target = std::make_shared<Target>();
  target->options = request.options;
  target->store = request.store;
  target->partition = request.partition;
  target->context = request.context;
  target->remote = request.remote;
  target->counts = request.counts;
  target->retry_sleep = request.retry_sleep;

  const chunker::ChunkMode mode = chunker::mode_for_fixed_size(request.options.fixed_size_chunk);
  std::optional<FileChunker> chunker =
      co_await FileChunker::create(mode, std::move(file), size);
  CollectorState state;
  uint64_t count = 0;
  ChunkBatch batch;
  uint64_t batch_bytes = 0;
  for (;;) {
    BREL_CO_TRY(auto next, co_await chunker->next_chunk());
    if (!next) break;
    FileChunker::Chunk chunk = std::move(*next);
    const uint64_t n = chunk.bytes.size();
    ChunkTaskInput input;
    input.fragment = fragment_store::chunk_header(n, request.options);
    input.payload = std::move(chunk.bytes);
    input.index = count;
    input.offset = chunk.offset;
    input.target = target;
    batch.push_back(std::move(input));
    batch_bytes += n;
    ++count;
    // A batch goes when it is full or when the chunker would wait for a read.
    if (batch_bytes < kBatchBytes && chunker->has_ready()) continue;
    drain_finished(state);
    if (state.first_error) break;
    while (state.tasks.size() >= kFileBatchesInFlight) {
      auto r = co_await state.tasks.next();
      record_result(state, std::move(r));
    }
    if (state.first_error) break;
    state.tasks.spawn(chunk_batch_task(std::exchange(batch, {})));
    batch_bytes = 0;
  }
  if (!batch.empty() && !state.first_error) state.tasks.spawn(chunk_batch_task(std::move(batch)));
  chunker.reset();
  BREL_CO_TRY(auto r, co_await collect(state, count, target, size, nullptr));
  fragment_store::WriteResult out;
  out.address = r.address;
  out.size = size;
  out.payload_local = r.payload_local;
  out.durable = r.durable;
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Fragment lists

asio::awaitable<Result<ChunkResult>> sublist_task(SublistInput input) { return chunk_task(std::move(input)); }

asio::awaitable<Result<EngineResult>> store_list(ListStoreRequest request) {
  const Target& t = *request.target;
  const bool address_only = t.options.address_only != 0;
  const uint32_t flags = fragment::FRAGMENT_LIST | t.options.header_flags();
  Bytes payload = std::move(request.payload);
  const uint64_t length = payload.size();

  if (length <= fragment::FRAGMENT_SIZE_THRESHOLD) {
    EngineResult out;
    out.address.hash = hash::blake3(payload.span());
    out.address.context = t.context;
    const Fragment header{flags, static_cast<uint32_t>(length), request.content_size};
    if (address_only) co_return out;
    std::optional<SemaphorePermit> permit = std::move(request.permit);
    if (!permit) permit = co_await concurrency::acquire_budget(length);
    std::optional<fragment::Hash> key;
    if (request.pending) key = request.pending->key;
    BREL_CO_TRY(auto r, co_await fragment_store::store_fragment(
                            store_args(t, std::move(payload), out.address, header, std::move(permit), key)));
    fragment_store::mark_pending_published(request.pending, r);
    out.address = r.address;
    out.payload_local = r.payload_local;
    out.durable = r.durable;
    co_return out;
  }

  // Entries are read in place as 64-bit words.
  if (!fragment_list::is_entry_aligned(payload.span())) payload = Bytes::copy_of(payload.span());
  const uint64_t entries = length / fragment_list::ENTRY_SIZE;
  const uint64_t per_piece = fragment_list::MAX_ENTRIES;
  const uint64_t pieces = (entries + per_piece - 1) / per_piece;
  const auto offset_of = [&](uint64_t i) {
    return fragment_list::read_entry(payload.span(), i).offset_content;
  };

  CompletionSet<Result<ChunkResult>> tasks;
  std::optional<SemaphorePermit> held = std::move(request.permit);
  for (uint64_t k = 0; k < pieces; ++k) {
    const uint64_t i = k * per_piece;
    const uint64_t j = std::min(entries, i + per_piece);
    const uint64_t window =
        (j == entries ? request.content_size : offset_of(j)) - offset_of(i);
    const uint64_t bytes = (j - i) * fragment_list::ENTRY_SIZE;
    SublistInput input;
    input.payload = payload.slice(i * fragment_list::ENTRY_SIZE, bytes);
    input.fragment = Fragment{flags, static_cast<uint32_t>(bytes), window};
    input.index = k;
    input.offset = offset_of(i);
    if (!address_only) input.permit = co_await permit_for(bytes, held);
    input.target = request.target;
    tasks.spawn(sublist_task(std::move(input)));
  }
  held.reset();

  const uint64_t upper_bytes = pieces * fragment_list::ENTRY_SIZE;
  Bytes upper = Bytes::allocate(upper_bytes);
  std::span<uint8_t> upper_span(upper.mutable_data(), upper_bytes);
  bool all_local = true;
  bool all_durable = true;
  std::optional<Error> first_error;
  while (!tasks.empty()) {
    auto r = co_await tasks.next();
    if (r && *r) {
      const ChunkResult& c = **r;
      fragment_list::write_entry(upper_span, c.index, c.address.hash, c.offset);
      all_local = all_local && c.payload_local;
      all_durable = all_durable && c.durable;
    } else if (!first_error) {
      if (!r) {
        first_error = join_failure(r.error(), std::source_location::current());
      } else {
        first_error = std::move(r->error());
      }
    }
  }
  payload.reset();
  if (first_error) co_return std::unexpected(std::move(*first_error));

  ListStoreRequest next;
  next.target = request.target;
  next.payload = std::move(upper);
  next.content_size = request.content_size;
  next.permit = co_await concurrency::acquire_budget(upper_bytes);
  if (all_durable) next.pending = std::move(request.pending);
  BREL_CO_TRY(auto r, co_await store_list(std::move(next)));
  r.payload_local = r.payload_local && all_local;
  r.durable = r.durable && all_durable;
  co_return r;
}

}  // namespace brel_storage::fragment_engine
