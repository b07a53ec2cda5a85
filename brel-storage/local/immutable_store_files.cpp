#include "brel-storage/local/immutable_store_files.h"

#include <cstring>
#include <span>
#include <string>

#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-io/fs.h"
#include "brel-storage/local/immutable_bucket.h"
#include "brel-storage/local/io_job.h"
#include "brel-storage/log_targets.h"

namespace brel_storage::local::immutable_store {

namespace {

using brel_io::FileSystem;
using brel_io::FsRef;
using brel_error_set::StoreClientError;
using brel_error_set::Traced;

// The info file's outcome, built on the I/O thread.
struct InfoOutcome {
  std::optional<StoreInfo> info;
  std::optional<Traced<StoreClientError>> error;
};

InfoOutcome load_info_blocking(const Path& root, FileSystem& fs) {
  InfoOutcome out;
  auto bytes = brel_io::read_file(fs, root / "info");
  if (!bytes) {
    if (bytes.error().kind() != brel_io::ErrorKind::NotFound) {
      out.error = Traced<StoreClientError>::from_source(std::move(bytes.error()), "Failed to load store info file");
      return out;
    }
    StoreInfo fresh;
    uint32_t words[3] = {fresh.magic, fresh.version, fresh.value};
    std::span<const std::byte> data = std::as_bytes(std::span(words));
    std::span<const std::byte> segments[1] = {data};
    auto w = brel_io::write_replace(fs, root / "info.tmp", root / "info",
                                    brel_io::OpenRequest{.read = true, .write = true, .create = true, .truncate = true},
                                    segments, true);
    if (!w) {
      out.error = Traced<StoreClientError>::from_source(std::move(w.error()), "Failed to store initial info file");
      return out;
    }
    out.info = fresh;
    return out;
  }
  auto fail = [&](std::string text, brel_io::ErrorKind kind) {
    out.error = Traced<StoreClientError>::from_source(brel_io::IoError::with_text(kind, std::move(text)),
                                                      "Failed to load store info file");
    return out;
  };
  if (bytes->size() < 12)
    return fail(fmt::format("Info file is {} bytes, expected {}", bytes->size(), 12), brel_io::ErrorKind::UnexpectedEof);
  uint32_t words[3];
  std::memcpy(words, bytes->data(), 12);
  if (words[0] != kInfoMagic)
    return fail(fmt::format("Info file has invalid magic 0x{:08x}, expected 0x{:08x}", words[0], kInfoMagic),
                brel_io::ErrorKind::Other);
  if (words[1] != kInfoVersion)
    return fail(fmt::format("Info file has unsupported version {}, expected {}", words[1], kInfoVersion),
                brel_io::ErrorKind::Other);
  out.info = StoreInfo{words[0], words[1], words[2]};
  return out;
}

}  // namespace

asio::awaitable<brel_base::fs::IoResult<brel_base::fs::lock::FileHandle>> lock_root(Path root, FsRef fs) {
  return io_job::run([root = std::move(root), fs]() -> brel_base::fs::IoResult<brel_base::fs::lock::FileHandle> {
    (void)brel_io::create_dirs(*fs, root);  // a failure shows at the open below
    std::error_code ec;
    Path absolute = std::filesystem::absolute(root, ec);
    if (ec) absolute = root;
    auto fd = fs->open(absolute / "lock", brel_io::OpenRequest{.read = true, .write = true, .create = true});
    if (!fd) return std::unexpected(std::move(fd.error()));
    brel_base::fs::lock::FileHandle handle(fd->release());
    if (auto r = brel_base::fs::lock::lock_file_wait(handle); !r) return std::unexpected(std::move(r.error()));
    return handle;
  });
}

void unlock_root(brel_base::fs::lock::FileHandle& handle) { brel_base::fs::lock::unlock_file(handle); }

asio::awaitable<brel_io::IoResult<bool>> index_exists(Path root, FsRef fs) {
  return io_job::run([root = std::move(root), fs]() -> brel_io::IoResult<bool> {
    auto meta = fs->metadata(root / "index");
    if (meta) return true;
    if (meta.error().kind() == brel_io::ErrorKind::NotFound) return false;
    return brel_io::fail(std::move(meta.error()));
  });
}

asio::awaitable<brel_io::IoResult<bool>> has_legacy_index(Path root, FsRef fs) {
  return io_job::run([root = std::move(root), fs] { return has_legacy_buckets(root, *fs); });
}

asio::awaitable<brel_error_set::Result<StoreInfo, StoreClientError>> load_info(Path root, FsRef fs) {
  auto io = io_job::run([root = std::move(root), fs] { return load_info_blocking(root, *fs); });
  InfoOutcome info = co_await std::move(io);
  if (info.error) co_return std::unexpected(std::move(*info.error));
  co_return *info.info;
}

asio::awaitable<std::optional<uint64_t>> read_resume_point(Path root, FsRef fs) {
  auto io = io_job::run([path = root / "compact", fs] { return brel_io::read_file(*fs, path); });
  auto bytes = co_await std::move(io);
  if (!bytes) co_return std::nullopt;
  BREL_LOG_DEBUG(log_targets::kImmutableStore, "Reading compactor resume point");
  if (bytes->size() != 8) co_return std::nullopt;
  uint64_t v;
  std::memcpy(&v, bytes->data(), 8);
  co_return v;
}

asio::awaitable<void> write_resume_point(Path root, uint64_t next, FsRef fs) {
  Path path = root / "compact";
  if (next >= 256) {
    auto io = io_job::run([path, fs] { return fs->remove_file(path); });
    (void)co_await std::move(io);
  } else {
    auto io = io_job::run([path, next, fs] {
      return brel_io::write_file(*fs, path, std::as_bytes(std::span(&next, 1)), false);
    });
    (void)co_await std::move(io);
  }
}

asio::awaitable<bool> old_pack_dir_exists(Path root, FsRef fs) {
  auto io = io_job::run([dir = root / "pack", fs] { return fs->metadata(dir); });
  auto meta = co_await std::move(io);
  co_return meta && meta->is_dir();
}

asio::awaitable<brel_io::IoResult<void>> remove_old_pack_dir(Path root, FsRef fs) {
  return io_job::run([dir = root / "pack", fs] { return fs->remove_dir_all(dir); });
}

}  // namespace brel_storage::local::immutable_store
