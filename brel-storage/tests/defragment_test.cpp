// Fragment lists: entry rules, list validation, reassembly into buffers and the read
// pipeline's stages.
#include "brel-storage/tests/read_test_util.h"

#include "brel-storage/defragment.h"

namespace defragment_test_cases {

namespace {

using namespace read_test;
namespace read = brel_storage::read;
namespace defrag = brel_storage::defragment;
namespace fragment = brel_storage::fragment;
using brel_storage::FragmentListEntry;
using defrag::Span64;

std::vector<FragmentListEntry> entries_at(std::initializer_list<uint64_t> offsets) {
  std::vector<FragmentListEntry> out;
  uint8_t n = 1;
  for (uint64_t o : offsets) {
    FragmentListEntry e;
    e.hash[0] = n++;
    e.offset_content = o;
    out.push_back(e);
  }
  return out;
}

std::string text_of(const brel_storage::Error& e) { return e.to_string(); }

TEST(FragmentListRules, ChunkRangesAndOverlaps) {
  struct Case {
    std::vector<uint64_t> offsets;
    uint64_t content_end;
    size_t index;
    std::string error;  // empty: valid
  } cases[] = {
      {{0, 100, 100}, 300, 1, "fragment list chunk has zero size"},
      {{0, 100, 50}, 300, 1, "fragment list offset_content is not strictly increasing inside content window"},
      {{7}, 7, 0, "fragment list chunk has zero size"},
      {{7}, 6, 0, "fragment list offset_content is not strictly increasing inside content window"},
      {{0, 100, 200}, 300, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<FragmentListEntry> e;
    for (uint64_t o : c.offsets) e.push_back(FragmentListEntry{{1}, o});
    auto r = defrag::chunk_range(e, c.index, c.content_end);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
    }
  }
  auto e = entries_at({0, 100, 200});
  // A window touching no chunk, and one ending where a chunk starts.
  EXPECT_FALSE(*defrag::overlapping_entries(std::span(e).first(1), 100, Span64{100, 200}));
  auto two = defrag::overlapping_entries(e, 300, Span64{150, 250});
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, (std::pair<size_t, size_t>{1, 3}));
  EXPECT_EQ(defrag::intersect(Span64{100, 200}, Span64{150, 250}), (Span64{50, 100}));
  EXPECT_FALSE(defrag::intersect(Span64{0, 100}, Span64{100, 200}));
  // Every entry is validated, also outside the window.
  auto bad = entries_at({0, 100, 50});
  EXPECT_FALSE(defrag::overlapping_entries(bad, 300, Span64{0, 10}));
}

TEST(FragmentListRules, SublistChecks) {
  auto parent = entries_at({100})[0];
  const Span64 chunk{100, 300};
  struct Case {
    std::vector<uint64_t> sub_offsets;
    uint64_t sub_size;
    bool zero_parent;
    std::string error;
  } cases[] = {
      {{100, 200}, 200, true, "fragment list entry at content offset 100 has a zero hash"},
      {{}, 200, false, "fragment sublist at offset 100 is empty"},
      {{100}, 0, false, "fragment sublist at offset 100 expands to zero bytes"},
      {{101, 200}, 200, false, "fragment sublist starts at 101 but its parent entry places it at 100"},
      {{100, 200}, 199, false, "fragment sublist at content offset 100 expands to 199 bytes but its parent's list gives it 200"},
      {{100, 200}, 200, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<FragmentListEntry> sub;
    for (uint64_t o : c.sub_offsets) sub.push_back(FragmentListEntry{{1}, o});
    auto p = parent;
    if (c.zero_parent) p.hash = {};
    auto r = defrag::check_sublist(p, sub, c.sub_size, chunk);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
    }
  }
}

// Runs the leaf request producer and collects what it sent.
struct Sent {
  brel_storage::Result<void> result;
  std::vector<defrag::LeafRequest> requests;
};
asio::awaitable<Sent> produce(std::vector<FragmentListEntry> e, Span64 window, uint64_t total, uint64_t base,
                              size_t capacity, bool drop_receiver) {
  auto [tx, rx] = brel_base::sync::bounded_channel<defrag::LeafRequest>(capacity);
  if (drop_receiver) rx.reset();
  Sent out;
  out.result = co_await defrag::send_leaf_requests(e, window, tx, total, base, {});
  tx.reset();
  if (rx) {
    while (auto r = co_await rx.recv()) out.requests.push_back(*r);
  }
  co_return out;
}

TEST(SendLeafRequests, RequestsForOverlappingChunksAndEveryCheck) {
  auto e = entries_at({100, 200, 300});
  auto two = run(produce(e, Span64{150, 250}, 300, 100, 8, false));
  ASSERT_TRUE(two.result);
  ASSERT_EQ(two.requests.size(), 2u);
  EXPECT_EQ(two.requests[0].range_start, 50u);
  EXPECT_EQ(two.requests[0].range_end, 100u);
  EXPECT_EQ(two.requests[0].output_offset, 0u);
  EXPECT_EQ(two.requests[1].range_start, 0u);
  EXPECT_EQ(two.requests[1].range_end, 50u);
  EXPECT_EQ(two.requests[1].output_offset, 50u);
  EXPECT_EQ(two.requests[1].chunk_size, 100u);

  struct Case {
    std::vector<FragmentListEntry> entries;
    uint64_t total, base;
    std::string error;
  } cases[] = {
      {entries_at({0}), 262144, 0, ""},
      {entries_at({0}), 262145, 0, "fragment list chunk size 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {[] {
         auto z = entries_at({0, 100, 200});
         z[2].hash = {};
         return z;
       }(),
       300, 0, "fragment list entry 2 at content offset 200 has a zero hash"},
      {entries_at({0}), 20, ~uint64_t{0} - 9, "fragment list base_offset + total_content_size overflows u64"},
  };
  for (const auto& c : cases) {
    // The window [0, 10) touches only the first entry; later entries are checked anyway.
    auto r = run(produce(c.entries, Span64{0, 10}, c.total, c.base, 8, false));
    if (c.error.empty()) {
      EXPECT_TRUE(r.result);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(text_of(r.result.error()), c.error);
      if (c.base != 0) {
        EXPECT_TRUE(r.requests.empty());
      }
    }
  }
  // The consumer gone: success, nothing more is sent.
  auto gone = run(produce(e, Span64{100, 400}, 300, 100, 1, true));
  EXPECT_TRUE(gone.result);
}

