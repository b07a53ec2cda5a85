#pragma once

// The open repository: what every local operation works on once its repository is open.
// It is built by the open or the creation (open.h, create.h), shared by reference count,
// and not changed after it has been shared, except for its remote slot (remote.h), which
// has its own lock.
//
// Fields:
//   write_access        the held write token of the repository path (write_token.h); the
//                       changing operations pass it in, everything that stores anchors,
//                       instance records or repository metadata refuses to run without it
//                       (WriteRequired)
//   context             the working-tree path and the dot-directory path; a handle built
//                       elsewhere may lack them
//   immutable_store, mutable_store
//                       the content stores (stores.h)
//   filesystem          opens the working tree's file system for an operation
//   remote              the remote slot, shared by every copy
//   filter              the ignore and view rules (ignore.h)
//   authorizer          asked before the revision code descends into a linked repository
//   repository_id       the repository this handle addresses (the partition of its records)
//   root_repository_id  the repository that was opened (differs on derived handles)
//   instance_id         this working copy's instance id
//   exclusive_access    the process's exclusive access to the dot directory, when taken
//   is_link, is_layer   set on handles derived for a linked or layered repository
//   local_only          true after open; writes then stay local
//   skip_read_cache     true unless the call asks for the cache or the working tree is a
//                       virtual file system mount
//   direct_write        the configuration's `file.direct_write`

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-base/fs/lock.h"
#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/filter.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/immutable.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/repository/metadata.h"
#include "brel-revision/repository/remote.h"
#include "brel-revision/repository/write_token.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/local/mutable_store_interface.h"

namespace brel_revision::repository {

using Id = std::array<std::uint8_t, 16>;
template <class T>
using ApiResult = brel_error_set::Result<T, brel_error_set::ApiError>;

// How much of the disk an operation needs.
enum class DiskAccess : std::uint8_t {
  None = 0,   // no exclusive access, fresh in-memory stores, nothing written
  Read = 1,   // exclusive access, the configured stores, no garbage collection
  Write = 2,  // exclusive access, the configured stores with garbage collection
};

struct RepositoryContext {
  std::filesystem::path working_directory;
  std::filesystem::path repository_path;  // the dot directory
};

// The exclusive access of this process to one dot directory: its "lock" file, locked
// exclusively. Every handle of that dot directory in the process shares one; the file lock
// is released with the last.
class RepositoryLock {
 public:
  RepositoryLock(brel_base::fs::lock::FileHandle handle, std::filesystem::path lock_path)
      : handle_(std::move(handle)), lock_path_(std::move(lock_path)) {}
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;
  ~RepositoryLock();
  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  brel_base::fs::lock::FileHandle handle_;
  std::filesystem::path lock_path_;
};
using RepositoryLockRef = std::shared_ptr<RepositoryLock>;

// Asked before the revision code descends into a linked repository.
class LinkAuthorizer {
 public:
  virtual ~LinkAuthorizer() = default;
  virtual bool is_authorized(const Id& repository_id) const = 0;
};
using LinkAuthorizerRef = std::shared_ptr<const LinkAuthorizer>;
// Answers true for every repository.
LinkAuthorizerRef allow_all_links();

struct Repository {
  std::optional<write_token::WriteGuardRef> write_access;
  std::optional<RepositoryContext> context;
  brel_storage::ImmutableStoreRef immutable_store;
  brel_storage::MutableStoreRef mutable_store;
  fs::FilesystemProviderFactoryRef filesystem;
  RemoteSlotRef remote;
  std::shared_ptr<filter::Filter> filter;
  LinkAuthorizerRef authorizer;
  Id repository_id{};
  Id root_repository_id{};
  Id instance_id{};
  RepositoryLockRef exclusive_access;
  bool is_link = false;
  bool is_layer = false;
  bool local_only = true;
  bool skip_read_cache = true;
  bool direct_write = false;

  // A handle with the given parts: no write access, `root_repository_id` =
  // `repository_id`, the default authorizer, no exclusive access, the flags as above. A
  // missing filter is an empty one; a missing file system opens the operating system's
  // file system at the working-tree path (an empty path without a context).
  static Repository make(std::optional<RepositoryContext> context, brel_storage::ImmutableStoreRef immutable_store,
                         brel_storage::MutableStoreRef mutable_store, Id repository_id, Id instance_id,
                         RemoteState remote, std::shared_ptr<filter::Filter> filter = nullptr,
                         fs::FilesystemProviderFactoryRef filesystem = nullptr);

  // The dot directory; "repository context has no dot brel path" without a context.
  std::expected<std::filesystem::path, std::string> repository_path() const;
  // The working tree; "repository context has no working-tree path" without a context.
  std::expected<std::filesystem::path, std::string> working_directory() const;

  bool writable() const { return write_access.has_value(); }
};
using RepositoryRef = std::shared_ptr<const Repository>;

// A copy without write access and with the given filter; it shares the remote slot.
RepositoryRef read_only_copy(const RepositoryRef& repository, std::shared_ptr<filter::Filter> filter);
// A copy (write access kept) whose remote slot holds the outcome.
RepositoryRef with_remote_state(const RepositoryRef& repository, std::shared_ptr<filter::Filter> filter,
                                ConnectionOutcome outcome);

// The connection of the handle (remote.h); NoRemote "No remote configured" without one.
asio::awaitable<ConnectionOutcome> remote_connection(RepositoryRef repository);

// The views the modules below take of a handle.
immutable::RepositoryRef immutable_access(const Repository& repository);
instance::InstanceRepositoryRef instance_access(const Repository& repository);
branch::RepositoryRef branch_access(const Repository& repository);
MetadataRecordAccess metadata_access(const Repository& repository);

// The repository metadata record of the handle (metadata.h); storing it without write
// access fails with WriteRequired before the store is asked.
asio::awaitable<ApiResult<metadata::Hash>> load_repository_metadata(RepositoryRef repository);
asio::awaitable<ApiResult<void>> store_repository_metadata(RepositoryRef repository, metadata::Hash hash);

// Flushes the immutable store, then the mutable store (also when the first failed); the
// first failure is the result, with "Failed to flush stores to disk".
asio::awaitable<ApiResult<void>> flush_stores(RepositoryRef repository, bool sync);

}  // namespace brel_revision::repository
