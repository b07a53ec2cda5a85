#include "brel-revision/fs/mount_manager.h"

#include <fmt/core.h>

#include <system_error>
#include <utility>

#include "brel-revision/global.h"

namespace brel_revision::fs::zuvi::mount_manager {

namespace es = brel_error_set;

void MountManager::insert(const std::filesystem::path& mount_path, MountEntry entry) {
  std::unique_lock lock(mutex_);
  mounts_.insert_or_assign(mount_path.native(), std::move(entry));
}

bool MountManager::remove(const std::filesystem::path& mount_path) {
  std::unique_lock lock(mutex_);
  return mounts_.erase(mount_path.native()) != 0;
}

std::optional<MountEntry> MountManager::find(const std::filesystem::path& mount_path) const {
  std::shared_lock lock(mutex_);
  auto it = mounts_.find(mount_path.native());
  if (it == mounts_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::shared_mutex& registry_mutex() {
  static std::shared_mutex m;
  return m;
}
MountManagerRef& registry_slot() {
  static MountManagerRef registry;
  return registry;
}

ProviderResult<std::filesystem::path> mount_path_of(const std::filesystem::path& path,
                                                    std::source_location loc = std::source_location::current()) {
  auto made = make_mount_path(path);
  if (!made) {
    return std::unexpected(
        es::convert<FilesystemProviderError>(std::move(made.error()), es::Location::at(loc, "Failed to make mount path")));
  }
  return std::move(*made);
}

}  // namespace

MountManagerRef current() {
  std::shared_lock lock(registry_mutex());
  return registry_slot();
}

void install(MountManagerRef registry) {
  std::unique_lock lock(registry_mutex());
  registry_slot() = std::move(registry);
}

ProviderResult<std::filesystem::path> external_dot_dir(const InstanceId& instance_id) {
  auto data = global::data_dir();
  if (!data) {
    return std::unexpected(es::convert<FilesystemProviderError>(
        std::move(data.error()), es::Location::at(std::source_location::current(), "Missing global data directory")));
  }
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t b : instance_id) hex += fmt::format("{:02x}", b);
  return *data / "external" / hex / ".brel";
}

ProviderResult<std::optional<std::filesystem::path>> find_external_dot_dir(const MountManager& registry,
                                                                           const std::filesystem::path& path) {
  using Found = std::optional<std::filesystem::path>;
  auto mount_path = BREL_TRY(mount_path_of(path));
  auto entry = registry.find(mount_path);
  if (!entry) return Found();
  auto dir = external_dot_dir(entry->instance_id);
  if (!dir) {
    return std::unexpected(es::convert<FilesystemProviderError>(
        std::move(dir.error()),
        es::Location::at(std::source_location::current(),
                         "Unable to find external brel directory for expected instance ID")));
  }
  std::error_code ec;
  if (!std::filesystem::exists(*dir, ec)) return Found();
  return Found(std::move(*dir));
}

ProviderResult<FilesystemProviderFactoryRef> provider_factory(const MountManager& registry,
                                                              const std::filesystem::path& path) {
  auto mount_path = BREL_TRY(mount_path_of(path));
  auto entry = registry.find(mount_path);
  if (!entry) return es::fail<FilesystemProviderError>(es::InvalidArguments{mount_path.string()});
  return zuvi_factory(mount_path, mount_path, std::move(entry->resources));
}

}  // namespace brel_revision::fs::zuvi::mount_manager
