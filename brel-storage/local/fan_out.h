// The fan-out directory shared by the local stores: 256 group directories under
// "index", each split into 1, 32, 64, 128 or 256 bucket files by its level, with the
// level markers "level" and "level.pending" (16 bytes: "LVNO", version 1, level, 0).
//
// A commit that changes a group's level (`switch_level`, the same for both stores) writes
// its new bucket files with ".new" appended, removes ".new" files an earlier switch left,
// flushes the ".new" files to disk, then writes "level.pending", renames the ".new" files
// over the bucket files, writes "level" and deletes "level.pending"; an interrupted switch
// is completed at the next open by `recover_pending_level`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-io/error.h"
#include "brel-io/fs.h"

namespace brel_storage::local::fan_out {

using Path = std::filesystem::path;

inline constexpr uint32_t kLevelMagic = 0x4F4E564C;  // "LVNO"
inline constexpr uint32_t kLevelVersion = 1;
inline constexpr size_t kLevelHeaderSize = 16;
inline constexpr const char* kLevelFile = "level";
inline constexpr const char* kPendingFile = "level.pending";

// Paths. Hexadecimal digits are lowercase and taken from the low byte of the number.
Path group_dir(const Path& root, uint32_t group);                 // root/index/gg
Path bucket_file_in_group(const Path& group_dir, uint32_t bucket);  // index_bb
Path new_bucket_file_in_group(const Path& group_dir, uint32_t bucket);  // index_bb.new
Path bucket_path(const Path& root, uint32_t group, uint32_t bucket);

// Levels.
// Whether a level is one a group can have (1, 32, 64, 128 or 256).
bool valid_level(uint64_t level);
// The bucket of the second hash byte in a group of the given level.
inline uint32_t bucket_of(uint8_t second_hash_byte, uint64_t level) {
  if (level < 2) return 0;
  uint32_t shift = static_cast<uint32_t>(__builtin_ctzll(256 / level));
  return static_cast<uint32_t>(second_hash_byte) >> shift;
}
// The level a group should move to, given its level, the largest entry count of its
// dirty buckets and the entry threshold; the current level when no fan-out is due.
uint64_t next_level(uint64_t level, uint64_t largest_count, uint64_t threshold);

// Every function that touches files reaches them through the file system it is given
// (the blocking forms) or that it keeps for its job (the asynchronous forms, the default
// file system unless told otherwise).

// Level headers.
std::array<uint8_t, kLevelHeaderSize> encode_level_header(uint32_t level);
// Checks a header's bytes; errors are UnexpectedEof (short) or InvalidData.
brel_io::IoResult<uint32_t> parse_level_header(std::span<const uint8_t> bytes);
// None when the file does not exist.
brel_io::IoResult<std::optional<uint32_t>> read_level_header_blocking(const Path& path, brel_io::FileSystem& fs);
// Replaces the marker as a whole: written to "<path>.tmp" (flushed to disk with `sync`)
// and moved over `path`.
brel_io::IoResult<void> write_level_header_blocking(const Path& path, uint32_t level, bool sync,
                                                   brel_io::FileSystem& fs);
asio::awaitable<brel_io::IoResult<std::optional<uint32_t>>> read_level_header(
    Path path, brel_io::FsRef fs = brel_io::default_file_system());
asio::awaitable<brel_io::IoResult<void>> write_level_header(Path path, uint32_t level, bool sync,
                                                            brel_io::FsRef fs = brel_io::default_file_system());

// How a group's directory looks at open.
enum class LevelKind : uint8_t {
  Level,  // a "level" marker holds `level`
  Flat,   // no marker, at least one bucket file (a group of 256 buckets)
  Empty,  // no marker and no bucket file, or no directory
};
struct LevelState {
  LevelKind kind = LevelKind::Empty;
  uint32_t level = 0;
  friend bool operator==(const LevelState&, const LevelState&) = default;
};

// Classifies a group directory: the marker, else Flat for any "index_" file that is not a
// ".new" file, a temporary ".tmp" file or a bucket set aside as ".corrupt".
brel_io::IoResult<LevelState> detect_level_blocking(const Path& group_dir, brel_io::FileSystem& fs);
asio::awaitable<brel_io::IoResult<LevelState>> detect_level(Path group_dir,
                                                           brel_io::FsRef fs = brel_io::default_file_system());

enum class Recovery : uint8_t { NothingPending, Recovered };
// Completes an interrupted level switch: renames every ".new" bucket file below the
// pending level over its bucket file (missing ones are skipped), writes "level" and
// deletes "level.pending". A rename that fails otherwise stops the recovery with its
// error before "level" is written, so the switch is retried at the next open.
brel_io::IoResult<Recovery> recover_pending_level_blocking(const Path& group_dir, brel_io::FileSystem& fs);
asio::awaitable<brel_io::IoResult<Recovery>> recover_pending_level(Path group_dir,
                                                                  brel_io::FsRef fs = brel_io::default_file_system());

// Deletes "level.pending"; a missing file counts as deleted.
asio::awaitable<brel_io::IoResult<void>> remove_pending_marker(Path group_dir,
                                                              brel_io::FsRef fs = brel_io::default_file_system());

// Writes the group's "level" marker when the group has none on disk (`disk_level` 0) and
// its level is below 256; on success `disk_level` becomes the level. A failure is only
// logged ("Failed to write level marker for group {}: {}").
asio::awaitable<void> ensure_level_marker(Path root, uint32_t group, std::atomic<uint64_t>& disk_level,
                                          uint64_t level, bool sync,
                                          brel_io::FsRef fs = brel_io::default_file_system());

// Writes bucket `bucket` of the group to `new_file` (its ".new" file) and gives true, or
// gives false when the bucket needs no file (a new bucket without entries). It clears the
// bucket's dirty flag before it writes and sets it again when the write fails. It need not
// flush the file to disk: the switch does that before the file can be trusted.
template <class Set>
using NewBucketWriter =
    std::function<asio::awaitable<brel_error_set::Result<bool, Set>>(uint32_t bucket, Path new_file)>;

// Switches a group whose "level" holds `disk_level` (0: no marker) to `level`. Every bucket
// below `level` that is below `disk_level` or dirty is handed to `write_new`; the first
// failure is returned after every bucket was tried. With no file written, "level" is
// written alone. Otherwise ".new" files of the group that this switch did not write are
// removed (the recovery would move them into place), the written ones are flushed to
// disk, and "level.pending", the renames, "level" and the removal of "level.pending"
// follow, the markers flushed to disk. A failure after the writes marks the written
// buckets dirty again, so that the next commit writes them anew. On success the group's
// level on disk is `level`.
template <class Set>
asio::awaitable<brel_error_set::Result<void, Set>> switch_level(Path group_dir, uint8_t group, uint64_t disk_level,
                                                                uint64_t level,
                                                                std::array<std::atomic<uint8_t>, 256>& dirty,
                                                                NewBucketWriter<Set> write_new,
                                                                brel_io::FsRef fs = brel_io::default_file_system());

// The level state of one group at open.
struct GroupLevel {
  uint32_t group = 0;
  LevelState state;
};
brel_error_set::Result<GroupLevel, brel_error_set::Internal> load_group_level_blocking(const Path& group_dir,
                                                                                        uint32_t group,
                                                                                        brel_io::FileSystem& fs);
// Recovers an interrupted switch ("Failed to recover pending level transition for
// group"), then reads the marker ("Failed to read level marker for group"). A group
// directory that does not exist is Empty; one that cannot be looked at or listed fails.
asio::awaitable<brel_error_set::Result<GroupLevel, brel_error_set::Internal>> load_group_level_internal(
    Path group_dir, uint32_t group, brel_io::FsRef fs = brel_io::default_file_system());

// The level states of all 256 groups under root/"index", each loaded as
// `load_group_level_internal` does, in a few I/O jobs that each take a run of groups (an
// open looks at every group; most have no directory). The first failure in group order.
asio::awaitable<brel_error_set::Result<std::vector<GroupLevel>, brel_error_set::Internal>> load_group_levels(
    Path root, brel_io::FsRef fs);

// The same in the caller's error set (failures arrive as Internal).
template <class Set = brel_error_set::StorageError>
asio::awaitable<brel_error_set::Result<GroupLevel, Set>> load_group_level(
    Path group_dir, uint32_t group, brel_io::FsRef fs = brel_io::default_file_system()) {
  auto r = co_await load_group_level_internal(std::move(group_dir), group, std::move(fs));
  if (!r) co_return std::unexpected(brel_error_set::Traced<Set>(std::move(r.error())));
  co_return *r;
}

}  // namespace brel_storage::local::fan_out
