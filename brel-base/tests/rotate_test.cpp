#include "brel-base/log/rotate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"

namespace stdfs = std::filesystem;
using namespace brel_base::log;
using brel_base::test_support::read_text;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

namespace {

// Sets the C library's local time zone for the test and restores it after.
struct ZoneScope {
  std::string saved;
  bool had = false;
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had = true;
      saved = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

struct DrivenClock {
  explicit DrivenClock(std::int64_t start = 0) : now(start) {}
  std::int64_t now;
  std::vector<std::chrono::milliseconds> sleeps;
  LogClock clock() {
    return LogClock{[this] { return now; },
                    [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }
};

void put(const stdfs::path& p, const std::string& text, std::int64_t mtime = -1) {
  write_text(p, text);
  if (mtime >= 0) {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
}

std::set<std::string> names(const stdfs::path& dir) {
  std::set<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

constexpr std::int64_t kMar14Noon = 1741953600;  // 2025-03-14 12:00:00 UTC
constexpr std::int64_t kMar15 = 1741996800;      // 2025-03-15 00:00:00 UTC

}  // namespace

TEST(DatedLog, NextMidnightAndDates) {
  struct Case {
    const char* tz;
    std::int64_t now;
    std::int64_t expected;
    const char* date;
  };
  const std::vector<Case> cases = {
      {"UTC0", kMar14Noon, kMar15, "2025-03-14"},
      {"UTC0", kMar15, kMar15 + 86400, "2025-03-15"},
      {"UTC0", kMar15 - 1, kMar15, "2025-03-14"},
      // Standard time five hours behind: 12:00 UTC is 07:00 local.
      {"EST5", kMar14Noon, kMar15 + 5 * 3600, "2025-03-14"},
      // Summer time starts at midnight of 2025-03-30, which is skipped: the
      // rotation falls at 01:00 local (00:00 UTC).
      {"AAA0BBB,M3.5.0/0,M10.5.0/1", 1743249600, 1743292800, "2025-03-29"},
      // Summer time ends at 01:00 of 2025-10-26, so midnight happens twice:
      // the earlier instant (23:00 UTC the day before) wins.
      {"AAA0BBB,M3.5.0/0,M10.5.0/1", 1761393600, 1761433200, "2025-10-25"},
      // The same with a zone three hours behind (2018-11-04).
      {"BRT3BRST,M11.1.0/0,M2.3.0/0", 1541257200, 1541300400, "2018-11-03"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(next_midnight_after(c.now), c.expected) << c.tz << " " << c.now;
    EXPECT_EQ(local_date(c.now), c.date) << c.tz << " " << c.now;
  }
  EXPECT_EQ(today().size(), 10u);
  EXPECT_GT(next_midnight(), 0);
}

TEST(DatedLog, RefusesPrefixesThatLeaveTheDirectory) {
  TempDir tmp;
  DrivenClock clock;
  for (const char* prefix : {"../escape", "a/b", "..", "/abs", "x..y"}) {
    auto r = DatedLogFile::open(tmp.path() / "logs", prefix, 3, clock.clock());
    ASSERT_FALSE(r.has_value()) << prefix;
    EXPECT_EQ(r.error().kind(), brel_base::fs::IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{});
  EXPECT_TRUE(is_valid_prefix("brel"));
  EXPECT_TRUE(is_valid_prefix("brel.host-1"));
}

TEST(DatedLog, OpenMovesYesterdaysFileAside) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  put(tmp.path() / "brel.log", "old\n", kMar14Noon - 86400);
  auto log = DatedLogFile::open(tmp.path(), "brel", 5, clock.clock());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_EQ(read_text(tmp.path() / "brel.log.2025-03-13"), "old\n");
  EXPECT_EQ(log->date(), "2025-03-14");
  EXPECT_EQ(log->next_rotation(), kMar15);
  ASSERT_EQ(log->write("new\n").value_or(0), 4u);
  EXPECT_EQ(read_text(tmp.path() / "brel.log"), "new\n");
  EXPECT_EQ(names(tmp.path()),
            (std::set<std::string>{"brel.log", "brel.log.2025-03-13", "lock"}));

  // A file written today is appended to.
  timespec times[2] = {{kMar14Noon + 60, 0}, {kMar14Noon + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "brel.log").c_str(), times, 0), 0);
  log = DatedLogFile::open(tmp.path(), "brel", 5, clock.clock());
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(log->write("more\n").has_value());
  EXPECT_EQ(read_text(tmp.path() / "brel.log"), "new\nmore\n");
}

TEST(DatedLog, RotatesAtDrivenMidnightAndKeepsNewest) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  const auto dir = tmp.path() / "nested" / "logs";
  auto log = DatedLogFile::open(dir, "brel", 2, clock.clock());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  for (const char* d : {"2025-03-09", "2025-03-10", "2025-03-11", "2025-03-12", "2025-03-13"}) {
    put(dir / (std::string("brel.log.") + d), d);
  }
  // Names that are not this log's dated files are never pruned.
  for (const char* other : {"brel.log.old", "brel.log.2020-01-01.gz", "other.log.2020-01-01",
                            "brel.log.2020-1-01"}) {
    put(dir / other, "keep");
  }
  ASSERT_TRUE(log->write("before\n").has_value());
  clock.now = kMar15 - 1;
  ASSERT_TRUE(log->write("still before\n").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "brel.log.2025-03-14"));

  clock.now = kMar15;
  ASSERT_TRUE(log->write("after\n").has_value());
  EXPECT_EQ(read_text(dir / "brel.log.2025-03-14"), "before\nstill before\n");
  EXPECT_EQ(read_text(dir / "brel.log"), "after\n");
  EXPECT_EQ(log->date(), "2025-03-15");
  EXPECT_EQ(log->next_rotation(), kMar15 + 86400);
  EXPECT_EQ(names(dir), (std::set<std::string>{"brel.log", "brel.log.2025-03-13",
                                               "brel.log.2025-03-14", "brel.log.old",
                                               "brel.log.2020-01-01.gz", "other.log.2020-01-01",
                                               "brel.log.2020-1-01", "lock"}));
}

TEST(DatedLog, RotationAlreadyDoneByAnotherProcessOnlyReopens) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  auto log = DatedLogFile::open(tmp.path(), "brel", 1, clock.clock());
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(log->write("a\n").has_value());
  put(tmp.path() / "brel.log.2025-03-14", "rotated elsewhere\n");
  put(tmp.path() / "brel.log.2025-03-01", "old\n");
  clock.now = kMar15 + 10;
  ASSERT_TRUE(log->write("b\n").has_value());
  EXPECT_EQ(read_text(tmp.path() / "brel.log"), "a\nb\n");
  EXPECT_EQ(read_text(tmp.path() / "brel.log.2025-03-14"), "rotated elsewhere\n");
  EXPECT_TRUE(stdfs::exists(tmp.path() / "brel.log.2025-03-01"));
  EXPECT_EQ(log->next_rotation(), kMar15 + 86400);
}

TEST(DatedLog, WriteFailsWhenRotationLockCannotBeCreated) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  auto log = DatedLogFile::open(tmp.path(), "brel", 1, clock.clock());
  ASSERT_TRUE(log.has_value());
  stdfs::create_symlink(tmp.path() / "missing" / "lock", tmp.path() / "lock");
  clock.now = kMar15;
  auto r = log->write("x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10)}));
  // Nothing was rotated; the file is still open and the next write retries.
  EXPECT_TRUE(log->has_file());
  stdfs::remove(tmp.path() / "lock");
  ASSERT_TRUE(log->write("y\n").has_value());
  EXPECT_EQ(read_text(tmp.path() / "brel.log"), "y\n");
}

TEST(DatedLog, FailedReopenLeavesNoFileUntilItCanReopen) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  auto log = DatedLogFile::open(tmp.path(), "brel", 1, clock.clock());
  ASSERT_TRUE(log.has_value());
  // The rotation renames brel.log away; a directory in its place blocks the reopen.
  put(tmp.path() / "brel.log.2025-03-14", "");
  stdfs::remove(tmp.path() / "brel.log");
  stdfs::create_directory(tmp.path() / "brel.log");
  clock.now = kMar15;
  auto r = log->write("x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(log->has_file());
  r = log->write("x\n");
  ASSERT_FALSE(r.has_value());
  stdfs::remove(tmp.path() / "brel.log");
  ASSERT_TRUE(log->write("z\n").has_value());
  EXPECT_EQ(read_text(tmp.path() / "brel.log"), "z\n");
}

TEST(DatedLog, RotationWaitsForTheDirectoryLock) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  auto log = DatedLogFile::open(tmp.path(), "brel", 3, clock.clock());
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(log->write("a\n").has_value());

