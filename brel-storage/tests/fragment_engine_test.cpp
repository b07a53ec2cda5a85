// Buffer writes through the fragment engine: one fragment or chunks and a fragment list,
// lists split into sub-lists, address-only writes, failures of chunk stores and resolved
// writes.
#include <gtest/gtest.h>

#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/test_support/content.h"
#include "brel-base/test_support/run.h"
#include "brel-storage/compress.h"
#include "brel-storage/fragment_engine.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/write.h"
#include "write_test_util.h"

namespace fragment_engine_test_cases {

namespace {

namespace rt = brel_base::runtime;
namespace write = brel_storage::write;
namespace fragment_list = brel_storage::fragment_list;
using brel_storage::Address;
using brel_storage::Bytes;
using brel_storage::Fragment;
using brel_storage::Partition;
using write_test::FakeRemote;
using write_test::MemoryStore;

using brel_base::test_support::run;

Bytes random_bytes(size_t n, uint32_t seed) { return Bytes::copy_of(brel_base::test_support::random_bytes(n, seed)); }

const Partition kPartition{7};
const brel_storage::fragment::Context kContext{1, 2, 3};

write::WriteRequest request(std::shared_ptr<MemoryStore> store, Bytes content,
                            write::WriteOptions options = {}) {
  write::WriteRequest r;
  r.options = options;
  r.store = std::move(store);
  r.content = std::move(content);
  r.partition = kPartition;
  r.context = kContext;
  return r;
}

class FragmentEngine : public testing::Test {
 protected:
  void SetUp() override { brel_storage::compress::set_mode(1); }  // payloads stored as given
};

std::vector<fragment_list::FragmentListEntry> entries_of(const MemoryStore::Entry& e) {
  std::vector<fragment_list::FragmentListEntry> out;
  for (size_t i = 0; i < fragment_list::entry_count(e.payload->size()); ++i) {
    out.push_back(fragment_list::read_entry(e.payload->span(), i));
  }
  return out;
}

TEST_F(FragmentEngine, OneFragmentUpToTheThresholdAListAbove) {
  auto store = std::make_shared<MemoryStore>();
  Bytes one = random_bytes(262144, 1);
  auto r = run(write::write_buffer(request(store, one)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->address.hash, brel_storage::hash::blake3(one.span()));
  EXPECT_EQ(r->address.context, kContext);
  EXPECT_EQ(r->size, 262144u);
  EXPECT_TRUE(r->payload_local);
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->find(kPartition, r->address)->fragment, (Fragment{0, 262144, 262144}));

  Bytes two = random_bytes(262145, 2);
  auto l = run(write::write_buffer(request(store, two)));
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  auto top = store->find(kPartition, l->address);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->fragment.flags, 0x1u);
  EXPECT_EQ(top->fragment.size_content, 262145u);
  const auto entries = entries_of(*top);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].offset_content, 0u);
  uint64_t covered = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].offset_content : 262145;
    auto chunk = store->find(kPartition, Address{entries[i].hash, kContext});
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->fragment.size_content, end - entries[i].offset_content);
    EXPECT_TRUE(std::equal(chunk->payload->span().begin(), chunk->payload->span().end(),
                           two.data() + entries[i].offset_content));
    covered += chunk->fragment.size_content;
  }
  EXPECT_EQ(covered, 262145u);
}

