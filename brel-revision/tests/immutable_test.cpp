// The revision layer's immutable content access: reads into shared buffers, caller
// buffers, files and fixed-size records, and content writes, with the error set and the
// context frames the revision logic sees.
#include "brel-storage/tests/read_test_util.h"
#include "brel-storage/tests/write_test_util.h"

#include <gmock/gmock.h>

#include "brel-revision/immutable.h"
#include "brel-storage/write_tracker.h"

namespace immutable_test_cases {

namespace {

using namespace read_test;
namespace im = brel_revision::immutable;
namespace read = brel_storage::read;
using im::ReadRange;
using testing::HasSubstr;

const Partition kPartition = {7, 7, 7};
const brel_storage::fragment::Context kContext = {1, 2, 3};

template <class T>
std::string_view newest_frame(const im::Result<T>& r) {
  return r.error().trace.locations.back().context.view();
}

struct Fixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<write_test::FakeRemote> remote = write_test::FakeRemote::make();
  int sessions_made = 0;
  std::shared_ptr<brel_storage::FragmentWriteCounts> counts = std::make_shared<brel_storage::FragmentWriteCounts>();

  // A repository over the store, with the fake remote when asked.
  im::RepositoryRef repository(bool with_remote = false, bool local_only = false) {
    im::Repository::SessionFactory factory;
    if (with_remote) {
      factory = [this]() -> brel_storage::RemoteSessionSlotRef {
        ++sessions_made;
        return remote;
      };
    }
    auto r = std::make_shared<im::Repository>(store, kPartition, std::move(factory), local_only,
                                              [this] { return counts; });
    r->retry_sleep = no_sleep();
    return r;
  }

  StoredLeaf leaf(std::span<const uint8_t> content, bool compress) {
    auto l = make_leaf(content, kContext, compress);
    store->put(kPartition, l.address, l.fragment, l.payload);
    return l;
  }
};

TEST(ImmutableRead, DataOfLeavesAndListsWithRangesAndLimits) {
  Fixture f;
  Bytes content = pattern(300000);
  Tree tree = store_tree(*f.store, kPartition, content, even_cuts(300000, 40000), 3, true, kContext);
  StoredLeaf plain = f.leaf(content.span().first(15), false);
  StoredLeaf packed = f.leaf(content.span().first(9000), true);
  ASSERT_TRUE(packed.fragment.is_compressed());

  struct Case {
    const char* name;
    Address address;
    uint64_t size;
    std::optional<ReadRange> range;
    std::optional<uint64_t> limit;
    uint64_t start, end;  // expected bytes of the content
  } cases[] = {
      {"plain whole", plain.address, 15, std::nullopt, std::nullopt, 0, 15},
      {"plain range past end", plain.address, 15, ReadRange{10, 20}, std::nullopt, 10, 15},
      {"plain start past end", plain.address, 15, ReadRange{30, 40}, std::nullopt, 15, 15},
      {"packed range, limit equal", packed.address, 9000, ReadRange{100, 8000}, 9000, 100, 8000},
      {"list across nested lists", tree.root, 300000, ReadRange{39999, 160001}, 300000, 39999, 160001},
      {"list whole", tree.root, 300000, std::nullopt, std::nullopt, 0, 300000},
  };
  auto repo = f.repository();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(im::read_data(repo, c.address, c.range, c.limit, read::ReadOptions::standard()));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(vec(got->span()), vec(content.span().subspan(c.start, c.end - c.start)));
  }

  // One byte under the content's size: Oversized with the reader's frame.
  for (Address a : {packed.address, tree.root}) {
    const uint64_t size = a == tree.root ? 300000 : 9000;
    auto over = run(im::read_data(repo, a, std::nullopt, size - 1, read::ReadOptions::standard()));
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().inner.is<es::Oversized>());
    EXPECT_THAT(over.error().to_string(),
                HasSubstr(fmt::format("fragment size_content {} exceeds caller-supplied max {}", size, size - 1)));
    EXPECT_EQ(newest_frame(over), "reading immutable data");
  }
}

