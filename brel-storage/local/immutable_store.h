// The local immutable store: fragments kept on the local disk (or in memory) and found
// again by a 16-byte partition and an `Address`.
//
// The index is split into 256 groups by the first hash byte and each group into 1, 32,
// 64, 128 or 256 buckets by the second (its fan-out level); a bucket is a sorted table of
// 96-byte entries held in memory and written to one bucket file. Payloads lie in the
// group's pack files. Under the store root ("immutable" in the base directory): "lock",
// "info" (12 bytes: "IS_I", version 0, value), "index"/<gg>/ with the bucket files
// "index_"<bb>, the level markers and the pack directory "pack".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/local/async_lock.h"
#include "brel-storage/local/immutable_bucket.h"
#include "brel-storage/local/maintenance_trigger.h"
#include "brel-storage/local/store_metrics.h"
#include "brel-storage/packstore.h"

namespace brel_base::fs::lock {
class FileHandle;
}

namespace brel_storage::local {

// The store's settings, fixed at open.
struct StoreSettings {
  uint64_t deferred_write_delay = 5;  // seconds
  uint64_t eviction_percent = 70;
  uint64_t compaction_percent = 70;
  uint64_t compaction_groups_per_step = 8;
  uint64_t initial_group_level = 1;
  uint64_t bucket_entry_threshold = 1000;
  uint8_t evictable_only = 1;
  uint8_t all_evictable = 0;
  uint8_t strict_match = 0;
  uint8_t write_evictable_promptly = 0;
  uint8_t verify_write = 0;
  uint8_t track_access = 1;
};

// The store info file.
inline constexpr uint32_t kInfoMagic = 0x495F5349;  // "IS_I"
inline constexpr uint32_t kInfoVersion = 0;
struct StoreInfo {
  uint32_t magic = kInfoMagic;
  uint32_t version = kInfoVersion;
  uint32_t value = 0xFFFFFFFF;
};

// One result of a lookup.
struct LookupResult {
  uint32_t group = 0;
  immutable_store::ImmutableData data;
  uint32_t match = MatchNone;
  fragment::Partition partition{};
  fragment::Context context{};
};

// get and metadata answers.
struct LocalStoredFragment {
  uint32_t match = MatchNone;
  fragment::Fragment header;
  fragment::Partition partition{};
  std::optional<Bytes> payload;
};

struct GetIntoResult {
  fragment::Fragment header;
  std::optional<Bytes> payload;  // none: the bytes are in the destination
};

class LocalImmutableStore final : public ImmutableStore, public std::enable_shared_from_this<LocalImmutableStore> {
 public:
  template <class T>
  using Res = brel_error_set::Result<T, brel_error_set::StoreClientError>;
  using Path = std::filesystem::path;

  struct BucketSlot {
    AsyncRwLock lock;
    immutable_store::Bucket bucket;
  };
  struct Group {
    std::shared_ptr<Packstore> packstore;
    AsyncRwLock write_lock;
    std::array<std::atomic<BucketSlot*>, 256> slots{};
    std::array<std::atomic<uint8_t>, 256> dirty{};
    std::atomic<uint64_t> level{1};
    uint64_t threshold = 1000;
    std::atomic<uint64_t> disk_level{0};
    uint32_t bucket_version = 5;
    std::mutex writer_mutex;
    bool writer_running = false;

    BucketSlot& slot(uint32_t bucket);
    BucketSlot* existing_slot(uint32_t bucket) const { return slots[bucket].load(std::memory_order_acquire); }
    bool any_dirty() const;
    ~Group();
  };

  // Opens the store in base/"immutable", or in memory without a base.
  static asio::awaitable<Res<std::shared_ptr<LocalImmutableStore>>> open(std::optional<Path> base,
                                                                         StoreSettings settings);
  ~LocalImmutableStore() override;

