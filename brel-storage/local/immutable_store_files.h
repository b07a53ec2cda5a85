// The files of the local immutable store's root that are neither bucket files, level
// markers nor pack files: the "lock" file held for the life of the store, the "info" file,
// the compactor's resume point "compact" and the store-wide "pack" directory of older
// stores. Each call runs its file work on the I/O pool, through the store's file system.
//
// Together with immutable_bucket (bucket files), fan_out (level markers and the level
// switch) and packstore (pack files), these are the only places the store reaches the file
// system through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "brel-base/fs/lock.h"
#include "brel-error-set/traced.h"
#include "brel-io/error.h"
#include "brel-io/fs.h"
#include "brel-storage/local/immutable_settings.h"

namespace brel_storage::local::immutable_store {

using Path = std::filesystem::path;

// Creates the root when it is missing and takes root/"lock", waiting for another holder.
asio::awaitable<brel_base::fs::IoResult<brel_base::fs::lock::FileHandle>> lock_root(Path root, brel_io::FsRef fs);
void unlock_root(brel_base::fs::lock::FileHandle& handle);

// Whether root/"index" exists; a failure other than "not found" is returned.
asio::awaitable<brel_io::IoResult<bool>> index_exists(Path root, brel_io::FsRef fs);
// Whether any bucket file under root/"index" has a header version below 4; a failure
// other than "not found" is returned.
asio::awaitable<brel_io::IoResult<bool>> has_legacy_index(Path root, brel_io::FsRef fs);

// Reads root/"info", writing a fresh one when there is none ("Failed to load store info
// file", "Failed to store initial info file").
asio::awaitable<brel_error_set::Result<StoreInfo, brel_error_set::StoreClientError>> load_info(Path root,
                                                                                            brel_io::FsRef fs);

// The group the compactor resumes at (root/"compact", 8 bytes); none without a readable
// resume point.
asio::awaitable<std::optional<uint64_t>> read_resume_point(Path root, brel_io::FsRef fs);
// Records the group to resume at; `next` of 256 or more removes the resume point. A
// failure is ignored: the compactor then starts over.
asio::awaitable<void> write_resume_point(Path root, uint64_t next, brel_io::FsRef fs);

// Whether root/"pack" (the store-wide pack directory of older stores) is a directory.
asio::awaitable<bool> old_pack_dir_exists(Path root, brel_io::FsRef fs);
// Removes root/"pack" with everything in it.
asio::awaitable<brel_io::IoResult<void>> remove_old_pack_dir(Path root, brel_io::FsRef fs);

}  // namespace brel_storage::local::immutable_store
