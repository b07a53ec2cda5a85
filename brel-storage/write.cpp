#include "brel-storage/write.h"

#include <fmt/core.h>

#include "brel-storage/chunker.h"
#include "brel-storage/compress.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/content.h"
#include "brel-storage/fragment_engine.h"
#include "brel-storage/hash.h"
#include "brel-storage/read.h"

namespace brel_storage::write {

namespace es = brel_error_set;
using fragment::Fragment;

namespace {

bool is_zero(const fragment::Partition& p) {
  for (uint8_t b : p) {
    if (b != 0) return false;
  }
  return true;
}


FragmentWriteCounts* counters(const std::shared_ptr<FragmentWriteCounts>& c) { return c.get(); }

}  // namespace

asio::awaitable<QueryMatch> query_match(ImmutableStoreRef store, fragment::Partition partition,
                                        fragment::Address address) {
  auto r = co_await read::query_one(std::move(store), partition, address);
  if (!r) co_return QueryMatch{};
  co_return *r;
}

asio::awaitable<Result<PutOutcome>> put_fragment(FragmentPut put) {
  FragmentWriteCounts* c = counters(put.counts);
  const QueryMatch& q = put.query_match;

  // 1. Counting.
  if (c) {
    count(c->fragmentsProcessed);
    count(c->processedContentBytes, put.fragment.counted_content());
  }

  // 2. Starting state.
  bool durable = q.match_kind == MatchFull && q.durable;
  bool remote_written = false;
  PutOutcome outcome;
  outcome.payload_local = q.has_payload != 0;
  Fragment header = put.fragment;
  Bytes payload = std::move(put.payload);

  // 3, 4. What is known decides whether the payload is needed; a fragment the server holds
  // elsewhere is copied there.
  bool payload_needed = true;
  if (durable) {
    payload_needed = put.keep_local_payload;
  } else if (put.remote && (q.match_kind == MatchHash || q.match_kind == MatchPartition) &&
             q.durable && !is_zero(q.partition)) {
    bool copied = false;
    const bool live = co_await put.remote->ensure_live(q.partition);
    if (live) {
      auto session = co_await put.remote->acquire_pending();
      if (session) {
        fragment::Address from;
        from.hash = put.address.hash;
        from.context = q.context;
        auto r = co_await session->storage->copy(session->id, q.partition, from,
                                                 put.address.context);
        copied = r.has_value();
      }
    }
    if (copied) {
      durable = true;
      remote_written = true;
      if (c) {
        count(c->remoteWrites);
        count(c->remoteCopyWrites);
      }
      payload_needed = put.keep_local_payload;
    }
  }

  if (payload_needed) {
    // 5. Store check: a payload the target store holds is reused as stored, once its hash
    // proves it.
    if (outcome.payload_local) {
      bool reused = false;
      auto got = co_await put.store->get(put.partition, put.address);
      if (got && got->payload) {
        auto h = hash::fragment_hash(got->fragment, got->payload->span());
        if (h && *h == put.address.hash) {
          header = got->fragment;
          payload = std::move(*got->payload);
          reused = true;
        }
      }
      if (!reused) outcome.payload_local = false;
    }

    // 6. Compression, unless the payload came from the store or it is turned off.
    uint32_t mode = compress::mode();
    if (mode < 1 || mode > 4) mode = 0;
    if (!outcome.payload_local &&
        mode != static_cast<uint32_t>(compress::CompressionMode::NoCompression)) {
      std::optional<OwnedPermit> compress_permit;
      if (concurrency::compress_task_limit()) {
        compress_permit = co_await concurrency::acquire_compress_permit();
      }
      auto r = compress::compress_with_mode(header, payload.span(), mode);
      compress_permit.reset();
      if (r) {
        if (auto* done = std::get_if<compress::Compressed>(&*r)) {
          header = done->fragment;
          payload = std::move(done->payload);
        }
      }
    }
  }

  // 7. Payload counters, with the stored header.
  if (c) {
    if (payload_needed) {
      if (header.is_list()) {
        count(c->fragmentlists);
        count(c->fragmentlistPayloadBytes, header.size_payload);
      } else {
        count(c->dataFragments);
        count(c->dataPayloadBytes, header.size_payload);
        count(c->dataContentBytes, header.size_content);
      }
    } else {
      count(c->noPayloadFragments);
      count(c->noPayloadContentBytes, header.counted_content());
    }
  }

  // 8. Upload. Failures here are not failures of the put: the fragment then goes to the
  // target store without FRAGMENT_DURABLE.
  if (!durable && put.remote) {
    auto backoff = store_default_backoff();
    for (;;) {
      TransportResult<void> r;
      auto session = co_await put.remote->acquire_pending();
      if (!session) {
        r = std::unexpected(std::move(session.error()));
      } else if (put.resolve_key) {
        r = co_await session->storage->put_resolved(session->id, *put.resolve_key, put.address,
                                                    header, payload);
      } else {
        r = co_await session->storage->put(session->id, put.address, header, payload);
      }
      if (r) {
        durable = true;
        remote_written = true;
        if (c) {
          count(c->remoteWrites);
          count(c->remotePutWrites);
          count(c->remotePutBytes, header.size_payload);
        }
        if (put.resolve_key) outcome.published_remote = true;
        break;
      }
      if (r.error().inner.is<es::SlowDown>()) {
        const bool again = co_await backoff_wait(backoff, put.retry_sleep);
        if (again) continue;
      }
      (void)from_transport(std::move(r.error()), put.address);
      break;
    }
  }

  // 9. Where the remote step stands.
  if (!remote_written && c) {
    if (!put.remote) {
      count(c->localOnlyWrites);
    } else if (durable) {
      count(c->remoteAlreadyDurable);
    } else {
      count(c->remoteUploadFailed);
    }
  }

  // 10. Header and payload for the target store.
  bool with_payload = true;
  if (durable) {
    header.flags |= fragment::FRAGMENT_DURABLE;
    if (!put.keep_local_payload) {
      with_payload = false;
      payload.reset();
      put.permit.reset();
    }
  } else {
    header.flags &= fragment::FRAGMENT_NOT_DURABLE_KEEP;
  }
  if (with_payload) outcome.payload_local = true;

  // 11. Target-store write, retried while the store is overloaded.
  auto backoff = store_default_backoff();
  for (;;) {
    std::optional<Bytes> stored;
    if (with_payload) stored = payload;
    auto r = co_await put.store->store(put.partition, put.address, header, std::move(stored),
                                       false);
    if (r) break;
    if (r.error().inner.is<es::SlowDown>()) {
      const bool again = co_await backoff_wait(backoff, put.retry_sleep);
      if (again) continue;
      co_return std::unexpected(Error::make(es::SlowDown{}));
    }
    co_return std::unexpected(from_store(std::move(r.error()), "store put failed"));
  }
  if (c) {
    count(c->localWrites);
    if (with_payload) {
      count(c->localPayloadWrites);
      count(c->localPayloadBytes, payload.size());
    } else {
      count(c->localMetadataWrites);
    }
  }

  // 12. The permit and the in-flight entry go with `put` when this frame ends.
  outcome.durable = durable;
  co_return outcome;
}

namespace {

// The parts of a store request that a put needs, kept by a follower in case its leader
// fails.
struct PutInputs {
  Bytes payload;
  fragment::Partition partition{};
  fragment::Address address;
  Fragment fragment;
  std::shared_ptr<FragmentWriteCounts> counts;
  std::optional<OwnedPermit> permit;
  ImmutableStoreRef store;
  RemoteSessionSlotRef remote;
  bool keep_local_payload = false;
  RetrySleep retry_sleep;
};

FragmentPut make_put(QueryMatch q, PutInputs&& in, InFlightGuard guard,
                     std::optional<fragment::Hash> resolve_key) {
  FragmentPut put;
  put.query_match = q;
  put.store = std::move(in.store);
  put.payload = std::move(in.payload);
  put.partition = in.partition;
  put.address = in.address;
  put.fragment = in.fragment;
  put.remote = std::move(in.remote);
  put.counts = std::move(in.counts);
  put.permit = std::move(in.permit);
  put.keep_local_payload = in.keep_local_payload;
  put.in_flight = std::move(guard);
  put.resolve_key = resolve_key;
  put.retry_sleep = std::move(in.retry_sleep);
  return put;
}

// Whether the fragment a leader wrote is there: an entry for the address with its payload
// or recorded as stored on the remote (which a resolve key to publish needs).
bool arrived(const QueryMatch& q, bool need_durable) {
  return q.match_kind == MatchFull && (q.has_payload || q.durable) && (!need_durable || q.durable);
}

WriteTracker::Body upload_body(FragmentPut put) {
  auto r = co_await put_fragment(std::move(put));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

// A background writer that found another writer uploading the same fragment: waits for it,
// then checks that the fragment arrived. When it did not (the leader failed and left
// nothing usable), this writer stores the fragment itself, leading a new entry, or waits for
// whoever leads now.
WriteTracker::Body follow_body(CompletionToken token, PutInputs in) {
  const InFlightKey key{in.partition, in.address};
  for (;;) {
    co_await token.wait();
    auto q = co_await read::query_one(in.store, in.partition, in.address);
    if (q && arrived(*q, false)) {
      co_return Result<void>{};
    }
    auto entered = InFlightUploads::enter(key);
    if (!entered.leader) {
      token = std::move(entered.token);
      continue;
    }
    InFlightGuard guard(key);
    const QueryMatch known = q ? *q : QueryMatch{};
    auto r = co_await put_fragment(make_put(known, std::move(in), std::move(guard), std::nullopt));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Result<void>{};
  }
}

}  // namespace

asio::awaitable<Result<StoreFragmentOutcome>> store_fragment(FragmentStoreArgs args) {
  const Fragment fragment = args.fragment;
  const fragment::Address address = args.address;

  // Checks, before anything is counted or entered.
  if (address.hash_is_zero() || args.payload.empty() || fragment.size_payload == 0) {
    co_return std::unexpected(internal_error("zero size or zero hash buffers can not be stored"));
  }
  if (fragment.size_payload > fragment::FRAGMENT_SIZE_THRESHOLD) {
    co_return std::unexpected(Error::make(es::Oversized{fmt::format(
        "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {} on store_fragment",
        fragment.size_payload, fragment::FRAGMENT_SIZE_THRESHOLD)}));
  }
  if (args.payload.size() != fragment.size_payload) {
    co_return std::unexpected(new_traced_message(
        fmt::format("store_fragment buffer length mismatch: buffer {} vs size_payload {}",
                    args.payload.size(), fragment.size_payload)));
  }

  FragmentWriteCounts* c = counters(args.counts);
  if (c) {
    count(c->fragmentsProduced);
    count(c->fragmentContentBytes, fragment.counted_content());
  }

  StoreFragmentOutcome out;
  out.address = address;
  out.fragment = fragment;
  const InFlightKey key{args.partition, address};
  const WriteTrackerRef tracker = args.tracker;

  const auto stored = [&](const QueryMatch& q) {
    return q.match_kind == MatchFull && (!args.keep_local_payload || q.has_payload) &&
           (!args.remote || q.durable);
  };
  const auto skip = [&] {
    args.payload.reset();
    args.permit.reset();
    if (c) {
      count(c->fragmentsDeduplicated);
      count(c->deduplicatedContentBytes, fragment.counted_content());
    }
    out.deduplicated = true;
  };
  const auto inputs = [&] {
    PutInputs in;
    in.payload = std::move(args.payload);
    in.partition = args.partition;
    in.address = address;
    in.fragment = fragment;
    in.counts = args.counts;
    in.permit = std::move(args.permit);
    in.store = args.store;
    in.remote = args.remote;
    in.keep_local_payload = args.keep_local_payload;
    in.retry_sleep = args.retry_sleep;
    return in;
  };
  const auto take_put = [&](const PutOutcome& p, const QueryMatch& q) {
    out.payload_local = p.payload_local;
    out.durable = p.durable;
    out.published_remote = p.published_remote;
    out.deduplicated = q.match_kind != MatchNone;
  };

  if (tracker && !args.resolve_key) {
    // Background route.
    auto entered = InFlightUploads::enter(key);
    if (!entered.leader) {
      // The follower keeps the payload and its budget until it knows the leader succeeded.
      if (c) {
        count(c->fragmentsDeduplicated);
        count(c->deduplicatedContentBytes, fragment.counted_content());
      }
      out.deduplicated = true;
      tracker->spawn(follow_body(std::move(entered.token), inputs()));
    } else {
      InFlightGuard guard(key);
      const QueryMatch q = co_await query_match(args.store, args.partition, address);
      if (stored(q)) {
        guard.reset();
        skip();
        out.payload_local = q.has_payload != 0;
        out.durable = q.durable != 0;
      } else {
        out.deduplicated = q.match_kind != MatchNone;
        tracker->spawn(upload_body(make_put(q, inputs(), std::move(guard), std::nullopt)));
      }
    }
  } else {
    // Synchronous route.
    QueryMatch q = co_await query_match(args.store, args.partition, address);
    if (stored(q)) {
      skip();
      out.payload_local = q.has_payload != 0;
      out.durable = q.durable != 0;
    } else if (!args.remote) {
      auto r = co_await put_fragment(make_put(q, inputs(), InFlightGuard(), args.resolve_key));
      if (!r) co_return std::unexpected(std::move(r.error()));
      take_put(*r, q);
    } else {
      // With a remote, one writer of the process uploads; the others wait for it and look
      // again. A writer whose leader left the fragment unstored leads in turn.
      for (;;) {
        auto entered = InFlightUploads::enter(key);
        if (entered.leader) {
          InFlightGuard guard(key);
          auto r = co_await put_fragment(make_put(q, inputs(), std::move(guard), args.resolve_key));
          if (!r) co_return std::unexpected(std::move(r.error()));
          take_put(*r, q);
          break;
        }
        co_await entered.token.wait();
        q = co_await query_match(args.store, args.partition, address);
        if (arrived(q, args.resolve_key.has_value())) {
          skip();
          out.payload_local = q.has_payload != 0;
          out.durable = q.match_kind == MatchFull && q.durable;
          break;
        }
      }
    }
  }

  if (tracker) {
    Fragment reported = fragment;
    if (out.durable) reported.flags |= fragment::FRAGMENT_DURABLE;
    if (out.payload_local) reported.flags |= fragment::FRAGMENT_PAYLOAD_LOCAL;
    tracker->report_fragment(reported, out.deduplicated);
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Content writes

WriteOptions& WriteOptions::set_fixed_size_chunk(uint64_t size) {
  fixed_size_chunk = std::min<uint64_t>(size, fragment::FRAGMENT_SIZE_THRESHOLD);
  return *this;
}

PendingHashRef new_pending_hash(const fragment::Hash& key) {
  auto p = std::make_shared<PendingHash>();
  p->key = key;
  return p;
}

void mark_pending_published(const PendingHashRef& pending, const StoreFragmentOutcome& outcome) {
  if (pending && outcome.published_remote) pending->published.store(true, std::memory_order_release);
}

bool pending_hash_published(const PendingHash& pending) {
  return pending.published.load(std::memory_order_acquire);
}

Fragment chunk_header(uint64_t length, const WriteOptions& options) {
  return Fragment{options.header_flags(), static_cast<uint32_t>(length), length};
}

SingleFragment single_fragment_address(std::span<const uint8_t> content,
                                       const fragment::Context& context,
                                       const WriteOptions& options) {
  SingleFragment out;
  out.address.hash = hash::blake3(content);
  out.address.context = context;
  out.fragment = chunk_header(content.size(), options);
  return out;
}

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
                                    std::optional<OwnedPermit> permit,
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
    std::optional<OwnedPermit> permit = std::move(request.permit);
    if (!permit) permit = co_await concurrency::acquire_budget(length);
    auto r = co_await store_fragment(single_store_args(request, single, std::move(permit), std::nullopt));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return from_outcome(*r, length);
  }
  auto r = co_await fragment_engine::write_content(std::move(request), nullptr);
  if (!r) co_return std::unexpected(std::move(r.error()));
  WriteResult out;
  out.address = r->address;
  out.size = length;
  out.payload_local = r->payload_local;
  out.durable = r->durable;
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
    std::optional<OwnedPermit> permit = std::move(request.permit);
    if (!permit) permit = co_await concurrency::acquire_budget(length);
    auto r = co_await store_fragment(single_store_args(request, single, std::move(permit), key));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return from_outcome(*r, length);
  }
  PendingHashRef pending = new_pending_hash(key);
  auto r = co_await fragment_engine::write_content(std::move(request), pending);
  if (!r) co_return std::unexpected(std::move(r.error()));
  WriteResult out;
  out.address = r->address;
  out.size = length;
  out.payload_local = r->payload_local;
  out.durable = r->durable;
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
  auto opened = co_await content::open_file_with_retry(request.path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const uint64_t size = opened->size;
  if (size == 0) co_return empty_result(request.context);

  if (size > fragment::FRAGMENT_SIZE_THRESHOLD) {
    co_return co_await fragment_engine::write_file_stream(std::move(*opened), size, request);
  }

  std::optional<OwnedPermit> permit = co_await concurrency::acquire_budget(size);
  auto bytes = co_await content::read_range(opened->file, 0, size);
  if (!bytes) {
    co_return std::unexpected(Error::from_source(
        std::move(bytes.error()), fmt::format("read content: {}", request.path.string())));
  }
  opened->file.reset();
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
  auto r = co_await write_file(std::move(request));
  if (!r) {
    r.error().push_context("hashing file");
    co_return std::unexpected(std::move(r.error()));
  }
  co_return *r;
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

asio::awaitable<Result<UploadOutcome>> upload_fragment(ImmutableStoreRef store,
                                                       fragment::Partition partition,
                                                       fragment::Address address,
                                                       RemoteSessionSlotRef remote,
                                                       std::shared_ptr<FragmentWriteCounts> counts,
                                                       RetrySleep retry_sleep) {
  auto q = co_await read::query_one(store, partition, address);
  if (!q) co_return std::unexpected(from_store(std::move(q.error()), "query fragment for upload"));
  if (q->match_kind != MatchFull) {
    co_return std::unexpected(Error::make(es::AddressNotFound{raw_address(address)}));
  }
  UploadOutcome out;
  if (q->durable) {
    out.already_durable = true;
    out.durable = true;
    co_return out;
  }
  if (!q->has_payload) {
    co_return std::unexpected(Error::make(es::PayloadNotFound{es::Hash32{address.hash}}));
  }
  auto got = co_await store->get(partition, address);
  if (!got) co_return std::unexpected(from_store(std::move(got.error()), "read fragment for upload"));
  if (!got->payload) {
    co_return std::unexpected(Error::make(es::PayloadNotFound{es::Hash32{address.hash}}));
  }
  FragmentStoreArgs a;
  a.fragment = got->fragment;
  a.fragment.flags &= ~(fragment::FRAGMENT_DURABLE | fragment::FRAGMENT_PAYLOAD_LOCAL);
  a.payload = std::move(*got->payload);
  a.permit = co_await concurrency::acquire_budget(a.payload.size());
  a.partition = partition;
  a.address = address;
  a.counts = std::move(counts);
  a.store = std::move(store);
  a.remote = std::move(remote);
  a.keep_local_payload = true;
  a.retry_sleep = std::move(retry_sleep);
  auto r = co_await store_fragment(std::move(a));
  if (!r) co_return std::unexpected(std::move(r.error()));
  out.durable = r->durable;
  co_return out;
}

asio::awaitable<Result<WriteResult>> put_file_resolved(FileWriteRequest request, fragment::Hash key) {
  if (auto ok = check_resolved_write(request.options, key); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  WriteGauge gauge;
  co_return co_await store_file(std::move(request), key);
}

}  // namespace brel_storage::write
