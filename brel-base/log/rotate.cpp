#include "brel-base/log/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "brel-base/runtime_fatal.h"
#include "brel-error-set/traced.h"

namespace brel_base::log {

namespace stdfs = std::filesystem;
using fs::IoError;
using fs::IoErrorKind;
using fs::IoResult;

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(CivilDate d) {
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool local_tm(std::int64_t t, std::tm& out) {
  const auto tt = static_cast<std::time_t>(t);
  return ::localtime_r(&tt, &out) != nullptr;
}

CivilDate local_civil(std::int64_t t) {
  std::tm tm{};
  if (!local_tm(t, tm)) runtime::fatal_stop("the local date cannot be computed");
  return {tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday)};
}

// The earliest instant at which the local clock reads date at hour:00:00, or
// nothing when a clock change skips that time.
std::optional<std::int64_t> resolve_local(CivilDate date, int hour) {
  const std::int64_t local = days_from_civil(date) * 86400 + hour * 3600;
  std::optional<std::int64_t> best;
  // Every offset in force within a day either side of the wanted time.
  for (int k = -4; k <= 4; ++k) {
    std::tm probe{};
    if (!local_tm(local + k * 21600, probe)) continue;
    const std::int64_t candidate = local - probe.tm_gmtoff;
    std::tm got{};
    if (!local_tm(candidate, got)) continue;
    if (got.tm_year + 1900LL == date.year && got.tm_mon + 1 == static_cast<int>(date.month) &&
        got.tm_mday == static_cast<int>(date.day) && got.tm_hour == hour && got.tm_min == 0 &&
        got.tm_sec == 0) {
      if (!best || candidate < *best) best = candidate;
    }
  }
  return best;
}

std::int64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

bool is_date_suffix(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string local_date(std::int64_t unix_seconds) {
  const CivilDate d = local_civil(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string today() { return local_date(system_now()); }

std::int64_t next_midnight_after(std::int64_t now) {
  const CivilDate today = local_civil(now);
  const CivilDate tomorrow = civil_from_days(days_from_civil(today) + 1);
  if (auto t = resolve_local(tomorrow, 0)) return *t;
  if (auto t = resolve_local(tomorrow, 1)) return *t;
  if (auto t = resolve_local(today, 0)) return *t + 86400;
  return 0;
}

std::int64_t next_midnight() { return next_midnight_after(system_now()); }

bool is_valid_prefix(std::string_view prefix) {
  return prefix.find('/') == std::string_view::npos &&
         prefix.find("..") == std::string_view::npos;
}

const LogClock& LogClock::system() {
  static const LogClock clock{system_now,
                              [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

DatedLogFile::DatedLogFile(stdfs::path directory, std::string prefix, std::uint64_t keep,
                           LogClock clock)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      keep_(keep),
      clock_(std::move(clock)) {
  log_path_ = directory_ / fmt::format("{}.log", prefix_);
  const std::int64_t now = clock_.now();
  date_ = local_date(now);
  next_rotation_ = next_midnight_after(now);
}

IoResult<DatedLogFile> DatedLogFile::open(stdfs::path directory, std::string prefix,
                                          std::uint64_t keep) {
  return open(std::move(directory), std::move(prefix), keep, LogClock::system());
}

IoResult<DatedLogFile> DatedLogFile::open(stdfs::path directory, std::string prefix,
                                          std::uint64_t keep, LogClock clock) {
  if (!is_valid_prefix(prefix)) {
    return std::unexpected(IoError::with_text(
        IoErrorKind::InvalidInput,
        "log file prefix must not contain a path separator or \"..\""));
  }
  std::error_code ec;
  stdfs::create_directories(directory, ec);
  if (ec) return std::unexpected(IoError::from(ec));

  DatedLogFile file(std::move(directory), std::move(prefix), keep, std::move(clock));
  struct stat st {};
  if (::stat(file.log_path_.c_str(), &st) == 0) {
    std::string written = local_date(st.st_mtim.tv_sec);
    if (written != file.date_) {
      // Move the old file aside under its own date before logging starts.
      // A file that cannot be moved aside yet is appended to; the move is tried again at
      // the first write after a short wait.
      file.date_ = std::move(written);
      BREL_TRY(file.rotate_file());
      return file;
    }
  }
  BREL_TRY(file.reopen());
  return file;
}

IoResult<void> DatedLogFile::reopen() {
  const int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os());
  file_ = fs::lock::FileHandle(fd);
  const std::int64_t now = clock_.now();
  date_ = local_date(now);
  next_rotation_ = next_midnight_after(now);
  return {};
}

IoResult<void> DatedLogFile::rotate() {
  std::optional<IoError> not_moved = BREL_TRY(rotate_file());
  if (not_moved) return std::unexpected(std::move(*not_moved));
  return {};
}

IoResult<std::optional<IoError>> DatedLogFile::rotate_file() {
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(directory_, ec);
  if (ec) return std::unexpected(IoError::from(ec));
  const stdfs::path lock_path = canonical / "lock";

  auto lock = fs::lock::open_lock_file(lock_path);
  if (!lock) {
    clock_.sleep(std::chrono::milliseconds(10));
    lock = fs::lock::open_lock_file(lock_path);
    if (!lock) return std::unexpected(std::move(lock.error()));
  }
  BREL_TRY(fs::lock::lock_file_wait(*lock));  // on failure the handle closes here

  file_.close();
  const std::string period = date_;
  const stdfs::path rotated = directory_ / fmt::format("{}.log.{}", prefix_, period);
  std::error_code rename_ec;
  if (!stdfs::exists(rotated, ec)) {
    stdfs::rename(log_path_, rotated, rename_ec);
    // A current file that is gone has nothing to move aside.
    if (rename_ec == std::errc::no_such_file_or_directory) rename_ec.clear();
    if (!rename_ec) prune();
  }
  auto reopened = reopen();
  if (reopened && rename_ec) {
    // The current file could not be moved aside: it is reopened and appended to, so no
    // line is lost, and it still holds the old period. The move is tried again soon, and
    // a rotation by another process in the meantime is then joined.
    date_ = period;
    next_rotation_ = clock_.now() + kRenameRetrySeconds;
  }
  fs::lock::unlock_file(*lock);
  BREL_TRY(std::move(reopened));
  if (rename_ec) return std::optional<IoError>(IoError::from(rename_ec));
  return std::optional<IoError>{};
}

void DatedLogFile::prune() {
  // Only files this log rotated ("{prefix}.log.YYYY-MM-DD") are candidates, so
  // nothing else in the directory is ever removed.
  const std::string start = prefix_ + ".log.";
  std::vector<stdfs::path> rotated;
  std::error_code ec;
  stdfs::directory_iterator it(directory_, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() != start.size() + 10 || name.compare(0, start.size(), start) != 0) continue;
    if (!is_date_suffix(std::string_view(name).substr(start.size()))) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    rotated.push_back(it->path());
  }
  if (rotated.size() <= keep_) return;
  std::sort(rotated.begin(), rotated.end());
  const std::size_t excess = rotated.size() - keep_;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rm_ec;
    stdfs::remove(rotated[i], rm_ec);
  }
}

IoResult<std::size_t> DatedLogFile::write(std::span<const std::byte> bytes) {
  if (clock_.now() >= next_rotation_) {
    // A rotation whose file could not be moved aside left the current file open: the line
    // is written there rather than dropped.
    BREL_TRY(rotate_file());
  }
  if (!file_.is_open()) {
    return std::unexpected(IoError::with_text(IoErrorKind::Other, "log file not available"));
  }
  for (;;) {
    const ssize_t n = ::write(file_.fd(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
}

}  // namespace brel_base::log
