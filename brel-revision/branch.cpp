#include "brel-revision/branch.h"

#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/branch_errors.h"
#include "brel-revision/repository/metadata.h"
#include "brel-storage/hash.h"

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

// The id a name record holds; none when it is missing or cannot be read.
asio::awaitable<std::optional<Id>> mapped_id(const Repository& repository, std::string_view name) {
  const RecordKey key = name_key(kFamily, kNameToId, name);
  auto loaded = co_await repository.records->load(repository.id, key.key, key.kind);
  if (!loaded || !loaded->has_value()) co_return std::nullopt;
  Id id{};
  std::memcpy(id.data(), (*loaded)->data(), id.size());
  co_return id;
}

Id derived_id(std::string_view name) {
  const auto digest = brel_storage::hash::blake3(name);
  Id id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

}  // namespace

asio::awaitable<Result<BranchInfo>> load_branch(RepositoryRef repository, Id branch, Metadata metadata) {
  BranchInfo info;
  info.id = branch;
  BREL_CO_TRY(info.latest, co_await load_branch_head(std::move(repository), branch));
  metadata::BranchMetadataFields fields;
  metadata::decode_branch_fields(metadata.bytes(), fields);
  info.name = std::move(fields.name);
  info.category = std::move(fields.category);
  info.creator = std::move(fields.creator);
  info.created = fields.created;
  info.stack = std::move(fields.stack);
  if (info.stack.empty() && !is_zero(fields.parent))
    info.stack.push_back(BranchStackEntry{fields.branch_point, fields.parent});
  co_return info;
}

asio::awaitable<Result<Id>> resolve_branch_name(RepositoryRef repository, std::string name) {
  const RecordKey key = name_key(kFamily, kNameToId, name);
  auto loading = repository->records->load(repository->id, key.key, key.kind);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(map_name_resolve_error(std::move(loaded.error()), name));
  const std::optional<Value> found = *loaded;
  if (!found) {
    auto missing = es::Traced<es::BranchError>::make(es::BranchNotFound{std::move(name)});
    missing.push_context("Failed to resolve branch name");
    co_return std::unexpected(std::move(missing));
  }
  Id id{};
  std::memcpy(id.data(), found->data(), id.size());
  co_return id;
}

asio::awaitable<Result<Id>> resolve_branch_id(RepositoryRef repository, std::string text) {
  if (auto id = parse_id(text); id && !is_zero(*id)) co_return *id;

  if (auto id = co_await mapped_id(*repository, text)) co_return *id;

  if (auto remote = remote_connection(*repository)) {
    auto answer = co_await (*remote)->branch_by_name(repository->id, text);
    if (answer && !is_zero(answer->id)) {
      (void)co_await store_name_to_id(repository, text, answer->id);
      (void)co_await store_branch_record(repository, kMetadata, answer->id, answer->metadata);
      co_return answer->id;
    }
  }

  const Id derived = derived_id(text);
  if (!is_zero(derived)) {
    auto head = co_await load_branch_head(repository, derived);
    if (head && !is_zero(*head)) {
      (void)co_await store_name_to_id(repository, text, derived);
      co_return derived;
    }
  }
  co_return es::fail<es::BranchError>(es::BranchNotFound{std::move(text)});
}

asio::awaitable<bool> name_mapping_differs(RepositoryRef repository, Hash metadata_hash,
                                           std::optional<std::string> name, Id paired, Id branch) {
  auto block = co_await read_branch_metadata_block(repository, metadata_hash);
  if (!block) co_return false;
  auto block_name = read_name(*block);
  if (!block_name) co_return false;
  if (name && *name == *block_name) co_return paired != branch;
  auto mapped = co_await resolve_branch_name(std::move(repository), std::move(*block_name));
  if (!mapped) co_return true;
  co_return *mapped != branch;
}

asio::awaitable<Result<void>> validate_stack_parent(RepositoryRef repository, std::vector<BranchStackEntry> stack) {
  if (stack.empty() || !is_zero(stack.front().branch_point)) co_return Result<void>{};
  constexpr const char* kContext = "Failed to load repository metadata for parent validation";
  const repository::MetadataRecordAccess access{repository->id, repository->records, repository->writable,
                                                repository->repository_remote};
  BREL_CO_TRY_CTX(const metadata::Hash hash, co_await repository::load_repository_metadata(access), kContext);
  auto read = repository::read_repository_metadata(repository->content, hash);
  BREL_CO_TRY_CTX(const repository::RepositoryMetadata record, co_await std::move(read), kContext);
  const Id& parent = stack.front().parent;
  if (is_zero(parent) || parent == record.default_branch) co_return Result<void>{};
  BREL_LOG_ERROR("brel_revision::branch", "Zero parent revision but parent branch is not default branch");
  co_return es::fail_message("Invalid parent");
}

}  // namespace brel_revision::branch