  // ImmutableStore.
  asio::awaitable<StoreResult<StoredFragment>> get(fragment::Partition partition, fragment::Address address) override;
  asio::awaitable<StoreResult<GetInto>> get_into(fragment::Partition partition, fragment::Address address,
                                                 std::span<uint8_t> dest) override;
  asio::awaitable<StoreResult<StoredMetadata>> metadata(fragment::Partition partition,
                                                        fragment::Address address) override;
  asio::awaitable<StoreResult<void>> resolve(fragment::Partition partition,
                                             std::span<const fragment::Address> addresses,
                                             std::span<QueryMatch> results) override;
  asio::awaitable<StoreResult<void>> store(fragment::Partition partition, fragment::Address address,
                                           fragment::Fragment fragment, std::optional<Bytes> payload,
                                           bool overwrite) override;
  asio::awaitable<StoreResult<void>> flush(bool sync) override;
  asio::awaitable<StoreResult<void>> obliterate(fragment::Partition partition, fragment::Address address,
                                                std::shared_ptr<ObliterationTally> tally) override;
  asio::awaitable<StoreResult<void>> copy(fragment::Partition source_partition, fragment::Address source_address,
                                          fragment::Partition target_partition, fragment::Context target_context,
                                          bool evictable) override;
  asio::awaitable<uint64_t> evict(uint64_t target_capacity, bool flag, EvictionProgressRef progress) override {
    return evict_oldest(target_capacity, flag, std::move(progress));
  }
  asio::awaitable<StoreResult<std::optional<uint64_t>>> compact(uint64_t max_size, std::optional<uint64_t> resume,
                                                                bool sync, EvictionProgressRef progress) override;
  asio::awaitable<std::optional<uint64_t>> compaction_resume_point() override;
  asio::awaitable<void> pause_maintenance(bool keep) override;
  asio::awaitable<StoreResult<void>> verify(bool heal) override { return verify_heal(heal); }

  // The local operations with their full answers.
  bool is_local() const { return true; }
  uint8_t strict_match() const { return settings_.strict_match; }
  uint32_t min_get_match() const { return 2u * settings_.strict_match + 1; }
  uint32_t min_resolve_match() const { return settings_.strict_match + 1u; }
  uint64_t pending_count() const { return 0; }
  asio::awaitable<Res<LocalStoredFragment>> get_fragment(fragment::Partition partition, fragment::Address address);
  asio::awaitable<Res<GetIntoResult>> get_into_buffer(fragment::Partition partition, fragment::Address address,
                                                      DestinationBuffer dest);
  asio::awaitable<Res<LocalStoredFragment>> metadata_of(fragment::Partition partition, fragment::Address address);
  asio::awaitable<Res<void>> put(fragment::Partition partition, fragment::Address address,
                                 fragment::Fragment header, std::optional<Bytes> payload, bool force);
  // Whether every bucket lock could be taken within the time limit.
  asio::awaitable<bool> wait_idle(uint64_t seconds, uint32_t nanoseconds);
  // Entries held in memory (obliterated ones included).
  asio::awaitable<uint64_t> entry_count();
  // Loads every bucket of every group and opens every pack store, once per store life.
  asio::awaitable<Res<void>> load_all();
  void set_limits(uint64_t max_size, uint64_t max_capacity, bool flag) {
    maintenance_->set_limits(max_size, max_capacity, flag);
  }
  void set_maintenance_limits(uint64_t max_size, uint64_t max_capacity, bool flag) {
    set_limits(max_size, max_capacity, flag);
  }

  // Maintenance.
  // Drops the least recently accessed entries of every bucket above its share of the
  // capacity; returns the number removed.
  asio::awaitable<uint64_t> evict_oldest(uint64_t target_capacity, bool flag, EvictionProgressRef progress);
  // Cuts the least recently used payloads of a group loose until its referenced bytes
  // fall below the target; returns (payloads, bytes) cut loose.
  asio::awaitable<std::pair<uint64_t, uint64_t>> size_evict(uint32_t group, uint64_t target, bool evictable_only,
                                                            bool sync);
  // Size eviction and pack file rewriting of one group; false when stopped early.
  asio::awaitable<brel_error_set::Result<bool, brel_error_set::Internal>> compact_group(uint32_t group,
                                                                                       uint64_t target, bool sync,
                                                                                       EvictionProgressRef progress);
  asio::awaitable<uint64_t> total_pack_size();
  asio::awaitable<StoreResult<void>> verify_heal(bool heal);
  // Moves one bucket's payloads from the store-wide pack store of older stores into its
  // group's pack store; true when every payload of the bucket was moved.
  asio::awaitable<bool> upgrade_bucket(uint32_t group, uint32_t bucket, Packstore& old_packstore);
  uint64_t maintenance_stop() const { return maintenance_stop_.load(); }

  // The entry lookup shared by every reading operation.
  asio::awaitable<brel_error_set::Result<LookupResult, brel_error_set::Internal>> lookup(
      const fragment::Partition& partition, const fragment::Address& address);
  // Writes a group's changed buckets, switching it to a new fan-out level when a bucket
  // grew past the threshold.
  asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> commit_group(uint32_t group, bool sync);

