#include "brel-storage/content.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "brel-io/blocking.h"
#include "brel-io/file.h"
#include "brel-io/psync_job.h"

namespace brel_storage::content {

namespace es = brel_error_set;
using brel_io::ErrorKind;
using brel_io::IoError;
using brel_io::IoResult;

brel_base::retry::Backoff open_backoff() {
  brel_base::retry::Backoff b;
  b.delay_ms = 10;
  b.max_delay_ms = 10000;
  b.attempt = 0;
  b.max_attempts = 10;
  b.jitter = 0.5f;
  return b;
}

namespace {

IoError not_regular(const std::filesystem::path& path) {
  return brel_io::error_with_text(ErrorKind::InvalidInput, "not a regular file: " + path.string());
}

// Directories, symbolic links and special files (pipes, sockets, devices): none of them
// holds content of a known length that reading to its end gives back.
bool is_no_regular_file(const brel_io::Metadata& m) {
  return m.is_dir() || m.is_symlink() || !S_ISREG(m.mode);
}

// Opens the name for reading without waiting: a pipe without writer or a device must not
// hold the open (and with it an I/O thread) forever before its type is checked. The
// descriptor is made blocking again once it is known to be a regular file, so that reads
// through the completion back-end wait for their data.
IoResult<brel_io::OwnedFd> open_without_waiting(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) return brel_io::OwnedFd(fd);
    if (errno != EINTR) return brel_io::fail_errno();
  }
}

IoResult<void> make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return brel_io::fail_errno();
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return brel_io::fail_errno();
  return {};
}

}  // namespace

asio::awaitable<IoResult<OpenedFile>> open_regular_file(std::filesystem::path path) {
  std::shared_ptr<brel_io::Driver> driver = brel_io::Driver::global();
  // One job on the I/O pool: the name itself is looked at first (opening follows a
  // symbolic link, and a link stands for another name: it is not stored as the content it
  // points to), then the file is opened and its size taken from the open descriptor.
  return brel_io::detail::run_blocking(
      [driver = std::move(driver), path = std::move(path)]() -> IoResult<OpenedFile> {
        auto own = brel_io::psync::job::symlink_metadata(path);
        if (own && is_no_regular_file(*own)) return brel_io::fail(not_regular(path));
        // The name may have been replaced since it was looked at: the opened object's type is
        // checked again.
        auto fd = open_without_waiting(path);
        if (!fd) {
          // A link put at the name after it was looked at is not followed either.
          if (fd.error().is_os() && (fd.error().os_code() == EISDIR || fd.error().os_code() == ELOOP)) {
            return brel_io::fail(not_regular(path));
          }
          return brel_io::fail(std::move(fd.error()));
        }
        auto meta = brel_io::psync::job::file_metadata(fd->get());
        if (!meta) return brel_io::fail(std::move(meta.error()));
        if (is_no_regular_file(*meta)) return brel_io::fail(not_regular(path));
        if (auto blocking = make_blocking(fd->get()); !blocking) return brel_io::fail(std::move(blocking.error()));
        auto file = std::make_shared<brel_io::File>(driver, brel_io::SharedHandle(std::move(*fd)));
        return OpenedFile{std::move(file), meta->size};
      });
}

asio::awaitable<Result<OpenedFile>> open_file_with_retry(
    std::filesystem::path path, std::shared_ptr<const brel_base::retry::SleepFn> sleep,
    OpenAttempt attempt) {
  brel_base::retry::Backoff backoff = open_backoff();
  for (;;) {
    IoResult<OpenedFile> r;
    if (attempt) {
      auto pending = attempt(path);
      r = co_await std::move(pending);
    } else {
      r = co_await open_regular_file(path);
    }
    if (r) co_return std::move(*r);

    const ErrorKind kind = r.error().kind();
    if (kind == ErrorKind::NotFound || kind == ErrorKind::InvalidInput) {
      co_return std::unexpected(Error::make(es::InvalidArguments{
          fmt::format("open file: {}: {}", path.string(), r.error().message())}));
    }
    bool again = false;
    if (sleep) {
      again = co_await backoff.wait(*sleep, brel_base::retry::thread_random_word);
    } else {
      again = co_await backoff.wait();
    }
    if (!again) {
      co_return std::unexpected(
          Error::from_source(std::move(r.error()), fmt::format("open file: {}", path.string())));
    }
  }
}

asio::awaitable<IoResult<ReadBuffer>> read_exact_task(std::shared_ptr<brel_io::File> file,
                                                      ReadBuffer buffer) {
  uint64_t done = 0;
  while (done < buffer.length) {
    brel_io::ByteSlice slice{std::span<std::byte>(
        reinterpret_cast<std::byte*>(buffer.buffer.mutable_data() + buffer.start + done),
        buffer.length - done)};
    auto pending = file->driver()->read_at(file->handle(), slice, 0, buffer.offset + done);
    auto r = co_await std::move(pending);
    if (!r) co_return brel_io::fail(std::move(r.error()));
    const uint64_t n = r->second;
    if (n == 0) {
      co_return brel_io::fail(
          brel_io::error_with_text(ErrorKind::UnexpectedEof, std::string(kShortFileText)));
    }
    done += n;
  }
  co_return std::move(buffer);
}

IoResult<ReadBuffer> read_exact_blocking(const brel_io::SharedHandle& handle, ReadBuffer buffer) {
  uint64_t done = 0;
  while (done < buffer.length) {
    auto* at = reinterpret_cast<std::byte*>(buffer.buffer.mutable_data() + buffer.start + done);
    auto r = brel_io::psync::job::positional_read(handle.fd(), at, buffer.length - done,
                                                  buffer.offset + done);
    if (!r) return brel_io::fail(std::move(r.error()));
    if (*r == 0) {
      return brel_io::fail(
          brel_io::error_with_text(ErrorKind::UnexpectedEof, std::string(kShortFileText)));
    }
    done += *r;
  }
  return buffer;
}

asio::awaitable<IoResult<Bytes>> read_range(std::shared_ptr<brel_io::File> file, uint64_t offset,
                                            uint64_t length) {
  ReadBuffer rb;
  rb.buffer = Bytes::allocate(length);
  rb.start = 0;
  rb.length = length;
  rb.offset = offset;
  if (length == 0) co_return std::move(rb.buffer);
  auto r = co_await read_exact_task(std::move(file), std::move(rb));
  if (!r) co_return brel_io::fail(std::move(r.error()));
  co_return std::move(r->buffer);
}

}  // namespace brel_storage::content