TEST(ImmutableRead, FailuresKeepTheirKindInTheRevisionSet) {
  Fixture f;
  Address missing{{9, 9}, kContext};
  auto repo = f.repository();
  auto data = run(im::read_data(repo, missing, std::nullopt, std::nullopt, read::ReadOptions::standard()));
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().inner.is<es::AddressNotFound>());
  EXPECT_EQ(newest_frame(data), "reading immutable data");

  std::vector<uint8_t> dest(4);
  auto exact = run(im::read_exact(repo, missing, std::nullopt, std::nullopt, read::ReadOptions::standard(), dest));
  ASSERT_FALSE(exact);
  EXPECT_TRUE(exact.error().inner.is<es::AddressNotFound>());
  EXPECT_EQ(newest_frame(exact), "reading immutable data");
}

TEST(ImmutableRead, ExactIntoCallerBuffers) {
  Fixture f;
  Bytes content = pattern(300000, 3);
  Tree tree = store_tree(*f.store, kPartition, content, even_cuts(300000, 40000), 3, true, kContext);
  StoredLeaf plain = f.leaf(content.span().first(5000), false);
  StoredLeaf packed = f.leaf(content.span().first(9000), true);
  ASSERT_TRUE(packed.fragment.is_compressed());

  struct Case {
    const char* name;
    Address address;
    std::optional<ReadRange> range;
    uint64_t start, end;
    uint32_t root_flags;
  } cases[] = {
      {"plain", plain.address, ReadRange{100, 4100}, 100, 4100, 0},
      {"compressed, only the range", packed.address, ReadRange{8000, 9500}, 8000, 9000, packed.fragment.flags},
      {"list", tree.root, ReadRange{1, 299999}, 1, 299999, brel_storage::fragment::FRAGMENT_LIST},
  };
  auto repo = f.repository();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dest(c.end - c.start);
    auto got = run(im::read_exact(repo, c.address, c.range, std::nullopt, read::ReadOptions::standard(), dest));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->flags & 0xFF, c.root_flags & 0xFF);
    EXPECT_EQ(dest, vec(content.span().subspan(c.start, c.end - c.start)));

    // A slice one byte longer than the range is refused and nothing is written.
    std::vector<uint8_t> longer(dest.size() + 1, 0xAB);
    auto refused =
        run(im::read_exact(repo, c.address, c.range, std::nullopt, read::ReadOptions::standard(), longer));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(),
                HasSubstr(fmt::format("unexpected size: slice {} vs range {}", longer.size(), dest.size())));
    EXPECT_EQ(newest_frame(refused), "reading immutable data");
    EXPECT_EQ(longer, std::vector<uint8_t>(longer.size(), 0xAB));
  }

  // A range that is empty once cut to the content succeeds and leaves the buffer alone,
  // whatever its length.
  std::vector<uint8_t> untouched(8, 0xCD);
  for (Address a : {plain.address, tree.root}) {
    auto empty =
        run(im::read_exact(repo, a, ReadRange{400000, 400010}, std::nullopt, read::ReadOptions::standard(), untouched));
    ASSERT_TRUE(empty) << empty.error().to_string();
  }
  EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xCD));
}

