#include "brel-revision/instance_anchor.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "brel-base/log.h"
#include "brel-io/fs.h"
#include "brel-io/pool.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/state_anchor.h"

namespace brel_revision::instance {

namespace {

namespace es = brel_error_set;
using brel_base::log::LogLevel;

constexpr std::string_view kInstanceTarget = "brel_revision::instance";
constexpr std::string_view kRepositoryTarget = "brel_revision::repository";
constexpr const char* kNoDotDirectory = "repository context has no dot brel path";
constexpr const char* kBranchMissing = "anchor branch is missing";

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The record's value; none when absent or zero. A failed load is returned.
asio::awaitable<AnchorResult<std::optional<brel_storage::MutableValue>>> load_record(
    const InstanceRepository& repository, std::string_view name, const Id& instance, const char* message) {
  const auto key = anchor_key(name, instance);
  auto loaded = co_await repository.records->load(repository.id, key.key, key.kind);
  BREL_CO_TRY_CTX(auto value, std::move(loaded), message);
  if (value && brel_storage::is_zero_value(*value)) value.reset();
  co_return value;
}

asio::awaitable<AnchorResult<void>> store_record(const InstanceRepository& repository, std::string_view name,
                                                 brel_storage::MutableValue value, const char* message) {
  const auto key = anchor_key(name, repository.instance);
  if (!repository.writable) co_return es::fail<es::AnchorError>(es::WriteRequired{});
  auto stored = co_await repository.records->store(repository.id, key.key, value, key.kind);
  BREL_CO_CHECK_CTX(std::move(stored), message);
  co_return AnchorResult<void>{};
}

// Whether the file system can tell anything about the path (it exists).
asio::awaitable<bool> file_exists(std::filesystem::path path) {
  auto job = [path = std::move(path)] { return brel_io::native_file_system()->metadata(path).has_value(); };
  co_return co_await brel_io::spawn_syscall(std::move(job));
}

asio::awaitable<brel_io::IoResult<void>> remove_file(std::filesystem::path path) {
  auto job = [path = std::move(path)] { return brel_io::native_file_system()->remove_file(path); };
  co_return co_await brel_io::spawn_syscall(std::move(job));
}

}  // namespace

metadata::MetadataKey anchor_key(std::string_view name, const Id& instance) {
  return metadata::MetadataKey::plain("yoz", name, instance);
}

asio::awaitable<AnchorResult<Address>> load_current_anchor(InstanceRepositoryRef repository) {
  BREL_CO_TRY(auto current, co_await load_record(*repository, kAnchorCurrent, repository->instance,
                                                 "failed to load current anchor"));
  BREL_CO_TRY(auto branch, co_await load_record(*repository, kAnchorCurrentBranch, repository->instance,
                                                "failed to load current anchor branch"));
  if (branch) {
    Address address;
    if (current) address.hash = *current;
    std::memcpy(address.context.data(), branch->data(), address.context.size());
    co_return address;
  }
  if (!repository->dot_directory)
    co_return es::fail<es::AnchorError>(es::InvalidArguments{kNoDotDirectory});
  const auto file = *repository->dot_directory / kLegacyCurrentFile;
  if (!co_await file_exists(file)) co_return es::fail_message(kBranchMissing);
  auto read = co_await anchor::read_anchor_file(file);
  if (!read) co_return es::fail_message(kBranchMissing);
  brel_base::log::emit(LogLevel::Debug, kInstanceTarget,
                       "Loaded current anchor from legacy file (mutable store keys absent)");
  co_return Address::from_bytes(std::span<const std::uint8_t, 48>(read->data(), 48));
}

asio::awaitable<AnchorResult<std::optional<Hash>>> load_staged_anchor(InstanceRepositoryRef repository) {
  BREL_CO_TRY(auto staged, co_await load_record(*repository, kAnchorStaged, repository->instance,
                                                "failed to load staged anchor"));
  if (staged) co_return std::optional<Hash>(*staged);
  if (!repository->dot_directory)
    co_return es::fail<es::AnchorError>(es::InvalidArguments{kNoDotDirectory});
  const auto file = *repository->dot_directory / kLegacyStagedFile;
  if (!co_await file_exists(file)) co_return std::optional<Hash>();
  auto read = co_await anchor::read_anchor_file(file);
  if (!read) co_return std::optional<Hash>();
  Hash hash;
  std::memcpy(hash.data(), read->data(), hash.size());
  if (all_zero(hash)) co_return std::optional<Hash>();
  brel_base::log::emit(LogLevel::Debug, kInstanceTarget,
                       "Loaded staged anchor from legacy file (mutable store key absent)");
  co_return std::optional<Hash>(hash);
}

asio::awaitable<AnchorResult<void>> store_current_anchor(InstanceRepositoryRef repository, Hash hash) {
  co_return co_await store_record(*repository, kAnchorCurrent, hash, "failed to store current anchor");
}

asio::awaitable<AnchorResult<void>> store_current_anchor_branch(InstanceRepositoryRef repository, Id branch) {
  brel_storage::MutableValue value{};
  std::memcpy(value.data(), branch.data(), branch.size());
  co_return co_await store_record(*repository, kAnchorCurrentBranch, value, "failed to store current anchor branch");
}

asio::awaitable<AnchorResult<void>> store_staged_anchor(InstanceRepositoryRef repository, Hash hash) {
  co_return co_await store_record(*repository, kAnchorStaged, hash, "failed to store staged anchor");
}

asio::awaitable<InstanceAnchorInfo> load_anchor_info(InstanceRepositoryRef repository, Id instance) {
  InstanceAnchorInfo info;
  auto branch = co_await load_record(*repository, kAnchorCurrentBranch, instance, "");
  if (branch && *branch) {
    std::memcpy(info.branch.data(), (*branch)->data(), info.branch.size());
    if (!all_zero(info.branch)) {
      auto branches = std::make_shared<branch::Repository>();
      branches->id = repository->id;
      branches->records = repository->records;
      branches->writable = false;  // looking up a name writes nothing
      branches->content = repository->content;
      branches->remote = repository->branch_remote;
      if (branches->content) {
        auto block = co_await branch::load_branch_metadata(branches, info.branch);
        if (block) {
          auto name = branch::read_name(*block);
          if (name) info.branch_name = std::move(*name);
        }
      }
    }
  }
  auto current = co_await load_record(*repository, kAnchorCurrent, instance, "");
  if (current && *current) info.current = **current;
  co_return info;
}

asio::awaitable<AnchorResult<AnchorMigration>> migrate_legacy_anchors(InstanceRepositoryRef repository,
                                                                      FlushStores flush) {
  AnchorMigration migrated;
  if (!repository->dot_directory) co_return migrated;
  const auto current_file = *repository->dot_directory / kLegacyCurrentFile;
  const auto staged_file = *repository->dot_directory / kLegacyStagedFile;

  if (co_await file_exists(current_file)) {
    BREL_CO_TRY_CTX(auto anchor, co_await anchor::read_anchor_file(current_file),
                    "Failed to deserialize repository anchor");
    Id branch;
    Hash hash;
    std::memcpy(hash.data(), anchor.data(), hash.size());
    std::memcpy(branch.data(), anchor.data() + hash.size(), branch.size());
    BREL_CO_CHECK_CTX(co_await store_current_anchor_branch(repository, branch),
                      "Failed to serialize repository anchor");
    BREL_CO_CHECK_CTX(co_await store_current_anchor(repository, hash), "Failed to serialize repository anchor");
    migrated.current = true;
  }

  if (co_await file_exists(staged_file)) {
    auto anchor = co_await anchor::read_anchor_file(staged_file);
    if (!anchor) {
      BREL_LOG(LogLevel::Warn, kRepositoryTarget, "Failed to read file-based staged anchor for migration: {}",
               anchor.error().message());
    } else {
      Hash hash;
      std::memcpy(hash.data(), anchor->data(), hash.size());
      auto stored = co_await store_staged_anchor(repository, hash);
      if (!stored)
        BREL_LOG(LogLevel::Warn, kRepositoryTarget, "Failed to migrate staged anchor revision: {}",
                 stored.error().to_string());
      else
        migrated.staged = true;
    }
  }

  if (!migrated.current && !migrated.staged) co_return migrated;
  if (flush) BREL_CO_CHECK(co_await flush());

  if (migrated.current) {
    auto removed = co_await remove_file(current_file);
    if (!removed)
      BREL_LOG(LogLevel::Warn, kRepositoryTarget, "Failed to remove old current anchor file: {}",
               removed.error().message());
    brel_base::log::emit(LogLevel::Debug, kRepositoryTarget, "Migrated file-based current anchor to mutable store");
  }
  if (migrated.staged) {
    auto removed = co_await remove_file(staged_file);
    if (!removed)
      BREL_LOG(LogLevel::Warn, kRepositoryTarget, "Failed to remove old staged anchor file: {}",
               removed.error().message());
    brel_base::log::emit(LogLevel::Debug, kRepositoryTarget, "Migrated file-based staged anchor to mutable store");
  }
  co_return migrated;
}

}  // namespace brel_revision::instance
