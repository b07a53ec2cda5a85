// Comparing working files with content stored by the write path: the quick decision,
// single-fragment and fragment-list content, changed, truncated and extended files, files
// that cannot be read, and stored lists that cannot be walked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/run.h"
#include "brel-storage/chunker.h"
#include "brel-storage/compare.h"
#include "brel-storage/compress.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/read.h"
#include "brel-storage/write.h"
#include "local_store_test_util.h"
#include "read_test_util.h"
#include "write_test_util.h"

namespace compare_test_cases {

namespace {

namespace rt = brel_base::runtime;
namespace write = brel_storage::write;
namespace content = brel_storage::content;
using brel_storage::Address;
using brel_storage::Bytes;
using brel_storage::ImmutableStoreRef;
using brel_storage::Partition;
using content::CompareOutcome;
using content::FileHashCache;
using write::FileComparison;

using brel_base::test_support::run;

const Partition kPartition{7};
const brel_storage::fragment::Context kContext{1, 2, 3};

// Alternating runs of 50,000 random and repetitive bytes.
std::vector<uint8_t> mixed_bytes(size_t n, uint32_t seed) { return write_test::mixed_bytes(n, seed, 50000); }

// Every read the comparison makes of the file.
struct Reads {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

  std::function<void(uint64_t, uint64_t)> observer() {
    return [this](uint64_t offset, uint64_t length) {
      std::lock_guard lock(mutex);
      ranges.emplace_back(offset, length);
    };
  }
  uint64_t total() {
    std::lock_guard lock(mutex);
    uint64_t n = 0;
    for (auto& r : ranges) n += r.second;
    return n;
  }
  // No byte was read twice.
  bool disjoint() {
    std::lock_guard lock(mutex);
    auto sorted = ranges;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i - 1].first + sorted[i - 1].second > sorted[i].first) return false;
    }
    return true;
  }
};

class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brel_storage::compress::set_mode(4);
    auto opened = run(brel_storage::local::LocalImmutableStore::open(dir_.path() / "store",
                                                                      brel_storage::local::StoreSettings{}));
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
    root_ = dir_.path() / "tree";
    std::filesystem::create_directories(root_);
  }

  std::filesystem::path file(const std::string& name) const { return root_ / name; }

  void put_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    local_store_test::write_file(file(name), bytes);
  }

  // Stores the file as the write path does and gives its address and size.
  std::pair<Address, uint64_t> store_file(const std::string& name, ImmutableStoreRef store = nullptr,
                                          uint64_t fixed_chunk = 0) {
    write::FileWriteRequest request;
    request.store = store ? store : store_;
    request.path = file(name);
    request.partition = kPartition;
    request.context = kContext;
    if (fixed_chunk != 0) request.options.set_fixed_size_chunk(fixed_chunk);
    auto written = run(write::write_file(std::move(request)));
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    return {written->address, written->size};
  }

  brel_error_set::Result<FileComparison, brel_storage::StorageError> compare(
      const std::string& name, const Address& address, uint64_t size,
      std::shared_ptr<FileHashCache> cache = nullptr, Reads* reads = nullptr,
      ImmutableStoreRef store = nullptr) {
    write::CompareRequest request;
    request.root = root_;
    request.path = name;
    request.store = store ? store : store_;
    request.partition = kPartition;
    request.cache = std::move(cache);
    request.address = address;
    request.size = size;
    if (reads != nullptr) request.read_observer = reads->observer();
    return run(write::compare_file_with_stored(std::move(request)));
  }

  FileComparison compare_ok(const std::string& name, const Address& address, uint64_t size,
                            std::shared_ptr<FileHashCache> cache = nullptr, Reads* reads = nullptr,
                            ImmutableStoreRef store = nullptr) {
    auto r = compare(name, address, size, std::move(cache), reads, std::move(store));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(FileComparison::Unreadable);
  }

  local_store_test::TempDir dir_;
  std::shared_ptr<brel_storage::local::LocalImmutableStore> store_;
  std::filesystem::path root_;
};

