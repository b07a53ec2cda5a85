// The driver and its files and listings, with each back-end: the same table for both.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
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
namespace driver_test_cases {
namespace {

using brel_base::test_support::read_text;
using brel_base::test_support::run_here;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

// Each back-end as it runs by default (calls the page cache serves complete on the
// calling thread), and with every call taking the waiting way: a pool job, or the ring.
enum class Mode { Psync, PsyncPool, Iocp, IocpRing };

bool is_psync(Mode m) { return m == Mode::Psync || m == Mode::PsyncPool; }

class DriverTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (is_psync(GetParam())) {
      driver_ = Driver::positional();
      driver_->set_immediate_calls(GetParam() == Mode::Psync);
    } else {
      auto d = Driver::completion(2);
      if (!d) {
        GTEST_SKIP() << "io_uring cannot be set up here: " << d.error().message();
      }
      driver_ = *d;
      driver_->iocp_backend()->set_immediate_calls(GetParam() == Mode::Iocp);
    }
  }
  void TearDown() override {
    if (driver_ && driver_->iocp_backend()) {
      EXPECT_EQ(driver_->iocp_backend()->in_flight(), 0u);
    }
  }

  File open_file(const std::filesystem::path& p, OpenOptions o) {
    auto f = run_here(driver_->open(p, o));
    EXPECT_TRUE(f) << f.error().message();
    return std::move(*f);
  }

  std::shared_ptr<Driver> driver_;
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Backends, DriverTest,
                         ::testing::Values(Mode::Psync, Mode::PsyncPool, Mode::Iocp, Mode::IocpRing),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::Psync: return "psync";
                             case Mode::PsyncPool: return "psync_pool";
                             case Mode::Iocp: return "iocp";
                             case Mode::IocpRing: return "iocp_ring";
                           }
                           return "";
                         });

TEST_P(DriverTest, OpenModesAndErrorTexts) {
  write_text(dir_ / "f", "x");
  struct Case {
    OpenOptions o;
    const char* file;
    const char* text;
    int code;
  } cases[] = {
      {{}, "f", "must specify at least one of read, write, or append access", 0},
      {{.read = true, .create = true}, "f", "creating or truncating a file requires write or append access", 0},
      {{.write = true, .create_new = true}, "f", nullptr, EEXIST},
      {{.read = true}, "missing", nullptr, ENOENT},
      {{.read = true, .write = true}, "f", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = run_here(driver_->open(dir_ / c.file, c.o));
    if (c.text) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    } else if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_code(), c.code);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->driver(), driver_);
    }
  }
}

TEST_P(DriverTest, ExactReadsAndWritesAtOffsets) {
  File f = open_file(dir_ / "f", {.read = true, .write = true, .create = true});
  auto w = run_here(f.write_all_at(0, Bytes::copy_of("0123456789")));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->as_text(), "0123456789");  // handed back
  ASSERT_TRUE(run_here(f.write_all_at(20, Bytes::copy_of("tail"))));
  ASSERT_TRUE(run_here(f.write_all_at(3, Bytes())));

  struct Case {
    uint64_t offset, len;
    std::string want;  // "EOF" for the end-of-file error
  } cases[] = {{0, 4, "0123"}, {6, 4, "6789"}, {9, 0, ""}, {500, 0, ""}, {20, 4, "tail"},
               {8, 4, std::string("89\0\0", 4)}, {22, 3, "EOF"}, {24, 1, "EOF"}, {1000, 8, "EOF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    auto r = run_here(f.read_exact_at(c.offset, c.len));
    if (c.want == "EOF") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().message(), "file ended before the requested read length");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->as_text(), c.want);
    }
  }

  // A write through a read-only handle fails with the system's error.
  File ro = open_file(dir_ / "f", {.read = true});
  auto denied = run_here(ro.write_all_at(0, Bytes::copy_of("x")));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_code(), EBADF);
}