// Fixed chunks of 131072: entries in content order whatever order the tasks finish in,
// offsets little-endian, and option bits on every header.
TEST_F(FragmentEngine, FixedChunksAndHeaderBits) {
  auto store = std::make_shared<MemoryStore>();
  write::WriteOptions options;
  options.set_fixed_size_chunk(131072);
  options.header_bit17 = 1;
  options.local_cache = 1;
  Bytes content = random_bytes(262145, 3);
  auto r = run(write::write_buffer(request(store, content, options)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto top = store->find(kPartition, r->address);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->fragment, (Fragment{0x30001, 120, 262145}));
  const auto entries = entries_of(*top);
  ASSERT_EQ(entries.size(), 3u);
  const uint64_t offsets[] = {0, 131072, 262144};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].offset_content, offsets[i]);
    const uint64_t len = i < 2 ? 131072 : 1;
    EXPECT_EQ(entries[i].hash,
              brel_storage::hash::blake3(content.span().subspan(offsets[i], len)));
    EXPECT_EQ(store->find(kPartition, Address{entries[i].hash, kContext})->fragment,
              (Fragment{0x30000, static_cast<uint32_t>(len), len}));
  }
  // The entry of the chunk at 131072 ends with its offset, little-endian.
  const uint8_t* e1 = top->payload->data() + 40 + 32;
  EXPECT_EQ(std::vector<uint8_t>(e1, e1 + 8), (std::vector<uint8_t>{0, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(store->entries.size(), 4u);
}

// 6554 chunks: sub-lists of 6553 and 1 entries under a top list of 2; the same address
// when only addressed, and nothing stored then.
TEST_F(FragmentEngine, LongListsSplitIntoSubLists) {
  write::WriteOptions options;
  options.set_fixed_size_chunk(41);
  options.local_cache = 1;
  const uint64_t length = 6554 * 41;
  Bytes content = random_bytes(length, 4);

  auto store = std::make_shared<MemoryStore>();
  auto r = run(write::write_buffer(request(store, content, options)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto top = store->find(kPartition, r->address);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->fragment, (Fragment{0x10001, 80, length}));
  const auto subs = entries_of(*top);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].offset_content, 0u);
  EXPECT_EQ(subs[1].offset_content, 6553u * 41);
  auto first = store->find(kPartition, Address{subs[0].hash, kContext});
  auto second = store->find(kPartition, Address{subs[1].hash, kContext});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fragment, (Fragment{0x10001, 262120, 6553u * 41}));
  EXPECT_EQ(second->fragment, (Fragment{0x10001, 40, 41}));
  EXPECT_EQ(entries_of(*second)[0].offset_content, 6553u * 41);
  EXPECT_EQ(entries_of(*first)[6552].offset_content, 6552u * 41);

  options.address_only = 1;
  auto empty = std::make_shared<MemoryStore>();
  auto a = run(write::write_buffer(request(empty, content, options)));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->address, r->address);
  EXPECT_FALSE(a->payload_local || a->durable || a->deduplicated || a->published_remote);
  EXPECT_EQ(empty->stores, 0);
}

