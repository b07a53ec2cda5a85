// Reading stored content into files. A leaf is written with one whole-file write, a
// fragment list through the read pipeline at positions into a file sized to its final
// length. Unless the caller asks to write in place, both go into a temporary file beside
// the target that is renamed over it at the end, so that a failed read never leaves the
// target half-written; the temporary file is removed on failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"
#include "brel-io/metadata.h"
#include "brel-storage/fragment.h"
#include "brel-storage/error.h"
#include "brel-storage/read.h"

namespace brel_storage::fs_util {

// Writes the whole buffer to the path (create or truncate, flush when asked), retrying
// errors that may pass (a file held open or locked, interrupted calls) with back-off:
// 10 ms doubling to 10 s, at most 100 waits. The written file's metadata, or the last error.
asio::awaitable<brel_io::IoResult<brel_io::Metadata>> write_file_with_retry(std::filesystem::path path, Bytes bytes,
                                                                          bool flush,
                                                                          read::RetrySleep sleep = {});

}  // namespace brel_storage::fs_util

namespace brel_storage::read {

// Temporary-name suffixes: the storage get-file operations and the revision layer's
// working-tree writes.
inline constexpr std::string_view kStorageTempSuffix = ".breltmp";
inline constexpr std::string_view kRevisionTempSuffix = ".~breltemp";

// The temporary file beside a target: its extension followed by the suffix becomes the
// new extension ("a.txt" → "a.txt.breltmp", "Makefile" → "Makefile..breltmp").
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix);

struct FileOutcome {
  bool written = false;                       // false: the range starts beyond the content
  std::optional<brel_io::Metadata> metadata;  // a leaf's file as written
};

// Writes the range of an already read root fragment (its content for a leaf, its list
// payload for a list; `request` names its address and the source of every further read)
// into the target. `write_in_place` and `flush_to_disk` of the request's options apply.
asio::awaitable<Result<FileOutcome>> write_fragment_to_file(ReadRequest request, FetchedFragment root,
                                                            std::optional<ReadRange> range,
                                                            std::filesystem::path target,
                                                            std::string_view temp_suffix);

// Takes a file-limit permit, reads the root fragment (decompressed) and writes the range
// into the target; the root header with the outcome.
asio::awaitable<Result<std::pair<fragment::Fragment, FileOutcome>>> get_file(ReadRequest request,
                                                                            std::optional<ReadRange> range,
                                                                            std::filesystem::path target,
                                                                            std::string_view temp_suffix);

}  // namespace brel_storage::read
