#include "brel-storage/local/fan_out.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "brel-base/log.h"
#include "brel-base/sync_event.h"
#include "brel-io/fs.h"
#include "brel-storage/local/io_job.h"

namespace brel_storage::local::fan_out {

namespace {

constexpr const char* kTarget = "brel_storage::local::fan_out";
using brel_io::FileSystem;
using brel_io::FsRef;
using brel_io::ErrorKind;
using brel_io::IoError;
using brel_io::IoResult;

std::string hex2(uint32_t n) { return fmt::format("{:02x}", n & 0xFF); }

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the stores run on little-endian machines only
}

bool is_not_found(const IoError& e) { return e.kind() == ErrorKind::NotFound; }

// A bucket file proper: not the ".new" file of a commit, not the temporary file of a
// write that was interrupted (".tmp", also after ".new") and not a bucket set aside as
// corrupt. Only these make a group without a marker a group of 256 buckets; a leftover
// of an interrupted first write would otherwise change how the group's keys are found.
bool is_bucket_file_name(const std::string& name) {
  return name.size() > 5 && name.starts_with("index_") && !name.ends_with(".new") && !name.ends_with(".tmp") &&
         !name.ends_with(".corrupt");
}

// The bucket number of a ".new" bucket file name ("index_bb.new"), if it is one.
std::optional<uint32_t> new_file_bucket(const std::string& name) {
  if (name.size() != 12 || !name.starts_with("index_") || !name.ends_with(".new")) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = digit(name[6]), lo = digit(name[7]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint32_t>(hi * 16 + lo);
}

// Deletes the ".new" bucket files of the group directory that this switch did not write.
// They are left over from an earlier switch that stopped before its "level.pending" was
// written, and hold that switch's records; the recovery of an interrupted switch moves
// every ".new" file below the new level into place, so once "level.pending" exists they
// would replace buckets with records that were never confirmed or are out of date.
IoResult<void> remove_stale_new_files(const Path& dir, const std::array<bool, 256>& written, FileSystem& fs) {
  auto names = fs.list(dir);
  if (!names) return brel_io::fail(std::move(names.error()));
  std::vector<Path> stale;
  for (const auto& name : *names) {
    auto bucket = new_file_bucket(name);
    if (bucket && !written[*bucket]) stale.push_back(dir / name);
  }
  for (const auto& path : stale) {
    auto removed = fs.remove_file(path);
    if (!removed && !is_not_found(removed.error())) return removed;
  }
  return {};
}

// Flushes the written ".new" files and the directory entries that name them to disk: the
// recovery of an interrupted switch trusts every ".new" file below the pending level, so
// none may be empty or partial after a power loss once "level.pending" can exist.
IoResult<void> sync_new_files(const Path& dir, const std::vector<uint32_t>& written, FileSystem& fs) {
  for (uint32_t b : written) {
    auto fd = fs.open(new_bucket_file_in_group(dir, b), brel_io::OpenRequest{.read = true});
    if (!fd) return brel_io::fail(std::move(fd.error()));
    if (auto r = fs.sync(fd->get()); !r) return r;
  }
  return fs.sync_dir(dir);
}

}  // namespace

template <class Set>
asio::awaitable<brel_error_set::Result<void, Set>> switch_level(Path dir, uint8_t /*group*/, uint64_t disk_level,
                                                                uint64_t level,
                                                                std::array<std::atomic<uint8_t>, 256>& dirty,
                                                                NewBucketWriter<Set> write_new, FsRef fs) {
  using Traced = brel_error_set::Traced<Set>;
  using Res = brel_error_set::Result<void, Set>;
  level = std::min<uint64_t>(level, 256);

  auto mkdir_job = [dir, fs] { return brel_io::create_dirs(*fs, dir); };
  if (auto made = co_await io_job::run(std::move(mkdir_job)); !made)
    co_return std::unexpected(
        Traced::from_source(std::move(made.error()), "Failed to create group directory for fan-out commit"));

  std::vector<uint32_t> written;
  std::optional<Traced> first;
  for (uint32_t i = 0; i < level; ++i) {
    if (!(i < disk_level || dirty[i].load(std::memory_order_acquire) != 0)) continue;
    auto write_op = write_new(i, new_bucket_file_in_group(dir, i));
    auto wrote = co_await std::move(write_op);
    if (!wrote) {
      if (!first) first.emplace(std::move(wrote.error()));
    } else if (*wrote) {
      written.push_back(i);
    }
  }
  // From here on a failure leaves the buckets written to ".new" files changed, so that the
  // next commit writes them again.
  auto fail = [&](Traced e) -> Res {
    for (uint32_t b : written) dirty[b].store(1, std::memory_order_release);
    return std::unexpected(std::move(e));
  };
  if (first) co_return fail(std::move(*first));

  const auto marker_level = static_cast<uint32_t>(level);
  if (written.empty()) {
    auto marked = co_await write_level_header(dir / kLevelFile, marker_level, true, fs);
    if (!marked)
      co_return fail(Traced::from_source(std::move(marked.error()), "Failed to write level marker for empty group"));
    co_return Res{};
  }

  std::array<bool, 256> written_set{};
  for (uint32_t b : written) written_set[b] = true;
  auto cleanup_job = [dir, written_set, fs] { return remove_stale_new_files(dir, written_set, *fs); };
  if (auto cleaned = co_await io_job::run(std::move(cleanup_job)); !cleaned)
    co_return fail(Traced::from_source(std::move(cleaned.error()),
                                       "Failed to remove stale .new bucket files before fan-out commit"));
  auto sync_job = [dir, written, fs] { return sync_new_files(dir, written, *fs); };
  if (auto synced = co_await io_job::run(std::move(sync_job)); !synced)
    co_return fail(
        Traced::from_source(std::move(synced.error()), "Failed to flush .new bucket files before fan-out commit"));

  auto pending = co_await write_level_header(dir / kPendingFile, marker_level, true, fs);
  if (!pending) co_return fail(Traced::from_source(std::move(pending.error()), "Failed to write level.pending"));

  std::optional<IoError> rename_error;
  for (uint32_t b : written) {
    auto rename_job = [dir, b, fs] {
      return fs->rename(new_bucket_file_in_group(dir, b), bucket_file_in_group(dir, b));
    };
    auto moved = co_await io_job::run(std::move(rename_job));
    if (!moved && !rename_error) rename_error.emplace(std::move(moved.error()));
  }
  // "level.pending" stays: the next open completes the switch.
  if (rename_error)
    co_return fail(
        Traced::from_source(std::move(*rename_error), "Failed to rename .new bucket file during fan-out commit"));

  auto marked = co_await write_level_header(dir / kLevelFile, marker_level, true, fs);
  if (!marked) co_return fail(Traced::from_source(std::move(marked.error()), "Failed to write level marker"));
  auto removed = co_await remove_pending_marker(dir, fs);
  if (!removed) co_return fail(Traced::from_source(std::move(removed.error()), "Failed to delete level.pending"));
  co_return Res{};
}

template asio::awaitable<brel_error_set::Result<void, brel_error_set::StorageError>> switch_level(
    Path, uint8_t, uint64_t, uint64_t, std::array<std::atomic<uint8_t>, 256>&,
    NewBucketWriter<brel_error_set::StorageError>, FsRef);
template asio::awaitable<brel_error_set::Result<void, brel_error_set::Internal>> switch_level(
    Path, uint8_t, uint64_t, uint64_t, std::array<std::atomic<uint8_t>, 256>&,
    NewBucketWriter<brel_error_set::Internal>, FsRef);

Path group_dir(const Path& root, uint32_t group) { return root / "index" / hex2(group); }
Path bucket_file_in_group(const Path& dir, uint32_t bucket) { return dir / ("index_" + hex2(bucket)); }
Path new_bucket_file_in_group(const Path& dir, uint32_t bucket) {
  return dir / ("index_" + hex2(bucket) + ".new");
}
Path bucket_path(const Path& root, uint32_t group, uint32_t bucket) {
  return bucket_file_in_group(group_dir(root, group), bucket);
}

bool valid_level(uint64_t level) {
  return level == 1 || level == 32 || level == 64 || level == 128 || level == 256;
}

uint64_t next_level(uint64_t level, uint64_t largest_count, uint64_t threshold) {
  if (level >= 256 || threshold == 0 || largest_count <= threshold) return level;
  uint64_t product;
  if (__builtin_mul_overflow(level, largest_count, &product)) product = std::numeric_limits<uint64_t>::max();
  uint64_t needed = product / threshold + (product % threshold != 0 ? 1 : 0);
  uint64_t next = needed < 2 ? 1 : needed <= 32 ? 32 : needed <= 64 ? 64 : needed <= 128 ? 128 : 256;
  return next > level ? next : level;
}

std::array<uint8_t, kLevelHeaderSize> encode_level_header(uint32_t level) {
  std::array<uint8_t, kLevelHeaderSize> out{};
  uint32_t words[4] = {kLevelMagic, kLevelVersion, level, 0};
  std::memcpy(out.data(), words, sizeof words);
  return out;
}

IoResult<uint32_t> parse_level_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLevelHeaderSize)
    return brel_io::fail(IoError::with_text(
        ErrorKind::UnexpectedEof,
        fmt::format("level header file is {} bytes, expected {}", bytes.size(), kLevelHeaderSize)));
  uint32_t magic = load_u32(bytes.data());
  if (magic != kLevelMagic)
    return brel_io::fail(
        IoError::with_text(ErrorKind::Other, fmt::format("level header file has invalid magic 0x{:x}", magic)));
  uint32_t version = load_u32(bytes.data() + 4);
  if (version != kLevelVersion)
    return brel_io::fail(IoError::with_text(
        ErrorKind::Other,
        fmt::format("level header file has unsupported version {}, expected {}", version, kLevelVersion)));
  uint32_t level = load_u32(bytes.data() + 8);
  // Any other level would map addresses outside the group's buckets.
  if (!valid_level(level))
    return brel_io::fail(
        IoError::with_text(ErrorKind::Other, fmt::format("level header file has invalid level {}", level)));
  return level;
}