TEST_P(DriverTest, ReadExactIntoSegments) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>('A' + i % 23));
  write_text(dir_ / "f", content);
  File f = open_file(dir_ / "f", {.read = true});

  struct Chunks {
    std::vector<std::vector<std::byte>> chunks;
    size_t segment_count() const { return chunks.size(); }
    std::span<std::byte> segment(size_t i) { return chunks[i]; }
  };
  Chunks buf{{std::vector<std::byte>(1024), std::vector<std::byte>(176), std::vector<std::byte>(640)}};
  auto r = run_here(f.read_exact_into(std::move(buf), 100));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::memcmp(r->chunks[0].data(), content.data() + 100, 1024), 0);
  EXPECT_EQ(std::memcmp(r->chunks[1].data(), content.data() + 1124, 176), 0);
  EXPECT_EQ(std::memcmp(r->chunks[2].data(), content.data() + 1300, 640), 0);

  // One step from byte 1000 of the buffer: the completion back-end reads only the rest of
  // the first chunk; the positional one fills the whole rest of the buffer.
  auto step = run_here(driver_->read_at(f.handle(), std::move(*r), 1000, 0));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->second, is_psync(GetParam()) ? 24u + 176 + 640 : 24u);
  auto full = run_here(driver_->read_at(f.handle(), std::move(step->first), 1840, 0));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->second, 0u);

  // A buffer reaching past the end of the file.
  std::vector<std::byte> slice(100);
  auto past = run_here(f.read_exact_into(ByteSlice{slice}, 2950));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "file ended before the requested read length");
  EXPECT_EQ(std::memcmp(slice.data(), content.data() + 2950, 50), 0);  // what the file had

  // A caller's slice filled wholly.
  std::vector<std::byte> mine(700);
  auto got = run_here(f.read_exact_into(ByteSlice{mine}, 2000));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::memcmp(mine.data(), content.data() + 2000, 700), 0);

  // An owned window of a larger buffer.
  BufWindow win{ByteBuf(64), 8, 16};
  auto w = run_here(f.read_exact_into(std::move(win), 0));
  ASSERT_TRUE(w);
  EXPECT_EQ(std::memcmp(w->buf.data() + 8, content.data(), 16), 0);
}

TEST_P(DriverTest, WholeFileLimit) {
  ASSERT_EQ(::truncate((write_text(dir_ / "big", ""), (dir_ / "big").c_str()), 8388608), 0);
  auto at = run_here(driver_->read(dir_ / "big"));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 8388608u);
  ASSERT_EQ(::truncate((dir_ / "big").c_str(), 8388609), 0);
  auto over = run_here(driver_->read(dir_ / "big"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use read_exact_at or "
            "write_all_at");

  // A write over the limit fails before the file is created or truncated.
  ByteBuf big(8388609);
  std::memset(big.data(), 'z', big.size());
  auto w = run_here(driver_->write(dir_ / "new", Bytes::freeze(std::move(big)), false));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
  write_text(dir_ / "old", "keep");
  ByteBuf big2(8388609);
  EXPECT_FALSE(run_here(driver_->write(dir_ / "old", Bytes::freeze(std::move(big2)), true)));
  EXPECT_EQ(read_text(dir_ / "old"), "keep");

  ByteBuf exact(8388608);
  std::memset(exact.data(), 'e', exact.size());
  auto ok = run_here(driver_->write(dir_ / "new", Bytes::freeze(std::move(exact)), true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 8388608u);
}

TEST_P(DriverTest, HeadReadAndReplace) {
  write_text(dir_ / "f", "header+body");
  auto r = run_here(driver_->open_and_read_head(dir_ / "f", {.read = true}, 6));
  ASSERT_TRUE(r);
  auto& [meta, file, head] = *r;
  EXPECT_EQ(meta.size, 11u);
  EXPECT_EQ(head.as_text(), "header");
  auto body = run_here(file.read_exact_at(7, 4));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->as_text(), "body");

  OpenOptions o{.write = true, .create = true, .truncate = true};
  ASSERT_TRUE(run_here(driver_->write_replace(dir_ / "f.tmp", dir_ / "f", o, BytesSegments{Bytes::copy_of("new")})));
  EXPECT_EQ(read_text(dir_ / "f"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "f.tmp"));
  ASSERT_TRUE(run_here(driver_->write_file(dir_ / "g", o,
                                            BytesList{{Bytes::copy_of("ab"), Bytes(), Bytes::copy_of("cd")}}, true)));
  EXPECT_EQ(read_text(dir_ / "g"), "abcd");
}

