// Storing working-tree files: sizes around the one-fragment border, the file pass against
// the in-memory write, the file hash, and opening with and without retries.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <sys/stat.h>

#include "brel-base/runtime.h"
#include "brel-base/test_support/run.h"
#include "brel-storage/compress.h"
#include "brel-storage/content.h"
#include "brel-storage/fragment_engine.h"
#include "brel-storage/hash.h"
#include "brel-storage/write.h"
#include "local_store_test_util.h"
#include "write_test_util.h"

namespace write_file_test_cases {

namespace {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
namespace write = brel_storage::write;
namespace content = brel_storage::content;
using brel_storage::Bytes;
using brel_storage::Partition;
using write_test::MemoryStore;
using write_test::mixed_bytes;

using brel_base::test_support::run;

const Partition kPartition{3};
const brel_storage::fragment::Context kContext{4, 5};

write::FileWriteRequest file_request(std::shared_ptr<MemoryStore> store, std::filesystem::path path,
                                     write::WriteOptions options = {}) {
  write::FileWriteRequest r;
  r.options = options;
  r.store = std::move(store);
  r.path = std::move(path);
  r.partition = kPartition;
  r.context = kContext;
  return r;
}

write::WriteRequest buffer_request(std::shared_ptr<MemoryStore> store, const std::vector<uint8_t>& bytes,
                                   write::WriteOptions options = {}) {
  write::WriteRequest r;
  r.options = options;
  r.store = std::move(store);
  r.content = Bytes::copy_of(std::span<const uint8_t>(bytes));
  r.partition = kPartition;
  r.context = kContext;
  return r;
}

// A file of any size stores to the address of the in-memory write of its bytes, with the
// same fragments; the file hash gives that address and stores nothing.
TEST(WriteFile, StoresWhatTheBufferWriteStores) {
  brel_storage::compress::set_mode(1);
  local_store_test::TempDir dir;
  const auto data = mixed_bytes(2500000, 11);
  struct Case {
    size_t size;
    uint64_t fixed;
  };
  const Case cases[] = {{1, 0},      {262144, 0},   {262145, 0},     {524289, 0},
                        {2500000, 0}, {262145, 131072}, {2500000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " fixed " << c.fixed);
    const std::vector<uint8_t> bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.size));
    const auto path = dir.path() / "file";
    local_store_test::write_file(path, bytes);
    write::WriteOptions options;
    options.set_fixed_size_chunk(c.fixed);

    auto from_file = std::make_shared<MemoryStore>();
    auto f = run(write::write_file(file_request(from_file, path, options)));
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    auto from_buffer = std::make_shared<MemoryStore>();
    auto b = run(write::write_buffer(buffer_request(from_buffer, bytes, options)));
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(f->address, b->address);
    EXPECT_EQ(f->size, c.size);
    EXPECT_TRUE(f->payload_local);
    EXPECT_EQ(from_file->entries.size(), from_buffer->entries.size());
    const auto top = from_file->find(kPartition, f->address);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->fragment.is_list(), c.size > 262144);

    if (c.fixed == 0) {
      auto h = run(write::file_hash(path, kPartition, kContext));
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->address, f->address);
      EXPECT_FALSE(h->payload_local || h->durable);
    }
  }
}

TEST(WriteFile, EmptyFileIsTheZeroAddressAndStoresNothing) {
  local_store_test::TempDir dir;
  const auto path = dir.path() / "empty";
  local_store_test::write_file(path, {});
  auto store = std::make_shared<MemoryStore>();
  auto r = run(write::write_file(file_request(store, path)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->address.hash_is_zero());
  EXPECT_EQ(r->address.context, kContext);
  EXPECT_EQ(r->size, 0u);
  EXPECT_FALSE(r->payload_local || r->durable || r->deduplicated || r->published_remote);
  EXPECT_EQ(store->stores, 0);
  auto h = run(write::file_hash(path, kPartition, kContext));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->address, r->address);
}

// Paths that are not regular files, and missing ones, fail at once; the file hash adds its
// frame. A pipe without writer and a device that never ends are refused without being
// opened for good (before: the pipe held the open forever, the device was stored empty).
TEST(WriteFile, OpenRefusals) {
  local_store_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  local_store_test::write_file(dir.path() / "target", {1, 2, 3});
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "sub", "not a regular file: "},
      {dir.path() / "link", "not a regular file: "},
      {dir.path() / "fifo", "not a regular file: "},
      {"/dev/zero", "not a regular file: "},
      {"/dev/null", "not a regular file: "},
      {dir.path() / "missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto& path = c.path;
    auto r = run(write::write_file(file_request(std::make_shared<MemoryStore>(), path)));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(brel_storage::is_kind<es::InvalidArguments>(r.error()));
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find("open file: " + path.string() + ": " + c.reason), std::string::npos) << text;
    auto h = run(write::file_hash(path, kPartition, kContext));
    ASSERT_FALSE(h.has_value());
    EXPECT_NE(h.error().debug_string().find("hashing file"), std::string::npos);
  }
}