TEST(ImmutableRead, ExactReportsDamagedLeaves) {
  Fixture f;
  Bytes content = pattern(9000, 5);
  auto repo = f.repository();
  read::ReadOptions o = read::ReadOptions::standard();
  o.verify = false;

  // A compressed payload that does not decompress.
  StoredLeaf packed = make_leaf(content.span(), kContext, true);
  ASSERT_TRUE(packed.fragment.is_compressed());
  Bytes garbage = Bytes::allocate(packed.payload.size());
  std::memset(garbage.mutable_data(), 0x5A, garbage.size());
  f.store->put(kPartition, packed.address, packed.fragment, garbage);
  std::vector<uint8_t> dest(9000);
  auto broken = run(im::read_exact(repo, packed.address, std::nullopt, std::nullopt, o, dest));
  ASSERT_FALSE(broken);
  const auto& frames = broken.error().trace.locations;
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].context.view(), "decompress failed");
  EXPECT_EQ(frames.back().context.view(), "reading immutable data");

  // A plain leaf whose payload holds fewer bytes than its header claims.
  StoredLeaf plain = make_leaf(content.span(), kContext, false);
  f.store->put(kPartition, plain.address, plain.fragment, plain.payload.slice(0, 8000));
  auto short_leaf = run(im::read_exact(repo, plain.address, std::nullopt, std::nullopt, o, dest));
  ASSERT_FALSE(short_leaf);
  EXPECT_THAT(short_leaf.error().to_string(), HasSubstr("unexpected size: slice 9000 vs buffer 8000"));
}

TEST(ImmutableRead, RecordsOfFixedSize) {
  Fixture f;
  auto repo = f.repository();
  Bytes content = pattern(65, 9);

  // The empty address is 64 zero bytes and nothing is read.
  auto zero = run(im::read_record(repo, Address{{}, kContext}, read::ReadOptions::standard(), 64));
  ASSERT_TRUE(zero);
  EXPECT_EQ(vec(zero->span()), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(f.store->gets, 0);

  struct Case {
    size_t stored;
    const char* error;  // none: the record is the stored bytes
  } cases[] = {
      {64, nullptr},
      {65, "fragment size_content 65 exceeds caller-supplied max 64"},
      {63, "unexpected size: slice 64 vs range 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    StoredLeaf l = f.leaf(content.span().first(c.stored), false);
    auto got = run(im::read_record(repo, l.address, read::ReadOptions::standard(), 64));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(vec(got->span()), vec(content.span().first(64)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().to_string(), HasSubstr(c.error));
      EXPECT_EQ(newest_frame(got), "reading immutable data");
    }
  }
  auto over = run(im::read_record(repo, f.leaf(content.span(), false).address, read::ReadOptions::standard(), 64));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().inner.is<es::Oversized>());
}

TEST(ImmutableWrite, LeafOrListAndRoundTrip) {
  Fixture f;
  auto repo = f.repository();
  struct Case {
    size_t size;
    bool list;
    uint64_t fixed_chunk;
  } cases[] = {{262144, false, 0}, {262145, true, 0}, {600000, true, im::kStateBlockChunkSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes content = pattern(c.size, static_cast<uint32_t>(c.size));
    im::WriteOptions o;
    o.set_fixed_size_chunk(c.fixed_chunk);
    const size_t before = f.store->store_count();
    auto written = run(im::write_content(o, repo, content, kContext));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->size, c.size);
    EXPECT_EQ(written->address.context, kContext);
    auto root = f.store->find(kPartition, written->address);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fragment.is_list(), c.list);
    if (c.list) {
      EXPECT_GE(f.store->store_count() - before, 3u);  // at least two chunks and the list
    } else {
      EXPECT_EQ(f.store->store_count() - before, 1u);
    }

    auto back = run(im::read_data(repo, written->address, std::nullopt, std::nullopt, read::ReadOptions::standard()));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(vec(back->span()), vec(content.span()));
  }
  EXPECT_GT(f.counts->fragmentsProduced.load(), 0u);

  // A record goes in as content of exactly its length and reads back as the record.
  Bytes record = pattern(320, 4);
  auto stored = run(im::store_record(im::WriteOptions{}, repo, record, kContext));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->size, 320u);
  auto loaded = run(im::read_record(repo, stored->address, read::ReadOptions::standard(), 320));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(vec(loaded->span()), vec(record.span()));
}

