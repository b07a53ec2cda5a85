// Reads and writes that the system can finish without waiting.
//
// A read whose data is in the page cache (or a write that the file system accepts
// without waiting for the device or for locks) is done at once on the calling thread with
// RWF_NOWAIT: such a call never blocks, so it may run on a runtime thread and saves the
// hand-over to another thread. A call that would have to wait is refused by the system
// and goes the waiting way (a pool job or the ring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brel-io/handle.h"

namespace brel_io::nowait {

// One call of at most 2^32 - 1 bytes at `offset`: the bytes moved (0 at the end of the
// file for a read), or none when the call would wait, the file system does not offer such
// calls (remembered with the handle, so later calls skip the attempt), or it fails (the
// waiting call then reports the error).
std::optional<size_t> read(const SharedHandle& handle, std::span<std::byte> dst, uint64_t offset);
std::optional<size_t> write(const SharedHandle& handle, std::span<const std::byte> src, uint64_t offset);

}  // namespace brel_io::nowait
