// Storing fragments through an in-memory store and a scripted remote.
#include <thread>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/test_support/run.h"
#include "brel-storage/compress.h"
#include "brel-storage/hash.h"
#include "brel-storage/write.h"
#include "write_test_util.h"

namespace write_test_cases {

namespace {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
namespace write = brel_storage::write;
using brel_storage::Address;
using brel_storage::Bytes;
using brel_storage::Fragment;
using brel_storage::FragmentWriteCounts;
using brel_storage::Partition;
using brel_storage::QueryMatch;
using brel_storage::StoreResult;
using brel_storage::TransportResult;

using brel_base::test_support::run;

using write_test::FakeRemote;
using write_test::MemoryStore;

struct Observed : brel_storage::FragmentObserver {
  std::mutex mutex;
  std::vector<std::pair<Fragment, bool>> seen;
  void fragment_written(const Fragment& f, bool dedup) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(f, dedup);
  }
};

// No waits between retries.
write::RetrySleep no_sleep() {
  return std::make_shared<const brel_base::retry::SleepFn>(
      [](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return true; });
}

Bytes text(size_t n, char seed = 'a') {
  Bytes b = Bytes::allocate(n);
  for (size_t i = 0; i < n; ++i) b.mutable_data()[i] = static_cast<uint8_t>(seed + (i / 7) % 20);
  return b;
}

write::FragmentStoreArgs leaf_args(std::shared_ptr<MemoryStore> store, Bytes payload, uint8_t part = 1) {
  write::FragmentStoreArgs a;
  a.fragment = Fragment{0, static_cast<uint32_t>(payload.size()), payload.size()};
  a.address.hash = brel_storage::hash::blake3(payload.span());
  a.partition[0] = part;
  a.payload = std::move(payload);
  a.store = std::move(store);
  a.counts = std::make_shared<FragmentWriteCounts>();
  a.retry_sleep = no_sleep();
  return a;
}

TEST(StoreFragment, ChecksComeFirst) {
  auto store = std::make_shared<MemoryStore>();
  struct Case {
    size_t payload;
    uint32_t size_payload;
    bool zero_hash;
    std::string message;
  };
  const Case cases[] = {
      {100, 100, true, "zero size or zero hash buffers can not be stored"},
      {0, 0, false, "zero size or zero hash buffers can not be stored"},
      {262145, 262145, false,
       "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on "
       "store_fragment"},
      {100, 99, false, "store_fragment buffer length mismatch: buffer 100 vs size_payload 99"},
  };
  for (const Case& c : cases) {
    auto args = leaf_args(store, text(c.payload));
    args.fragment.size_payload = c.size_payload;
    if (c.zero_hash) {
      args.address.hash = {};
      args.address.context[0] = 9;  // a context does not make a zero hash valid
    }
    auto counts = args.counts;
    auto r = run(write::store_fragment(std::move(args)));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(counts->fragmentsProduced.load(), 0u);
  }
  EXPECT_EQ(store->stores, 0);
  // The largest payload passes; an all-zero context is fine.
  auto r = run(write::store_fragment(leaf_args(store, text(262144))));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(store->stores, 1);
}

TEST(StoreFragment, SecondStoreIsADuplicateAndTheStoreCanBeAskedNothing) {
  brel_storage::compress::set_mode(0);
  auto store = std::make_shared<MemoryStore>();
  auto counts = std::make_shared<FragmentWriteCounts>();
  for (int i = 0; i < 2; ++i) {
    auto args = leaf_args(store, text(50000));
    args.counts = counts;
    auto r = run(write::store_fragment(std::move(args)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deduplicated, i == 1);
    EXPECT_TRUE(r->payload_local);
    EXPECT_FALSE(r->durable);
  }
  EXPECT_EQ(store->stores, 1);
  auto s = counts->snapshot();
  // produced, content, dedup, dedup bytes, processed, processed bytes, data, data payload,
  // data content, lists, list bytes, no-payload, no-payload bytes, local writes, metadata,
  // payload writes, payload bytes, remote writes, copies, puts, put bytes, already durable,
  // local only, upload failed
  const auto& e = store->entries.begin()->second;
  EXPECT_EQ(e.fragment.flags, 0x8u);  // compressed with zstd, not durable
  EXPECT_EQ(s, (std::array<uint64_t, 24>{2, 100000, 1, 50000, 1, 50000, 1, e.fragment.size_payload,
                                         50000, 0, 0, 0, 0, 1, 0, 1, e.fragment.size_payload, 0, 0,
                                         0, 0, 0, 1, 0}));
  // The stored payload is the compressed one and hashes to the address.
  auto h = brel_storage::hash::fragment_hash(e.fragment, e.payload->span());
  EXPECT_EQ(*h, store->entries.begin()->first.second.hash);
}

TEST(StoreFragment, QueryFailureActsAsNotStoredAndListsCountNoContent) {
  brel_storage::compress::set_mode(1);
  auto store = std::make_shared<MemoryStore>();
  store->resolve_fails = true;
  auto args = leaf_args(store, text(4000));
  args.fragment = Fragment{1, 4000, 1u << 30};  // a fragment list
  auto counts = args.counts;
  auto r = run(write::store_fragment(std::move(args)));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->deduplicated);
  EXPECT_EQ(counts->fragmentContentBytes.load(), 0u);
  EXPECT_EQ(counts->processedContentBytes.load(), 0u);
  EXPECT_EQ(counts->fragmentlists.load(), 1u);
  EXPECT_EQ(counts->fragmentlistPayloadBytes.load(), 4000u);
  EXPECT_EQ(counts->dataFragments.load(), 0u);
  brel_storage::compress::set_mode(0);
}

// What the put does for each answer of the store, with a remote present.
TEST(PutFragment, RemoteStepsByStoreAnswer) {
  struct Case {
    const char* name;
    QueryMatch match;
    bool keep_local_payload;
    bool copy_fails;
    int copies, puts;
    bool stored_payload;
    bool durable;
  };
  QueryMatch full_durable{brel_storage::MatchFull, {}, {}, 1, 1};
  QueryMatch elsewhere{brel_storage::MatchHash, {}, {}, 0, 1};
  elsewhere.partition[0] = 5;
  QueryMatch zero_partition{brel_storage::MatchHash, {}, {}, 0, 1};
  const Case cases[] = {
      {"durable, header only", full_durable, false, false, 0, 0, false, true},
      {"durable, keep payload", full_durable, true, false, 0, 0, true, true},
      {"copied on the server", elsewhere, false, false, 1, 0, false, true},
      {"copied, keep payload", elsewhere, true, false, 1, 0, true, true},
      // Durable on the remote and no local copy wanted: the store records the header only.
      {"copy fails, uploaded", elsewhere, false, true, 1, 1, false, true},
      {"no source partition, uploaded", zero_partition, false, false, 0, 1, false, true},
      {"unknown, uploaded, keep payload", QueryMatch{}, true, false, 0, 1, true, true},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    auto remote = FakeRemote::make();
    remote->copy_fails = c.copy_fails;
    write::FragmentPut put;
    Bytes payload = text(30000);
    put.fragment = Fragment{0, 30000, 30000};
    put.address.hash = brel_storage::hash::blake3(payload.span());
    put.payload = payload;
    put.store = store;
    put.remote = remote;
    put.query_match = c.match;
    put.keep_local_payload = c.keep_local_payload;
    put.counts = std::make_shared<FragmentWriteCounts>();
    auto counts = put.counts;
    auto r = run(write::put_fragment(std::move(put)));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(remote->copies, c.copies) << c.name;
    EXPECT_EQ(remote->puts, c.puts) << c.name;
    EXPECT_EQ(r->durable, c.durable) << c.name;
    auto e = store->find({}, Address{put.address});
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->payload.has_value(), c.stored_payload) << c.name;
    EXPECT_TRUE(e->fragment.flags & 0x40000) << c.name;
    EXPECT_EQ(r->payload_local, c.stored_payload || c.match.has_payload) << c.name;
    EXPECT_EQ(counts->localMetadataWrites.load(), c.stored_payload ? 0u : 1u) << c.name;
    EXPECT_EQ(counts->remoteAlreadyDurable.load(), c.copies + c.puts == 0 ? 1u : 0u) << c.name;
  }
}