// A file held by another program is tried 11 times with doubling waits; success within the
// waits opens it.
TEST(WriteFile, TransientOpenFailuresAreRetried) {
  local_store_test::TempDir dir;
  const auto path = dir.path() / "f";
  local_store_test::write_file(path, {1, 2, 3});
  for (int failures : {3, 100}) {
    SCOPED_TRACE(failures);
    auto waits = std::make_shared<std::vector<uint64_t>>();
    auto sleep = std::make_shared<const brel_base::retry::SleepFn>(
        [waits](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
          waits->push_back(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
          co_return true;
        });
    auto attempts = std::make_shared<int>(0);
    content::OpenAttempt attempt =
        [attempts, failures](const std::filesystem::path& p) -> asio::awaitable<brel_io::IoResult<content::OpenedFile>> {
      if ((*attempts)++ < failures) co_return brel_io::fail(brel_base::fs::IoError::os(EBUSY));
      co_return co_await content::open_regular_file(p);
    };
    auto r = run(content::open_file_with_retry(path, sleep, attempt));
    if (failures == 3) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size, 3u);
      EXPECT_EQ(*attempts, 4);
      EXPECT_EQ(waits->size(), 3u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(*attempts, 11);
      ASSERT_EQ(waits->size(), 10u);
      uint64_t nominal = 10;
      for (uint64_t w : *waits) {
        const uint64_t spread = std::min<uint64_t>(nominal / 2, 100);
        EXPECT_GE(w + spread + 1, nominal);
        EXPECT_LE(w, nominal + spread + 1);
        nominal *= 2;
      }
      EXPECT_NE(r.error().debug_string().find("open file: " + path.string()), std::string::npos);
    }
  }
}

TEST(WriteFile, ShortReadsFail) {
  local_store_test::TempDir dir;
  const auto path = dir.path() / "f";
  local_store_test::write_file(path, mixed_bytes(1000, 1));
  auto r = run([](std::filesystem::path path) -> asio::awaitable<brel_io::IoResult<Bytes>> {
    auto opened = co_await content::open_regular_file(path);
    co_return co_await content::read_range(opened->file, 500, 501);
  }(path));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file ended before the requested read length");
  EXPECT_EQ(r.error().kind(), brel_io::ErrorKind::UnexpectedEof);
}

// A file that shrinks after its open fails the file pass at the block it cannot read, after
// chunks of earlier blocks were dispatched.
TEST(WriteFile, ReadFailureInTheFilePass) {
  brel_storage::compress::set_mode(1);
  local_store_test::TempDir dir;
  const auto path = dir.path() / "f";
  local_store_test::write_file(path, mixed_bytes(3000000, 4));
  auto store = std::make_shared<MemoryStore>();
  auto r = run([](std::filesystem::path path, std::shared_ptr<MemoryStore> store)
                   -> asio::awaitable<brel_storage::Result<write::WriteResult>> {
    auto opened = co_await content::open_file_with_retry(path);
    const uint64_t size = opened->size;
    std::filesystem::resize_file(path, 600000);
    co_return co_await brel_storage::fragment_engine::write_file_stream(
        std::move(*opened), size, file_request(store, path));
  }(path, store));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().debug_string().find("read file for chunking"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("file ended before the requested read length"), std::string::npos);
  for (const auto& [key, e] : store->entries) EXPECT_FALSE(e.fragment.is_list());
}

TEST(WriteFile, GaugeAndResolvedChecks) {
  local_store_test::TempDir dir;
  const auto path = dir.path() / "f";
  local_store_test::write_file(path, mixed_bytes(300000, 2));
  // The high-water mark is process-wide and never falls: earlier writes in this process
  // may have left it anywhere. Writes held open here bring the gauge up to the mark, so
  // that one more counted write raises it and an uncounted one does not.
  std::vector<write::WriteGauge> held;
  held.reserve(write::writes_in_progress_high_water());
  while (write::writes_in_progress() < write::writes_in_progress_high_water()) held.emplace_back(true);
  const uint64_t before = write::writes_in_progress_high_water();
  auto h = run(write::file_hash(path, kPartition, kContext));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(write::writes_in_progress_high_water(), before);  // address-only writes are not counted

  const brel_storage::fragment::Hash zero{};
  auto z = run(write::put_file_resolved(file_request(std::make_shared<MemoryStore>(), dir.path() / "none"), zero));
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().to_string(),
            "invalid arguments: a zero key cannot be published; it is the mutable store's tombstone value");
  write::WriteOptions only;
  only.address_only = 1;
  auto a = run(write::put_file_resolved(file_request(std::make_shared<MemoryStore>(), path, only),
                                        brel_storage::fragment::Hash{1}));
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().to_string().find("cannot address content without storing it"), std::string::npos);

  auto store = std::make_shared<MemoryStore>();
  auto s = run(write::put_file_resolved(file_request(store, path), brel_storage::fragment::Hash{1}));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->address, h->address);
  EXPECT_GT(write::writes_in_progress_high_water(), before);
}

}  // namespace

}  // namespace write_file_test_cases
