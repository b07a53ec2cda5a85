#include "brel-revision/immutable.h"

#include <cstring>
#include <string>

#include "brel-storage/error.h"

namespace brel_revision::immutable {

namespace es = brel_error_set;
namespace read = brel_storage::read;
namespace write = brel_storage::write;

namespace {

constexpr const char* kReading = "reading immutable data";
constexpr const char* kWriting = "writing immutable content";

// A read of the address from the repository's store, under its partition and session.
read::ReadRequest request_for(const Repository& repository, const Address& address, ReadOptions options) {
  read::ReadRequest request;
  request.options = options;
  request.store = repository.store();
  request.partition = repository.partition();
  request.address = address;
  request.remote = store_handle(repository);
  request.retry_sleep = repository.retry_sleep;
  return request;
}

// The caller's limit when one is given, else the one the options carry.
ReadOptions with_limit(ReadOptions options, std::optional<uint64_t> size_limit) {
  if (size_limit) options.max_content_size = size_limit;
  return options;
}

}  // namespace

brel_storage::RemoteSessionSlotRef store_handle(const Repository& repository) {
  std::lock_guard lock(repository.session_mutex_);
  if (!repository.session_made_) {
    if (repository.session_factory_) repository.session_ = repository.session_factory_();
    repository.session_made_ = true;
  }
  return repository.session_;
}

WriteOptions release_options(const Repository& repository) {
  WriteOptions options;
  options.use_remote = repository.writes_local_only() ? 0 : 1;
  return options;
}

WriteOptions state_block_options(bool to_remote) {
  WriteOptions options;
  options.set_fixed_size_chunk(kStateBlockChunkSize);
  options.local_cache = 1;
  options.use_remote = to_remote ? 1 : 0;
  return options;
}

asio::awaitable<Result<Bytes>> read_data(RepositoryRef repository, Address address,
                                         std::optional<ReadRange> range,
                                         std::optional<uint64_t> size_limit, ReadOptions options) {
  options = with_limit(options, size_limit);
  options.decompress = true;
  read::ReadRequest request = request_for(*repository, address, options);
  auto task = read::read_immutable(std::move(request), range);
  auto read = co_await std::move(task);
  co_return es::forward<es::StorageError>(std::move(read), kReading);
}

asio::awaitable<Result<Fragment>> read_exact(RepositoryRef repository, Address address,
                                             std::optional<ReadRange> range,
                                             std::optional<uint64_t> size_limit, ReadOptions options,
                                             std::span<uint8_t> destination) {
  read::ReadRequest request = request_for(*repository, address, with_limit(options, size_limit));
  auto task = read::read_immutable_into(std::move(request), range, destination);
  auto read = co_await std::move(task);
  co_return es::forward<es::StorageError>(std::move(read), kReading);
}

asio::awaitable<Result<std::pair<Fragment, read::FileOutcome>>> read_to_file(RepositoryRef repository,
                                                                             Address address,
                                                                             std::optional<ReadRange> range,
                                                                             ReadOptions options,
                                                                             std::filesystem::path target) {
  options.decompress = true;
  read::ReadRequest request = request_for(*repository, address, options);
  auto task = read::get_file(std::move(request), range, std::move(target), read::kRevisionTempSuffix);
  auto read = co_await std::move(task);
  co_return es::forward<es::StorageError>(std::move(read), kReading);
}

asio::awaitable<Result<Bytes>> read_record(RepositoryRef repository, Address address, ReadOptions options,
                                           uint64_t size) {
  Bytes record = Bytes::allocate(static_cast<size_t>(size));
  if (size != 0) std::memset(record.mutable_data(), 0, static_cast<size_t>(size));
  if (address.hash_is_zero()) co_return record;
  std::span<uint8_t> destination(record.mutable_data(), record.size());
  auto task = read_exact(std::move(repository), address, std::nullopt, size, options, destination);
  BREL_CO_CHECK(co_await std::move(task));
  co_return record;
}

asio::awaitable<Result<WriteResult>> store_record(WriteOptions options, RepositoryRef repository, Bytes record,
                                                  Context context) {
  auto task = write_content(options, std::move(repository), std::move(record), context, nullptr);
  co_return co_await std::move(task);
}

asio::awaitable<Result<WriteResult>> write_content(WriteOptions options, RepositoryRef repository, Bytes content,
                                                   Context context, brel_storage::WriteTrackerRef tracker) {
  write::WriteRequest request;
  request.options = options;
  request.store = repository->store();
  request.content = std::move(content);
  request.partition = repository->partition();
  request.context = context;
  if ((options.use_remote & 1) != 0) request.remote = store_handle(*repository);
  request.tracker = std::move(tracker);
  request.counts = repository->write_counts();
  request.retry_sleep = repository->retry_sleep;
  auto task = write::write_buffer(std::move(request));
  auto written = co_await std::move(task);
  co_return es::forward<es::StorageError>(std::move(written), kWriting);
}

asio::awaitable<Result<WriteResult>> write_file(WriteOptions options, RepositoryRef repository,
                                                std::filesystem::path path, Context context) {
  write::FileWriteRequest request;
  request.options = options;
  request.store = repository->store();
  request.path = std::move(path);
  request.partition = repository->partition();
  request.context = context;
  if ((options.use_remote & 1) != 0) request.remote = store_handle(*repository);
  request.counts = repository->write_counts();
  request.retry_sleep = repository->retry_sleep;
  auto task = write::write_file(std::move(request));
  auto written = co_await std::move(task);
  co_return es::forward<es::StorageError>(std::move(written), kWriting);
}

}  // namespace brel_revision::immutable
