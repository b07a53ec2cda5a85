// Back-end selection, the reaper count, the reapers themselves and the life of one
// completion record.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-io/driver.h"

namespace brel_io {
namespace backend_test_cases {
namespace {

using brel_base::test_support::run_here;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

bool iocp_available() { return Driver::completion(1).has_value(); }

TEST(BackendSelectionTest, ValuesAndWarnings) {
  const bool iocp = iocp_available();
  struct Case {
    const char* value;
    BackendKind kind;
    const char* warning;  // the whole stderr text; "" for none
  } cases[] = {
      {nullptr, BackendKind::Psync, ""},
      {"", BackendKind::Psync, ""},
      {"auto", BackendKind::Psync, ""},
      {"AuTo", BackendKind::Psync, ""},
      {"PSYNC", BackendKind::Psync, ""},
      {"\xff\xfe", BackendKind::Psync, ""},  // not valid text: ignored silently
      {" iocp", BackendKind::Psync,
       "brel-io: unsupported BREL_IO_BACKEND \" iocp\" (supported: auto, psync, iocp); using the probed backend "
       "instead\n"},
      {"Fast", BackendKind::Psync,
       "brel-io: unsupported BREL_IO_BACKEND \"fast\" (supported: auto, psync, iocp); using the probed backend "
       "instead\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ::testing::internal::CaptureStderr();
    auto d = Driver::from_env_value(c.value);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->backend(), c.kind);
    EXPECT_EQ(err, c.warning);
  }
  ::testing::internal::CaptureStderr();
  auto d = Driver::from_env_value("IOCP");
  std::string err = ::testing::internal::GetCapturedStderr();
  if (iocp) {
    EXPECT_EQ(d->backend(), BackendKind::Iocp);
    EXPECT_EQ(err, "");
  } else {
    // Where io_uring cannot be set up, its error is the warning and psync is used.
    EXPECT_EQ(d->backend(), BackendKind::Psync);
    EXPECT_TRUE(err.starts_with("brel-io: ")) << err;
    EXPECT_TRUE(err.ends_with("; using the probed backend instead\n")) << err;
  }
}

TEST(BackendSelectionTest, GlobalDriverIsCreatedOnce) {
  auto& a = Driver::global();
  ::setenv("BREL_IO_BACKEND", "something else", 1);
  auto& b = Driver::global();
  ::unsetenv("BREL_IO_BACKEND");
  EXPECT_EQ(a.get(), b.get());
}

TEST(ReaperCountTest, Table) {
  struct Case {
    const char* value;
    unsigned count;
    bool warns;
  } cases[] = {
      {nullptr, 1, false}, {" 8 ", 8, false}, {"+8", 8, false}, {"64", 64, false},  {"1", 1, false},
      {"\xc2\xa0" "3\xe3\x80\x80", 3, false},  // Unicode blanks are trimmed too
      {"0", 1, true},      {"65", 1, true},    {"-1", 1, true}, {"+", 1, true},      {"x", 1, true},
      {"", 1, true},       {"99999999999999999999999", 1, true}, {"8 8", 1, true},
      {"\xff", 1, false},  // not valid text: silently the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto r = iocp::parse_reaper_count(c.value);
    EXPECT_EQ(r.count, c.count);
    ASSERT_EQ(r.warning.has_value(), c.warns);
    if (c.warns) {
      EXPECT_EQ(*r.warning, std::string("brel-io: unsupported BREL_IO_IOCP_REAPERS \"") + c.value +
                                "\" (expected 1 to 64); using the default reaper count instead\n");
    }
  }
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("brel-io-iocp-")) names.insert(name);
  }
  ::closedir(d);
  return names;
}

TEST(ReaperTest, ThreadsAreNamedAndStopped) {
  {
    auto b = iocp::Backend::create(64);
    if (!b) GTEST_SKIP() << b.error().message();
    EXPECT_EQ((*b)->reaper_count(), 64u);
    std::multiset<std::string> want;
    for (int i = 0; i < 64; ++i) want.insert("brel-io-iocp-" + std::to_string(i));
    EXPECT_EQ(thread_names(), want);
  }
  EXPECT_TRUE(thread_names().empty());  // all joined
}

TEST(ReaperTest, StoppingWaitsForCallsInFlight) {
  // A read from an empty pipe stays in flight until something is written.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  OwnedFd rd(fds[0]), wr(fds[1]);
  auto made = iocp::Backend::create(3);
  if (!made) GTEST_SKIP() << made.error().message();
  std::unique_ptr<iocp::Backend> backend = std::move(*made);
  auto op = backend->submit(
      SharedHandle(std::move(rd)), ByteBuf(16), [](ByteBuf& b) { return b.span(); }, 0, false);
  EXPECT_EQ(backend->in_flight(), 1u);
  std::thread stopper([&] { backend.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(thread_names().empty());  // still waiting in 10 ms steps
  ASSERT_EQ(::write(wr.get(), "hi", 2), 2);
  stopper.join();
  EXPECT_TRUE(thread_names().empty());
  EXPECT_EQ(op.record()->state(), iocp::OpRecord::State::Completed);
}

// A payload that records when it is freed.
struct Probe {
  std::shared_ptr<int> alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch() const { return alive; }
};

TEST(OpRecordTest, AbandonedBeforeCompletionKeepsTheBufferUntilTheKernelIsDone) {
  auto* rec = new iocp::TypedRecord<Probe>(Probe{}, SharedHandle());
  std::weak_ptr<int> watch = rec->payload().watch();
  {
    iocp::OverlappedOp<Probe> op(rec);
  }  // the awaiting side goes away while the call is pending
  EXPECT_EQ(rec->state(), iocp::OpRecord::State::Abandoned);
  EXPECT_FALSE(watch.expired());  // the kernel may still write into it
  rec->complete(false, 16);       // frees the payload and the record
  EXPECT_TRUE(watch.expired());
}

TEST(OpRecordTest, CompletedButNotTakenFreesTheBufferAtOnce) {
  auto* rec = new iocp::TypedRecord<Probe>(Probe{}, SharedHandle());
  std::weak_ptr<int> watch = rec->payload().watch();
  rec->add_ref();  // keep the record to look at it afterwards
  rec->complete(true, EIO);
  EXPECT_FALSE(watch.expired());
  {
    iocp::OverlappedOp<Probe> op(rec);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(rec->state(), iocp::OpRecord::State::Completed);
  rec->release();
}

TEST(OpRecordTest, KernelErrorsArriveAsOsErrors) {
  auto b = iocp::Backend::create(1);
  if (!b) GTEST_SKIP() << b.error().message();
  TempDir dir;
  write_text(dir / "f", "x");
  auto fd = psync::job::open(dir / "f", {.read = true});
  ASSERT_TRUE(fd);
  SharedHandle h(std::move(*fd));
  auto w = run_here((*b)->write_all_at(h, Bytes::copy_of("data"), 0));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_code(), EBADF);
  EXPECT_EQ((*b)->in_flight(), 0u);
}


// Calls that the system finishes without waiting complete on the submitting thread: no
// reaper sees them. With immediate calls off, the same reads go through the ring.
TEST(CompletionTest, CallsThatFinishAtOnceNeverReachTheReapers) {
  auto b = iocp::Backend::create(1);
  if (!b) GTEST_SKIP() << b.error().message();
  iocp::Backend& backend = **b;
  TempDir dir;
  write_text(dir / "f", "0123456789");
  auto fd = psync::job::open(dir / "f", {.read = true});
  ASSERT_TRUE(fd);
  SharedHandle h(std::move(*fd));

  struct Case {
    bool immediate;
    uint64_t offset, len;
    const char* want;  // nullptr: the end-of-file error
  } cases[] = {{true, 2, 5, "23456"}, {true, 8, 4, nullptr}, {true, 10, 1, nullptr},
               {false, 2, 5, "23456"}, {false, 8, 4, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.immediate << " " << c.offset << "+" << c.len);
    backend.set_immediate_calls(c.immediate);
    const uint64_t reaped = backend.completed();
    const uint64_t at_once = backend.completed_at_submission();
    auto r = run_here(backend.read_exact_at(h, c.len, c.offset));
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->as_text(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "file ended before the requested read length");
    }
    if (c.immediate) {
      EXPECT_EQ(backend.completed(), reaped);
      EXPECT_GT(backend.completed_at_submission(), at_once);
    } else {
      // The reaper counts its batch after completing it.
      for (int i = 0; i < 5000 && backend.completed() == reaped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_GT(backend.completed(), reaped);
      EXPECT_EQ(backend.completed_at_submission(), at_once);
    }
    EXPECT_EQ(backend.in_flight(), 0u);
  }
}

// A read into a caller's slice that has to wait goes through a buffer of the record (the
// kernel never holds the caller's address) and is copied into the slice when the task
// takes the result: exactly the bytes read land there.
TEST(CompletionTest, WaitingReadIntoACallersSlice) {
  auto made = iocp::Backend::create(1);
  if (!made) GTEST_SKIP() << made.error().message();
  iocp::Backend& backend = **made;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  OwnedFd wr(fds[1]);
  SharedHandle rd{OwnedFd(fds[0])};
  std::vector<std::byte> slice(8, std::byte{'z'});
  std::optional<IoResult<std::pair<ByteSlice, uint64_t>>> step;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto pending = backend.read_at(rd, ByteSlice{slice}, 2, 0);
        step.emplace(co_await std::move(pending));
      },
      asio::detached);
  ctx.run_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(step);
  EXPECT_EQ(backend.in_flight(), 1u);  // a pipe has nothing yet: the read waits in the ring
  ASSERT_EQ(::write(wr.get(), "ok", 2), 2);
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(step && *step);
  EXPECT_EQ((*step)->second, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.data()), slice.size()), "zzokzzzz");
}

}  // namespace
}  // namespace backend_test_cases
}  // namespace brel_io
