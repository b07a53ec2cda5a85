#pragma once

// Lock files: a file that several processes may rewrite is protected by an
// empty file next to it, named like it with ".lock" appended, locked
// exclusively as a whole. The lock excludes every other open of the lock file,
// in other processes and in this one alike (each acquisition opens the file
// anew, and the lock belongs to that open). The lock file stays on disk.

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/fs/lock_error.h"
#include "brel-base/retry.h"

namespace brel_base::fs::lock {

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens an existing lock file for reading, or else creates (or empties) it for
// reading and writing.
IoResult<FileHandle> open_lock_file(const std::filesystem::path& path);

// One attempt to lock the whole file exclusively, without waiting.
IoResult<void> lock_file(const FileHandle& handle);

// Locks the whole file exclusively, waiting as long as another open holds it.
IoResult<void> lock_file_wait(const FileHandle& handle);

// True only for the answer a lock attempt gets while another open holds the lock.
bool is_lock_violation(const IoError& error);

// Releases the lock; the result is ignored.
void unlock_file(const FileHandle& handle);

// What the waiting loop of an acquisition uses: a sleep that returns false when
// the waiting task was cancelled, and a monotonic clock. Tests supply both.
struct WaitHooks {
  retry::SleepFn sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  // The runtime's timer and the steady clock.
  static const WaitHooks& system();
};

// A held lock; dropping it unlocks the lock file and closes it.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

  // Locks "<canonical directory of path>/<file name of path>.lock", creating the
  // directory first when create_parent is set and it is missing. Waits as long
  // as another holder keeps the lock (warning once after 5 seconds), retrying
  // after 0.2, 0.4, 0.8 ... ms, at most 10 ms apart. A cancelled wait fails and
  // holds nothing.
  static asio::awaitable<IoResult<FileLock>> acquire(std::filesystem::path path,
                                                      bool create_parent);
  static asio::awaitable<IoResult<FileLock>> acquire(std::filesystem::path path,
                                                      bool create_parent,
                                                      const WaitHooks& hooks);
  // The same, giving up once the lock has been held by another for `max_wait`: the
  // error names the lock file and the time waited.
  static asio::awaitable<IoResult<FileLock>> acquire(std::filesystem::path path,
                                                      bool create_parent,
                                                      const WaitHooks& hooks,
                                                      std::chrono::nanoseconds max_wait);

  // The same wait, blocking the calling thread: for the rare saves made outside a task.
  static IoResult<FileLock> acquire_blocking(std::filesystem::path path, std::chrono::nanoseconds max_wait);

  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  FileLock(FileHandle handle, std::filesystem::path lock_path)
      : handle_(std::move(handle)), lock_path_(std::move(lock_path)) {}
  void release();

  FileHandle handle_;
  std::filesystem::path lock_path_;
};

}  // namespace brel_base::fs::lock