  const StoreSettings& settings() const { return settings_; }
  const std::optional<Path>& root() const { return root_; }
  const StoreInfo& info() const { return info_; }
  Group& group(uint32_t g) { return *groups_[g]; }
  const std::shared_ptr<MaintenanceTrigger>& maintenance() const { return maintenance_; }
  const StoreMetrics& metrics() const { return *metrics_; }

  // For tests: the clock that stamps last access (seconds since 1970).
  void set_clock_for_testing(uint64_t (*clock)()) { clock_ = clock; }

 private:
  LocalImmutableStore() = default;
  uint64_t now() const;
  asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> store_entry(
      const fragment::Partition& partition, const fragment::Address& address, fragment::Fragment header,
      std::optional<Bytes> payload, bool force);
  void start_deferred_write(uint32_t group, asio::any_io_executor executor);
  static asio::awaitable<void> deferred_write(std::weak_ptr<LocalImmutableStore> weak, uint32_t group,
                                              uint64_t delay);
  asio::awaitable<brel_error_set::Result<Bytes, brel_error_set::Internal>> load_payload(
      Packstore& packstore, const immutable_store::ImmutableData& data, bool* transient = nullptr);
  asio::awaitable<StoreResult<void>> obliterate_within(fragment::Partition partition, fragment::Address address,
                                                       std::shared_ptr<ObliterationTally> tally,
                                                       std::vector<fragment::Hash> lists_in_progress);
  // The sub-fragment hashes that live fragment lists of the partition and context still
  // list, apart from the lists in `excluded`.
  asio::awaitable<std::vector<fragment::Hash>> listed_elsewhere(const fragment::Partition& partition,
                                                                const fragment::Context& context,
                                                                std::vector<fragment::Hash> wanted,
                                                                const std::vector<fragment::Hash>& excluded);
  // Takes a bucket slot's lock exclusively at the group's current level, with the bucket
  // loaded; returns the bucket number.
  asio::awaitable<brel_error_set::Result<std::pair<uint32_t, LockGuard>, brel_error_set::Internal>>
  lock_bucket_for_change(uint32_t group, uint8_t second_byte);
  // Writes a changed bucket to its file; false when the write failed (the bucket stays
  // changed).
  asio::awaitable<bool> save_bucket(uint32_t group, uint32_t bucket, bool durable);
  asio::awaitable<brel_error_set::Result<void, brel_error_set::StoreClientError>> upgrade_old_packstore();

  std::unique_ptr<brel_base::fs::lock::FileHandle> lock_file_;
  std::vector<std::unique_ptr<Group>> groups_;
  StoreSettings settings_;
  std::unique_ptr<StoreMetrics> metrics_;
  std::shared_ptr<MaintenanceTrigger> maintenance_;
  StoreInfo info_;
  std::optional<Path> root_;
  AsyncRwLock eviction_lock_;
  AsyncRwLock compaction_lock_;
  std::atomic<uint64_t> maintenance_stop_{0};
  std::atomic<uint64_t> compaction_progress_{0};
  AsyncRwLock load_lock_;
  bool loaded_ = false;
  uint64_t (*clock_)() = nullptr;
};

namespace immutable_store {
// Size checks of a fragment header (FRAGMENT_SIZE_THRESHOLD).
brel_error_set::Result<void, brel_error_set::StoreClientError> check_fragment_sizes(const fragment::Fragment& header);
brel_error_set::Result<void, brel_error_set::StoreClientError> check_payload_length(const fragment::Fragment& header,
                                                                                    size_t payload_length);
// Whether the sizes of a stored entry's header agree as the store writes them: an
// uncompressed fragment's content is its payload, and a fragment list holds at least one
// entry and stands for at least one content byte per entry. An entry that fails is damaged:
// read, it would hand out less (or other) content than its address stands for.
brel_error_set::Result<void, brel_error_set::StoreClientError> check_entry_sizes(const fragment::Fragment& header,
                                                                                 const fragment::Address& address);

// The repository-side creation: opens the store, sets its limits and, when asked, loads
// the whole index (a failed load does not fail the creation).
struct RepositoryStoreOptions {
  std::optional<uint64_t> max_capacity;
  std::optional<uint64_t> max_size;
  StoreSettings settings;
  std::optional<std::filesystem::path> path;
  bool verify = false;
};
asio::awaitable<brel_error_set::Result<std::shared_ptr<ImmutableStore>, brel_error_set::StoreClientError>>
create_for_repository(RepositoryStoreOptions options);
}  // namespace immutable_store

}  // namespace brel_storage::local
