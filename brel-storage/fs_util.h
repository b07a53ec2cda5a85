// Removing an entry of the file system with one retry after its write protection is
// cleared, and the calls such a removal makes.
//
// A removal reads the entry's own metadata (a symbolic link is never followed: it is
// removed as a file and whatever it points to stays), removes it, and when that fails
// with anything but not-found clears the entry's read-only attribute (the owner's write
// bit here) and tries once more. A path that is gone at any step counts as removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"
#include "brel-io/metadata.h"

namespace brel_storage::fs_util {

using brel_io::IoError;
using brel_io::IoResult;
using brel_io::Metadata;

// The file-system calls of a removal, blocking; the native form calls the system. Tests
// substitute calls that fail or race.
class RemoveCalls {
 public:
  virtual ~RemoveCalls() = default;
  // The entry's own metadata: a final symbolic link is not followed.
  virtual IoResult<Metadata> entry_metadata(const std::filesystem::path& path) const;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) const;
  // An empty directory only.
  virtual IoResult<void> remove_dir(const std::filesystem::path& path) const;
  // A directory with everything below it; links inside are removed, never entered.
  virtual IoResult<void> remove_dir_all(const std::filesystem::path& path) const;
  // Sets the read-only attribute as `attributes` says; a symbolic link is left alone.
  virtual IoResult<void> set_permissions(const std::filesystem::path& path, uint32_t attributes) const;
};

const RemoveCalls& native_remove_calls();

// How one removal behaves where its callers differ.
struct RemovalPlan {
  // A directory goes with everything below it; otherwise only an empty one goes.
  bool whole_tree = false;
  enum class MetadataFailure {
    Succeed,         // nothing is removed, success
    LogAndSucceed,   // as Succeed, with a debug line unless the error is not-found
    Fail,            // not-found is success; anything else is the result
  };
  MetadataFailure metadata_failure = MetadataFailure::Succeed;
  // Log target of the debug lines.
  std::string_view log_target;
  // Every retry line (files and directories) and the line after a failed second attempt;
  // otherwise only the retry line of a directory.
  bool log_every_attempt = true;
};

// Removes what is at `path` by the plan. Blocking: call it on the I/O pool. The error is
// the one of the second attempt; the first is dropped.
IoResult<void> remove_with_retry(const RemoveCalls& calls, const std::filesystem::path& path,
                                 const RemovalPlan& plan);

// Removes a file or a directory tree at `path` on the I/O pool; a missing path counts as
// removed. Log target "brel_storage::fs_util".
asio::awaitable<IoResult<void>> remove_all(std::filesystem::path path);

}  // namespace brel_storage::fs_util
