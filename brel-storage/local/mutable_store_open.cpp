// Opening the local mutable store: the lock file, the layout version, and every group's
// bucket count from its level marker.
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "brel-base/fs/lock.h"
#include "brel-base/log.h"
#include "brel-base/retry.h"
#include "brel-base/runtime.h"
#include "brel-io/blocking.h"
#include "brel-io/fs.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/mutable_store.h"

namespace brel_storage::local {

namespace stdfs = std::filesystem;
namespace lockfile = brel_base::fs::lock;
using brel_error_set::StorageError;
using brel_error_set::Traced;
using mutable_store::MutableGroup;

namespace {

using namespace std::chrono_literals;

constexpr const char* kLockContext = "acquiring mutable store lock";

// What the open learns from the store directory before the level scan.
struct DirState {
  bool index_exists = false;
  uint32_t store_version = 1;
  bool version_readable = false;
  bool index_dir_exists = false;
  bool needs_upgrade = false;
  // A failure to read what is there, or to write the version; the open fails with it.
  std::optional<brel_io::IoError> version_read_error;
  std::optional<brel_io::IoError> version_write_error;
  // A version this client does not know (written by a newer one); the open fails.
  std::optional<uint32_t> unknown_version;
  // A version file that holds no version (shorter than 4 bytes, or 0): a corrupt store,
  // which the open refuses and leaves as it is.
  bool corrupt_version = false;
};

// Whether the path exists; a failure other than "not found" is returned.
brel_io::IoResult<bool> exists(brel_io::FileSystem& fs, const stdfs::path& path) {
  auto meta = fs.metadata(path);
  if (meta) return true;
  if (meta.error().kind() == brel_io::ErrorKind::NotFound) return false;
  return brel_io::fail(std::move(meta.error()));
}

DirState inspect_store_dir(const stdfs::path& dir, brel_io::FileSystem& fs) {
  DirState s;
  auto index = exists(fs, dir / "index");
  if (!index) {
    s.version_read_error = std::move(index.error());
    return s;
  }
  s.index_exists = *index;
  if (auto bytes = brel_io::read_file(fs, dir / "version")) {
    s.version_readable = true;
    uint32_t v = 0;
    if (bytes->size() >= 4) std::memcpy(&v, bytes->data(), 4);
    // A store's version is never relabelled: no version at all is a corrupt store.
    if (v == 0) {
      s.corrupt_version = true;
      return s;
    }
    if (v == 2 || v == 3) s.store_version = v;
    // Relabelling a newer store as an old one would have it "upgraded" from the server
    // over records this client cannot read.
    if (v > 3) {
      s.unknown_version = v;
      return s;
    }
  } else if (bytes.error().kind() != brel_io::ErrorKind::NotFound) {
    // The version is unknown, not 1: writing one now could turn a current store into one
    // that asks for an upgrade.
    s.version_read_error = std::move(bytes.error());
    return s;
  }
  if (s.store_version == 1) {
    const uint32_t written = s.index_exists ? 1 : 3;
    std::byte bytes[4];
    std::memcpy(bytes, &written, 4);
    // The file and its name in the store directory both reach the disk.
    auto w = brel_io::write_file(fs, dir / "version", bytes, true);
    if (w) w = fs.sync_dir(dir);
    if (!w)
      s.version_write_error = std::move(w.error());
    else
      s.needs_upgrade = s.index_exists;
  }
  s.index_dir_exists = s.index_exists;
  return s;
}

// Locks "<store>/lock" exclusively, waiting as long as another open holds it.
asio::awaitable<MutableResult<lockfile::FileHandle>> acquire_store_lock(stdfs::path dir, brel_io::FsRef fs) {
  auto canonical_job = [dir, fs]() -> brel_io::IoResult<stdfs::path> {
    std::error_code ec;
    (void)brel_io::create_dirs(*fs, dir);  // failures show below
    stdfs::path canonical = stdfs::canonical(dir, ec);
    if (ec) return brel_io::fail(brel_io::IoError::os(ec.value()));
    return canonical / "lock";
  };
  auto lock_path = co_await brel_io::detail::run_blocking(std::move(canonical_job));
  if (!lock_path) co_return std::unexpected(Traced<StorageError>::from_source(std::move(lock_path.error()), kLockContext));

  auto open_job = [path = *lock_path] { return lockfile::open_lock_file(path); };
  auto opened = co_await brel_io::detail::run_blocking(open_job);
  if (!opened) {
    co_await brel_base::sync::sleep_for(10ms);
    opened = co_await brel_io::detail::run_blocking(open_job);
    if (!opened) co_return std::unexpected(Traced<StorageError>::from_source(std::move(opened.error()), kLockContext));
  }
  lockfile::FileHandle handle = std::move(*opened);

  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds delay = 200us;
  bool warned = false;
  for (;;) {
    auto locked = lockfile::lock_file(handle);  // never waits
    if (locked) co_return handle;
    if (!lockfile::is_lock_violation(locked.error()))
      co_return std::unexpected(Traced<StorageError>::from_source(std::move(locked.error()), kLockContext));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (!warned && waited.count() > 4) {
      BREL_LOG_WARN("brel_base::fs::lock", "Still waiting for lock \"{}\" held by another process after {} seconds",
                    lock_path->string(), waited.count());
      warned = true;
    }
    co_await brel_base::sync::sleep_for(delay);
    delay = std::min<std::chrono::nanoseconds>(2 * delay, 10ms);
  }
}

void build_groups(std::array<std::shared_ptr<MutableGroup>, 256>& groups, const MutableStoreSettings& settings,
                  const std::vector<fan_out::GroupLevel>& levels, uint64_t default_count, uint32_t layout_version) {
  for (unsigned g = 0; g < 256; ++g) {
    auto group = std::make_shared<MutableGroup>();
    group->bucket_threshold = settings.bucket_threshold;
    group->layout_version = layout_version;
    uint64_t count = default_count;
    uint64_t committed = 0;
    if (!levels.empty()) {
      const auto& state = levels[g].state;
      if (state.kind == fan_out::LevelKind::Level) {
        count = state.level;
        committed = state.level;
      } else if (state.kind == fan_out::LevelKind::Flat) {
        count = 256;
      }
    }
    group->bucket_count.store(count);
    group->committed_level.store(committed);
    groups[g] = std::move(group);
  }
}

}  // namespace

asio::awaitable<MutableResult<std::shared_ptr<LocalMutableStore>>> LocalMutableStore::open(
    std::optional<stdfs::path> root, MutableStoreSettings settings) {
  std::shared_ptr<LocalMutableStore> store(new LocalMutableStore());
  store->write_behind_delay_ = settings.write_behind_delay;
  store->fail_on_corrupt_ = settings.fail_on_corrupt;
  store->fs_ = settings.file_system ? settings.file_system : brel_io::default_file_system();
  if (!root) {
    build_groups(store->groups_, settings, {}, settings.default_bucket_count, 3);
    co_return store;
  }

  const stdfs::path dir = *root / "mutable";
  auto lock = co_await acquire_store_lock(dir, store->fs_);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  store->lock_ = std::move(*lock);
  store->dir_ = dir;

  auto inspect_job = [dir, fs = store->fs_] { return inspect_store_dir(dir, *fs); };
  DirState state = co_await brel_io::detail::run_blocking(std::move(inspect_job));
  if (state.unknown_version)
    co_return std::unexpected(Traced<StorageError>::from_message(
        "Incompatible store version encountered, please update your client to the latest version"));
  if (state.corrupt_version)
    co_return std::unexpected(Traced<StorageError>::from_message(
        fmt::format("Failed to read mutable store version: corrupt version file {}", (dir / "version").string())));
  if (state.store_version == 1 && state.version_readable)
    BREL_LOG_DEBUG(mutable_store::kLogTarget, "Mutable store NOT at latest version: {}", 1);
  if (state.version_read_error)
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(*state.version_read_error), "Failed to read mutable store version"));
  if (state.version_write_error)
    co_return std::unexpected(
        Traced<StorageError>::from_source(std::move(*state.version_write_error), "Failed to upgrade mutable store"));
  store->needs_upgrade_ = state.needs_upgrade;

  // Every group's level; an interrupted level switch is completed first.
  auto loaded = co_await fan_out::load_group_levels(dir, store->fs_);
  if (!loaded) co_return std::unexpected(Traced<StorageError>(std::move(loaded.error())));
  std::vector<fan_out::GroupLevel> levels = std::move(*loaded);
  std::optional<Traced<StorageError>> first;
  for (unsigned g = 0; g < 256 && !first; ++g) {
    const auto& st = levels[g].state;
    // The walk over a group's buckets and the fan-out rule need a count of 1 to 256;
    // a marker holding anything else would hide or misplace records.
    if (st.kind == fan_out::LevelKind::Level && !fan_out::valid_level(st.level))
      first.emplace(Traced<StorageError>::from_message(
          fmt::format("invalid bucket count {} in the level marker of mutable store group {:02x}", st.level, g)));
  }
  if (first) co_return std::unexpected(std::move(*first));  // the lock goes with the store

  bool any_marker = false;
  for (const auto& l : levels) any_marker |= l.state.kind == fan_out::LevelKind::Level;
  uint64_t default_count = settings.default_bucket_count;
  uint32_t layout_version = 3;
  if (!any_marker && state.index_dir_exists && state.store_version == 2) {
    default_count = 256;
    layout_version = 2;
  }
  build_groups(store->groups_, settings, levels, default_count, layout_version);
  co_return store;
}

asio::awaitable<MutableResult<MutableStoreRef>> LocalMutableStore::open_shared(std::optional<stdfs::path> root,
                                                                              MutableStoreSettings settings) {
  auto opened = co_await open(std::move(root), settings);
  if (!opened) {
    opened.error().push_context("Failed to create data store for repository");
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return MutableStoreRef(std::move(*opened));
}

}  // namespace brel_storage::local
