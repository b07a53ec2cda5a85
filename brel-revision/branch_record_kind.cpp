#include "brel-revision/branch_record_kind.h"

#include <cstring>
#include <span>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/log_targets.h"
#include "brel-revision/metadata_key.h"
#include "brel-revision/state_object.h"
#include "brel-storage/fragment.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {


std::string hex(std::span<const std::uint8_t> bytes) { return brel_storage::fragment::to_hex(bytes); }

void set_kind(MutableScanEntry& entry, RecordKind kind) { entry.kind = static_cast<std::uint8_t>(kind); }

bool looks_like_branch_metadata(const metadata::Metadata& block) {
  return block.get("stack").has_value() || block.get_id("parent").has_value() ||
         block.get_hash("branch-point").has_value() || block.get_text("category").has_value() ||
         block.get_bool("protect").has_value();
}

bool looks_like_repository_metadata(const metadata::Metadata& block) {
  return block.get_id("default-branch").has_value() || block.get_text("description").has_value();
}

}  // namespace

asio::awaitable<Result<Value>> load_local_value(RepositoryRef repository, RecordKey key) {
  auto loaded = co_await repository->records->load(repository->id, key.key, key.kind);
  if (loaded && loaded->has_value()) co_return **loaded;
  auto missing = es::Traced<es::BranchError>::make(es::NotFound{});
  missing.push_context("mutable key " + hex(key.key));
  co_return std::unexpected(std::move(missing));
}

asio::awaitable<void> classify_immutable_record(RepositoryRef repository, MutableScanEntry& entry) {
  const std::string key = hex(entry.key);
  auto read = metadata::read_metadata(repository->content, metadata::Hash(entry.value));
  if (auto block = co_await std::move(read)) {
    if (looks_like_branch_metadata(*block)) {
      set_kind(entry, RecordKind::BranchMetadata);
      BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be branch metadata", key);
      co_return;
    }
    if (looks_like_repository_metadata(*block)) {
      set_kind(entry, RecordKind::RepositoryMetadata);
      BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be repository metadata", key);
      co_return;
    }
  }
  auto load = state::State::load(repository->content, entry.value);
  auto loaded = co_await std::move(load);
  if (loaded && !is_zero((*loaded)->address())) {
    set_kind(entry, RecordKind::BranchLatestPointer);
    BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be branch latest pointer", key);
    co_return;
  }
  set_kind(entry, RecordKind::Untyped);
  BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be immutable untyped: {}", key, hex(entry.value));
}

asio::awaitable<void> classify_plain_record(RepositoryRef repository, MutableScanEntry& entry) {
  const std::span<const std::uint8_t> value(entry.value);
  set_kind(entry, RecordKind::Untyped);
  if (is_zero(value.subspan(8))) co_return;
  const std::string key = hex(entry.key);
  if (!is_zero(value.subspan(16))) {
    BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be non-immutable untyped: {}", key, hex(value));
    co_return;
  }
  Id id{};
  std::memcpy(id.data(), value.data(), id.size());
  const std::string id_hex = hex(id);
  BREL_LOG_DEBUG(log_targets::kMutableStore, "Lookup branch metadata for {}", id_hex);
  if (co_await load_local_value(repository, record_key(kFamily, kMetadata, repository->id, id))) {
    set_kind(entry, RecordKind::BranchNameToId);
    BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be branch name -> ID: {}", key, id_hex);
    co_return;
  }
  const auto repository_key = metadata::MetadataKey::make(kFamily, "repository-metadata", id);
  if (co_await load_local_value(repository, RecordKey{repository_key.key, repository_key.kind})) {
    set_kind(entry, RecordKind::RepositoryNameToId);
    BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be repository name -> ID: {}", key, id_hex);
    co_return;
  }
  BREL_LOG_DEBUG(log_targets::kMutableStore, "Mutable key {} found to be non-immutable untyped: {}", key, hex(value));
}

}  // namespace brel_revision::branch
