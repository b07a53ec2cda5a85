// The positional synchronous back-end: every operation moves its inputs into one job on
// the I/O pool and awaits it, so the calling task never blocks. Reads and writes of open
// files first do at once what the system can do without waiting (page-cache hits), and
// hand only the rest to a job. They name their offset; nothing relies on a file position.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-io/blocking.h"
#include "brel-io/buffer.h"
#include "brel-io/error.h"
#include "brel-io/handle.h"
#include "brel-io/metadata.h"
#include "brel-io/nowait.h"
#include "brel-io/psync_job.h"

namespace brel_io::psync {

// Operations on open files. Each job holds a reference to the handle while it runs.
//
// Reads and writes of open files first move what the system can move without waiting
// (page-cache hits, see nowait.h) at once on the calling thread, unless `at_once` is
// false; whatever is left runs as one pool job. A read or write served wholly from the
// cache thus never leaves the calling thread.

// Exactly `len` bytes at `offset`: "file ended before the requested read length" when the
// file ends first.
inline asio::awaitable<IoResult<Bytes>> read_exact_at(SharedHandle h, uint64_t len, uint64_t offset,
                                                      bool at_once = true) {
  if (len == 0) co_return Bytes();
  ByteBuf buf(len);
  size_t done = 0;
  if (at_once) {
    while (done < len) {
      std::optional<size_t> n = nowait::read(h, buf.span().subspan(done), offset + done);
      if (!n) break;
      if (*n == 0) co_return fail(read_length_eof());
      done += *n;
    }
    if (done == len) co_return Bytes::freeze(std::move(buf));
  }
  auto pending = detail::run_blocking(
      [h = std::move(h), buf = std::move(buf), done, offset]() mutable -> IoResult<Bytes> {
        auto r = job::read_fully(h.fd(), buf.span().subspan(done), offset + done, read_length_eof);
        if (!r) return fail(std::move(r.error()));
        return Bytes::freeze(std::move(buf));
      });
  co_return co_await std::move(pending);
}

// Hands the buffer back on success; releases it on failure.
inline asio::awaitable<IoResult<Bytes>> write_all_at(SharedHandle h, Bytes data, uint64_t offset,
                                                     bool at_once = true) {
  size_t done = 0;
  if (at_once) {
    while (done < data.size()) {
      std::optional<size_t> n = nowait::write(h, std::as_bytes(data.span()).subspan(done), offset + done);
      if (!n) break;
      if (*n == 0) co_return fail(refused_writes());
      done += *n;
    }
  }
  if (done == data.size()) co_return std::move(data);
  auto pending = detail::run_blocking([h = std::move(h), data = std::move(data), done, offset]() -> IoResult<Bytes> {
    auto r = job::write_all_at(h.fd(), std::as_bytes(data.span()).subspan(done), offset + done);
    if (!r) return fail(std::move(r.error()));
    return data;
  });
  co_return co_await std::move(pending);
}

// One step of filling a segmented buffer: reads from byte `filled` of the buffer on, at
// file position `pos`, until the buffer is full or the file ends. Hands the buffer back
// with the bytes read (0 at the end of the file).
//
// A caller's byte slice is never handed to a pool thread: the caller's memory may go away
// with the awaiting task while the job still runs. The job reads into a buffer of its own,
// which is copied into the slice once the task has the result.
template <ReadBuffer B>
asio::awaitable<IoResult<std::pair<B, uint64_t>>> read_at(SharedHandle h, B buf, uint64_t filled, uint64_t pos,
                                                          bool at_once = true) {
  using Step = std::pair<B, uint64_t>;
  uint64_t count = 0;
  if (at_once) {
    for (;;) {
      std::span<std::byte> region = next_region(buf, filled + count);
      if (region.empty()) co_return Step(std::move(buf), count);
      std::optional<size_t> n = nowait::read(h, region, pos + count);
      if (!n) break;
      if (*n == 0) co_return Step(std::move(buf), count);
      count += *n;
    }
  }
  if constexpr (std::is_same_v<B, ByteSlice>) {
    std::span<std::byte> rest = next_region(buf, filled + count);
    if (rest.empty()) co_return Step(std::move(buf), count);
    auto pending = detail::run_blocking(
        [h = std::move(h), len = rest.size(), at = pos + count]() -> IoResult<std::pair<ByteBuf, uint64_t>> {
          ByteBuf bounce(len);
          const std::span<std::byte> segs[1] = {bounce.span()};
          auto n = job::read_at(h.fd(), segs, 0, at);
          if (!n) return fail(std::move(n.error()));
          return std::pair<ByteBuf, uint64_t>(std::move(bounce), *n);
        });
    auto r = co_await std::move(pending);
    if (!r) co_return fail(std::move(r.error()));
    if (r->second > 0) std::memcpy(rest.data(), r->first.data(), static_cast<size_t>(r->second));
    co_return Step(std::move(buf), count + r->second);
  } else {
    auto pending = detail::run_blocking(
        [h = std::move(h), buf = std::move(buf), filled = filled + count, at = pos + count]() mutable
        -> IoResult<Step> {
          auto segs = read_segments(buf);
          auto n = job::read_at(h.fd(), segs, filled, at);
          if (!n) return fail(std::move(n.error()));
          return Step(std::move(buf), *n);
        });
    auto r = co_await std::move(pending);
    if (!r) co_return fail(std::move(r.error()));
    r->second += count;
    co_return std::move(*r);
  }
}

inline asio::awaitable<IoResult<void>> sync_all(SharedHandle h) {
  return detail::run_blocking([h = std::move(h)] { return job::sync_all(h.fd()); });
}

inline asio::awaitable<IoResult<void>> set_len(SharedHandle h, uint64_t len) {
  return detail::run_blocking([h = std::move(h), len] { return job::set_len(h.fd(), len); });
}

inline asio::awaitable<IoResult<Metadata>> file_metadata(SharedHandle h) {
  return detail::run_blocking([h = std::move(h)] { return job::file_metadata(h.fd()); });
}

// Whole-file operations.
inline asio::awaitable<IoResult<Bytes>> read(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::read(path); });
}

