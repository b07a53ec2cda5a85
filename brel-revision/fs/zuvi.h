#pragma once

// The virtual file system's side of the working tree. The file system itself is not part
// of this library: every request to it (freeze, thaw, mount) fails with "ZUVI feature not
// enabled", so no mount is ever made here. What the provider does around it — freeze at the
// start of an operation, thaw at its end, file information answered from the mounted
// state — is built all the same, on the mount resources below.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/fs/entry.h"
#include "brel-revision/node.h"
#include "brel-revision/util/path.h"
#include "brel-storage/fragment.h"

namespace brel_revision::fs::zuvi {

using util::path::SharedNodePath;

namespace api_interface {
// The error of every request: Internal "ZUVI feature not enabled".
brel_error_set::Traced<brel_error_set::Internal> feature_not_enabled(
    std::source_location loc = std::source_location::current());
}  // namespace api_interface

// What a mount holds for the provider: the mounted state and the repository's records.
//
// SEAM: the answers come from the revision state mounted there (its path lookup, which
// follows links into linked repositories' states and loads them by address, and its node
// blocks) and from the mutable store's file-mtime records. The mount set-up that fills
// this in belongs to repository opening; until the state object is available to it,
// nothing implements this outside tests.
class MountResources {
 public:
  virtual ~MountResources() = default;
  // Whether a state is mounted (read under the mount's lock).
  virtual bool has_mounted_state() const = 0;
  // The node entry at the path (its text as written) in the mounted state.
  virtual asio::awaitable<brel_error_set::Result<node::Node, brel_error_set::StateError>> find_node(
      SharedNodePath path) const = 0;
  // The path's file-mtime record; 0 when there is none or it cannot be read.
  virtual asio::awaitable<std::uint64_t> load_file_mtime(SharedNodePath path) const = 0;
};
using MountResourcesRef = std::shared_ptr<const MountResources>;

// The requests of an operation's start and end; both fail here.
ProviderResult<void> freeze(const MountResourcesRef& resources);
ProviderResult<void> thaw(const MountResourcesRef& resources, bool thaw_argument);

// Hands a file's whole content to the mount; fails here, with "Failed to cache file
// contents".
ProviderResult<void> cache_file_contents(const MountResourcesRef& resources, const SharedNodePath& path,
                                         brel_storage::Bytes content);

// What the mounted state holds at the path: nothing mounted answers NotExist; a directory
// node Directory; a file or link node File with its size, executable from bit 0 of its
// mode and the recorded mtime. A path the state does not hold fails ("Unable to find file
// node" under "Getting node's file info").
asio::awaitable<ProviderResult<FileSystemEntry>> node_file_info(MountResourcesRef resources, SharedNodePath path);

// The canonical mount path of a working-tree path: its parent canonicalised, its own last
// component as given. InvalidArguments with the path's text for a path without a last
// component or with a parent that cannot be canonicalised.
ProviderResult<std::filesystem::path> make_mount_path(const std::filesystem::path& path);

// The mount path as handed to the file system's interface: without a leading "\\?\";
// fails for a text holding a NUL ("Turning mount path into a CString").
brel_error_set::Result<std::string, brel_error_set::PathError> mount_path_c_string(std::string_view mount_path);

}  // namespace brel_revision::fs::zuvi
