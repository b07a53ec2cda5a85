// Reading fragments by address: local store, remote fetch, heal, local copies, and whole
// contents into owned and caller buffers.
#include <gmock/gmock.h>

#include "brel-storage/tests/read_test_util.h"

#include "brel-storage/immutable_store_checks.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace read_test_cases {

namespace {

using namespace read_test;
namespace read = brel_storage::read;
namespace fragment = brel_storage::fragment;
using read::ReadRange;

std::string error_text(const brel_storage::Error& e) { return e.to_string(); }

TEST(ReadRange, ClampCutsToTheContent) {
  struct Case {
    std::optional<ReadRange> range;
    uint64_t s, e;
  } cases[] = {
      {std::nullopt, 0, 100}, {ReadRange{50, 200}, 50, 100}, {ReadRange{120, 130}, 100, 100}, {ReadRange{10, 5}, 10, 10}};
  for (const auto& c : cases) {
    auto [s, e] = read::clamp(c.range, 100);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(e, c.e);
  }
}

TEST(StoreChecks, SizesDestinationsAndPayloadLengths) {
  namespace is = brel_storage::immutable_store;
  EXPECT_TRUE(is::check_sizes(Fragment{0, 100, 262144}));
  auto leaf = is::check_sizes(Fragment{0, 100, 262145});
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().to_string(), "Oversized: unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144");
  EXPECT_TRUE(is::check_sizes(Fragment{1, 400, 10u << 20}));
  auto payload = is::check_sizes(Fragment{1, 262145, 10});
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().to_string(), "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144");
  EXPECT_TRUE(is::check_destination(10, 10));
  EXPECT_EQ(is::check_destination(11, 10).error().to_string(),
            "Oversized: content of 11 bytes exceeds the 10 byte destination buffer");
  EXPECT_EQ(is::check_payload_length(Fragment{0, 10, 10}, 9).error().to_string(),
            "fragment payload length mismatch: buffer 9 vs size_payload 10");
}

TEST(BufferChecks, VerifyInBufferAndCopy) {
  LogRecorder log;
  Bytes content = pattern(100);
  auto h = brel_storage::hash::blake3(content.span());
  std::vector<uint8_t> longer(vec(content.span()));
  longer.push_back(0xFF);
  EXPECT_TRUE(read::verify_in_buffer(100, h, longer));  // only the first 100 bytes count
  EXPECT_FALSE(read::verify_in_buffer(100, h, std::span(longer).first(99)));
  EXPECT_EQ(log.count(2, "claims 100 bytes of content, more than its destination holds"), 1u);
  longer[0] ^= 1;
  EXPECT_FALSE(read::verify_in_buffer(100, h, longer));
  EXPECT_EQ(log.count(2, "failed verification in caller buffer, got "), 1u);

  std::vector<uint8_t> dest(4);
  const uint8_t in[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(*read::copy_into_buffer(std::span(in).first(4), dest), 4u);
  EXPECT_EQ(read::copy_into_buffer(in, dest).error().to_string(),
            "Oversized: content of 5 bytes exceeds the 4 byte destination buffer");
}

TEST(GetWithRetry, WaitsOutSlowDownAndNamesAbsence) {
  auto store = std::make_shared<MemoryStore>();
  Partition p{};
  auto leaf = make_leaf(pattern(50).span(), {}, false);
  store->put(p, leaf.address, leaf.fragment, leaf.payload);

  store->slowdowns = 2;
  auto got = run(read::get_with_retry(store, p, leaf.address, no_sleep()));
  ASSERT_TRUE(got);
  EXPECT_EQ(store->gets, 3);

  store->gets = 0;
  store->slowdowns = -1;
  auto slow = run(read::get_with_retry(store, p, leaf.address, no_sleep()));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(brel_storage::is_kind<es::SlowDown>(slow.error()));
  EXPECT_EQ(store->gets, 61);  // 60 waits between 61 attempts

  store->slowdowns = 0;
  Address missing;
  missing.hash[0] = 9;
  auto absent = run(read::get_with_retry(store, p, missing, no_sleep()));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(brel_storage::is_kind<es::AddressNotFound>(absent.error()));

  store->put(p, missing, Fragment{0, 5, 5}, Bytes{});
  {
    std::lock_guard lock(store->mutex);
    store->entries[{p, missing}].payload.reset();
  }
  auto no_payload = run(read::get_with_retry(store, p, missing, no_sleep()));
  ASSERT_FALSE(no_payload);
  EXPECT_EQ(error_text(no_payload.error()), "store get failed: store reported a match but served no payload");
}

TEST(DecompressAndVerify, HashesContentAndKeepsWhatWasAskedFor) {
  Bytes content = pattern(4000);
  auto leaf = make_leaf(content.span(), {}, true);
  ASSERT_TRUE(leaf.fragment.is_compressed());
  read::FetchedFragment stored{leaf.fragment, leaf.payload};

  // verify alone: the hash is over the content, the compressed payload comes back.
  auto verified = read::decompress_and_verify(false, true, stored, leaf.address);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->header, leaf.fragment);
  EXPECT_EQ(verified->payload.size(), leaf.payload.size());

  auto both = read::decompress_and_verify(true, true, stored, leaf.address);
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->header.is_compressed());
  EXPECT_EQ(vec(both->payload.span()), vec(content.span()));

  Address other = leaf.address;
  other.hash[0] ^= 1;
  auto mismatch = read::decompress_and_verify(true, true, stored, other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(error_text(mismatch.error()), "fragment hash mismatch, got " + fragment::to_hex(leaf.address.hash));

  // Neither switch: nothing is looked at.
  EXPECT_TRUE(read::decompress_and_verify(false, false, stored, other));
}