IoResult<std::optional<uint32_t>> read_level_header_blocking(const Path& path, FileSystem& fs) {
  auto bytes = brel_io::read_file(fs, path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::optional<uint32_t>{};
    return brel_io::fail(std::move(bytes.error()));
  }
  auto span = std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  auto level = parse_level_header(span);
  if (!level) return brel_io::fail(std::move(level.error()));
  return std::optional<uint32_t>(*level);
}

IoResult<void> write_level_header_blocking(const Path& path, uint32_t level, bool sync, FileSystem& fs) {
  // Written beside the marker and moved over it, so that a process stopped in the middle
  // leaves the old marker or the new one, never a truncated file that would make the
  // group unreadable at the next open.
  auto header = encode_level_header(level);
  const std::span<const std::byte> segments[] = {std::as_bytes(std::span(header))};
  Path temp = path;
  temp += ".tmp";
  brel_io::OpenRequest req;
  req.write = true;
  req.create = true;
  req.truncate = true;
  return brel_io::write_replace(fs, temp, path, req, segments, sync);
}

asio::awaitable<IoResult<std::optional<uint32_t>>> read_level_header(Path path, FsRef fs) {
  return io_job::run([path = std::move(path), fs] { return read_level_header_blocking(path, *fs); });
}

asio::awaitable<IoResult<void>> write_level_header(Path path, uint32_t level, bool sync, FsRef fs) {
  return io_job::run(
      [path = std::move(path), level, sync, fs] { return write_level_header_blocking(path, level, sync, *fs); });
}

