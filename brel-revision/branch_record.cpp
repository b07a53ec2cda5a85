#include "brel-revision/branch_record.h"
#include "brel-revision/log_targets.h"

#include <cstring>
#include <optional>
#include <utility>

#include "brel-base/log.h"
#include "brel-storage/fragment.h"
#include "brel-storage/hash.h"
#include "brel-storage/unicode_lower.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {



int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<BranchRemoteRef> remote_connection(const Repository& repository) {
  if (!repository.remote) return es::fail(es::NoRemote{});
  return repository.remote;
}

std::string id_text(const Id& id) { return brel_storage::fragment::to_hex(id); }

bool is_zero(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::uint32_t record_kind_of(std::string_view kind_text) {
  if (kind_text == kMetadata) return static_cast<std::uint32_t>(RecordKind::BranchMetadata);
  if (kind_text == kNameToId) return static_cast<std::uint32_t>(RecordKind::BranchNameToId);
  if (kind_text == kHead) return static_cast<std::uint32_t>(RecordKind::BranchLatestPointer);
  return static_cast<std::uint32_t>(RecordKind::Untyped);
}

RecordKey record_key(std::string_view family, std::string_view kind_text, const Id& repository_id,
                     const Id& branch) {
  return RecordKey{brel_storage::hash::blake3_concat4(family, kind_text, id_text(repository_id), id_text(branch)),
                   record_kind_of(kind_text)};
}

RecordKey name_key(std::string_view family, std::string_view kind_text, std::string_view name) {
  return RecordKey{brel_storage::hash::blake3_concat3(family, kind_text, brel_storage::unicode::to_lower(name)),
                   record_kind_of(kind_text)};
}

asio::awaitable<Result<Value>> load_branch_record(RepositoryRef repository, std::string kind_text, Id branch) {
  const RecordKey key = record_key(kFamily, kind_text, repository->id, branch);
  auto loaded = co_await repository->records->load(repository->id, key.key, key.kind);
  if (!loaded) {
    // A store that reports the record as missing instead of answering none.
    const auto& inner = loaded.error().inner;
    if (inner.is<es::AddressNotFound>() || inner.is<es::PayloadNotFound>())
      co_return es::fail<es::BranchError>(es::BranchNotFound{id_text(branch)});
  }
  BREL_CO_TRY_CTX(const std::optional<Value> found, std::move(loaded), "Failed to load data from mutable store");
  if (!found) co_return es::fail<es::BranchError>(es::BranchNotFound{id_text(branch)});
  const Value value = *found;
  BREL_LOG_DEBUG(log_targets::kBranch, "Load {} for branch {} repository {}: {}", kind_text, id_text(branch),
                 id_text(repository->id), brel_storage::fragment::to_hex(value));
  co_return value;
}

asio::awaitable<Result<void>> store_branch_record(RepositoryRef repository, std::string kind_text, Id branch,
                                                  Value value) {
  const RecordKey key = record_key(kFamily, kind_text, repository->id, branch);
  BREL_LOG_DEBUG(log_targets::kBranch, "Store {} = {} for branch {} repository {}", kind_text, brel_storage::fragment::to_hex(value), id_text(branch),
                 id_text(repository->id));
  if (!repository->writable) co_return es::fail<es::BranchError>(es::WriteRequired{});
  BREL_CO_CHECK_CTX(co_await repository->records->store(repository->id, key.key, value, key.kind),
                    "Failed to store data in mutable store");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> store_name_to_id(RepositoryRef repository, std::string name, Id branch) {
  const RecordKey key = name_key(kFamily, kNameToId, name);
  if (!repository->writable) co_return es::fail<es::BranchError>(es::WriteRequired{});
  Value value{};
  std::memcpy(value.data(), branch.data(), branch.size());
  BREL_CO_CHECK_CTX(co_await repository->records->store(repository->id, key.key, value, key.kind),
                    "Failed to store name-to-id mapping");
  co_return Result<void>{};
}

asio::awaitable<bool> has_branch_metadata(RepositoryRef repository, Id branch) {
  auto loaded = co_await load_branch_record(std::move(repository), kMetadata, branch);
  co_return loaded.has_value();
}

std::optional<Id> parse_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Id id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (is_zero(id)) return std::nullopt;
  return id;
}

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 1000) return false;
  const auto id = parse_id(name);
  return !id || is_zero(*id);
}

std::vector<BranchStackEntry> split_stack_entries(std::span<const std::uint8_t> bytes) {
  std::vector<BranchStackEntry> entries(bytes.size() / 48);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* at = bytes.data() + 48 * i;
    std::memcpy(entries[i].branch_point.data(), at, 32);
    std::memcpy(entries[i].parent.data(), at + 32, 16);
  }
  return entries;
}

}  // namespace brel_revision::branch