TEST_F(FragmentEngine, AddressOnlyStoresNothingAndMatchesAStore) {
  for (size_t n : {size_t{0}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    Bytes content = random_bytes(n, 5);
    write::WriteOptions options;
    options.address_only = 1;
    auto empty = std::make_shared<MemoryStore>();
    auto a = run(write::write_buffer(request(empty, content, options)));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(empty->stores, 0);
    EXPECT_EQ(a->size, n);
    if (n == 0) {
      EXPECT_EQ(a->address.hash, brel_storage::hash::blake3(std::span<const uint8_t>()));
      continue;
    }
    auto store = std::make_shared<MemoryStore>();
    auto s = run(write::write_buffer(request(store, content)));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(a->address, s->address);
  }
}

// A failing chunk store fails the write after the other chunks ended; no list is stored.
// An empty buffer is refused by the fragment store.
TEST_F(FragmentEngine, FailuresOfChunksAndEmptyContent) {
  auto store = std::make_shared<MemoryStore>();
  store->refuse = [](const Fragment& f) { return f.size_content == 1; };
  write::WriteOptions options;
  options.set_fixed_size_chunk(100000);
  auto r = run(write::write_buffer(request(store, random_bytes(300001, 6), options)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(brel_storage::is_kind<brel_error_set::NotFound>(r.error())) << r.error().to_string();
  EXPECT_NE(r.error().debug_string().find("store put failed"), std::string::npos);
  EXPECT_EQ(store->stores, 3);  // the three other chunks, no list
  for (const auto& [key, e] : store->entries) EXPECT_FALSE(e.fragment.is_list());

  auto e = run(write::write_buffer(request(store, Bytes::allocate(0))));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "zero size or zero hash buffers can not be stored");
  EXPECT_EQ(write::writes_in_progress(), 0u);
}

TEST_F(FragmentEngine, CollectorWithoutChunksFails) {
  auto r = run([]() -> asio::awaitable<brel_storage::Result<brel_storage::fragment_engine::EngineResult>> {
    brel_storage::fragment_engine::CollectorState state;
    auto target = std::make_shared<brel_storage::fragment_engine::Target>();
    co_return co_await brel_storage::fragment_engine::collect(state, 0, target, 0, nullptr);
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no chunks were written for 0 bytes of content");
}

// The resolve key goes with the top fragment only through a remote, and only when every
// chunk reached it.
TEST_F(FragmentEngine, ResolvedWrites) {
  const brel_storage::fragment::Hash key{9, 9, 9};
  struct Case {
    size_t length;
    bool remote;
    bool remote_fails;
    bool published;
  };
  const Case cases[] = {
      {1000, false, false, false}, {1000, true, false, true},     {600000, false, false, false},
      {600000, true, false, true}, {600000, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " remote " << c.remote << " fails " << c.remote_fails);
    auto store = std::make_shared<MemoryStore>();
    auto remote = FakeRemote::make();
    remote->put_fails = c.remote_fails;
    auto req = request(store, random_bytes(c.length, 8));
    if (c.remote) req.remote = remote;
    auto r = run(write::write_resolved(std::move(req), key));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->published_remote, c.published);
    EXPECT_EQ(r->durable, c.remote && !c.remote_fails);
    // A list over chunks that did not all reach the server goes without the key.
    EXPECT_EQ(remote->put_resolveds, c.published ? 1 : 0);
  }
}

// Uploading a stored fragment sends its stored form once and marks the local entry
// durable; what the store lacks is refused.
TEST(UploadFragment, UploadsOnceAndRefusesWhatIsNotHeld) {
  brel_storage::compress::set_mode(4);
  auto store = std::make_shared<MemoryStore>();
  auto remote = FakeRemote::make();
  Bytes content = Bytes::copy_of(std::string(50000, 'x'));
  auto stored = run(write::write_buffer(request(store, content)));
  ASSERT_TRUE(stored.has_value());
  const auto before = *store->find(kPartition, stored->address);
  EXPECT_TRUE(before.fragment.is_compressed());

  for (int round = 0; round < 2; ++round) {
    auto u = run(write::upload_fragment(store, kPartition, stored->address, remote, nullptr));
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    EXPECT_EQ(u->already_durable, round == 1);
    EXPECT_TRUE(u->durable);
    EXPECT_EQ(remote->puts, 1);
  }
  const auto after = *store->find(kPartition, stored->address);
  EXPECT_EQ(after.fragment.flags, before.fragment.flags | 0x40000u);
  EXPECT_EQ(after.payload->span().size(), before.payload->span().size());

  Address unknown{{1}, kContext};
  auto a = run(write::upload_fragment(store, kPartition, unknown, remote, nullptr));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(brel_storage::is_kind<brel_error_set::AddressNotFound>(a.error()));
  Address bare{{2}, kContext};
  store->entries[{kPartition, bare}] = MemoryStore::Entry{Fragment{0, 10, 10}, std::nullopt};
  auto p = run(write::upload_fragment(store, kPartition, bare, remote, nullptr));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(brel_storage::is_kind<brel_error_set::PayloadNotFound>(p.error()));
}

TEST(WriteGauge, CountsAndKeepsItsHighWaterMark) {
  const uint64_t before = write::writes_in_progress();
  {
    write::WriteGauge a, b, c;
    {
      write::WriteGauge d;
      EXPECT_EQ(write::writes_in_progress(), before + 4);
    }
    write::WriteGauge inactive(false);
    EXPECT_EQ(write::writes_in_progress(), before + 3);
  }
  EXPECT_EQ(write::writes_in_progress(), before);
  EXPECT_GE(write::writes_in_progress_high_water(), before + 4);
}

TEST(WriteOptions, FixedChunkSizeIsCappedAndFlagsFollowTheOptions) {
  write::WriteOptions o;
  EXPECT_EQ(o.set_fixed_size_chunk(1000000).fixed_size_chunk, 262144u);
  EXPECT_EQ(o.set_fixed_size_chunk(4096).fixed_size_chunk, 4096u);
  EXPECT_EQ(o.header_flags(), 0u);
  o.local_cache = 1;
  EXPECT_EQ(o.header_flags(), 0x10000u);
  o.header_bit17 = 1;
  EXPECT_EQ(o.header_flags(), 0x30000u);
}

}  // namespace

}  // namespace fragment_engine_test_cases