// A failed upload is never reported as durable, anywhere.
TEST(PutFragment, UploadFailureIsNotDurable) {
  for (int slowdowns : {0, -1}) {
    auto store = std::make_shared<MemoryStore>();
    auto remote = FakeRemote::make();
    remote->put_fails = slowdowns == 0;
    remote->put_slowdowns = slowdowns;
    auto observer = std::make_shared<Observed>();
    auto tracker = brel_storage::WriteTracker::new_shared(observer);
    auto args = leaf_args(store, text(20000));
    args.remote = remote;
    args.tracker = tracker;
    args.resolve_key = brel_storage::fragment::Hash{1};  // forces the call to wait for the put
    auto counts = args.counts;
    auto r = run(write::store_fragment(std::move(args)));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->durable);
    EXPECT_FALSE(r->published_remote);
    EXPECT_TRUE(r->payload_local);
    EXPECT_EQ(remote->put_resolveds, slowdowns == 0 ? 1 : 61);
    EXPECT_EQ(counts->remoteUploadFailed.load(), 1u);
    EXPECT_EQ(counts->remoteWrites.load(), 0u);
    const auto& e = store->entries.begin()->second;
    EXPECT_EQ(e.fragment.flags & 0x40000, 0u);
    ASSERT_EQ(observer->seen.size(), 1u);
    EXPECT_EQ(observer->seen[0].first.flags, 0x100000u);
    EXPECT_TRUE(run(brel_storage::WriteTracker::await_all(std::move(tracker))).has_value());
  }
}

