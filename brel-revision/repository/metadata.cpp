#include "brel-revision/repository/metadata.h"

#include <utility>

namespace brel_revision::repository {

namespace {

constexpr const char* kDecode = "Failed to deserialize repository metadata";
constexpr const char* kEncode = "Failed to store repository metadata";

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

}  // namespace brel_revision::repository
