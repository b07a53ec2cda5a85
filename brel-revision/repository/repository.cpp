#include "brel-revision/repository/repository.h"

#include <utility>

#include "brel-base/fs/lock.h"

namespace brel_revision::repository {

namespace es = brel_error_set;

RepositoryLock::~RepositoryLock() {
  if (handle_.is_open()) brel_base::fs::lock::unlock_file(handle_);
}

namespace {
class AllowAll final : public LinkAuthorizer {
 public:
  bool is_authorized(const Id&) const override { return true; }
};
}  // namespace

LinkAuthorizerRef allow_all_links() {
  static const LinkAuthorizerRef instance = std::make_shared<const AllowAll>();
  return instance;
}

Repository Repository::make(std::optional<RepositoryContext> context, brel_storage::ImmutableStoreRef immutable_store,
                            brel_storage::MutableStoreRef mutable_store, Id repository_id, Id instance_id,
                            RemoteState remote, std::shared_ptr<filter::Filter> filter,
                            fs::FilesystemProviderFactoryRef filesystem) {
  Repository r;
  if (!filesystem) {
    filesystem = fs::operating_system_factory(context ? context->working_directory : std::filesystem::path());
  }
  if (!filter) filter = std::make_shared<filter::Filter>(filter::FilterRules{}, filter::FilterRules{});
  r.context = std::move(context);
  r.immutable_store = std::move(immutable_store);
  r.mutable_store = std::move(mutable_store);
  r.filesystem = std::move(filesystem);
  r.remote = std::make_shared<RemoteSlot>(std::move(remote));
  r.filter = std::move(filter);
  r.authorizer = allow_all_links();
  r.repository_id = repository_id;
  r.root_repository_id = repository_id;
  r.instance_id = instance_id;
  return r;
}

std::expected<std::filesystem::path, std::string> Repository::repository_path() const {
  if (!context) return std::unexpected(std::string("repository context has no dot brel path"));
  return context->repository_path;
}

std::expected<std::filesystem::path, std::string> Repository::working_directory() const {
  if (!context) return std::unexpected(std::string("repository context has no working-tree path"));
  return context->working_directory;
}

RepositoryRef read_only_copy(const RepositoryRef& repository, std::shared_ptr<filter::Filter> filter) {
  auto copy = std::make_shared<Repository>(*repository);
  copy->write_access.reset();
  copy->filter = std::move(filter);
  return copy;
}

RepositoryRef with_remote_state(const RepositoryRef& repository, std::shared_ptr<filter::Filter> filter,
                                ConnectionOutcome outcome) {
  auto copy = std::make_shared<Repository>(*repository);
  copy->filter = std::move(filter);
  copy->remote = std::make_shared<RemoteSlot>(remote_state_from(std::move(outcome)));
  return copy;
}

asio::awaitable<ConnectionOutcome> remote_connection(RepositoryRef repository) {
  RemoteSlotRef slot = repository->remote;
  co_return co_await slot->connection();
}

immutable::RepositoryRef immutable_access(const Repository& repository) {
  return std::make_shared<immutable::Repository>(repository.immutable_store, repository.repository_id,
                                                 immutable::Repository::SessionFactory{}, repository.local_only);
}

instance::InstanceRepositoryRef instance_access(const Repository& repository) {
  auto access = std::make_shared<instance::InstanceRepository>();
  access->id = repository.repository_id;
  access->instance = repository.instance_id;
  access->records = repository.mutable_store;
  access->content = immutable_access(repository);
  access->writable = repository.writable();
  if (repository.context) access->dot_directory = repository.context->repository_path;
  return access;
}

branch::RepositoryRef branch_access(const Repository& repository) {
  auto access = std::make_shared<branch::Repository>();
  access->id = repository.repository_id;
  access->records = repository.mutable_store;
  access->writable = repository.writable();
  access->content = immutable_access(repository);
  return access;
}

MetadataRecordAccess metadata_access(const Repository& repository) {
  return MetadataRecordAccess{repository.repository_id, repository.mutable_store, repository.writable(), nullptr};
}

asio::awaitable<ApiResult<metadata::Hash>> load_repository_metadata(RepositoryRef repository) {
  auto loading = repository::load_repository_metadata(metadata_access(*repository));
  auto hash = co_await std::move(loading);
  if (!hash) co_return std::unexpected(es::convert<es::ApiError>(std::move(hash.error()), es::Location::here()));
  co_return *hash;
}

asio::awaitable<ApiResult<void>> store_repository_metadata(RepositoryRef repository, metadata::Hash hash) {
  auto storing = repository::store_repository_metadata(metadata_access(*repository), hash);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(es::convert<es::ApiError>(std::move(stored.error()), es::Location::here()));
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> flush_stores(RepositoryRef repository, bool sync) {
  auto immutable_flush = repository->immutable_store->flush(sync);
  auto immutable_done = co_await std::move(immutable_flush);
  auto mutable_flush = repository->mutable_store->flush(sync);
  auto mutable_done = co_await std::move(mutable_flush);
  if (!immutable_done) {
    co_return std::unexpected(
        es::convert<es::ApiError>(std::move(immutable_done.error()),
                                  es::Location::at(std::source_location::current(), "Failed to flush stores to disk")));
  }
  if (!mutable_done) {
    co_return std::unexpected(
        es::convert<es::ApiError>(std::move(mutable_done.error()),
                                  es::Location::at(std::source_location::current(), "Failed to flush stores to disk")));
  }
  co_return ApiResult<void>{};
}

}  // namespace brel_revision::repository
