#include "brel-base/fs/lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using brel_base::fs::IoError;
using brel_base::fs::IoResult;
using namespace brel_base::fs::lock;
using brel_base::test_support::TempDir;

namespace {

IoResult<FileLock> acquire_now(stdfs::path p, bool create_parent, const WaitHooks& hooks) {
  return brel_base::test_support::run_here(FileLock::acquire(std::move(p), create_parent, hooks));
}

// A driven clock: every sleep advances it by the slept time and may run a
// callback that lets the holder go.
struct DrivenWait {
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;  // called with the number of sleeps so far
  WaitHooks hooks() {
    return WaitHooks{[this](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
                       sleeps.push_back(d);
                       clock += d;
                       if (on_sleep) on_sleep(sleeps.size());
                       co_return true;
                     },
                     [this] { return clock; }};
  }
};

}  // namespace

TEST(FileLock, PathsWithoutFileNameOrDirectoryFail) {
  DrivenWait wait;
  for (const char* p : {"/", "some/dir/"}) {
    auto r = acquire_now(p, false, wait.hooks());
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind(), brel_base::fs::IoErrorKind::Other);
    EXPECT_EQ(r.error().message(), "Acquiring file lock on path with no file");
  }
  // A bare name has an empty directory part, which cannot be resolved.
  auto r = acquire_now("config.toml", false, wait.hooks());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_os()) << r.error().debug();
  // A missing directory without create_parent fails the same way.
  TempDir tmp;
  r = acquire_now(tmp.path() / "missing" / "config.toml", false, wait.hooks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_TRUE(wait.sleeps.empty());
}

TEST(FileLock, CreatesParentsAndKeepsLockFileAfterRelease) {
  TempDir tmp;
  DrivenWait wait;
  const auto target = tmp.path() / "a" / "b" / "config.toml";
  {
    auto lock = acquire_now(target, true, wait.hooks());
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(lock->lock_path(), stdfs::canonical(tmp.path()) / "a" / "b" / "config.toml.lock");
    EXPECT_TRUE(stdfs::is_regular_file(lock->lock_path()));
  }
  EXPECT_TRUE(stdfs::exists(tmp.path() / "a" / "b" / "config.toml.lock"));
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_TRUE(wait.sleeps.empty());
  // Free again: a new acquisition gets it at once.
  EXPECT_TRUE(acquire_now(target, false, wait.hooks()).has_value());
}

TEST(FileLock, SecondOpenInSameProcessWaitsWithGrowingDelays) {
  TempDir tmp;
  const auto target = tmp.path() / "registry";
  DrivenWait first_wait;
  std::optional<IoResult<FileLock>> first = acquire_now(target, false, first_wait.hooks());
  ASSERT_TRUE(first->has_value());

  // The primitives see the same: a fresh open of the lock file is refused.
  auto handle = open_lock_file(tmp.path() / "registry.lock");
  ASSERT_TRUE(handle.has_value());
  auto attempt = lock_file(*handle);
  ASSERT_FALSE(attempt.has_value());
  EXPECT_TRUE(is_lock_violation(attempt.error()));
  handle->close();

  DrivenWait wait;
  wait.on_sleep = [&](std::size_t n) {
    if (n == 10) first.reset();  // the holder lets go during the tenth sleep
  };
  auto second = acquire_now(target, false, wait.hooks());
  ASSERT_TRUE(second.has_value());
  using std::chrono::microseconds;
  const std::vector<std::chrono::nanoseconds> expected = {
      200us, 400us, 800us, 1600us, 3200us, 6400us, 10ms, 10ms, 10ms, 10ms};
  EXPECT_EQ(wait.sleeps, expected);
}