// The caller has applied the whole-file limit.
inline asio::awaitable<IoResult<Metadata>> write(std::filesystem::path path, Bytes data, bool flush) {
  return detail::run_blocking(
      [path = std::move(path), data = std::move(data), flush] { return job::write(path, std::as_bytes(data.span()), flush); });
}

template <WriteBuffer B>
asio::awaitable<IoResult<void>> write_file(std::filesystem::path path, OpenRequest req, B buf, bool flush) {
  return detail::run_blocking([path = std::move(path), req, buf = std::move(buf), flush] {
    auto segs = write_segments(buf);
    return job::write_file(path, req, segs, flush);
  });
}

template <WriteBuffer B>
asio::awaitable<IoResult<void>> write_replace(std::filesystem::path temp, std::filesystem::path final_path,
                                              OpenRequest req, B buf) {
  return detail::run_blocking(
      [temp = std::move(temp), final_path = std::move(final_path), req, buf = std::move(buf)] {
        auto segs = write_segments(buf);
        return job::write_replace(temp, final_path, req, segs);
      });
}

// Path operations.
inline asio::awaitable<IoResult<SharedHandle>> open(std::filesystem::path path, OpenRequest req) {
  return detail::run_blocking([path = std::move(path), req]() -> IoResult<SharedHandle> {
    auto fd = job::open(path, req);
    if (!fd) return fail(std::move(fd.error()));
    return SharedHandle(std::move(*fd));
  });
}

inline asio::awaitable<IoResult<HeadRead>> open_and_read_head(std::filesystem::path path, OpenRequest req,
                                                              uint64_t head_len) {
  return detail::run_blocking(
      [path = std::move(path), req, head_len] { return job::open_and_read_head(path, req, head_len); });
}

inline asio::awaitable<IoResult<Metadata>> metadata(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::metadata(path); });
}

inline asio::awaitable<IoResult<std::optional<bool>>> exact_name_exists(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::exact_name_exists(path); });
}

inline asio::awaitable<IoResult<void>> rename(std::filesystem::path from, std::filesystem::path to) {
  return detail::run_blocking(
      [from = std::move(from), to = std::move(to)] { return job::rename(from, to); });
}

inline asio::awaitable<IoResult<void>> remove_file(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::remove_file(path); });
}

inline asio::awaitable<IoResult<void>> remove_dir(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::remove_dir(path); });
}

inline asio::awaitable<IoResult<void>> remove_dir_all(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::remove_dir_all(path); });
}

inline asio::awaitable<IoResult<void>> create_dir_all(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::create_dir_all(path); });
}

inline asio::awaitable<IoResult<void>> set_permissions(std::filesystem::path path, uint32_t attributes) {
  return detail::run_blocking(
      [path = std::move(path), attributes] { return job::set_permissions(path, attributes); });
}

inline asio::awaitable<IoResult<uint64_t>> copy(std::filesystem::path from, std::filesystem::path to) {
  return detail::run_blocking(
      [from = std::move(from), to = std::move(to)] { return job::copy(from, to); });
}

inline asio::awaitable<IoResult<DirBatch>> read_dir(std::filesystem::path path) {
  return detail::run_blocking([path = std::move(path)] { return job::read_dir(path); });
}

inline asio::awaitable<DirBatch> read_dir_batch(DirSearch search) {
  return detail::run_blocking(
      [search = std::move(search)]() mutable { return job::read_dir_batch(std::move(search)); });
}

}  // namespace brel_io::psync