TEST_P(DriverTest, FileOperations) {
  File f = open_file(dir_ / "f", {.read = true, .write = true, .create = true});
  ASSERT_TRUE(run_here(f.set_len(100)));
  ASSERT_TRUE(run_here(f.sync_all()));
  ASSERT_TRUE(run_here(f.sync_data()));
  auto m = run_here(f.metadata());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 100u);
  EXPECT_TRUE(m->file_index.has_value());
  auto pm = run_here(driver_->metadata(dir_ / "f"));
  ASSERT_TRUE(pm);
  EXPECT_FALSE(pm->file_index.has_value());
  auto exact = run_here(driver_->exact_name_exists(dir_ / "F"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::optional<bool>(false));
  auto n = run_here(driver_->copy(dir_ / "f", dir_ / "g"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  ASSERT_TRUE(run_here(driver_->set_permissions(dir_ / "g", kAttrReadonly)));
  ASSERT_TRUE(run_here(driver_->remove_file(dir_ / "g")));
  ASSERT_TRUE(run_here(driver_->create_dir_all(dir_ / "a" / "b")));
  ASSERT_FALSE(run_here(driver_->remove_dir(dir_ / "a")));
  ASSERT_TRUE(run_here(driver_->remove_dir_all(dir_ / "a")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_P(DriverTest, DroppingAFileWhileReading) {
  std::string content(1 << 20, 'r');
  write_text(dir_ / "f", content);
  asio::io_context ctx;
  std::optional<IoResult<Bytes>> got;
  {
    auto f = std::make_unique<File>(open_file(dir_ / "f", {.read = true}));
    asio::co_spawn(
        ctx, [&, op = f->read_exact_at(0, content.size())]() mutable -> asio::awaitable<void> {
          got.emplace(co_await std::move(op));
        },
        asio::detached);
  }  // the File is gone before the read has even started
  ctx.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), content.size());
}

TEST_P(DriverTest, ListingOf257EntriesInBatches) {
  for (int i = 0; i < 257; ++i) write_text(dir_ / ("e" + std::to_string(i)), "");
  std::filesystem::create_symlink(dir_ / "missing", dir_ / "dangling");
  auto rd = run_here(driver_->read_dir(dir_.path()));
  ASSERT_TRUE(rd);
  std::set<std::string> names;
  bool dangling_seen = false;
  run_here([&]() -> asio::awaitable<void> {
    while (auto item = co_await rd->next_entry()) {
      EXPECT_TRUE(*item);
      if (!*item) continue;
      names.insert((*item)->name);
      if ((*item)->name == "dangling") {
        dangling_seen = true;
        EXPECT_TRUE((*item)->followed);
        EXPECT_FALSE((*item)->metadata);
      }
    }
    // Every later call keeps answering none.
    EXPECT_FALSE(co_await rd->next_entry());
  }());
  EXPECT_EQ(names.size(), 258u);
  EXPECT_TRUE(dangling_seen);

  std::filesystem::create_directory(dir_ / "empty");
  auto empty = run_here(driver_->read_dir(dir_ / "empty"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(run_here(empty->next_entry()));
}

TEST_P(DriverTest, RenameRemoveAndCreateRaces) {
  constexpr int kTasks = 16;
  asio::io_context ctx;
  std::atomic<int> created{0}, renamed{0}, removed{0}, not_found{0};
  for (int i = 0; i < kTasks; ++i) write_text(dir_ / ("src" + std::to_string(i)), std::to_string(i));
  write_text(dir_ / "victim", "v");
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          if (co_await driver_->create_dir_all(dir_ / "x" / "y" / "z")) ++created;
          if (co_await driver_->rename(dir_ / ("src" + std::to_string(i)), dir_ / "target")) ++renamed;
          auto r = co_await driver_->remove_file(dir_ / "victim");
          if (r) {
            ++removed;
          } else if (r.error().kind() == ErrorKind::NotFound) {
            ++not_found;
          }
        },
        asio::detached);
  }
  // Several threads drive the tasks so that the jobs really overlap.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), kTasks);
  EXPECT_EQ(renamed.load(), kTasks);
  EXPECT_EQ(removed.load(), 1);
  EXPECT_EQ(not_found.load(), kTasks - 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "x" / "y" / "z"));
  int last = std::stoi(read_text(dir_ / "target"));
  EXPECT_TRUE(last >= 0 && last < kTasks);
}

}  // namespace
}  // namespace driver_test_cases
}  // namespace brel_io