IoResult<LevelState> detect_level_blocking(const Path& dir, FileSystem& fs) {
  auto marker = read_level_header_blocking(dir / kLevelFile, fs);
  if (!marker) return brel_io::fail(std::move(marker.error()));
  if (*marker) return LevelState{LevelKind::Level, **marker};
  auto names = fs.list(dir);
  if (!names) {
    // A group whose directory cannot be listed is not known to be empty: taking it for
    // one would hide its buckets and let the next commit write over them.
    if (is_not_found(names.error())) return LevelState{};
    return brel_io::fail(std::move(names.error()));
  }
  for (const auto& name : *names)
    if (is_bucket_file_name(name)) return LevelState{LevelKind::Flat, 0};
  return LevelState{};
}

asio::awaitable<IoResult<LevelState>> detect_level(Path group_dir, FsRef fs) {
  return io_job::run([dir = std::move(group_dir), fs] { return detect_level_blocking(dir, *fs); });
}

IoResult<Recovery> recover_pending_level_blocking(const Path& dir, FileSystem& fs) {
  auto pending = read_level_header_blocking(dir / kPendingFile, fs);
  if (!pending) return brel_io::fail(std::move(pending.error()));
  if (!*pending) return Recovery::NothingPending;
  uint32_t level = **pending;
  for (uint32_t i = 0; i < level; ++i) {
    Path from = new_bucket_file_in_group(dir, i);
    Path to = bucket_file_in_group(dir, i);
    auto r = fs.rename(from, to);
    if (!r && !is_not_found(r.error())) {
      BREL_LOG_WARN(kTarget, "Recovery rename {} -> {} failed: {}", from.string(), to.string(),
                    r.error().message());
      // Writing "level" now would switch the group to a layout whose files are not all in
      // place; leave the pending marker so that the next open tries again.
      return brel_io::fail(std::move(r.error()));
    }
  }
  // Flushed before "level.pending" goes: otherwise a power loss could keep the removal and
  // lose the marker, and the group would be read with its old count over the new files.
  if (auto r = write_level_header_blocking(dir / kLevelFile, level, true, fs); !r)
    return brel_io::fail(std::move(r.error()));
  if (auto r = fs.remove_file(dir / kPendingFile); !r && !is_not_found(r.error()))
    return brel_io::fail(std::move(r.error()));
  return Recovery::Recovered;
}