TEST(PutFragment, TargetStoreFailures) {
  struct Case {
    int slowdowns;
    int failures;
    std::string message;
    bool frame;
  };
  const Case cases[] = {
      {60, 0, "", false},                            // the 61st attempt succeeds
      {-1, 0, "Store overloaded, slow down", false},  // gives up after 60 waits
      {0, 1, "Not found", true},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->store_slowdowns = c.slowdowns;
    store->store_failures = c.failures;
    auto remote = FakeRemote::make();
    auto args = leaf_args(store, text(1000));
    args.remote = remote;
    const brel_storage::InFlightKey key{args.partition, args.address};
    auto counts = args.counts;
    auto r = run(write::store_fragment(std::move(args)));
    EXPECT_FALSE(brel_storage::InFlightUploads::lookup(key).has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(counts->localWrites.load(), 1u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    const auto& locations = r.error().trace.locations;
    EXPECT_EQ(locations.back().context.view(), c.frame ? "store put failed" : "");
    EXPECT_EQ(counts->localWrites.load(), 0u);
    EXPECT_EQ(remote->puts, 1) << "the upload is not undone";
  }
}

TEST(PutFragment, StoredPayloadIsReusedOnlyWhenItsHashMatches) {
  brel_storage::compress::set_mode(0);
  auto store = std::make_shared<MemoryStore>();
  Bytes payload = text(30000);
  Address address;
  address.hash = brel_storage::hash::blake3(payload.span());
  // The store holds a metadata entry and serves a payload that is not this content.
  store->entries[{Partition{}, address}] = {Fragment{0, 30000, 30000}, text(30000, 'q')};
  write::FragmentPut put;
  put.fragment = Fragment{0, 30000, 30000};
  put.address = address;
  put.payload = payload;
  put.store = store;
  put.query_match = QueryMatch{brel_storage::MatchFull, {}, {}, 1, 0};
  auto r = run(write::put_fragment(std::move(put)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->payload_local);
  auto e = store->find({}, address);
  EXPECT_EQ(e->fragment.flags, 0x8u);  // the caller's content, compressed
  EXPECT_EQ(*brel_storage::hash::fragment_hash(e->fragment, e->payload->span()), address.hash);
}

// Concurrent writers of one fragment: one upload, the others follow.
TEST(StoreFragment, BackgroundWritersOfOneFragmentUploadOnce) {
  auto store = std::make_shared<MemoryStore>();
  auto remote = FakeRemote::make();
  remote->gate.emplace();
  auto observer = std::make_shared<Observed>();
  auto tracker = brel_storage::WriteTracker::new_shared(observer);
  auto counts = std::make_shared<FragmentWriteCounts>();
  Bytes payload = text(10000);
  std::vector<write::StoreFragmentOutcome> outcomes;
  for (uint8_t part : {1, 1, 1, 2}) {
    auto args = leaf_args(store, payload, part);
    args.remote = remote;
    args.tracker = tracker;
    args.counts = counts;
    auto r = run(write::store_fragment(std::move(args)));
    ASSERT_TRUE(r.has_value());
    outcomes.push_back(*r);
  }
  EXPECT_FALSE(outcomes[0].deduplicated);
  EXPECT_TRUE(outcomes[1].deduplicated);
  EXPECT_TRUE(outcomes[2].deduplicated);
  EXPECT_FALSE(outcomes[3].deduplicated);  // another partition leads its own upload
  EXPECT_EQ(counts->fragmentsDeduplicated.load(), 2u);
  remote->gate->fire();
  auto done = run(brel_storage::WriteTracker::await_all(std::move(tracker)));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(remote->puts, 2);
  EXPECT_EQ(store->stores, 2);
  EXPECT_EQ(counts->remotePutWrites.load(), 2u);
  EXPECT_EQ(observer->seen.size(), 4u);
}

// A follower whose leader failed stores the fragment itself instead of claiming it is there.
TEST(StoreFragment, FollowerStoresWhatAFailedLeaderLeftOut) {
  auto store = std::make_shared<MemoryStore>();
  store->store_failures = 1;  // the leader's target-store write fails
  auto remote = FakeRemote::make();
  remote->gate.emplace();
  auto tracker = brel_storage::WriteTracker::new_shared();
  Bytes payload = text(10000);
  for (int i = 0; i < 2; ++i) {
    auto args = leaf_args(store, payload);
    args.remote = remote;
    args.tracker = tracker;
    ASSERT_TRUE(run(write::store_fragment(std::move(args))).has_value());
  }
  remote->gate->fire();
  auto done = run(brel_storage::WriteTracker::await_all(std::move(tracker)));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().trace.locations.back().context.view(), "store put failed");
  auto e = store->find(Partition{1}, leaf_args(store, payload).address);
  ASSERT_TRUE(e.has_value()) << "the follower must have stored the fragment";
  EXPECT_TRUE(e->fragment.flags & 0x40000);  // uploaded by the follower, recorded as durable
  EXPECT_EQ(remote->puts, 2);

  // The same on the synchronous route: the follower waits, finds nothing, and leads.
  auto store2 = std::make_shared<MemoryStore>();
  store2->store_failures = 1;
  auto remote2 = FakeRemote::make();
  remote2->gate.emplace();
  auto a1 = leaf_args(store2, payload, 3);
  a1.remote = remote2;
  auto a2 = leaf_args(store2, payload, 3);
  a2.remote = remote2;
  auto h1 = rt::spawn(rt::worker_handle(), write::store_fragment(std::move(a1)));
  while (!brel_storage::InFlightUploads::lookup({Partition{3}, a2.address})) std::this_thread::yield();
  auto h2 = rt::spawn(rt::worker_handle(), write::store_fragment(std::move(a2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  remote2->gate->fire();
  auto r1 = h1.join_blocking();
  auto r2 = h2.join_blocking();
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_FALSE(r1->has_value()) << "the leader's local write failed";
  ASSERT_TRUE(r2->has_value());
  EXPECT_FALSE((*r2)->deduplicated && !(*r2)->payload_local);
  EXPECT_TRUE(store2->find(Partition{3}, (*r2)->address).has_value());
}

TEST(StoreFragment, SkipRuleAndReports) {
  auto store = std::make_shared<MemoryStore>();
  auto observer = std::make_shared<Observed>();
  auto tracker = brel_storage::WriteTracker::new_shared(observer);
  struct Case {
    QueryMatch match;
    bool keep;
    bool remote;
    bool skipped;
  };
  const QueryMatch full_payload{brel_storage::MatchFull, {}, {}, 1, 0};
  const QueryMatch full_header{brel_storage::MatchFull, {}, {}, 0, 1};
  const Case cases[] = {
      {full_payload, false, false, true},
      {full_payload, false, true, false},  // not durable and a remote: uploaded
      {full_header, true, false, false},   // payload wanted: put again
      {full_header, false, true, true},
      {QueryMatch{brel_storage::MatchPartition, {}, {}, 1, 1}, false, false, false},
  };
  for (const Case& c : cases) {
    store->forced_match = c.match;
    auto args = leaf_args(store, text(3000));
    args.keep_local_payload = c.keep;
    args.tracker = tracker;
    if (c.remote) args.remote = FakeRemote::make();
    auto r = run(write::store_fragment(std::move(args)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deduplicated, c.skipped || c.match.match_kind != 0);
    if (c.skipped) {
      EXPECT_EQ(r->payload_local, c.match.has_payload != 0);
      EXPECT_EQ(r->durable, c.match.durable != 0);
    }
  }
  store->forced_match.reset();
  EXPECT_TRUE(run(brel_storage::WriteTracker::await_all(std::move(tracker))).has_value());
  ASSERT_EQ(observer->seen.size(), 5u);
  EXPECT_EQ(observer->seen[0].first.flags, 0x100000u);
  EXPECT_EQ(observer->seen[3].first.flags, 0x40000u);
}

TEST(WriteTracker, FirstFailureWinsAndHandlesMustBeLast) {
  using brel_storage::WriteTracker;
  EXPECT_TRUE(run(WriteTracker::await_all(WriteTracker::new_shared())).has_value());

  auto tracker = WriteTracker::new_shared();
  tracker->spawn([]() -> WriteTracker::Body { co_return brel_storage::Result<void>{}; }());
  tracker->spawn([]() -> WriteTracker::Body {
    co_return std::unexpected(brel_storage::internal_error("second"));
  }());
  // The later failure starts only once the earlier one has been recorded.
  for (int i = 0; i < 10000 && tracker->pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(tracker->pending(), 0u);
  tracker->spawn([]() -> WriteTracker::Body { co_return std::unexpected(brel_storage::internal_error("third")); }());
  auto clone = tracker;
  auto early = run(WriteTracker::await_all(std::move(tracker)));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().to_string(), "WriteTracker::await_all called while another Arc handle is live");
  auto r = run(WriteTracker::await_all(std::move(clone)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "second");

  // Two trackers share one observer but not their counts or errors.
  auto observer = std::make_shared<Observed>();
  WriteTracker first = WriteTracker::with_observer(observer);
  WriteTracker other = WriteTracker::sharing_observer(first);
  first.report_fragment(Fragment{}, false);
  other.report_fragment(Fragment{}, true);
  WriteTracker plain;
  plain.report_fragment(Fragment{}, true);
  EXPECT_EQ(observer->seen.size(), 2u);
  other.spawn([]() -> WriteTracker::Body { co_return std::unexpected(brel_storage::internal_error("x")); }());
  EXPECT_EQ(first.pending(), 0u);
}

}  // namespace

}  // namespace write_test_cases