TEST(ReadFragment, ZeroAddressTouchesNothing) {
  read::ReadRequest r;  // no store, no remote, every switch clear
  auto got = run(read::read_fragment(r));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header, Fragment{});
  EXPECT_TRUE(got->payload.empty());
}

TEST(ReadFragment, CorruptLocalCopyIsReplacedFromTheRemote) {
  LogRecorder log;
  auto store = std::make_shared<MemoryStore>();
  auto remote = FakeRemote::make();
  Bytes content = pattern(300);
  auto leaf = make_leaf(content.span(), {}, false);
  store->put({}, leaf.address, leaf.fragment, pattern(300, 2));  // wrong bytes locally
  remote->data->put({}, leaf.address, leaf.fragment, leaf.payload);

  auto got = run(read::read_fragment(request_for(store, leaf.address, remote)));
  ASSERT_TRUE(got);
  EXPECT_EQ(vec(got->payload.span()), vec(content.span()));
  EXPECT_TRUE(got->header.flags & fragment::FRAGMENT_DURABLE);
  EXPECT_EQ(log.count(2, "failed decompression/verification"), 1u);
  ASSERT_EQ(store->stores.size(), 1u);
  EXPECT_TRUE(store->stores[0].overwrite);
  EXPECT_TRUE(store->stores[0].fragment.flags & fragment::FRAGMENT_DURABLE);
  EXPECT_EQ(vec(store->find({}, leaf.address)->payload->span()), vec(content.span()));

  // Without a remote the corrupt copy is reported as damage, not as a missing fragment.
  store->put({}, leaf.address, leaf.fragment, pattern(300, 2));
  auto alone = run(read::read_fragment(request_for(store, leaf.address)));
  ASSERT_FALSE(alone);
  EXPECT_FALSE(brel_storage::is_kind<es::AddressNotFound>(alone.error()));
  EXPECT_THAT(alone.error().debug_string(), testing::HasSubstr("fragment hash mismatch"));
  EXPECT_THAT(alone.error().debug_string(), testing::HasSubstr("failed its check"));
}

