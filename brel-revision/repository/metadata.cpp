#include "brel-revision/repository/metadata.h"

#include <utility>

#include "brel-revision/metadata_key.h"

namespace brel_revision::repository {

namespace {

constexpr const char* kDecode = "Failed to deserialize repository metadata";
constexpr const char* kEncode = "Failed to store repository metadata";
constexpr const char* kLoad = "Failed to load repository metadata";

namespace es = brel_error_set;

}  // namespace

metadata::Result<RepositoryMetadata> decode_repository_metadata(const metadata::Metadata& block) {
  RepositoryMetadata record;
  record.name = std::string(BREL_TRY_CTX(block.get_text("name"), kDecode));
  record.description = std::string(BREL_TRY_CTX(block.get_text("description"), kDecode));
  record.default_branch = BREL_TRY_CTX(block.get_id("default-branch"), kDecode);
  record.default_branch_name = std::string(BREL_TRY_CTX(block.get_text("default-branch-name"), kDecode));
  record.creator = std::string(BREL_TRY_CTX(block.get_text("creator"), kDecode));
  record.created = BREL_TRY_CTX(block.get_u64("created"), kDecode);
  return record;
}

metadata::Result<metadata::Metadata> encode_repository_metadata(const RepositoryMetadata& record) {
  metadata::Metadata block;
  BREL_TRY_CTX(block.set_text("name", record.name), kEncode);
  BREL_TRY_CTX(block.set_text("description", record.description), kEncode);
  BREL_TRY_CTX(block.set_id("default-branch", record.default_branch), kEncode);
  BREL_TRY_CTX(block.set_text("default-branch-name", record.default_branch_name), kEncode);
  BREL_TRY_CTX(block.set_text("creator", record.creator), kEncode);
  BREL_TRY_CTX(block.set_u64("created", record.created), kEncode);
  return block;
}

asio::awaitable<metadata::Result<RepositoryMetadata>> read_repository_metadata(immutable::RepositoryRef repository,
                                                                               metadata::Hash hash,
                                                                               immutable::ReadOptions options) {
  auto task = metadata::read_metadata(std::move(repository), hash, options);
  BREL_CO_TRY_CTX(auto block, co_await std::move(task), "Repository not found");
  co_return decode_repository_metadata(block);
}

asio::awaitable<metadata::Result<metadata::Hash>> load_repository_metadata(MetadataRecordAccess repository) {
  const auto key = metadata::MetadataKey::repository_metadata(repository.id);
  auto loaded = co_await repository.records->load(repository.id, key.key, key.kind);
  metadata::Result<metadata::Hash> local = [&]() -> metadata::Result<metadata::Hash> {
    const std::optional<brel_storage::MutableValue> found = BREL_TRY_CTX(std::move(loaded), kLoad);
    if (!found) {
      auto missing = es::Traced<metadata::MetadataCodecError>::make(es::NotFound{});
      missing.push_context(kLoad);
      return std::unexpected(std::move(missing));
    }
    return *found;
  }();
  if (local || !repository.remote) co_return local;

  // The local failure is the answer unless the server knows the hash.
  auto asked = co_await repository.remote->repository_metadata_hash(repository.id);
  if (!asked) co_return local;
  if (repository.writable) (void)co_await store_repository_metadata(repository, *asked);
  co_return *asked;
}

asio::awaitable<metadata::Result<void>> store_repository_metadata(MetadataRecordAccess repository,
                                                                  metadata::Hash hash) {
  if (!repository.writable) co_return es::fail<metadata::MetadataCodecError>(es::WriteRequired{});
  const auto key = metadata::MetadataKey::repository_metadata(repository.id);
  auto stored = co_await repository.records->store(repository.id, key.key, hash, key.kind);
  BREL_CO_CHECK_CTX(std::move(stored), kEncode);
  co_return metadata::Result<void>{};
}

}  // namespace brel_revision::repository