TEST(FileLock, WaitsForAnotherProcessAndWarnsOnce) {
  TempDir tmp;
  const auto target = tmp.path() / "tokens";
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: hold the lock until told to let go.
    auto h = open_lock_file(tmp.path() / "tokens.lock");
    char c = (h && lock_file(*h)) ? 'L' : 'E';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  brel_base::test_support::LogCapture log;

  // Hold for 6 driven seconds, then the other process exits.
  DrivenWait wait;
  bool released = false;
  wait.on_sleep = [&](std::size_t) {
    if (!released && wait.clock - std::chrono::steady_clock::time_point{} >= 6s) {
      released = true;
      (void)!::write(to_child[1], "x", 1);
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  };
  auto lock = acquire_now(target, false, wait.hooks());
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(released);

  std::vector<brel_base::test_support::LogCapture::Record> warnings;
  for (auto& r : log.records())
    if (r.target == "brel_base::fs::lock") warnings.push_back(r);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, 4u);
  EXPECT_EQ(warnings[0].message, "Still waiting for lock \"" + lock->lock_path().string() +
                                     "\" held by another process after 5 seconds");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// A wait with a bound gives up once the holder has kept the lock that long, names the lock
// file and holds nothing; the holder keeps its lock. The blocking form waits the same way.
TEST(FileLock, BoundedWaitGivesUpAndNamesTheLock) {
  TempDir tmp;
  const auto target = tmp.path() / "config.toml";
  DrivenWait holder_wait;
  std::optional<IoResult<FileLock>> holder = acquire_now(target, false, holder_wait.hooks());
  ASSERT_TRUE(holder->has_value());
  const stdfs::path lock_path = (*holder)->lock_path();

  DrivenWait wait;
  auto r = brel_base::test_support::run_here(FileLock::acquire(target, false, wait.hooks(), 10s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Gave up waiting for lock file \"" + lock_path.string() +
                                     "\" held by another process after 10.0 seconds");
  EXPECT_GE(wait.clock - std::chrono::steady_clock::time_point{}, 10s);
  EXPECT_LT(wait.clock - std::chrono::steady_clock::time_point{}, 10s + 20ms);

  const auto start = std::chrono::steady_clock::now();
  auto blocking = FileLock::acquire_blocking(target, 300ms);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Let go: the next blocking wait gets it at once.
  holder.reset();
  auto free = FileLock::acquire_blocking(target, 300ms);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->lock_path(), lock_path);
}

TEST(FileLock, UnopenableLockFileFailsAfterOneRetry) {
  TempDir tmp;
  // A dangling link into a missing directory can neither be opened nor created.
  stdfs::create_symlink(tmp.path() / "nowhere" / "x", tmp.path() / "config.lock");
  DrivenWait wait;
  auto r = acquire_now(tmp.path() / "config", false, wait.hooks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Failed to acquire lock file \"" + (stdfs::canonical(tmp.path()) / "config.lock").string() + "\"");
  EXPECT_EQ(wait.sleeps, (std::vector<std::chrono::nanoseconds>{10ms}));
}

TEST(FileLock, CancelledWaitHoldsNothing) {
  TempDir tmp;
  DrivenWait hold_wait;
  auto held = acquire_now(tmp.path() / "f", false, hold_wait.hooks());
  ASSERT_TRUE(held.has_value());
  WaitHooks cancelling{[](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return false; },
                       [] { return std::chrono::steady_clock::time_point{}; }};
  auto r = acquire_now(tmp.path() / "f", false, cancelling);
  ASSERT_FALSE(r.has_value());
  held = std::unexpected(IoError::os(0));  // drop the holder
  DrivenWait wait;
  EXPECT_TRUE(acquire_now(tmp.path() / "f", false, wait.hooks()).has_value());
  EXPECT_TRUE(wait.sleeps.empty());
}

TEST(FileLock, RealTimerWaitEndsSoonAfterRelease) {
  TempDir tmp;
  asio::io_context io;
  const auto target = tmp.path() / "config.toml";
  std::optional<FileLock> first;
  bool second_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto a = co_await FileLock::acquire(target, false);
        if (!a) co_return;
        first.emplace(std::move(*a));
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          auto b = co_await FileLock::acquire(target, false);
          second_done = b.has_value() && !first.has_value();
        }, [](std::exception_ptr) {});
        co_await brel_base::retry::timer_sleep(20ms);
        first.reset();
      },
      [](std::exception_ptr) {});
  io.run();
  EXPECT_TRUE(second_done);
}
