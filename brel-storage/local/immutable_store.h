// The local immutable store: fragments kept on the local disk (or in memory) and found
// again by a 16-byte partition and an `Address`.
//
// The index is split into 256 groups by the first hash byte and each group into 1, 32,
// 64, 128 or 256 buckets by the second (its fan-out level); a bucket is a sorted table of
// 96-byte entries held in memory and written to one bucket file. Payloads lie in the
// group's pack files. Under the store root ("immutable" in the base directory): "lock",
// "info" (12 bytes: "IS_I", version 0, value), "index"/<gg>/ with the bucket files
// "index_"<bb>, the level markers and the pack directory "pack".
//
// The store is a facade over its parts, each with its own contract:
//   immutable_index.h        the groups, bucket slots, levels, bucket files and markers
//   immutable_payloads.h     payload reads, pack sizes, the upgrade of older pack stores
//   immutable_maintenance.h  eviction, size eviction, compaction, verification and healing
//   immutable_store_files.h  the lock, info and resume-point files
//   immutable_bucket.h       the bucket file format; packstore.h the pack files
// What stays here: opening, the entry operations (get, put, resolve, metadata, obliterate,
// copy) and the scheduling of deferred group writes. The store holds no lock of its own
// beyond `load_lock_` (the full load, once per store life); the entry operations take the
// index's locks in the index's order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-storage/immutable_store.h"
#include "brel-base/rwlock.h"
#include "brel-storage/local/immutable_bucket.h"
#include "brel-storage/local/immutable_index.h"
#include "brel-storage/local/immutable_maintenance.h"
#include "brel-storage/local/immutable_payloads.h"
#include "brel-storage/local/immutable_settings.h"
#include "brel-storage/local/maintenance_trigger.h"
#include "brel-storage/local/store_metrics.h"
#include "brel-storage/packstore.h"

namespace brel_base::fs::lock {
class FileHandle;
}

namespace brel_storage::local {

using immutable_store::LookupResult;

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

  using BucketSlot = immutable_store::BucketSlot;
  using Group = immutable_store::Group;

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

  // Maintenance (immutable_maintenance.h says what each does).
  asio::awaitable<uint64_t> evict_oldest(uint64_t target_capacity, bool flag, EvictionProgressRef progress);
  asio::awaitable<std::pair<uint64_t, uint64_t>> size_evict(uint32_t group, uint64_t target, bool evictable_only,
                                                            bool sync);
  asio::awaitable<brel_error_set::Result<bool, brel_error_set::Internal>> compact_group(uint32_t group,
                                                                                       uint64_t target, bool sync,
                                                                                       EvictionProgressRef progress);
  asio::awaitable<uint64_t> total_pack_size();
  asio::awaitable<StoreResult<void>> verify_heal(bool heal);
  // Moves one bucket's payloads from the store-wide pack store of older stores into its
  // group's pack store; true when every payload of the bucket was moved.
  asio::awaitable<bool> upgrade_bucket(uint32_t group, uint32_t bucket, Packstore& old_packstore);
  uint64_t maintenance_stop() const { return maintenance_work_->stop_count(); }

  // The entry lookup shared by every reading operation.
  asio::awaitable<brel_error_set::Result<LookupResult, brel_error_set::Internal>> lookup(
      const fragment::Partition& partition, const fragment::Address& address);
  // Writes a group's changed buckets, switching it to a new fan-out level when a bucket
  // grew past the threshold.
  asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> commit_group(uint32_t group, bool sync);

  const StoreSettings& settings() const { return settings_; }
  const std::optional<Path>& root() const { return root_; }
  const StoreInfo& info() const { return info_; }
  Group& group(uint32_t g) { return index_->group(g); }
  immutable_store::Index& index() { return *index_; }
  const std::shared_ptr<MaintenanceTrigger>& maintenance() const { return maintenance_; }
  const StoreMetrics& metrics() const { return *metrics_; }

  // For tests: the clock that stamps last access (seconds since 1970).
  void set_clock_for_testing(uint64_t (*clock)()) { index_->set_clock(clock); }

 private:
  LocalImmutableStore() = default;
  // The entry and payload a read hands out: a payload read into `dest` when given and the
  // entry is neither a list nor compressed (the answer's payload is then none), else
  // loaded. `operation` names the read in the frame of a failed lookup.
  asio::awaitable<Res<LocalStoredFragment>> read_entry(const fragment::Partition& partition,
                                                       const fragment::Address& address, std::string_view operation,
                                                       DestinationBuffer* dest);
  asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> store_entry(
      const fragment::Partition& partition, const fragment::Address& address, fragment::Fragment header,
      std::optional<Bytes> payload, bool force);
  asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> verify_written(
      const fragment::Partition& partition, const fragment::Address& address, const immutable_store::ImmutableData& d);
  void start_deferred_write(uint32_t group, asio::any_io_executor executor);
  static asio::awaitable<void> deferred_write(std::weak_ptr<LocalImmutableStore> weak, uint32_t group,
                                              uint64_t delay);
  asio::awaitable<StoreResult<void>> obliterate_within(fragment::Partition partition, fragment::Address address,
                                                       std::shared_ptr<ObliterationTally> tally,
                                                       std::vector<fragment::Hash> lists_in_progress);
  // The sub-fragment hashes that live fragment lists of the partition and context still
  // list, apart from the lists in `excluded`.
  asio::awaitable<std::vector<fragment::Hash>> listed_elsewhere(const fragment::Partition& partition,
                                                                const fragment::Context& context,
                                                                std::vector<fragment::Hash> wanted,
                                                                const std::vector<fragment::Hash>& excluded);

  std::unique_ptr<brel_base::fs::lock::FileHandle> lock_file_;
  StoreSettings settings_;
  std::unique_ptr<StoreMetrics> metrics_;
  std::shared_ptr<MaintenanceTrigger> maintenance_;
  StoreInfo info_;
  std::optional<Path> root_;
  std::unique_ptr<immutable_store::Index> index_;
  std::unique_ptr<immutable_store::Maintenance> maintenance_work_;
  brel_base::sync::AsyncRwLock load_lock_;
  bool loaded_ = false;
};

namespace immutable_store {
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
