#pragma once

// What the revision logic infers from working-tree file content: whether a file that a
// merge left in conflict still holds conflict-marker lines.
//
// A conflict-marker line is a line that, after one trailing carriage return is removed, is
// valid UTF-8, at least 8 bytes long and begins with "<<<<<<< ", "||||||| " or ">>>>>>> "
// (seven equal characters and a blank). The separator line "=======" is not one.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"

namespace brel_revision::infer {

enum class MarkerLine : std::uint8_t { Marker, NotMarker, NotText };

// The test of one line (without its line feed; a trailing carriage return is dropped).
MarkerLine is_conflict_marker(std::span<const std::uint8_t> line);
// Whether any line of the text (split at line feeds) begins with one of the three prefixes.
bool contains_conflict_markers(std::string_view text);

inline constexpr std::uint64_t kMarkerScanChunk = 65'536;

enum class MarkerScan : std::uint8_t {
  // The commit's scan: a file that cannot be opened is an error, and a line that is not
  // text is passed over (it cannot hide a later marker line), so "no markers" always means
  // the whole file was read.
  Strict,
  // The staging and status view: a file that cannot be opened has no markers, and the
  // first line that is not text ends the scan with "no markers".
  Lenient,
};

// Whether the file holds a conflict-marker line. The file is read in chunks of 64 KiB (a
// line may span chunks); one that starts with a UTF-16 byte-order mark (FF FE or FE FF) is
// read whole, decoded and searched line by line. The file is opened under one of the
// process-wide file permits, held until it is closed. A failing read is an error in both
// modes. `path` must be a path the caller made safe (util::fs::working_tree_path); a link
// at the path itself is refused by the open.
asio::awaitable<brel_io::IoResult<bool>> has_conflict_markers(std::filesystem::path path, MarkerScan mode);

}  // namespace brel_revision::infer