asio::awaitable<IoResult<Recovery>> recover_pending_level(Path group_dir, FsRef fs) {
  return io_job::run([dir = std::move(group_dir), fs] { return recover_pending_level_blocking(dir, *fs); });
}

asio::awaitable<IoResult<void>> remove_pending_marker(Path group_dir, FsRef fs) {
  return io_job::run([dir = std::move(group_dir), fs]() -> IoResult<void> {
    auto r = fs->remove_file(dir / kPendingFile);
    if (!r && !is_not_found(r.error())) return brel_io::fail(std::move(r.error()));
    return {};
  });
}

asio::awaitable<void> ensure_level_marker(Path root, uint32_t group, std::atomic<uint64_t>& disk_level,
                                          uint64_t level, bool sync, FsRef fs) {
  if (disk_level.load() != 0 || level >= 256) co_return;
  // The group's directory may not exist yet: the marker can come before its first bucket.
  auto write_job = [dir = group_dir(root, group), level, sync, fs]() -> IoResult<void> {
    if (auto made = brel_io::create_dirs(*fs, dir); !made) return brel_io::fail(std::move(made.error()));
    return write_level_header_blocking(dir / kLevelFile, static_cast<uint32_t>(level), sync, *fs);
  };
  auto r = co_await io_job::run(std::move(write_job));
  if (r) {
    disk_level.store(level);
  } else {
    BREL_LOG_WARN(kTarget, "Failed to write level marker for group {}: {}", group, r.error().message());
  }
}

brel_error_set::Result<GroupLevel, brel_error_set::Internal> load_group_level_blocking(const Path& dir,
                                                                                        uint32_t group,
                                                                                        FileSystem& fs) {
  using Traced = brel_error_set::Traced<brel_error_set::Internal>;
  auto meta = fs.metadata(dir);
  // Only a directory that is not there makes an empty group; any other failure fails the
  // open, since an empty group would hide the buckets it has and be written over.
  if (!meta) {
    if (is_not_found(meta.error())) return GroupLevel{group, LevelState{}};
    return std::unexpected(Traced::from_source(std::move(meta.error()), "Failed to read level marker for group"));
  }
  if (!meta->is_dir()) return GroupLevel{group, LevelState{}};
  if (auto r = recover_pending_level_blocking(dir, fs); !r)
    return std::unexpected(
        Traced::from_source(std::move(r.error()), "Failed to recover pending level transition for group"));
  auto state = detect_level_blocking(dir, fs);
  if (!state) return std::unexpected(Traced::from_source(std::move(state.error()), "Failed to read level marker for group"));
  return GroupLevel{group, *state};
}

asio::awaitable<brel_error_set::Result<GroupLevel, brel_error_set::Internal>> load_group_level_internal(
    Path group_dir, uint32_t group, FsRef fs) {
  return io_job::run([dir = std::move(group_dir), group, fs] { return load_group_level_blocking(dir, group, *fs); });
}

asio::awaitable<brel_error_set::Result<std::vector<GroupLevel>, brel_error_set::Internal>> load_group_levels(
    Path root, FsRef fs) {
  using Res = brel_error_set::Result<GroupLevel, brel_error_set::Internal>;
  constexpr uint32_t kJobs = 8;
  constexpr uint32_t kPerJob = 256 / kJobs;
  auto results = std::make_shared<std::vector<std::optional<Res>>>(256);
  auto executor = co_await asio::this_coro::executor;
  brel_base::sync::Latch latch(kJobs);
  for (uint32_t j = 0; j < kJobs; ++j) {
    auto job = [root, fs, results, first = j * kPerJob] {
      for (uint32_t g = first; g < first + kPerJob; ++g)
        (*results)[g].emplace(load_group_level_blocking(group_dir(root, g), g, *fs));
      return true;
    };
    asio::co_spawn(
        executor,
        [](decltype(job) job, brel_base::sync::Latch& latch) -> asio::awaitable<void> {
          (void)co_await io_job::run(std::move(job));
          latch.done();
        }(std::move(job), latch),
        asio::detached);
  }
  co_await latch.wait();
  std::vector<GroupLevel> levels(256);
  for (uint32_t g = 0; g < 256; ++g) {
    auto& r = *(*results)[g];
    if (!r) co_return std::unexpected(std::move(r.error()));
    levels[g] = *r;
  }
  co_return levels;
}

}  // namespace brel_storage::local::fan_out
