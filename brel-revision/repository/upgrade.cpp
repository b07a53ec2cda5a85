#include "brel-revision/repository/upgrade.h"

#include <cstring>
#include <utility>

#include "brel-base/log.h"
#include "brel-io/blocking.h"

namespace brel_revision::repository::upgrade {

namespace es = brel_error_set;

namespace {

template <class T>
std::unexpected<es::Traced<es::ApiError>> io_failure(brel_io::IoResult<T>&& r, std::string_view message,
                                                     std::source_location loc = std::source_location::current()) {
  return std::unexpected(es::Traced<es::ApiError>::from_source(std::move(r.error()), message, loc));
}

brel_io::IoResult<bool> exists(brel_io::FileSystem& fs, const std::filesystem::path& path) {
  auto meta = fs.symlink_metadata(path);
  if (meta) return true;
  if (meta.error().kind() == brel_io::ErrorKind::NotFound) return false;
  return brel_io::fail(std::move(meta.error()));
}

// The files below `dir`, relative to it.
brel_io::IoResult<void> collect(brel_io::FileSystem& fs, const std::filesystem::path& dir,
                                const std::filesystem::path& relative, std::vector<std::filesystem::path>& out) {
  auto names = fs.list(dir / relative);
  if (!names) return brel_io::fail(std::move(names.error()));
  for (const std::string& name : *names) {
    std::filesystem::path child = relative / name;
    auto meta = fs.symlink_metadata(dir / child);
    if (!meta) return brel_io::fail(std::move(meta.error()));
    if (meta->is_dir()) {
      if (auto r = collect(fs, dir, child, out); !r) return r;
    } else {
      out.push_back(std::move(child));
    }
  }
  return {};
}

// Steps 3 to 5.
ApiResult<void> finish(brel_io::FileSystem& fs, const std::filesystem::path& store_dir) {
  const std::filesystem::path staging = store_dir / kStagingDir;
  std::vector<std::filesystem::path> files;
  auto staged = exists(fs, staging);
  if (!staged) return io_failure(std::move(staged), "serialize failed");
  if (*staged) {
    if (auto r = collect(fs, staging, {}, files); !r) return io_failure(std::move(r), "serialize failed");
  }
  for (const auto& file : files) {
    const std::filesystem::path target = store_dir / file;
    if (auto r = brel_io::create_dirs(fs, target.parent_path()); !r) return io_failure(std::move(r), "serialize failed");
    if (auto r = fs.rename(staging / file, target); !r) return io_failure(std::move(r), "serialize failed");
    if (auto r = fs.sync_dir(target.parent_path()); !r) return io_failure(std::move(r), "serialize failed");
  }
  std::byte version[4];
  std::memcpy(version, &kTypedVersion, 4);
  if (auto r = brel_io::write_file(fs, store_dir / "version", version, true); !r)
    return io_failure(std::move(r), "Failed to upgrade mutable store");
  if (auto r = fs.sync_dir(store_dir); !r) return io_failure(std::move(r), "Failed to upgrade mutable store");
  // Leftovers are harmless now: "version" no longer asks for an upgrade.
  (void)fs.remove_file(store_dir / kReadyMarker);
  (void)fs.remove_dir_all(staging);
  (void)fs.sync_dir(store_dir);
  return {};
}

}  // namespace

bool conversion_ready(brel_io::FileSystem& fs, const std::filesystem::path& store_dir) {
  auto ready = exists(fs, store_dir / kReadyMarker);
  return ready && *ready;
}

asio::awaitable<ApiResult<void>> upgrade_store(std::filesystem::path store_dir,
                                               std::shared_ptr<LegacyConverter> converter, brel_io::FsRef fs) {
  if (!fs) fs = brel_io::default_file_system();
  auto ready_job = [fs, store_dir] { return conversion_ready(*fs, store_dir); };
  const bool ready = co_await brel_io::detail::run_blocking(std::move(ready_job));
  if (!ready) {
    if (!converter) co_return es::fail_message("Mutable store upgrade requires a remote connection");
    BREL_LOG_INFO(kLogTarget, "Upgrading mutable store from initial to typed items");
    const std::filesystem::path staging = store_dir / kStagingDir;
    auto clear_job = [fs, staging]() -> brel_io::IoResult<void> {
      auto there = exists(*fs, staging);
      if (!there) return brel_io::fail(std::move(there.error()));
      if (*there) return fs->remove_dir_all(staging);
      return {};
    };
    auto cleared = co_await brel_io::detail::run_blocking(std::move(clear_job));
    if (!cleared) co_return io_failure(std::move(cleared), "serialize failed");
    for (unsigned index = 0; index < 256; ++index) {
      auto converting = converter->convert_bucket(store_dir, static_cast<std::uint8_t>(index));
      BREL_CO_TRY(auto files, co_await std::move(converting));
      auto write_job = [fs, staging, files = std::move(files)]() -> brel_io::IoResult<void> {
        for (const ConvertedFile& file : files) {
          const std::filesystem::path target = staging / file.relative_path;
          if (auto r = brel_io::create_dirs(*fs, target.parent_path()); !r) return r;
          if (auto r = brel_io::write_file(*fs, target, file.bytes, true); !r) return r;
        }
        return {};
      };
      auto written = co_await brel_io::detail::run_blocking(std::move(write_job));
      if (!written) co_return io_failure(std::move(written), "serialize failed");
    }
    auto mark_job = [fs, store_dir]() -> brel_io::IoResult<void> {
      if (auto r = fs->sync_dir(store_dir / kStagingDir); !r && r.error().kind() != brel_io::ErrorKind::NotFound)
        return r;
      if (auto r = brel_io::write_file(*fs, store_dir / kReadyMarker, {}, true); !r) return r;
      return fs->sync_dir(store_dir);
    };
    auto marked = co_await brel_io::detail::run_blocking(std::move(mark_job));
    if (!marked) co_return io_failure(std::move(marked), "serialize failed");
  }
  auto finish_job = [fs, store_dir] { return finish(*fs, store_dir); };
  co_return co_await brel_io::detail::run_blocking(std::move(finish_job));
}

}  // namespace brel_revision::repository::upgrade
