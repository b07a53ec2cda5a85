// Reading working-tree files for the content store: opening a file for reading in a way
// that survives brief interference from other programs, and reading exact byte ranges of
// it (also as tasks of their own, so that reading and hashing overlap).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"
#include "brel-io/driver.h"
#include "brel-io/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/error.h"

namespace brel_storage::content {

// An opened file and its size as its metadata reported it at the open. Every read of the
// content store is sized from that value, never from the file system at read time.
struct OpenedFile {
  std::shared_ptr<brel_io::File> file;
  uint64_t size = 0;
};

// The unit of a range read: `length` bytes of the file from `offset` go to `buffer` from
// position `start` on (the buffer holds at least start + length bytes).
struct ReadBuffer {
  Bytes buffer;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
};

// Retry settings of the open: waits of 10 ms doubling up to 10 s, at most 10 waits.
brel_base::retry::Backoff open_backoff();

// One attempt: opens the path for reading (shared with other readers, writers and
// deleters) and takes its size. Anything but a regular file (a directory, a symbolic link,
// a pipe, a socket, a device) is refused with an InvalidInput error "not a regular file:
// <path>"; the open never waits for a pipe's writer or a device.
asio::awaitable<brel_io::IoResult<OpenedFile>> open_regular_file(std::filesystem::path path);

// One attempt of an open, replaceable in tests.
using OpenAttempt =
    std::function<asio::awaitable<brel_io::IoResult<OpenedFile>>(const std::filesystem::path&)>;

// Opens with retries: a missing path or an invalid one (including "not a regular file")
// fails at once with InvalidArguments "open file: <path>: <reason>"; any other failure is
// retried with back-off and, after the last wait, fails with Internal "open file: <path>"
// carrying the last I/O error. `sleep` (null: the runtime's timer) and `attempt` (null:
// open_regular_file) exist for tests.
asio::awaitable<Result<OpenedFile>> open_file_with_retry(
    std::filesystem::path path, std::shared_ptr<const brel_base::retry::SleepFn> sleep = nullptr,
    OpenAttempt attempt = nullptr);

// The text of the UnexpectedEof error of a file that ended before a range was read.
inline constexpr std::string_view kShortFileText = "file ended before the requested read length";

// Fills `length` bytes of the buffer from `start` with the file's bytes from `offset`,
// repeating short reads. A file that ends first fails with UnexpectedEof.
asio::awaitable<brel_io::IoResult<ReadBuffer>> read_exact_task(std::shared_ptr<brel_io::File> file,
                                                              ReadBuffer buffer);

// The same as one blocking call, for a job on the I/O pool (never on a runtime thread).
brel_io::IoResult<ReadBuffer> read_exact_blocking(const brel_io::SharedHandle& handle,
                                                  ReadBuffer buffer);

// A new buffer of exactly `length` bytes of the file from `offset` (no copy after the read).
asio::awaitable<brel_io::IoResult<Bytes>> read_range(std::shared_ptr<brel_io::File> file,
                                                     uint64_t offset, uint64_t length);

}  // namespace brel_storage::content
