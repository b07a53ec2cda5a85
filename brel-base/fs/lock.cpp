#include "brel-base/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "brel-base/log.h"

namespace brel_base::fs::lock {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "brel_base::fs::lock";

IoError other(std::string text) { return IoError::with_text(IoErrorKind::Other, std::move(text)); }
}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

IoResult<FileHandle> open_lock_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return FileHandle(fd);
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) return FileHandle(fd);
  return std::unexpected(IoError::last_os());
}

IoResult<void> lock_file(const FileHandle& handle) {
  // flock locks belong to the open file description, so two opens of one file
  // exclude each other even inside one process.
  while (::flock(handle.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
  return {};
}

IoResult<void> lock_file_wait(const FileHandle& handle) {
  while (::flock(handle.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
  return {};
}

bool is_lock_violation(const IoError& error) {
  return error.is_os() && (error.os_code() == EWOULDBLOCK || error.os_code() == EAGAIN);
}

void unlock_file(const FileHandle& handle) { (void)::flock(handle.fd(), LOCK_UN); }

const WaitHooks& WaitHooks::system() {
  static const WaitHooks hooks{
      [](std::chrono::nanoseconds d) { return retry::timer_sleep(d); },
      [] { return std::chrono::steady_clock::now(); }};
  return hooks;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::move(o.handle_);
    lock_path_ = std::move(o.lock_path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_.is_open()) {
    unlock_file(handle_);
    handle_.close();
  }
}

asio::awaitable<IoResult<FileLock>> FileLock::acquire(stdfs::path path, bool create_parent) {
  co_return co_await acquire(std::move(path), create_parent, WaitHooks::system());
}

asio::awaitable<IoResult<FileLock>> FileLock::acquire(stdfs::path path, bool create_parent,
                                                      const WaitHooks& hooks) {
  co_return co_await acquire(std::move(path), create_parent, hooks, std::chrono::nanoseconds::max());
}

asio::awaitable<IoResult<FileLock>> FileLock::acquire(stdfs::path path, bool create_parent,
                                                      const WaitHooks& hooks,
                                                      std::chrono::nanoseconds max_wait) {
  const stdfs::path name = path.filename();
  if (name.empty()) co_return std::unexpected(other("Acquiring file lock on path with no file"));
  const stdfs::path dir = path.parent_path();

  std::error_code ec;
  if (create_parent) {
    (void)stdfs::status(dir, ec);
    if (ec) {
      ec.clear();
      stdfs::create_directories(dir, ec);
      if (ec) co_return std::unexpected(IoError::from(ec));
    }
  }
  stdfs::path canonical = stdfs::canonical(dir, ec);
  if (ec) co_return std::unexpected(IoError::from(ec));

  stdfs::path lock_path = canonical / name;
  lock_path += ".lock";
  auto failed = [&] {
    return std::unexpected(other(fmt::format("Failed to acquire lock file \"{}\"", lock_path.string())));
  };

  auto cancelled = [&] {
    return std::unexpected(
        other(fmt::format("Acquiring lock file \"{}\" was cancelled", lock_path.string())));
  };

  auto opened = open_lock_file(lock_path);
  if (!opened) {
    if (!co_await hooks.sleep(10ms)) co_return cancelled();
    opened = open_lock_file(lock_path);
    if (!opened) co_return failed();
  }
  FileHandle handle = std::move(*opened);

  const auto start = hooks.now();
  std::chrono::nanoseconds delay = 200us;
  bool warned = false;
  for (;;) {
    auto locked = lock_file(handle);
    if (locked) co_return FileLock(std::move(handle), std::move(lock_path));
    if (!is_lock_violation(locked.error())) co_return failed();  // handle closes on return
    if (hooks.now() - start >= max_wait) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(hooks.now() - start);
      co_return std::unexpected(other(fmt::format(
          "Gave up waiting for lock file \"{}\" held by another process after {:.1f} seconds", lock_path.string(),
          static_cast<double>(waited.count()) / 1000.0)));
    }
    if (!warned) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(hooks.now() - start);
      if (elapsed.count() > 4) {
        BREL_LOG_WARN(kTarget, "Still waiting for lock \"{}\" held by another process after {} seconds",
                      lock_path.string(), elapsed.count());
        warned = true;
      }
    }
    if (!co_await hooks.sleep(delay)) co_return cancelled();
    delay = 2 * delay > 10ms ? std::chrono::nanoseconds(10ms) : 2 * delay;
  }
}

IoResult<FileLock> FileLock::acquire_blocking(stdfs::path path, std::chrono::nanoseconds max_wait) {
  const WaitHooks blocking{[](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
                             std::this_thread::sleep_for(d);
                             co_return true;
                           },
                           [] { return std::chrono::steady_clock::now(); }};
  // The hooks never suspend: the coroutine runs to its end inside this call.
  asio::io_context context;
  std::optional<IoResult<FileLock>> out;
  auto keep = [](asio::awaitable<IoResult<FileLock>> task,
                 std::optional<IoResult<FileLock>>& into) -> asio::awaitable<void> {
    into.emplace(co_await std::move(task));
  };
  asio::co_spawn(context, keep(acquire(std::move(path), false, blocking, max_wait), out), asio::detached);
  context.run();
  if (!out) return std::unexpected(other("Acquiring file lock did not finish"));
  return std::move(*out);
}

}  // namespace brel_base::fs::lock
