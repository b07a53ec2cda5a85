#include "brel-storage/fragment_store.h"

#include <fmt/core.h>

#include "brel-storage/compress.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/hash.h"
#include "brel-storage/read_fragment.h"

namespace brel_storage::fragment_store {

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
  auto r = co_await read_fragment::query_one(std::move(store), partition, address);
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
      std::optional<SemaphorePermit> compress_permit;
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
  std::optional<SemaphorePermit> permit;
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
  BREL_CO_CHECK(co_await put_fragment(std::move(put)));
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
    auto q = co_await read_fragment::query_one(in.store, in.partition, in.address);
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
    BREL_CO_CHECK(co_await put_fragment(make_put(known, std::move(in), std::move(guard), std::nullopt)));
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
      BREL_CO_TRY(auto put, co_await put_fragment(make_put(q, inputs(), InFlightGuard(), args.resolve_key)));
      take_put(put, q);
    } else {
      // With a remote, one writer of the process uploads; the others wait for it and look
      // again. A writer whose leader left the fragment unstored leads in turn.
      for (;;) {
        auto entered = InFlightUploads::enter(key);
        if (entered.leader) {
          InFlightGuard guard(key);
          BREL_CO_TRY(auto put, co_await put_fragment(make_put(q, inputs(), std::move(guard), args.resolve_key)));
          take_put(put, q);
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
// What a content write is asked and answers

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

asio::awaitable<Result<UploadOutcome>> upload_fragment(ImmutableStoreRef store,
                                                       fragment::Partition partition,
                                                       fragment::Address address,
                                                       RemoteSessionSlotRef remote,
                                                       std::shared_ptr<FragmentWriteCounts> counts,
                                                       RetrySleep retry_sleep) {
  auto q = co_await read_fragment::query_one(store, partition, address);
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
  BREL_CO_TRY(auto stored, co_await store_fragment(std::move(a)));
  out.durable = stored.durable;
  co_return out;
}

}  // namespace brel_storage::fragment_store
