#pragma once

// The legacy anchor files of older working copies: a file whose first 48 bytes are an
// anchor (the 32-byte hash of a state data record, then 16 bytes, for the current anchor
// the id of the current branch). Bytes after them are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "brel-io/error.h"

namespace brel_revision::anchor {

inline constexpr std::size_t kAnchorBytes = 48;
using Anchor = std::array<std::uint8_t, kAnchorBytes>;

// The anchor at the start of the file; a read failure as it is, and a file shorter than
// an anchor fails with UnexpectedEof "anchor file ended before the anchor length".
asio::awaitable<brel_io::IoResult<Anchor>> read_anchor_file(std::filesystem::path path);

}  // namespace brel_revision::anchor