TEST(ImmutableWrite, SessionOnlyWhenTheOptionsAskForIt) {
  Fixture f;
  auto repo = f.repository(true);
  Bytes content = pattern(1000, 11);

  auto local = run(im::write_content(im::WriteOptions{}, repo, content, kContext));
  ASSERT_TRUE(local);
  EXPECT_EQ(f.remote->puts, 0);
  EXPECT_FALSE(local->durable);
  EXPECT_EQ(f.sessions_made, 0);

  im::WriteOptions remote = im::release_options(*repo);
  EXPECT_EQ(remote.use_remote, 1);
  EXPECT_EQ(remote.local_cache, 0);
  EXPECT_EQ(remote.fixed_size_chunk, 0u);
  auto uploaded = run(im::write_content(remote, repo, pattern(2000, 12), kContext));
  ASSERT_TRUE(uploaded) << uploaded.error().to_string();
  EXPECT_EQ(f.remote->puts, 1);
  EXPECT_TRUE(uploaded->durable);

  // The session handle is made once and kept.
  ASSERT_TRUE(run(im::write_content(remote, repo, pattern(3000, 13), kContext)));
  EXPECT_EQ(im::store_handle(*repo), f.remote);
  EXPECT_EQ(f.sessions_made, 1);

  // A repository that keeps its writes local.
  EXPECT_EQ(im::release_options(*f.repository(true, true)).use_remote, 0);
  const auto block = im::state_block_options(true);
  EXPECT_EQ(block.fixed_size_chunk, im::kStateBlockChunkSize);
  EXPECT_EQ(block.local_cache, 1);
  EXPECT_EQ(block.use_remote, 1);
  EXPECT_EQ(im::state_block_options(false).use_remote, 0);
}

TEST(ImmutableWrite, ObserverHearsOfEveryFragment) {
  struct Observer : brel_storage::FragmentObserver {
    std::atomic<int> fragments{0};
    void fragment_written(const Fragment&, bool) override { ++fragments; }
  };
  Fixture f;
  auto observer = std::make_shared<Observer>();
  auto tracker = brel_storage::WriteTracker::new_shared(observer);
  auto written = run(im::write_content(im::state_block_options(false), f.repository(), pattern(600000, 2), kContext,
                                       tracker));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(run(brel_storage::WriteTracker::await_all(std::move(tracker))));
  EXPECT_EQ(observer->fragments.load(), 4);  // three chunks and the list
}

TEST(ImmutableWrite, FailureCarriesTheWriterFrame) {
  Fixture f;
  auto failed = run(im::write_content(im::WriteOptions{}, f.repository(), Bytes::allocate(0), kContext));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("zero size or zero hash buffers can not be stored"));
  EXPECT_EQ(newest_frame(failed), "writing immutable content");
}

TEST(ImmutableRead, IntoFilesThroughTheRevisionTemporaryName) {
  Fixture f;
  TempDir dir;
  Bytes content = pattern(300000, 21);
  Tree tree = store_tree(*f.store, kPartition, content, even_cuts(300000, 70000), 6553, false, kContext);
  auto repo = f.repository();

  const auto target = dir.path() / "a.txt";
  auto got = run(im::read_to_file(repo, tree.root, ReadRange{5, 250000}, read::ReadOptions::standard(), target));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->first.is_list());
  EXPECT_TRUE(got->second.written);
  EXPECT_EQ(read_file(target), vec(content.span().subspan(5, 249995)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.txt.~breltemp"));

  // With the temporary name taken by a directory the read fails, with the reader's frame,
  // unless it writes the target in place.
  const auto blocked = dir.path() / "b.txt";
  std::filesystem::create_directories(dir.path() / "b.txt.~breltemp");
  auto refused = run(im::read_to_file(repo, tree.root, std::nullopt, read::ReadOptions::standard(), blocked));
  ASSERT_FALSE(refused);
  EXPECT_EQ(newest_frame(refused), "reading immutable data");
  EXPECT_FALSE(std::filesystem::exists(blocked));

  read::ReadOptions in_place = read::ReadOptions::standard();
  in_place.write_in_place = true;
  auto direct = run(im::read_to_file(repo, tree.root, std::nullopt, in_place, blocked));
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(read_file(blocked), vec(content.span()));
}

}  // namespace

}  // namespace immutable_test_cases
