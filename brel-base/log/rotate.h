#pragma once

// Dated log files: "{prefix}.log" in a log directory, moved aside as
// "{prefix}.log.YYYY-MM-DD" at the first write after each local midnight, with
// only the newest `keep` rotated files kept. Processes that log into the same
// directory serialise their rotations through an exclusive lock on the file
// "lock" there.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brel-base/fs/lock.h"
#include "brel-base/fs/lock_error.h"

namespace brel_base::log {

// The current local date, "%Y-%m-%d".
std::string today();
// The local date of an instant (Unix seconds), "%Y-%m-%d".
std::string local_date(std::int64_t unix_seconds);

// Unix seconds of the next local midnight: the start of tomorrow, or 01:00 of
// tomorrow when a clock change skips its midnight (the earlier instant when a
// local time occurs twice); 0 when nothing resolves.
std::int64_t next_midnight();
std::int64_t next_midnight_after(std::int64_t unix_seconds);

// A prefix may name only a file inside the log directory: it must hold no "/"
// and no "..".
bool is_valid_prefix(std::string_view prefix);

// How a log file tells the time and waits; tests drive both.
struct LogClock {
  std::function<std::int64_t()> now;  // Unix seconds, 0 before 1970
  std::function<void(std::chrono::milliseconds)> sleep;

  static const LogClock& system();
};

class DatedLogFile {
 public:
  // Creates the directory, moves a current file last written on an earlier date
  // aside under that date, and opens the current file for appending. A prefix
  // that is not a plain file-name prefix fails with kind InvalidInput.
  static fs::IoResult<DatedLogFile> open(std::filesystem::path directory, std::string prefix,
                                         std::uint64_t keep);
  static fs::IoResult<DatedLogFile> open(std::filesystem::path directory, std::string prefix,
                                         std::uint64_t keep, LogClock clock);

  DatedLogFile(DatedLogFile&&) noexcept = default;
  DatedLogFile& operator=(DatedLogFile&&) noexcept = default;

  // Rotates first when the next midnight has passed, then writes the bytes with
  // one write call; returns the count written (possibly short). A rotation that
  // could not rename the current file writes the bytes to it all the same.
  fs::IoResult<std::size_t> write(std::span<const std::byte> bytes);
  fs::IoResult<std::size_t> write(std::string_view text) {
    return write(std::as_bytes(std::span(text.data(), text.size())));
  }

  // Under the directory's lock: closes the current file, renames it to the
  // dated name of its period and prunes old rotated files (unless that name is
  // already taken, when another process has rotated this period), then reopens.
  // When the rename fails, the current file is reopened and keeps its period, the
  // next rotation is tried after kRenameRetrySeconds, and the rename's error is
  // returned.
  fs::IoResult<void> rotate();

  // How long a log whose file could not be moved aside waits before trying again.
  static constexpr std::int64_t kRenameRetrySeconds = 60;

  // Opens the current file for appending and restarts the period from today.
  fs::IoResult<void> reopen();

  bool has_file() const { return file_.is_open(); }
  const std::filesystem::path& log_path() const { return log_path_; }
  const std::string& date() const { return date_; }
  std::int64_t next_rotation() const { return next_rotation_; }

 private:
  DatedLogFile(std::filesystem::path directory, std::string prefix, std::uint64_t keep,
               LogClock clock);
  // As rotate(); a failed rename, after which the current file is open again, is the
  // inner error.
  fs::IoResult<std::optional<fs::IoError>> rotate_file();
  void prune();

  fs::lock::FileHandle file_;
  std::filesystem::path directory_;
  std::filesystem::path log_path_;
  std::string prefix_;
  std::string date_;
  std::uint64_t keep_;
  std::int64_t next_rotation_ = 0;
  LogClock clock_;
};

}  // namespace brel_base::log