TEST(Defragment, RefusesMalformedListsWithTheirMessages) {
  auto store = std::make_shared<MemoryStore>();
  struct Case {
    size_t payload;
    uint32_t size_payload;
    std::vector<uint64_t> offsets;
    std::string error;
  } cases[] = {
      {39, 39, {}, "Defragmenting malformed fragment list, size 39 is too small"},
      {80, 81, {0, 10}, "insufficient buffer"},
      {120, 120, {0, 100, 50}, "fragment list offset_content is not strictly increasing inside content window"},
  };
  for (const auto& c : cases) {
    Bytes payload = Bytes::allocate(c.payload);
    std::fill(payload.mutable_data(), payload.mutable_data() + c.payload, 1);
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      brel_storage::fragment_list::write_entry({payload.mutable_data(), payload.size()}, i, {1}, c.offsets[i]);
    }
    std::vector<uint8_t> out(300);
    read::FetchedFragment list{Fragment{1, c.size_payload, 300}, payload};
    auto r = run(defrag::defragment(request_for(store, Address{}), list, 0, 300, defrag::Destination{out, {}}, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
  }
  // A start past what 64 bits hold once the base is added.
  Bytes one = Bytes::allocate(40);
  brel_storage::fragment_list::write_entry({one.mutable_data(), 40}, 0, {1}, 10);
  std::vector<uint8_t> out(5);
  auto overflow = run(defrag::defragment(request_for(store, Address{}), read::FetchedFragment{Fragment{1, 40, 5}, one},
                                         ~uint64_t{0} - 5, ~uint64_t{0}, defrag::Destination{out, {}}, 0));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(text_of(overflow.error()), "fragment offset overflow");
}

TEST(Defragment, RangesAcrossEntriesAndAnOffsetBase) {
  auto store = std::make_shared<MemoryStore>();
  Bytes content = pattern(1000);
  Tree tree = store_tree(*store, {}, content, {100, 250, 600, 601, 900});
  struct Case {
    uint64_t start, end;
  } cases[] = {{0, 1000}, {100, 250}, {99, 101}, {250, 601}, {600, 601}, {950, 1000}, {5, 5}};
  for (const auto& c : cases) {
    auto got = run(read::read_immutable(request_for(store, tree.root), read::ReadRange{c.start, c.end}));
    ASSERT_TRUE(got);
    EXPECT_EQ(vec(got->span()), vec(content.span().subspan(c.start, c.end - c.start)));
  }

  // A list whose first entry sits at 4096 reads like one at 0; a list payload of 41 bytes
  // holds one entry (the last byte is ignored).
  auto leaf = make_leaf(content.span().first(300), {}, false);
  store->put({}, leaf.address, leaf.fragment, leaf.payload);
  Bytes payload = Bytes::allocate(41);
  brel_storage::fragment_list::write_entry({payload.mutable_data(), 41}, 0, leaf.address.hash, 4096);
  payload.mutable_data()[40] = 0xAB;
  std::vector<uint8_t> out(200);
  auto r = run(defrag::defragment(request_for(store, Address{}), read::FetchedFragment{Fragment{1, 41, 300}, payload},
                                  50, 250, defrag::Destination{out, {}}, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(out, vec(content.span().subspan(50, 200)));

  // A range longer than the destination is shortened to it.
  std::vector<uint8_t> short_out(10, 0);
  ASSERT_TRUE(run(defrag::defragment(request_for(store, Address{}),
                                     read::FetchedFragment{Fragment{1, 41, 300}, payload}, 0, 300,
                                     defrag::Destination{short_out, {}}, 0)));
  EXPECT_EQ(short_out, vec(content.span().first(10)));
}

// A chain of single-entry lists `levels` deep above one leaf.
Address chain(MemoryStore& store, const Bytes& content, int levels) {
  auto leaf = make_leaf(content.span(), {}, false);
  store.put({}, leaf.address, leaf.fragment, leaf.payload);
  auto hash = leaf.address.hash;
  for (int i = 0; i < levels; ++i) {
    auto list = make_list({{hash, 0}}, content.size(), {});
    store.put({}, list.address, list.fragment, list.payload);
    hash = list.address.hash;
  }
  return Address{hash, {}};
}

TEST(Defragment, DepthLimitIsTheSameForBuffersFilesAndStreams) {
  auto store = std::make_shared<MemoryStore>();
  Bytes content = pattern(64);
  // 17 lists: depths 0 to 16 are read; 18 lists put one at depth 17.
  auto ok = run(read::read_immutable(request_for(store, chain(*store, content, 17)), std::nullopt));
  ASSERT_TRUE(ok);
  EXPECT_EQ(vec(ok->span()), vec(content.span()));
  auto deep = run(read::read_immutable(request_for(store, chain(*store, content, 18)), std::nullopt));
  ASSERT_FALSE(deep);
  EXPECT_EQ(text_of(deep.error()), "defragment recursion depth exceeded");

  // The tree walk of the pipeline draws the line at the same depth.
  for (int levels : {17, 18}) {
    auto root = run(read::read_fragment(request_for(store, chain(*store, content, levels))));
    ASSERT_TRUE(root);
    auto [tx, rx] = brel_base::sync::bounded_channel<defrag::StreamItem>(16);
    auto r = run(defrag::read_pipeline(request_for(store, chain(*store, content, levels)), *root, 0, 64, tx));
    tx.reset();
    EXPECT_EQ(r.has_value(), levels == 17);
    if (!r) {
      EXPECT_EQ(text_of(r.error()), "fragment tree recursion depth exceeded 16");
    }
  }
}

TEST(Defragment, FirstFailureWinsAfterEveryLoadEnded) {
  auto store = std::make_shared<MemoryStore>();
  Bytes content = pattern(1000);
  Tree tree = store_tree(*store, {}, content, even_cuts(1000, 100));
  store->erase({}, tree.leaves[3].address);
  store->erase({}, tree.leaves[7].address);
  auto got = run(read::read_immutable(request_for(store, tree.root), std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_TRUE(brel_storage::is_kind<es::AddressNotFound>(got.error()));
  EXPECT_EQ(brel_storage::concurrency::global_budget()->available_permits(), brel_storage::concurrency::kBudgetPermits);
}

TEST(ContentBound, ASizeTheEntriesDoNotBearOutIsRefusedBeforeAllocating) {
  auto store = std::make_shared<MemoryStore>();
  auto leaf = make_leaf(pattern(100).span(), {}, false);
  store->put({}, leaf.address, leaf.fragment, leaf.payload);
  // One entry claiming a petabyte: the entry must then name a sublist of that size.
  auto list = make_list({{leaf.address.hash, 0}}, uint64_t{1} << 50, {});
  store->put({}, list.address, list.fragment, list.payload);
  auto got = run(read::read_immutable(request_for(store, list.address), std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(text_of(got.error()), "leaf fragment content size 100 does not match expected 1125899906842624");
}

// Collects an ordered stream until it ends.
struct Streamed {
  brel_storage::Result<void> result;
  std::vector<uint8_t> bytes;
  std::vector<std::string> errors;
  size_t items = 0;
};
asio::awaitable<Streamed> stream_all(read::ReadRequest request, read::FetchedFragment root, uint64_t begin,
                                     uint64_t end) {
  auto [tx, rx] = brel_base::sync::bounded_channel<defrag::StreamItem>(4);
  auto pipeline = rt::spawn(rt::worker_handle(), defrag::read_pipeline(request, root, begin, end, std::move(tx)));
  Streamed out;
  while (auto item = co_await rx.recv()) {
    ++out.items;
    if (*item) {
      out.bytes.insert(out.bytes.end(), (*item)->data(), (*item)->data() + (*item)->size());
    } else {
      out.errors.push_back(item->error().to_string());
    }
  }
  auto joined = co_await pipeline.join();
  out.result = std::move(*joined);
  co_return out;
}

TEST(ReadPipeline, OrderedStreamOfANestedTree) {
  auto store = std::make_shared<MemoryStore>();
  Bytes content = pattern(50000);
  // Leaves of 1000 bytes under lists of 4 entries: three levels of lists.
  Tree tree = store_tree(*store, {}, content, even_cuts(50000, 1000), 4, true);
  auto root = run(read::read_fragment(request_for(store, tree.root)));
  ASSERT_TRUE(root);
  for (auto [b, e] : {std::pair<uint64_t, uint64_t>{0, 50000}, {1500, 33333}, {49999, 50000}, {7, 7}}) {
    auto s = run(stream_all(request_for(store, tree.root), *root, b, e));
    ASSERT_TRUE(s.result) << s.result.error().to_string();
    EXPECT_EQ(s.bytes, vec(content.span().subspan(b, e - b)));
    EXPECT_TRUE(s.errors.empty());
  }
  // A missing leaf in the middle: the bytes before it, then the failure.
  store->erase({}, tree.leaves[20].address);
  auto broken = run(stream_all(request_for(store, tree.root), *root, 0, 50000));
  ASSERT_FALSE(broken.result);
  EXPECT_TRUE(brel_storage::is_kind<es::AddressNotFound>(broken.result.error()));
  EXPECT_EQ(broken.bytes, vec(content.span().first(20000)));
}

TEST(ReadPipeline, LoadedLeavesMustMatchTheirChunks) {
  auto store = std::make_shared<MemoryStore>();
  Bytes content = pattern(300);
  auto short_leaf = make_leaf(content.span().first(99), {}, false);  // one byte short of its chunk
  store->put({}, short_leaf.address, short_leaf.fragment, short_leaf.payload);
  auto leaf2 = make_leaf(content.span().subspan(100, 200), {}, false);
  store->put({}, leaf2.address, leaf2.fragment, leaf2.payload);
  auto list = make_list({{short_leaf.address.hash, 0}, {leaf2.address.hash, 100}}, 300, {});
  store->put({}, list.address, list.fragment, list.payload);
  auto root = run(read::read_fragment(request_for(store, list.address)));
  auto s = run(stream_all(request_for(store, list.address), *root, 0, 300));
  ASSERT_FALSE(s.result);
  EXPECT_EQ(text_of(s.result.error()), "leaf fragment content size 99 does not match expected 100");
}

}  // namespace

}  // namespace defragment_test_cases
