#include "brel-revision/fs/filesystem_provider.h"

namespace brel_revision::fs {

namespace es = brel_error_set;

namespace {

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace

const std::filesystem::path& FilesystemProvider::root() const {
  if (auto* o = std::get_if<OperatingSystem>(&kind_)) return o->root;
  return std::get<Zuvi>(kind_).root;
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::create_dir_all(SharedNodePath path) const {
  if (!is_operating_system()) return ready(ProviderResult<void>{});
  return os::create_dir_all(root(), std::move(path));
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::create_empty_file(SharedNodePath path) const {
  if (!is_operating_system()) return ready(ProviderResult<void>{});
  return os::create_empty_file(root(), std::move(path));
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::set_executable(SharedNodePath path, bool executable) const {
  if (!is_operating_system()) return ready(ProviderResult<void>{});
  return os::set_executable(root(), std::move(path), executable);
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::rename(SharedNodePath from, SharedNodePath to) const {
  return os::rename(root(), std::move(from), std::move(to));
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::unify_directories(SharedNodePath from,
                                                                            SharedNodePath to) const {
  return os::unify_directories(root(), std::move(from), std::move(to));
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::remove(SharedNodePath path) const {
  return os::delete_entry(root(), std::move(path));
}

asio::awaitable<os::Exists> FilesystemProvider::exists(SharedNodePath path) const {
  return os::exists(root(), std::move(path));
}

asio::awaitable<bool> FilesystemProvider::is_special_entry(SharedNodePath path) const {
  if (std::holds_alternative<Zuvi>(kind_)) co_return false;
  co_return co_await os::is_special_entry(root(), std::move(path));
}

asio::awaitable<ProviderResult<std::vector<std::string>>> FilesystemProvider::case_variations(
    SharedNodePath dir, std::string name) const {
  return os::case_variations(root(), std::move(dir), std::move(name));
}

asio::awaitable<ProviderResult<FileSystemEntry>> FilesystemProvider::node_kind(SharedNodePath path) const {
  return os::node_kind(root(), std::move(path));
}

asio::awaitable<ProviderResult<FileSystemEntry>> FilesystemProvider::file_info(SharedNodePath path) const {
  if (auto* z = std::get_if<Zuvi>(&kind_)) return zuvi::node_file_info(z->resources, std::move(path));
  return os::node_kind(root(), std::move(path));
}

asio::awaitable<ProviderResult<os::DirectoryListing>> FilesystemProvider::read_dir(SharedNodePath path) const {
  return os::read_dir(root(), std::move(path));
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::copy(SharedNodePath from, SharedNodePath to) const {
  return os::copy(root(), std::move(from), std::move(to));
}

asio::awaitable<ProviderResult<FileSystemEntry>> FilesystemProvider::write_node_file(
    immutable::RepositoryRef repository, node::Node node, SharedNodePath path) const {
  return os::write_node_file(root(), std::move(repository), node, std::move(path));
}

asio::awaitable<ProviderResult<brel_storage::write::FileComparison>> FilesystemProvider::compare_file(
    SharedNodePath path, std::uint64_t size, brel_storage::fragment::Address address,
    brel_storage::write::FileHashCacheRef cache, immutable::RepositoryRef repository) const {
  return os::compare_file(root(), std::move(repository), std::move(path), size, address, std::move(cache));
}

asio::awaitable<ProviderResult<std::optional<FileSystemEntry>>> FilesystemProvider::clone_file(
    immutable::RepositoryRef repository, node::Node node, SharedNodePath path) const {
  using Cloned = std::optional<FileSystemEntry>;
  if (const auto* z = std::get_if<Zuvi>(&kind_)) {
    brel_storage::Bytes content;
    if (node.size != 0) {
      auto read = immutable::read_data(std::move(repository), node.address, std::nullopt, node.size,
                                       brel_storage::read::ReadOptions::standard());
      auto data = co_await std::move(read);
      if (!data) {
        co_return std::unexpected(es::convert<FilesystemProviderError>(
            std::move(data.error()),
            es::Location::at(std::source_location::current(), "Failed to cache file contents")));
      }
      content = std::move(*data);
    }
    auto cached = zuvi::cache_file_contents(z->resources, path, std::move(content));
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    co_return Cloned();
  }
  auto write = os::write_node_file(root(), std::move(repository), node, std::move(path));
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Cloned(*written);
}

void FilesystemProvider::queue_file_mtime(const std::array<std::uint8_t, 16>& context, const SharedNodePath& path,
                                          std::uint64_t mtime) {
  realize::queue_file_mtime(mtimes_, context, path.as_str(), mtime);
}

asio::awaitable<ProviderResult<void>> FilesystemProvider::finalize(bool thaw_argument) {
  if (finalized_.exchange(true, std::memory_order_acq_rel)) {
    co_return std::unexpected(es::Traced<FilesystemProviderError>::from_message("Operation already finalized"));
  }
  if (auto* z = std::get_if<Zuvi>(&kind_)) co_return zuvi::thaw(z->resources, thaw_argument);
  co_return ProviderResult<void>{};
}

asio::awaitable<ProviderResult<void>> remove_forced(FilesystemProviderRef provider, SharedNodePath path) {
  if (!provider->is_operating_system()) return ready(ProviderResult<void>{});
  return os::remove_forced(provider->root(), std::move(path));
}

namespace {

class OperatingSystemFactory final : public FilesystemProviderFactory {
 public:
  explicit OperatingSystemFactory(std::filesystem::path root) : root_(std::move(root)) {}
  asio::awaitable<ProviderResult<FilesystemProviderRef>> start_operation() const override {
    co_return std::make_shared<FilesystemProvider>(FilesystemProvider::OperatingSystem{root_});
  }

 private:
  std::filesystem::path root_;
};

class ZuviFactory final : public FilesystemProviderFactory {
 public:
  ZuviFactory(std::filesystem::path mount_path, std::filesystem::path root, zuvi::MountResourcesRef resources)
      : mount_path_(std::move(mount_path)), root_(std::move(root)), resources_(std::move(resources)) {}
  asio::awaitable<ProviderResult<FilesystemProviderRef>> start_operation() const override {
    if (auto frozen = zuvi::freeze(resources_); !frozen) co_return std::unexpected(std::move(frozen.error()));
    co_return std::make_shared<FilesystemProvider>(FilesystemProvider::Zuvi{mount_path_, root_, resources_});
  }

 private:
  std::filesystem::path mount_path_;
  std::filesystem::path root_;
  zuvi::MountResourcesRef resources_;
};

class InvalidFactory final : public FilesystemProviderFactory {
 public:
  asio::awaitable<ProviderResult<FilesystemProviderRef>> start_operation() const override {
    co_return std::unexpected(es::Traced<FilesystemProviderError>::from_message(
        "Attempting a filesystem operation on an invalid filesystem provider"));
  }
};

}  // namespace

FilesystemProviderFactoryRef operating_system_factory(std::filesystem::path root) {
  return std::make_shared<OperatingSystemFactory>(std::move(root));
}

FilesystemProviderFactoryRef zuvi_factory(std::filesystem::path mount_path, std::filesystem::path root,
                                          zuvi::MountResourcesRef resources) {
  return std::make_shared<ZuviFactory>(std::move(mount_path), std::move(root), std::move(resources));
}

FilesystemProviderFactoryRef invalid_factory() { return std::make_shared<InvalidFactory>(); }

}  // namespace brel_revision::fs