  // Another writer of the directory holds the rotation lock.
  auto held = brel_base::fs::lock::open_lock_file(tmp.path() / "lock");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(brel_base::fs::lock::lock_file(*held).has_value());

  std::atomic<bool> done{false};
  std::thread rotating([&] {
    clock.now = kMar15;
    EXPECT_TRUE(log->write("b\n").has_value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(stdfs::exists(tmp.path() / "brel.log.2025-03-14"));
  brel_base::fs::lock::unlock_file(*held);
  rotating.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(read_text(tmp.path() / "brel.log.2025-03-14"), "a\n");
  EXPECT_EQ(read_text(tmp.path() / "brel.log"), "b\n");
}

// A rename that fails (here the dated name is longer than a file name may be) is reported
// by the rotation, loses no line: the current file is appended to and keeps its period,
// and the rotation is tried again after a minute rather than a day later.
TEST(DatedLog, FailedRenameKeepsAppendingAndIsRetried) {
  ZoneScope zone("UTC0");
  TempDir tmp;
  DrivenClock clock{kMar14Noon};
  const std::string prefix(245, 'p');  // "{prefix}.log" fits in a name, the dated name does not
  const auto current = tmp.path() / (prefix + ".log");
  auto log = DatedLogFile::open(tmp.path(), prefix, 2, clock.clock());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_TRUE(log->write("a\n").has_value());

  clock.now = kMar15 + 10;
  auto w = log->write("b\n");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, 2u);
  EXPECT_EQ(read_text(current), "a\nb\n");
  EXPECT_EQ(log->date(), "2025-03-14");
  EXPECT_EQ(log->next_rotation(), kMar15 + 10 + DatedLogFile::kRenameRetrySeconds);

  auto r = log->rotate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), ENAMETOOLONG);
  EXPECT_TRUE(log->has_file());
  ASSERT_TRUE(log->write("c\n").has_value());
  EXPECT_EQ(read_text(current), "a\nb\nc\n");
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{prefix + ".log", "lock"}));

  // Opening with a file of an earlier day that cannot be moved aside appends to it.
  clock.now = kMar15 + 86400;
  timespec times[2] = {{kMar15 + 60, 0}, {kMar15 + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, current.c_str(), times, 0), 0);
  auto again = DatedLogFile::open(tmp.path(), prefix, 2, clock.clock());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->date(), "2025-03-15");
  ASSERT_TRUE(again->write("d\n").has_value());
  EXPECT_EQ(read_text(current), "a\nb\nc\nd\n");
}
