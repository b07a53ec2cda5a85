#include "brel-revision/fs/zuvi.h"

#include <cerrno>
#include <system_error>

namespace brel_revision::fs::zuvi {

namespace es = brel_error_set;

namespace api_interface {
es::Traced<es::Internal> feature_not_enabled(std::source_location loc) {
  return es::Traced<es::Internal>::from_message("ZUVI feature not enabled", loc);
}
}  // namespace api_interface

ProviderResult<void> freeze(const MountResourcesRef& /*resources*/) {
  auto error = api_interface::feature_not_enabled();
  return std::unexpected(es::convert<FilesystemProviderError>(
      std::move(error), es::Location::at(std::source_location::current(), "Freezing ZUVI file system")));
}

ProviderResult<void> thaw(const MountResourcesRef& /*resources*/, bool /*thaw_argument*/) {
  auto error = api_interface::feature_not_enabled();
  return std::unexpected(es::convert<FilesystemProviderError>(
      std::move(error), es::Location::at(std::source_location::current(), "Thawing ZUVI file system")));
}

ProviderResult<void> cache_file_contents(const MountResourcesRef& /*resources*/, const SharedNodePath& /*path*/,
                                         brel_storage::Bytes /*content*/) {
  auto error = api_interface::feature_not_enabled();
  return std::unexpected(es::convert<FilesystemProviderError>(
      std::move(error), es::Location::at(std::source_location::current(), "Failed to cache file contents")));
}

namespace {

asio::awaitable<ProviderResult<FileSystemEntry>> lookup(MountResourcesRef resources, SharedNodePath path) {
  auto found = co_await resources->find_node(path);
  if (!found) {
    co_return std::unexpected(es::Traced<FilesystemProviderError>::from_source(
        std::move(found.error()), "Unable to find file node"));
  }
  const node::Node& n = *found;
  if ((n.flags & (node::NodeFlags::File | node::NodeFlags::Link)) == 0) co_return FileSystemEntry::directory();
  const std::uint64_t mtime = co_await resources->load_file_mtime(path);
  co_return FileSystemEntry::file((n.mode & 1) != 0, n.size, mtime);
}

}  // namespace

asio::awaitable<ProviderResult<FileSystemEntry>> node_file_info(MountResourcesRef resources, SharedNodePath path) {
  if (!resources || !resources->has_mounted_state()) co_return FileSystemEntry::not_exist();
  auto result = co_await lookup(std::move(resources), std::move(path));
  if (!result) {
    co_return std::unexpected(
        es::Traced<FilesystemProviderError>::from_source(std::move(result.error()), "Getting node's file info"));
  }
  co_return result;
}

ProviderResult<std::filesystem::path> make_mount_path(const std::filesystem::path& path) {
  auto refuse = [&] { return es::fail<FilesystemProviderError>(es::InvalidArguments{path.string()}); };
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return refuse();
  const auto parent = path.parent_path();
  if (parent.empty()) return name;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(parent, ec);
  if (ec) return refuse();
  return canonical / name;
}

es::Result<std::string, es::PathError> mount_path_c_string(std::string_view mount_path) {
  std::string_view rest = mount_path;
  if (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  if (rest.find('\0') != std::string_view::npos) {
    return std::unexpected(es::Traced<es::PathError>::from_source(
        es::string_error(std::string("nul byte found in provided data")), "Turning mount path into a CString"));
  }
  return std::string(rest);
}

}  // namespace brel_revision::fs::zuvi
