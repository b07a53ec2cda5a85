#pragma once

// The process-wide registry of virtual file system mounts: mount path → the repository
// instance mounted there and the mount's resources. A working tree that is a mount keeps
// its repository data outside the mount, in the instance's external dot directory under
// the global data directory; the registry is how a working-tree path finds it, and how a
// repository of a mount gets its provider factory.
//
// Only a process that installs a registry has one (the service process); everywhere else
// `current()` answers none. Mounts are never made by this library (every request to the
// virtual file system fails), so entries come from whoever installs the registry.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "brel-revision/fs/entry.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/fs/zuvi.h"

namespace brel_revision::fs::zuvi::mount_manager {

using InstanceId = std::array<std::uint8_t, 16>;

struct MountEntry {
  InstanceId instance_id{};
  MountResourcesRef resources;
};

// Keys are mount paths (zuvi::make_mount_path), compared by their exact bytes. Lookups
// copy out what they need under the lock and hold nothing afterwards.
class MountManager {
 public:
  // Registers (or replaces) the mount at the mount path.
  void insert(const std::filesystem::path& mount_path, MountEntry entry);
  // Whether a mount was registered there.
  bool remove(const std::filesystem::path& mount_path);
  std::optional<MountEntry> find(const std::filesystem::path& mount_path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, MountEntry> mounts_;
};
using MountManagerRef = std::shared_ptr<MountManager>;

// The process's registry, or none when none was installed.
MountManagerRef current();
// Installs the registry of this process (none removes it).
void install(MountManagerRef registry);

// The external dot directory of an instance: <global data directory>/external/<the id
// as 32 lowercase hex digits>/.brel, whether it exists or not. Fails with "Missing global
// data directory" when the global data directory cannot be determined.
ProviderResult<std::filesystem::path> external_dot_dir(const InstanceId& instance_id);

// The external dot directory of the instance mounted at the path when it exists; none
// when the path is no registered mount or the directory is missing. A path whose mount
// path cannot be made fails ("Failed to make mount path"), as does a missing global data
// directory ("Unable to find external brel directory for expected instance ID").
ProviderResult<std::optional<std::filesystem::path>> find_external_dot_dir(const MountManager& registry,
                                                                           const std::filesystem::path& path);

// The virtual file system factory of the mount at the path: mount path and root both the
// mount path, the entry's resources. A path that is no registered mount fails with
// InvalidArguments carrying the mount path; one whose mount path cannot be made with
// "Failed to make mount path".
ProviderResult<FilesystemProviderFactoryRef> provider_factory(const MountManager& registry,
                                                              const std::filesystem::path& path);

}  // namespace brel_revision::fs::zuvi::mount_manager