TEST(CompareResult, DecidesFromSizesAndTheCachedHash) {
  Address stored;
  stored.hash[0] = 9;
  const Address zero{};
  brel_storage::fragment::Hash other{};
  other[0] = 8;
  struct Case {
    const char* name;
    Address address;
    uint64_t stored_size, file_size;
    std::optional<brel_storage::fragment::Hash> cached;
    CompareOutcome expected;
  };
  const Case cases[] = {
      {"sizes differ", stored, 10, 11, stored.hash, CompareOutcome::Differs},
      {"empty against zero", zero, 0, 0, std::nullopt, CompareOutcome::Equal},
      {"empty against a hash", stored, 0, 0, std::nullopt, CompareOutcome::Differs},
      {"content against zero", zero, 5, 5, std::nullopt, CompareOutcome::Differs},
      {"nothing cached", stored, 100, 100, std::nullopt, CompareOutcome::Undecided},
      {"cached and equal", stored, 32768, 32768, stored.hash, CompareOutcome::Equal},
      {"cached and different", stored, 32768, 32768, other, CompareOutcome::Differs},
      {"too large for the cache", stored, 32769, 32769, stored.hash, CompareOutcome::Undecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHashCache cache;
    if (c.cached) cache.content_hash.set(*c.cached);
    EXPECT_EQ(content::compare_result(cache, c.address, c.stored_size, c.file_size), c.expected);
  }
}

TEST(OnceHash, TheFirstValueStays) {
  content::OnceHash cell;
  EXPECT_FALSE(cell.get().has_value());
  brel_storage::fragment::Hash a{}, b{};
  a[0] = 1;
  b[0] = 2;
  EXPECT_EQ(cell.set(a), a);
  EXPECT_EQ(cell.set(b), a);
  EXPECT_EQ(cell.get(), a);
}

TEST(JoinNodePath, RefusesPathsLeavingTheTree) {
  for (const char* bad : {"", "/etc/passwd", "a/../../x", "..", "a//b", "./a", "a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(write::join_node_path("/root", bad).has_value());
  }
  auto ok = write::join_node_path("/root", "A/b c/d.txt");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, std::filesystem::path("/root/A/b c/d.txt"));
}

// Sizes and the zero address decide without any read of the file.
TEST_F(CompareTest, SizesAndTheZeroAddressDecideWithoutReading) {
  put_file("empty", {});
  put_file("data", mixed_bytes(1000, 1));
  auto [address, size] = store_file("data");
  Reads reads;
  EXPECT_EQ(compare_ok("empty", Address{}, 0, nullptr, &reads), FileComparison::Equal);
  EXPECT_EQ(compare_ok("empty", address, 0, nullptr, &reads), FileComparison::Differs);
  EXPECT_EQ(compare_ok("data", Address{}, 1000, nullptr, &reads), FileComparison::Differs);
  EXPECT_EQ(compare_ok("data", address, size + 1, nullptr, &reads), FileComparison::Differs);
  EXPECT_EQ(compare_ok("data", address, size - 1, nullptr, &reads), FileComparison::Differs);
  EXPECT_TRUE(reads.ranges.empty());
  EXPECT_EQ(compare_ok("missing", address, size), FileComparison::Unreadable);
}

// Unchanged files of every shape are Equal, each byte read at most once; with a cache, a
// small file's second comparison reads nothing.
TEST_F(CompareTest, UnchangedFilesAreEqualReadingEachByteOnce) {
  struct Case {
    size_t size;
    uint64_t fixed_chunk;
    bool list;
  };
  const Case cases[] = {{1, 0, false},         {32768, 0, false},       {32769, 0, false},
                        {200 * 1024, 0, false}, {262145, 0, true},       {3000000, 0, true},
                        {1100000, 100000, true}, {524288 * 3, 262144, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " fixed " << c.fixed_chunk);
    const std::string name = "f" + std::to_string(c.size);
    put_file(name, mixed_bytes(c.size, static_cast<uint32_t>(c.size)));
    auto [address, size] = store_file(name, nullptr, c.fixed_chunk);
    auto cache = std::make_shared<FileHashCache>();
    Reads reads;
    EXPECT_EQ(compare_ok(name, address, size, cache, &reads), FileComparison::Equal);
    EXPECT_EQ(reads.total(), c.size);
    EXPECT_TRUE(reads.disjoint());
    if (!c.list) {
      // One whole-file read, whose hash the cache keeps.
      EXPECT_EQ(reads.ranges.size(), 1u);
      EXPECT_TRUE(cache->content_hash.is_set());
    } else {
      for (auto& r : reads.ranges) EXPECT_LE(r.second, write::kCompareBlockSize);
      EXPECT_FALSE(cache->content_hash.is_set());
    }
    EXPECT_FALSE(cache->address_hash.is_set());
    if (c.size <= content::kQuickHashLimit) {
      Reads again;
      EXPECT_EQ(compare_ok(name, address, size, cache, &again), FileComparison::Equal);
      EXPECT_TRUE(again.ranges.empty());
    }
  }
}

// Drops the file's pages from the page cache, so that reads must go to the device.
void drop_cache(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A file outside the page cache is read by read tasks, block after block, each byte once.
TEST_F(CompareTest, FilesOutsideThePageCache) {
  const auto original = mixed_bytes(3000000, 12);
  put_file("cold", original);
  auto [address, size] = store_file("cold");
  drop_cache(file("cold"));
  Reads reads;
  EXPECT_EQ(compare_ok("cold", address, size, nullptr, &reads), FileComparison::Equal);
  EXPECT_EQ(reads.total(), size);
  EXPECT_TRUE(reads.disjoint());
  auto changed = original;
  changed[2500000] ^= 1;
  put_file("cold", changed);
  drop_cache(file("cold"));
  EXPECT_EQ(compare_ok("cold", address, size), FileComparison::Differs);
}

// A one-byte change anywhere makes the file differ; a change at the start of a large file is
// found after its first block (the walk checks it alone before it puts more in flight).
TEST_F(CompareTest, OneByteChangesDiffer) {
  for (size_t size : {size_t{200 * 1024}, size_t{3000000}}) {
    const std::string name = "g" + std::to_string(size);
    const auto original = mixed_bytes(size, 5);
    put_file(name, original);
    auto [address, stored_size] = store_file(name);
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      SCOPED_TRACE(testing::Message() << size << " at " << at);
      auto changed = original;
      changed[at] ^= 0x40;
      put_file(name, changed);
      Reads reads;
      EXPECT_EQ(compare_ok(name, address, stored_size, nullptr, &reads), FileComparison::Differs);
      EXPECT_TRUE(reads.disjoint());
      if (size > write::kCompareBlockSize && at == 0) {
        EXPECT_EQ(reads.ranges.size(), 1u);
        EXPECT_GT(reads.total(), 0u);
        EXPECT_LE(reads.total(), write::kCompareBlockSize);
      }
    }
  }
}

// A file that grew or shrank since it was stored differs by size; a file that shrinks while
// it is walked is an error naming the file.
TEST_F(CompareTest, TruncatedExtendedAndShrinkingFiles) {
  const auto original = mixed_bytes(2000000, 9);
  put_file("t", original);
  auto [address, size] = store_file("t");
  for (size_t n : {size_t{1999999}, size_t{2000001}, size_t{100}}) {
    auto bytes = mixed_bytes(n, 9);
    put_file("t", bytes);
    Reads reads;
    EXPECT_EQ(compare_ok("t", address, size, nullptr, &reads), FileComparison::Differs);
    EXPECT_TRUE(reads.ranges.empty());
  }

  put_file("t", original);
  write::CompareRequest request;
  request.root = root_;
  request.path = "t";
  request.store = store_;
  request.partition = kPartition;
  request.address = address;
  request.size = size;
  const auto path = file("t");
  std::atomic<bool> shrunk{false};  // blocks are read by several tasks at once
  request.read_observer = [&](uint64_t, uint64_t) {
    if (!shrunk.exchange(true)) std::filesystem::resize_file(path, 300000);
  };
  auto r = run(write::compare_file_with_stored(std::move(request)));
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().debug_string();
  EXPECT_NE(text.find("read file: " + path.string()), std::string::npos) << text;
  EXPECT_NE(text.find("comparing file against stored content"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to compare the file to stored content"), std::string::npos) << text;
}

// A store that lets the file grow while the comparison reads the stored list, i.e. after
// the file's size was queried and before it is opened.
class GrowingStore : public write_test::MemoryStore {
 public:
  std::filesystem::path file;
  asio::awaitable<brel_storage::StoreResult<brel_storage::StoredFragment>> get(Partition p,
                                                                              Address a) override {
    if (!file.empty()) {
      std::filesystem::resize_file(file, std::filesystem::file_size(file) + 1);
      file.clear();
    }
    auto getting = write_test::MemoryStore::get(p, a);
    co_return co_await std::move(getting);
  }
};

// A file whose size at the open is not the size queried before has changed: it differs,
// and none of its bytes are read.
TEST_F(CompareTest, AFileThatGrowsBeforeItIsOpenedDiffers) {
  put_file("grow", mixed_bytes(1000000, 8));
  auto memory = std::make_shared<GrowingStore>();
  auto [address, size] = store_file("grow", memory);
  memory->file = file("grow");
  Reads reads;
  EXPECT_EQ(compare_ok("grow", address, size, nullptr, &reads, memory), FileComparison::Differs);
  EXPECT_TRUE(memory->file.empty());  // the file grew during the comparison
  EXPECT_TRUE(reads.ranges.empty());
}

// What cannot be read is Unreadable, not an error.
TEST_F(CompareTest, UnreadableFiles) {
  put_file("small", mixed_bytes(5000, 2));
  auto [address, size] = store_file("small");
  EXPECT_EQ(compare_ok("missing", address, size), FileComparison::Unreadable);
  EXPECT_EQ(compare_ok("no/such/dir", address, size), FileComparison::Unreadable);
  if (::geteuid() != 0) {  // the superuser reads any file
    std::filesystem::permissions(file("small"), std::filesystem::perms::none);
    EXPECT_EQ(compare_ok("small", address, size), FileComparison::Unreadable);
  }
}

// Comparing one file with two stored contents hashes it at most once per kind of hash.
TEST_F(CompareTest, TheCacheServesSeveralComparisons) {
  put_file("c", mixed_bytes(20000, 3));
  auto [address, size] = store_file("c");
  Address other = address;
  other.hash[5] ^= 1;
  auto cache = std::make_shared<FileHashCache>();
  Reads reads;
  EXPECT_EQ(compare_ok("c", other, size, cache, &reads), FileComparison::Differs);
  EXPECT_EQ(compare_ok("c", address, size, cache, &reads), FileComparison::Equal);
  EXPECT_EQ(reads.ranges.size(), 1u);
}

// A list of sub-lists whose last sub-list spans less than one leaf is walked through the
// nested entries (fixed chunks of 64 bytes: 13,122 chunks, two full sub-lists and a short
// last one).
TEST_F(CompareTest, ShortLastSubListIsWalkedAsAList) {
  const size_t n = 6553 * 64 * 2 + 1000;
  const auto original = mixed_bytes(n, 4);
  put_file("n", original);
  auto memory = std::make_shared<write_test::MemoryStore>();
  auto [address, size] = store_file("n", memory, 64);
  const int stores = memory->stores;
  auto top = memory->find(kPartition, address);
  ASSERT_TRUE(top && top->payload && top->fragment.is_list());
  auto entries = write::work_entries(top->payload->span(), n);
  ASSERT_EQ(entries.size(), 3u);
  for (auto& e : entries) EXPECT_TRUE(e.list);

  Reads reads;
  EXPECT_EQ(compare_ok("n", address, size, nullptr, &reads, memory), FileComparison::Equal);
  ASSERT_FALSE(reads.ranges.empty());
  EXPECT_EQ(reads.ranges.front(), (std::pair<uint64_t, uint64_t>(0, write::kCompareBlockSize)));
  EXPECT_EQ(reads.total(), n);
  EXPECT_TRUE(reads.disjoint());
  auto changed = original;
  changed[n - 1] ^= 1;  // in the short last sub-list
  put_file("n", changed);
  EXPECT_EQ(compare_ok("n", address, size, nullptr, nullptr, memory), FileComparison::Differs);
  EXPECT_EQ(memory->stores, stores);
}

// Stored lists that cannot be walked fall back to the address storing the file would give
// it, computed without storing anything.
TEST_F(CompareTest, ListsThatCannotBeWalkedFallBackToTheAddress) {
  const size_t n = 3000000;
  const auto original = mixed_bytes(n, 6);
  put_file("a", original);

  {
    SCOPED_TRACE("top list missing");
    auto memory = std::make_shared<write_test::MemoryStore>();
    auto [address, size] = store_file("a", memory);
    memory->entries.erase({kPartition, address});
    const int stores = memory->stores;
    auto cache = std::make_shared<FileHashCache>();
    EXPECT_EQ(compare_ok("a", address, size, cache, nullptr, memory), FileComparison::Equal);
    EXPECT_TRUE(cache->address_hash.is_set());
    auto changed = original;
    changed[n / 2] ^= 1;
    put_file("a", changed);
    EXPECT_EQ(compare_ok("a", address, size, nullptr, nullptr, memory), FileComparison::Differs);
    put_file("a", original);
    EXPECT_EQ(memory->stores, stores);
  }

  // The same content stored as a two-level tree of sub-lists of 8 chunks each: it walks,
  // and when a sub-list is missing or not a list, the address of the file (a flat list)
  // decides that it differs.
  const Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(original));
  std::vector<uint64_t> cuts;
  for (auto& r : brel_storage::chunker::split_span(bytes.span(), brel_storage::chunker::ChunkMode{})) {
    if (r.start > 0) cuts.push_back(r.start);
  }
  struct Case {
    const char* name;
    bool remove_sub_list;
    bool leaf_sub_list;
    FileComparison expected;
  };
  for (const Case c : {Case{"whole tree", false, false, FileComparison::Equal},
                       Case{"sub-list missing", true, false, FileComparison::Differs},
                       Case{"sub-list is a leaf", false, true, FileComparison::Differs}}) {
    SCOPED_TRACE(c.name);
    auto tree_store = std::make_shared<read_test::MemoryStore>();
    auto tree = read_test::store_tree(*tree_store, kPartition, bytes, cuts, 8, false, kContext);
    ASSERT_GE(tree.lists.size(), 3u);
    const Address sub{tree.lists[1].address};
    if (c.remove_sub_list) tree_store->erase(kPartition, sub);
    if (c.leaf_sub_list) {
      auto entry = *tree_store->find(kPartition, sub);
      // A leaf of the list's bytes (a plain leaf's content is its payload).
      tree_store->put(kPartition, sub, brel_storage::Fragment{0, entry.fragment.size_payload, entry.fragment.size_payload},
                      *entry.payload);
    }
    brel_base::test_support::LogCapture log(4);
    auto cache = std::make_shared<FileHashCache>();
    Reads reads;
    EXPECT_EQ(compare_ok("a", tree.root, n, cache, &reads, tree_store), c.expected);
    EXPECT_EQ(cache->address_hash.is_set(), c.expected != FileComparison::Equal);
    const auto warnings = log.messages(4, "brel_storage::write");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Subfragment was not expected fragment list"),
              c.leaf_sub_list ? 1 : 0);
    if (c.expected == FileComparison::Equal) {
      EXPECT_TRUE(reads.disjoint());
    }
    EXPECT_EQ(tree_store->store_count(), 0u);
  }
}

// A stored list whose bytes were altered to name the chunk of another file: a read of the
// list refuses it, and so does the comparison, which must not find that other file equal.
// The list is the top list, or a sub-list of a two-level tree.
TEST_F(CompareTest, AlteredListsAreNotTrusted) {
  const size_t n = 3000000;
  const auto original = mixed_bytes(n, 8);
  put_file("a", original);
  const Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(original));
  std::vector<uint64_t> cuts;
  for (auto& r : brel_storage::chunker::split_span(bytes.span(), brel_storage::chunker::ChunkMode{})) {
    if (r.start > 0) cuts.push_back(r.start);
  }
  struct Case {
    const char* name;
    size_t fanout;
    size_t list;  // index of the altered list in the tree's lists
    // How "a" itself then compares: by its address, which is that of a flat list.
    FileComparison original;
  };
  for (const Case c : {Case{"top list", 6553, 0, FileComparison::Equal},
                       Case{"sub-list", 8, 1, FileComparison::Differs}}) {
    SCOPED_TRACE(c.name);
    auto tree_store = std::make_shared<read_test::MemoryStore>();
    auto tree = read_test::store_tree(*tree_store, kPartition, bytes, cuts, c.fanout, false, kContext);
    ASSERT_GT(tree.lists.size(), c.list);
    const auto& altered = tree.lists[c.list];
    ASSERT_FALSE(altered.fragment.is_compressed());
    ASSERT_GE(brel_storage::fragment_list::entry_count(altered.payload.size()), 2u);
    if (c.fanout == 6553) {
      ASSERT_EQ(tree.lists.size(), 1u);
    }

    // "b" differs from "a" in the first chunk the list names; the list's entry for that
    // chunk is rewritten to name b's chunk.
    const auto first = brel_storage::fragment_list::read_entry(altered.payload.span(), 0);
    const auto second = brel_storage::fragment_list::read_entry(altered.payload.span(), 1);
    auto changed = original;
    changed[first.offset_content + 1] ^= 1;
    put_file("b", changed);
    std::vector<uint8_t> payload(altered.payload.span().begin(), altered.payload.span().end());
    brel_storage::fragment_list::write_entry(
        payload, 0,
        brel_storage::hash::blake3(std::span<const uint8_t>(changed).subspan(
            first.offset_content, second.offset_content - first.offset_content)),
        first.offset_content);
    tree_store->put(kPartition, altered.address, altered.fragment, Bytes::copy_of(std::span<const uint8_t>(payload)));

    brel_storage::read::ReadRequest read;
    read.options = brel_storage::read::ReadOptions::standard();
    read.store = tree_store;
    read.partition = kPartition;
    read.address = tree.root;
    EXPECT_FALSE(run(brel_storage::read::read_immutable(read, std::nullopt)).has_value());

    EXPECT_EQ(compare_ok("b", tree.root, n, nullptr, nullptr, tree_store), FileComparison::Differs);
    auto cache = std::make_shared<FileHashCache>();
    EXPECT_EQ(compare_ok("a", tree.root, n, cache, nullptr, tree_store), c.original);
    EXPECT_TRUE(cache->address_hash.is_set());
    EXPECT_EQ(tree_store->store_count(), 0u);
  }
}

}  // namespace

}  // namespace compare_test_cases
