// What a call leaves behind when it hands its repository back: the background flush of
// the stores (failures logged, the mutable store only with write access, both flushed even
// when the first fails), the wait for that work, and the release of a path's cached stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brel-base/shutdown.h"
#include "brel-base/sync.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/repository/hand_back.h"
#include "brel-revision/repository/stores.h"

namespace repository_hand_back_test_cases {

namespace rp = brel_revision::repository;
namespace es = brel_error_set;
using brel_base::test_support::LogCapture;
using brel_base::test_support::run;

// Forwards to a memory store; counts flushes and fails them when told.
class FlushingImmutable final : public brel_storage::ImmutableStore {
 public:
  explicit FlushingImmutable(brel_storage::ImmutableStoreRef inner, bool fail) : inner_(std::move(inner)), fail_(fail) {}
  std::atomic<int> flushes{0};
  std::chrono::milliseconds delay{0};  // how long a flush takes

  asio::awaitable<brel_storage::StoreResult<brel_storage::StoredFragment>> get(
      brel_storage::fragment::Partition p, brel_storage::fragment::Address a) override {
    return inner_->get(p, a);
  }
  asio::awaitable<brel_storage::StoreResult<GetInto>> get_into(brel_storage::fragment::Partition p,
                                                               brel_storage::fragment::Address a,
                                                               std::span<uint8_t> dest) override {
    return inner_->get_into(p, a, dest);
  }
  asio::awaitable<brel_storage::StoreResult<brel_storage::StoredMetadata>> metadata(
      brel_storage::fragment::Partition p, brel_storage::fragment::Address a) override {
    return inner_->metadata(p, a);
  }
  asio::awaitable<brel_storage::StoreResult<void>> resolve(brel_storage::fragment::Partition p,
                                                           std::span<const brel_storage::fragment::Address> a,
                                                           std::span<brel_storage::QueryMatch> r) override {
    return inner_->resolve(p, a, r);
  }
  asio::awaitable<brel_storage::StoreResult<void>> store(brel_storage::fragment::Partition p,
                                                         brel_storage::fragment::Address a,
                                                         brel_storage::fragment::Fragment f,
                                                         std::optional<brel_storage::Bytes> payload,
                                                         bool overwrite) override {
    return inner_->store(p, a, f, std::move(payload), overwrite);
  }
  asio::awaitable<brel_storage::StoreResult<void>> flush(bool) override {
    if (delay.count() > 0) co_await brel_base::sync::sleep_for(delay);
    ++flushes;
    if (fail_) co_return std::unexpected(es::Traced<es::StoreClientError>::from_message("disk gone"));
    co_return brel_storage::StoreResult<void>{};
  }

 private:
  brel_storage::ImmutableStoreRef inner_;
  bool fail_;
};

class FlushingMutable final : public brel_storage::MutableStore {
 public:
  explicit FlushingMutable(brel_storage::MutableStoreRef inner, bool fail) : inner_(std::move(inner)), fail_(fail) {}
  std::atomic<int> flushes{0};

  asio::awaitable<brel_storage::MutableResult<std::optional<brel_storage::MutableValue>>> load(
      brel_storage::MutablePartition p, brel_storage::MutableKey k, uint32_t c) override {
    return inner_->load(p, k, c);
  }
  asio::awaitable<brel_storage::MutableResult<void>> store(brel_storage::MutablePartition p, brel_storage::MutableKey k,
                                                           brel_storage::MutableValue v, uint32_t c) override {
    return inner_->store(p, k, v, c);
  }
  asio::awaitable<brel_storage::MutableResult<brel_storage::MutableValue>> compare_and_swap(
      brel_storage::MutablePartition p, brel_storage::MutableKey k, brel_storage::MutableValue e,
      brel_storage::MutableValue n, uint32_t c) override {
    return inner_->compare_and_swap(p, k, e, n, c);
  }
  brel_storage::MutableListReceiver list(brel_storage::MutablePartition p, uint32_t c) override {
    return inner_->list(p, c);
  }
  asio::awaitable<brel_storage::MutableResult<void>> flush(bool) override {
    ++flushes;
    if (fail_) co_return std::unexpected(es::Traced<es::StorageError>::from_message("disk gone"));
    co_return brel_storage::MutableResult<void>{};
  }

 private:
  brel_storage::MutableStoreRef inner_;
  bool fail_;
};

TEST(RepositoryHandBack, BackgroundFlushFlushesWhatTheHandleMayWriteAndLogsFailures) {
  struct Case {
    const char* name;
    bool writable, immutable_fails, mutable_fails;
    int immutable_flushes, mutable_flushes;
    std::vector<std::string> warnings;
  };
  const std::string immutable_failed = "Background flush of the immutable store failed: ";
  const std::string mutable_failed = "Background flush of the mutable store failed: ";
  const Case cases[] = {
      {"read-only: the immutable store only", false, false, false, 1, 0, {}},
      {"write access: both", true, false, false, 1, 1, {}},
      {"the first fails, the second still runs", true, true, false, 1, 1, {immutable_failed}},
      {"both fail", true, true, true, 1, 1, {immutable_failed, mutable_failed}},
  };
  for (const auto& c : cases) {
    auto memory = run(rp::create_memory_stores());
    ASSERT_TRUE(memory.has_value());
    auto immutable_store = std::make_shared<FlushingImmutable>(memory->immutable_store, c.immutable_fails);
    auto mutable_store = std::make_shared<FlushingMutable>(memory->mutable_store, c.mutable_fails);
    auto handle = std::make_shared<rp::Repository>(
        rp::Repository::make(std::nullopt, immutable_store, mutable_store, {}, {}, rp::NoRemoteState{}));
    if (c.writable) {
      auto token = run(rp::acquire_write_token(std::filesystem::path("/hand-back") / c.name));
      handle->write_access = token;
    }
    LogCapture log(4);
    rp::hand_back::spawn_background_flush(handle, true);
    handle.reset();
    run(rp::hand_back::wait_for_background_tasks());
    EXPECT_EQ(immutable_store->flushes, c.immutable_flushes) << c.name;
    EXPECT_EQ(mutable_store->flushes, c.mutable_flushes) << c.name;
    const auto warnings = log.messages(4, "brel_revision::repository");
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << c.name << ": " << warnings[i];
      EXPECT_NE(warnings[i].find("disk gone"), std::string::npos) << c.name << ": " << warnings[i];
    }
  }
}

