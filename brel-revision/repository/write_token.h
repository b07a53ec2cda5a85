#pragma once

// The write token of a repository path: one asynchronous lock per repository within the
// process. Every changing operation, the repository creation, the clone and the repository
// information hold it from before they open the repository until their handle (and every
// copy that kept the write access) is dropped, so that changes to one repository in this
// process run one after another. Other processes are kept out by the exclusive access of
// the open (repository.h, RepositoryLock), not by this token.
//
// Tokens are found through a process-wide registry keyed by the canonical form of the
// path: made absolute, links of the part that exists resolved, "." and ".." and repeated
// or trailing separators removed. Two spellings of one repository therefore share one
// token, while letter case still makes paths differ. Entries are never removed.

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "brel-base/sync.h"

namespace brel_revision::repository::write_token {

// A semaphore of one permit.
using WriteToken = std::shared_ptr<brel_base::sync::Semaphore>;

// The held token; released when the last reference to it is dropped.
class WriteGuard {
 public:
  explicit WriteGuard(brel_base::sync::SemaphorePermit permit) : permit_(std::move(permit)) {}
  const WriteToken& token() const { return permit_.semaphore(); }

 private:
  brel_base::sync::SemaphorePermit permit_;
};
using WriteGuardRef = std::shared_ptr<const WriteGuard>;

// The key the registry files `path` under.
std::filesystem::path registry_key(const std::filesystem::path& path);

// The token of the path (a new reference), created with its one permit free on first use.
// Blocking (the key is found on the file system).
WriteToken for_path(const std::filesystem::path& path);
// The same for a path already in registry_key form.
WriteToken for_key(std::filesystem::path key);

// Waits for the path's token without a time limit and returns it held.
asio::awaitable<WriteGuardRef> acquire(std::filesystem::path path);

}  // namespace brel_revision::repository::write_token

namespace brel_revision::repository {
// The names other modules know the token by.
inline asio::awaitable<write_token::WriteGuardRef> acquire_write_token(std::filesystem::path path) {
  return write_token::acquire(std::move(path));
}
}  // namespace brel_revision::repository