TEST(ReadFragment, UnsupportedCodecFailsWithoutRemote) {
  auto store = std::make_shared<MemoryStore>();
  auto remote = FakeRemote::make();
  Address a;
  a.hash[0] = 1;
  store->put({}, a, Fragment{fragment::FRAGMENT_PLUMO, 10, 20}, pattern(10));
  auto got = run(read::read_fragment(request_for(store, a, remote)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(brel_storage::is_kind<es::NotSupported>(got.error()));
  EXPECT_EQ(remote->gets, 0);
}

TEST(ReadFragment, RemoteFailuresByKind) {
  auto store = std::make_shared<MemoryStore>();
  Address a;
  a.hash[0] = 5;
  struct Case {
    const char* name;
    std::function<es::Traced<es::TransportError>()> error;
    int requests;
    bool not_connected;
  } cases[] = {
      {"refused", [] { return es::Traced<es::TransportError>::make(es::NotAuthorized{}); }, 6, true},
      {"disconnected", [] { return es::Traced<es::TransportError>::make(es::Disconnected{}); }, 1, false},
      {"not found", [] { return es::Traced<es::TransportError>::make(es::NotFound{}); }, 1, false},
      {"slow", [] { return es::Traced<es::TransportError>::make(es::SlowDown{}); }, 61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = FakeRemote::make();
    remote->fail = [&c]() -> std::optional<es::Traced<es::TransportError>> { return c.error(); };
    auto got = run(read::read_fragment(request_for(store, a, remote)));
    ASSERT_FALSE(got);
    EXPECT_EQ(remote->gets, c.requests);
    EXPECT_EQ(brel_storage::is_kind<es::NotConnected>(got.error()), c.not_connected);
    if (c.not_connected) {
      EXPECT_EQ(remote->invalidations, 5);
    }
  }
  EXPECT_EQ(read::remote_fetches_in_flight(), 0);
}

TEST(ReadFragment, HealsACorruptRemoteCopyOnce) {
  auto store = std::make_shared<MemoryStore>();
  Bytes content = pattern(200);
  auto leaf = make_leaf(content.span(), {}, false);
  for (bool heals_for_real : {true, false}) {
    SCOPED_TRACE(heals_for_real);
    LogRecorder log;
    auto remote = FakeRemote::make();
    remote->data->put({}, leaf.address, leaf.fragment, pattern(200, 3));
    remote->on_verify = [&, heals_for_real](const Address& a) -> uint32_t {
      if (heals_for_real) remote->data->put({}, a, leaf.fragment, leaf.payload);
      return 1;
    };
    auto got = run(read::read_fragment(request_for(store, leaf.address, remote)));
    EXPECT_EQ(remote->gets, 2);
    EXPECT_EQ(remote->verifies, 1);
    EXPECT_EQ(log.count(4, ". Attempting heal."), 1u);
    EXPECT_EQ(log.count(2, "retrying fetch"), 1u);
    if (heals_for_real) {
      ASSERT_TRUE(got);
      EXPECT_EQ(vec(got->payload.span()), vec(content.span()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(log.count(5, "still corrupt after heal"), 1u);
    }
  }
  // A server that declines: the check's error, one level-5 line.
  LogRecorder log;
  auto remote = FakeRemote::make();
  remote->data->put({}, leaf.address, leaf.fragment, pattern(200, 3));
  auto got = run(read::read_fragment(request_for(store, leaf.address, remote)));
  ASSERT_FALSE(got);
  EXPECT_NE(error_text(got.error()).find("fragment hash mismatch"), std::string::npos);
  EXPECT_EQ(log.count(5, "Server did not heal fragment"), 1u);
}

TEST(ReadFragment, LocalCopiesOfFetchedFragments) {
  Bytes content = pattern(120);
  auto leaf = make_leaf(content.span(), {}, false);
  struct Case {
    bool store_fetched;
    uint32_t extra_flags;
    bool corrupt_remote;
    size_t stores;
  } cases[] = {
      {false, 0, false, 0},
      {false, fragment::FRAGMENT_OPTION_BIT16, false, 1},
      {true, 0, false, 1},
      // Asked to keep a copy without verification: the copy is checked all the same and a
      // corrupt one never enters the local store.
      {true, 0, true, 0},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    auto remote = FakeRemote::make();
    Fragment f = leaf.fragment;
    f.flags |= c.extra_flags;
    remote->data->put({}, leaf.address, f, c.corrupt_remote ? pattern(120, 9) : leaf.payload);
    auto r = request_for(store, leaf.address, remote);
    r.options.verify = false;
    r.options.store_fetched = c.store_fetched;
    auto got = run(read::read_fragment(r));
    EXPECT_EQ(got.has_value(), !c.corrupt_remote);
    EXPECT_EQ(store->store_count(), c.stores);
    if (c.stores) {
      EXPECT_FALSE(store->stores[0].overwrite);
    }
  }
}

TEST(ReadFragment, GetVariantUsesTheSecondOperation) {
  auto store = std::make_shared<MemoryStore>();
  auto remote = FakeRemote::make();
  auto leaf = make_leaf(pattern(10).span(), {}, false);
  remote->data->put({}, leaf.address, leaf.fragment, leaf.payload);
  auto r = request_for(store, leaf.address, remote);
  r.options.get_variant = true;
  ASSERT_TRUE(run(read::read_fragment(r)));
  EXPECT_EQ(remote->variant_gets, 1);
}

// The content of 600 bytes as a list with entries at 0, 250 and 500.
struct WorkedExample {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Bytes content = pattern(600);
  Tree tree = store_tree(*store, {}, content, {250, 500});
};

TEST(ReadImmutable, WorkedExampleReassemblesTheRange) {
  WorkedExample ex;
  auto got = run(read::read_immutable(request_for(ex.store, ex.tree.root), ReadRange{100, 520}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 420u);
  EXPECT_EQ(vec(got->span()), vec(ex.content.span().subspan(100, 420)));
  EXPECT_EQ(brel_storage::concurrency::global_budget()->available_permits(),
            brel_storage::concurrency::kBudgetPermits);
}

TEST(ReadImmutable, LimitsAndRanges) {
  WorkedExample ex;
  auto r = request_for(ex.store, ex.tree.root);
  r.options.max_content_size = 600;
  EXPECT_TRUE(run(read::read_immutable(r, std::nullopt)));
  r.options.max_content_size = 599;
  auto over = run(read::read_immutable(r, std::nullopt));
  ASSERT_FALSE(over);
  EXPECT_EQ(error_text(over.error()), "Oversized: fragment size_content 600 exceeds caller-supplied max 599");

  auto beyond = run(read::read_immutable(request_for(ex.store, ex.tree.root), ReadRange{700, 800}));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->empty());

  auto leaf = make_leaf(pattern(15).span(), {}, true);
  ex.store->put({}, leaf.address, leaf.fragment, leaf.payload);
  auto cut = run(read::read_immutable(request_for(ex.store, leaf.address), ReadRange{10, 20}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(vec(cut->span()), vec(pattern(15).span().subspan(10, 5)));
}

TEST(ReadImmutable, IntoACallerSliceOfTheRangesLength) {
  WorkedExample ex;
  std::vector<uint8_t> slice(421, 0xEE);
  auto wrong = run(read::read_immutable_into(request_for(ex.store, ex.tree.root), ReadRange{100, 520}, slice));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()), "unexpected size: slice 421 vs range 420");
  EXPECT_TRUE(std::all_of(slice.begin(), slice.end(), [](uint8_t b) { return b == 0xEE; }));

  slice.resize(420);
  ASSERT_TRUE(run(read::read_immutable_into(request_for(ex.store, ex.tree.root), ReadRange{100, 520}, slice)));
  EXPECT_EQ(slice, vec(ex.content.span().subspan(100, 420)));

  Bytes content = pattern(5000);
  auto leaf = make_leaf(content.span(), {}, true);
  ASSERT_TRUE(leaf.fragment.is_compressed());
  ex.store->put({}, leaf.address, leaf.fragment, leaf.payload);
  std::vector<uint8_t> part(1000);
  ASSERT_TRUE(run(read::read_immutable_into(request_for(ex.store, leaf.address), ReadRange{2000, 3000}, part)));
  EXPECT_EQ(part, vec(content.span().subspan(2000, 1000)));
}

TEST(ReadIntoBuffer, FastPathAnswers) {
  LogRecorder log;
  auto store = std::make_shared<MemoryStore>();
  auto remote = FakeRemote::make();
  Bytes content = pattern(3000);
  auto leaf = make_leaf(content.span(), {}, true);
  ASSERT_TRUE(leaf.fragment.is_compressed());
  remote->data->put({}, leaf.address, leaf.fragment, leaf.payload);

  // Local only and nothing local: not filled, no remote request.
  std::vector<uint8_t> dest(3000);
  auto local_only = run(read::read_into_buffer(request_for(store, leaf.address, remote), dest, 0, true));
  ASSERT_TRUE(local_only);
  EXPECT_FALSE(local_only->filled);
  EXPECT_EQ(remote->gets, 0);

  // A compressed leaf from the remote exactly fills the destination.
  auto filled = run(read::read_into_buffer(request_for(store, leaf.address, remote), dest, 0, false));
  ASSERT_TRUE(filled);
  EXPECT_TRUE(filled->filled);
  EXPECT_EQ(filled->written, 3000u);
  EXPECT_EQ(dest, vec(content.span()));

  std::vector<uint8_t> small(2999);
  auto too_small = run(read::read_into_buffer(request_for(store, leaf.address, remote), small, 0, false));
  ASSERT_FALSE(too_small);
  EXPECT_EQ(error_text(too_small.error()), "Oversized: content of 3000 bytes exceeds the 2999 byte destination buffer");

  auto limited = request_for(store, leaf.address, remote);
  limited.options.max_content_size = 2999;
  auto over_max = run(read::read_into_buffer(limited, dest, 0, false));
  ASSERT_TRUE(over_max);
  EXPECT_FALSE(over_max->filled);

  // A remote leaf whose content does not hash to the address: not filled, no error.
  auto plain = make_leaf(content.span().first(100), {}, false);
  remote->data->put({}, plain.address, plain.fragment, pattern(100, 4));
  auto corrupt = run(read::read_into_buffer(request_for(store, plain.address, remote), dest, 0, false));
  ASSERT_TRUE(corrupt);
  EXPECT_FALSE(corrupt->filled);
  EXPECT_EQ(log.count(2, "failed verification in caller buffer"), 1u);

  // A list fetched as stored is reassembled into the destination.
  WorkedExample ex;
  remote->data = ex.store;
  std::vector<uint8_t> whole(600);
  auto list = run(read::read_into_buffer(request_for(ex.store, ex.tree.root, remote), whole, 0, false));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->filled);
  EXPECT_EQ(whole, vec(ex.content.span()));
}

// ---------------------------------------------------------------------------------------
// Reads from the local immutable store

// 600,000 bytes in three uncompressed leaves of 200,000 and the 120-byte list over them, in
// an in-memory local store; `copy` holds the same fragments for a remote to serve.
struct LocalTree {
  std::shared_ptr<MemoryStore> copy = std::make_shared<MemoryStore>();
  Bytes content = pattern(600000, 9);
  Tree tree = store_tree(*copy, {}, content, even_cuts(600000, 200000));
  std::shared_ptr<brel_storage::local::LocalImmutableStore> store;

  LocalTree() {
    auto opened = run(brel_storage::local::LocalImmutableStore::open(std::nullopt, {}));
    EXPECT_TRUE(opened);
    if (!opened) return;
    store = *opened;
    for (auto& [key, e] : copy->entries) EXPECT_TRUE(run(store->put(key.first, key.second, e.fragment, e.payload, false)));
  }
  // Changes the local entries of the address as a damaged bucket file would hold them.
  void damage(const Address& a, const std::function<void(brel_storage::local::immutable_store::ImmutableData&)>& f) {
    auto& group = store->group(a.hash[0]);
    for (uint32_t b = 0; b < 256; ++b) {
      if (auto* slot = group.existing_slot(b)) {
        for (auto& e : slot->bucket.entries)
          if (e.hash == a.hash) f(e.data);
      }
    }
  }
  read::ReadRequest request(const Address& a, std::shared_ptr<FakeRemote> remote = nullptr) const {
    read::ReadRequest r;
    r.options = read::ReadOptions::standard();
    r.store = store;
    r.address = a;
    r.remote = std::move(remote);
    r.retry_sleep = no_sleep();
    return r;
  }
};

// The local store holds the list's own 120 bytes of entries, which hash to its address: a
// read into a caller buffer must not hand them out as the content.
TEST(LocalReads, AFragmentListIsNotReadIntoABufferAsItsContent) {
  LocalTree t;
  std::vector<uint8_t> dest(600000, 0);
  auto into = run(read::read_into_buffer(t.request(t.tree.root), dest, 0, true));
  ASSERT_TRUE(into) << error_text(into.error());
  EXPECT_TRUE(!into->filled || (into->written == 600000 && dest == vec(t.content.span())))
      << "filled with " << into->written << " bytes";
  // The caller's ordinary read reassembles it.
  ASSERT_TRUE(run(read::read_immutable_into(t.request(t.tree.root), std::nullopt, dest)));
  EXPECT_EQ(dest, vec(t.content.span()));
  // A leaf still goes straight into the buffer.
  std::vector<uint8_t> leaf(200000);
  auto direct = run(read::read_into_buffer(t.request(t.tree.leaves[1].address), leaf, 0, true));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->filled);
  EXPECT_EQ(leaf, vec(t.content.span().subspan(200000, 200000)));
}

// A local entry whose content size was lowered or zeroed is refused, never read as a shorter
// (or empty) content; with a good copy on the remote the read gets the whole content, except
// where only the reassembly can tell (a list cut inside its last chunk).
TEST(LocalReads, DamagedContentSizesAreRefusedNotReadShort) {
  struct Case {
    const char* name;
    bool list;
    uint64_t size_content;
    bool remote_serves;
  } cases[] = {
      {"leaf lowered", false, 10, true},
      {"leaf zeroed", false, 0, true},
      {"list zeroed", true, 0, true},
      {"list ending at its last entry", true, 400000, true},
      {"list cut inside its last chunk", true, 599999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTree t;
    const Address a = c.list ? t.tree.root : t.tree.leaves[1].address;
    const Bytes whole = c.list ? t.content : t.content.slice(200000, 200000);
    t.damage(a, [&](auto& d) { d.size_content = c.size_content; });

    auto got = run(read::read_immutable(t.request(a), std::nullopt));
    EXPECT_FALSE(got) << "read " << got->size() << " bytes";
    // A caller sizes its slice by what the entry claims.
    std::vector<uint8_t> slice(static_cast<size_t>(c.size_content), 0xEE);
    EXPECT_FALSE(run(read::read_immutable_into(t.request(a), std::nullopt, slice)));

    auto remote = FakeRemote::make();
    remote->data = t.copy;
    auto fetched = run(read::read_immutable(t.request(a, remote), std::nullopt));
    if (c.remote_serves) {
      EXPECT_TRUE(fetched) << error_text(fetched.error());
      if (fetched) {
        EXPECT_EQ(vec(fetched->span()), vec(whole.span()));
      }
    } else {
      EXPECT_FALSE(fetched);
    }
  }
}

// A map-backed mutable store for resolve mappings.
class MemoryMutable : public brel_storage::MutableStore {
 public:
  std::mutex mutex;
  std::map<std::tuple<brel_storage::MutablePartition, brel_storage::MutableKey, uint32_t>, brel_storage::MutableValue>
      records;
  asio::awaitable<brel_storage::MutableResult<std::optional<brel_storage::MutableValue>>> load(
      brel_storage::MutablePartition p, brel_storage::MutableKey k, uint32_t c) override {
    std::lock_guard lock(mutex);
    auto it = records.find({p, k, c});
    if (it == records.end() || brel_storage::is_zero_value(it->second)) {
      co_return std::optional<brel_storage::MutableValue>{};
    }
    co_return std::optional<brel_storage::MutableValue>{it->second};
  }
  asio::awaitable<brel_storage::MutableResult<void>> store(brel_storage::MutablePartition p, brel_storage::MutableKey k,
                                                           brel_storage::MutableValue v, uint32_t c) override {
    std::lock_guard lock(mutex);
    records[{p, k, c}] = v;
    co_return brel_storage::MutableResult<void>{};
  }
  asio::awaitable<brel_storage::MutableResult<brel_storage::MutableValue>> compare_and_swap(
      brel_storage::MutablePartition, brel_storage::MutableKey, brel_storage::MutableValue, brel_storage::MutableValue,
      uint32_t) override {
    co_return brel_storage::MutableValue{};
  }
  brel_storage::MutableListReceiver list(brel_storage::MutablePartition, uint32_t) override {
    return brel_storage::MutableListReceiver();
  }
  asio::awaitable<brel_storage::MutableResult<void>> flush(bool) override {
    co_return brel_storage::MutableResult<void>{};
  }
};

TEST(ReadResolved, RemoteResolveLeavesLocalCopiesForTheNextRead) {
  auto store = std::make_shared<MemoryStore>();
  auto mutable_store = std::make_shared<MemoryMutable>();
  auto remote = FakeRemote::make();
  Bytes content = pattern(777);
  auto leaf = make_leaf(content.span(), {}, true);
  remote->data->put({}, leaf.address, leaf.fragment, leaf.payload);
  Address key;
  key.hash[0] = 0x42;
  remote->resolve_map[key] = leaf.address;
  // An all-zero local mapping counts as none.
  mutable_store->records[{Partition{}, key.hash, 7u}] = brel_storage::MutableValue{};

  auto r = request_for(store, key, remote);
  r.options.store_fetched = true;
  auto first = run(read::read_resolved(r, mutable_store));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address, leaf.address);
  EXPECT_EQ(vec(first->fragment.payload.span()), vec(content.span()));
  EXPECT_EQ(remote->resolves, 1);

  auto second = run(read::read_resolved(r, mutable_store));
  ASSERT_TRUE(second);
  EXPECT_EQ(vec(second->fragment.payload.span()), vec(content.span()));
  EXPECT_EQ(remote->resolves, 1);  // served locally

  Address unknown;
  unknown.hash[0] = 0x43;
  auto none = run(read::read_resolved(request_for(store, unknown), mutable_store));
  ASSERT_FALSE(none);
  EXPECT_TRUE(brel_storage::is_kind<es::AddressNotFound>(none.error()));
}

}  // namespace

}  // namespace read_test_cases
