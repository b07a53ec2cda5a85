// The file driver: the single entry point of the library for work on the file system.
//
// One driver exists per process (`Driver::global`). It decides once, from
// BREL_IO_BACKEND, which back-end reads and writes open files: the positional back-end
// (blocking calls in I/O pool jobs; the default) or the completion back-end (io_uring,
// completed by reaper threads). Every other operation runs as one job on the I/O pool
// with either back-end. No blocking system call runs on a runtime thread.
//
// Operations are coroutines: `co_await driver->read(path)`. They take their arguments by
// value (paths are copied into the job). A driver must outlive the operations started on
// it; the global driver lives until the process ends, and a `File` keeps its driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-io/buffer.h"
#include "brel-io/error.h"
#include "brel-io/handle.h"
#include "brel-io/iocp.h"
#include "brel-io/metadata.h"
#include "brel-io/psync.h"

namespace brel_io {

class File;
class ReadDir;

// How a file is opened. There is no append mode.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;
  bool truncate = false;
  // Accepted for callers that state one; files here always share reading, writing and
  // deleting (the default, 7).
  std::optional<uint32_t> share_mode{};
  // A symbolic link at the final name fails the open instead of being followed.
  bool no_follow = false;

  OpenRequest request() const {
    return OpenRequest{read, write, create, create_new, truncate, share_mode.value_or(7), no_follow};
  }
};

enum class BackendKind { Psync, Iocp };

// The back-end a BREL_IO_BACKEND value asks for ("auto", "psync" or "iocp", any letter
// case; empty means the default), or the error that the warning line shows.
IoResult<BackendKind> parse_backend(std::string_view value);

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // The process-wide driver, created by the first call.
  static const std::shared_ptr<Driver>& global();

  // A driver chosen as the global one is, from the given value of BREL_IO_BACKEND
  // (nullptr: not set). A selection error is written as one line to standard error and
  // the positional back-end is used.
  static std::shared_ptr<Driver> from_env_value(const char* value);
  // A driver with the positional back-end.
  static std::shared_ptr<Driver> positional();
  // A driver with the completion back-end, or the reason it cannot be set up.
  static IoResult<std::shared_ptr<Driver>> completion(std::optional<unsigned> reapers = std::nullopt);

  BackendKind backend() const { return iocp_ ? BackendKind::Iocp : BackendKind::Psync; }
  iocp::Backend* iocp_backend() const { return iocp_.get(); }
  // Whether reads and writes of open files first try what the system can do without
  // waiting, on the calling thread (the default). Off, every call takes the waiting way:
  // a pool job, or the ring and a reaper.
  void set_immediate_calls(bool on) {
    at_once_.store(on, std::memory_order_relaxed);
    if (iocp_) iocp_->set_immediate_calls(on);
  }

  // Opening.
  asio::awaitable<IoResult<File>> open(std::filesystem::path path, OpenOptions options);
  // Opens and reads the first min(size, head_len) bytes.
  asio::awaitable<IoResult<std::tuple<Metadata, File, Bytes>>> open_and_read_head(std::filesystem::path path,
                                                                                 OpenOptions options,
                                                                                 uint64_t head_len);

  // Writes the content to `temp`, flushes it, and renames it over `final_path`; the
  // directory is flushed too so the rename survives a crash. A failed rename removes the
  // temporary file.
  template <WriteBuffer B>
  asio::awaitable<IoResult<void>> write_replace(std::filesystem::path temp, std::filesystem::path final_path,
                                                OpenOptions options, B content) {
    return psync::write_replace(std::move(temp), std::move(final_path), options.request(), std::move(content));
  }
  // Opens as asked, writes all content from offset 0, flushes when `sync` is set.
  template <WriteBuffer B>
  asio::awaitable<IoResult<void>> write_file(std::filesystem::path path, OpenOptions options, B content,
                                             bool sync) {
    return psync::write_file(std::move(path), options.request(), std::move(content), sync);
  }

  // Path operations.
  asio::awaitable<IoResult<Metadata>> metadata(std::filesystem::path path);
  asio::awaitable<IoResult<std::optional<bool>>> exact_name_exists(std::filesystem::path path);
  asio::awaitable<IoResult<void>> rename(std::filesystem::path from, std::filesystem::path to);
  asio::awaitable<IoResult<void>> remove_file(std::filesystem::path path);
  asio::awaitable<IoResult<ReadDir>> read_dir(std::filesystem::path path);
  asio::awaitable<IoResult<void>> create_dir_all(std::filesystem::path path);
  asio::awaitable<IoResult<void>> set_permissions(std::filesystem::path path, uint32_t attributes);
  asio::awaitable<IoResult<void>> remove_dir(std::filesystem::path path);
  asio::awaitable<IoResult<uint64_t>> copy(std::filesystem::path from, std::filesystem::path to);
  asio::awaitable<IoResult<void>> remove_dir_all(std::filesystem::path path);

  // Whole files of at most 8,388,608 bytes.
  asio::awaitable<IoResult<Bytes>> read(std::filesystem::path path);
  // Creates or truncates the file and writes all of `data`; nothing is touched when
  // `data` is over the limit.
  asio::awaitable<IoResult<Metadata>> write(std::filesystem::path path, Bytes data, bool sync);

  // Operations on open files (`File` calls these with its own handle).
  asio::awaitable<IoResult<Metadata>> file_metadata(SharedHandle h);
  asio::awaitable<IoResult<void>> set_len(SharedHandle h, uint64_t len);
  asio::awaitable<IoResult<void>> sync_all(SharedHandle h);
  asio::awaitable<IoResult<Bytes>> read_exact_at(SharedHandle h, uint64_t offset, uint64_t len);
  // Hands the buffer back on success.
  asio::awaitable<IoResult<Bytes>> write_all_at(SharedHandle h, uint64_t offset, Bytes data);
  // One read step into the unfilled part of `buf` (from byte `filled`, at file position
  // `pos`); 0 means the end of the file.
  template <ReadBuffer B>
  asio::awaitable<IoResult<std::pair<B, uint64_t>>> read_at(SharedHandle h, B buf, uint64_t filled, uint64_t pos) {
    if (iocp_) return iocp_->read_at(std::move(h), std::move(buf), filled, pos);
    return psync::read_at(std::move(h), std::move(buf), filled, pos, at_once_.load(std::memory_order_relaxed));
  }

  explicit Driver(std::unique_ptr<iocp::Backend> iocp) : iocp_(std::move(iocp)) {}

 private:
  std::unique_ptr<iocp::Backend> iocp_;
  std::atomic<bool> at_once_{true};
};

}  // namespace brel_io

#include "brel-io/dir.h"
#include "brel-io/file.h"