TEST(RepositoryHandBack, WaitCoversTheTasksStartedBeforeIt) {
  auto memory = run(rp::create_memory_stores());
  ASSERT_TRUE(memory.has_value());
  std::weak_ptr<brel_storage::ImmutableStore> store = memory->immutable_store;
  auto handle = std::make_shared<const rp::Repository>(rp::Repository::make(
      std::nullopt, std::move(memory->immutable_store), std::move(memory->mutable_store), {}, {}, rp::NoRemoteState{}));

  rp::hand_back::spawn_store_keep_alive(handle, std::chrono::seconds(1));
  handle.reset();
  EXPECT_FALSE(store.expired());
  const auto start = std::chrono::steady_clock::now();
  run(rp::hand_back::wait_for_background_tasks());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(store.expired());
  // Nothing left: the next wait returns at once.
  const auto again = std::chrono::steady_clock::now();
  run(rp::hand_back::wait_for_background_tasks());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
}

// The shutdown's drain (and so a normal exit, which waits the same way) waits for the
// flushes that calls left running, but not for a keep-alive, which has nothing to write.
TEST(RepositoryHandBack, ShutdownDrainWaitsForFlushesNotKeepAlives) {
  auto memory = run(rp::create_memory_stores());
  ASSERT_TRUE(memory.has_value());
  auto immutable_store = std::make_shared<FlushingImmutable>(memory->immutable_store, false);
  immutable_store->delay = std::chrono::milliseconds(400);
  auto handle = std::make_shared<rp::Repository>(
      rp::Repository::make(std::nullopt, immutable_store, memory->mutable_store, {}, {}, rp::NoRemoteState{}));
  rp::hand_back::spawn_store_keep_alive(handle, std::chrono::seconds(3));
  rp::hand_back::spawn_background_flush(handle, false);
  handle.reset();
  const auto start = std::chrono::steady_clock::now();
  run(brel_base::shutdown::drain_operation());
  EXPECT_EQ(immutable_store->flushes, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Release drops the cache entries of both dot-directory names of the path as given: the
// next open creates new stores. (A disk store still held elsewhere keeps its directory
// lock, so the memory cache, which holds its stores, shows it.)
TEST(RepositoryHandBack, ReleaseForgetsTheCachedStoresOfBothDotDirectories) {
  const std::filesystem::path root = "hand_back_release/repo";
  for (const char* name : {".yoz", ".brel"}) {
    auto memory = run(rp::create_memory_stores());
    ASSERT_TRUE(memory);
    rp::cache_memory_stores(root / name, *memory);
    ASSERT_TRUE(rp::cached_memory_stores(root / name));
  }
  rp::cache_memory_stores("hand_back_release/other/.brel", *run(rp::create_memory_stores()));

  rp::hand_back::release(root);
  EXPECT_FALSE(rp::cached_memory_stores(root / ".yoz"));
  EXPECT_FALSE(rp::cached_memory_stores(root / ".brel"));
  EXPECT_TRUE(rp::cached_memory_stores("hand_back_release/other/.brel")) << "released another repository";

  rp::hand_back::release("hand_back_release/nothing-cached");  // no effect, no failure
  rp::hand_back::release("hand_back_release/other");
}

// A disk store that a keep-alive (or anyone) still holds stays findable after a release:
// the next open shares it rather than opening its directory a second time.
TEST(RepositoryHandBack, ReleaseKeepsAStoreStillHeldFindable) {
  brel_base::test_support::TempDir dir{"hand-back-held"};
  const std::filesystem::path dot_dir = dir.path() / ".brel";
  auto held = run(rp::cached_immutable_store({}, dot_dir, false));
  ASSERT_TRUE(held) << held.error().to_string();
  rp::hand_back::release(dir.path());
  auto again = run(rp::cached_immutable_store({}, dot_dir, false));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(held->get(), again->get());
  // Once nobody holds it, a release drops the entry and the next open makes a new store.
  std::weak_ptr<brel_storage::ImmutableStore> gone = *held;
  held->reset();
  again->reset();
  run(rp::hand_back::wait_for_background_tasks());
  ASSERT_TRUE(gone.expired());
  rp::hand_back::release(dir.path());
  auto fresh = run(rp::cached_immutable_store({}, dot_dir, false));
  ASSERT_TRUE(fresh);
}

TEST(RepositoryHandBack, KeepAliveIsBounded) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 10}, {5, 5}, {3600, 3600}, {3601, 3600}, {std::uint64_t{1} << 31, 3600}, {UINT64_MAX, 3600}};
  for (const auto& [given, held] : cases) EXPECT_EQ(rp::hand_back::keep_alive_duration(given).count(), held) << given;
  EXPECT_EQ(rp::hand_back::kMaxKeepAlive, std::chrono::seconds(3600));
}

}  // namespace repository_hand_back_test_cases
