// A process killed in the middle of a flush leaves a store that reopens with every record
// of its last completed flush. The writing process is this test program started again
// with a filter that runs only the writer below. The level switch that both local stores
// share is stopped at each of its steps under either store, in this process: the store's
// file system (a fault-injecting wrapper) fails the chosen call and every later one, as a
// killed process would make no more calls, and what reached the system stays.
//
// The writer stores a round's records and flushes them, then stores the round number
// and flushes again: a round number on disk therefore promises that every record of
// that round is on disk too (one flush writes its groups independently, so the round
// number must not share a flush with the records it stands for).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "brel-base/test_support/temp_dir.h"
#include "brel-io/testing/fault_fs.h"
#include "brel-storage/local/immutable_store.h"
#include "mutable_store_test_util.h"

extern char** environ;

namespace mutable_store_crash_test_cases {

namespace {

namespace fs = std::filesystem;
namespace ms = brel_storage::local::mutable_store;
using brel_io::testing::FsCall;
using brel_storage::MutableKey;
using brel_storage::MutableValue;
using mutable_store_test::key;
using mutable_store_test::open_store;
using mutable_store_test::partition;
using mutable_store_test::run;
using mutable_store_test::value;

constexpr const char* kDirVariable = "MUTABLE_STORE_CRASH_DIR";
constexpr const char* kFdVariable = "MUTABLE_STORE_CRASH_FD";
constexpr const char* kFlushVariable = "MUTABLE_STORE_CRASH_NO_SYNC";  // set: flushes do not sync
constexpr uint8_t kHotGroup = 0x42;
// Per round, all in the hot group: with the writer's threshold of 100 records per bucket
// the group's first flush commits level 1, and round 2 (120 records in one bucket) fans
// it out to 32 buckets.
constexpr uint64_t kHotRecords = 60;
constexpr uint64_t kThreshold = 100;
constexpr uint64_t kSpreadRecords = 4;
// Hot keys stay below this byte 1, so that the last of 32 buckets stays empty.
constexpr unsigned kHotByte1Limit = 0xF8;

MutableKey round_key() { return key(0x00, 0x00, 0xFFFFFFFF); }

// The records of one round as (group, byte 1, number).
template <class F>
void for_each_record_place(uint64_t round, F&& f) {
  for (uint64_t i = 0; i < kHotRecords; ++i) {
    const uint64_t n = round * 10000 + i;
    f(kHotGroup, static_cast<uint8_t>((n * 37) % kHotByte1Limit), n);
  }
  for (uint64_t i = 0; i < kSpreadRecords; ++i) {
    const uint64_t n = round * 10000 + 5000 + i;
    f(static_cast<uint8_t>(n * 13), static_cast<uint8_t>(n), n);
  }
}

// The records of one round in the mutable store.
template <class F>
void for_each_record(uint64_t round, F&& f) {
  for_each_record_place(round, [&](uint8_t group, uint8_t byte1, uint64_t n) { f(key(group, byte1, n), value(n)); });
}

uint64_t round_of(const std::optional<MutableValue>& v) {
  if (!v) return 0;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t{(*v)[i]} << (8 * i);
  return n;
}

// Where the store's file system stops: at the Nth call of a kind in the hot group's
// directory whose path (for a rename, the source) ends with the suffix; with `after`, once
// that call completed.
struct StopRule {
  FsCall call;
  unsigned n;
  bool after;
  std::string suffix;
};

// A file system that stops at the rule's call.
std::shared_ptr<brel_io::testing::FaultFs> stopping_at(const StopRule& rule) {
  auto faults = std::make_shared<brel_io::testing::FaultFs>();
  const std::string hot_dir = fmt::format("{:02x}", kHotGroup);
  faults->stop_at(rule.call, rule.n, rule.after, [hot_dir, suffix = rule.suffix](const fs::path& p) {
    return p.parent_path().filename() == hot_dir && p.string().ends_with(suffix);
  });
  return faults;
}

// The store directory of a crash test: in memory when the machine offers a memory file
// system, since a killed process loses nothing that reached the page cache and flushing
// to a disk would only slow the test down.
class CrashDir : public brel_base::test_support::TempDir {
 public:
  CrashDir() : TempDir("brel-mutable-crash", parent()) {}

 private:
  static fs::path parent() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0 ? fs::path("/dev/shm")
                                                                                      : fs::temp_directory_path();
  }
};

// One round of the writer, as one task: the records, a flush, the round number, a flush.
asio::awaitable<brel_storage::MutableResult<void>> write_round(std::shared_ptr<brel_storage::local::LocalMutableStore> s,
                                                                 uint64_t round, bool sync = true) {
  std::vector<std::pair<MutableKey, MutableValue>> records;
  for_each_record(round, [&](const MutableKey& k, const MutableValue& v) { records.emplace_back(k, v); });
  for (const auto& [k, v] : records)
    if (auto r = co_await s->store(partition(1), k, v, 5); !r) co_return r;
  if (auto r = co_await s->flush(sync); !r) co_return r;
  if (auto r = co_await s->store(partition(1), round_key(), value(round), 5); !r) co_return r;
  co_return co_await s->flush(sync);
}

// The same records in the immutable store: fragments at addresses made of the same group,
// byte 1 and number, the payload the number's text; a round's number is the fragment of
// its round address.
using ImmutableStoreRef = std::shared_ptr<brel_storage::local::LocalImmutableStore>;
brel_storage::Address record_address(uint8_t group, uint8_t byte1, uint64_t n) {
  return local_store_test::addr(group, byte1, static_cast<uint32_t>(n));
}
brel_storage::Address round_address(uint64_t round) {
  return local_store_test::addr(0x00, 0x00, static_cast<uint32_t>(0xFFFF0000u + round));
}
brel_storage::Partition immutable_partition() { return local_store_test::part(1); }

brel_storage::local::StoreSettings immutable_settings(brel_io::FsRef fs = {}) {
  brel_storage::local::StoreSettings settings;
  settings.bucket_entry_threshold = kThreshold;
  settings.deferred_write_delay = 3600;  // no bucket is written behind the flushes' backs
  settings.file_system = std::move(fs);
  return settings;
}

ImmutableStoreRef open_immutable(const fs::path& dir, brel_io::FsRef fs = {}) {
  auto opened = local_store_test::run(brel_storage::local::LocalImmutableStore::open(dir, immutable_settings(fs)));
  if (!opened) throw std::runtime_error(opened.error().to_string());
  return *opened;
}

asio::awaitable<std::string> put_text(ImmutableStoreRef s, brel_storage::Address a, std::string text) {
  auto payload = brel_storage::Bytes::copy_of(text);
  brel_storage::Fragment header{0, static_cast<uint32_t>(payload.size()), payload.size()};
  auto r = co_await s->put(immutable_partition(), a, header, payload, false);
  co_return r ? std::string() : r.error().to_string();
}

// The text stored at an address; none when there is none.
std::optional<std::string> get_text(const ImmutableStoreRef& s, brel_storage::Address a) {
  auto r = local_store_test::run(s->get_fragment(immutable_partition(), a));
  if (!r) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(r->payload->data()), r->payload->size());
}

// Every error text; empty when the round was written.
asio::awaitable<std::string> write_immutable_round(ImmutableStoreRef s, uint64_t round) {
  std::vector<std::pair<brel_storage::Address, uint64_t>> records;
  for_each_record_place(round, [&](uint8_t group, uint8_t byte1, uint64_t n) {
    records.emplace_back(record_address(group, byte1, n), n);
  });
  for (const auto& [a, n] : records)
    if (auto e = co_await put_text(s, a, std::to_string(n)); !e.empty()) co_return e;
  if (auto r = co_await s->flush(true); !r) co_return r.error().to_string();
  if (auto e = co_await put_text(s, round_address(round), "round"); !e.empty()) co_return e;
  auto r = co_await s->flush(true);
  co_return r ? std::string() : r.error().to_string();
}

uint64_t immutable_round_of(const ImmutableStoreRef& s) {
  uint64_t round = 0;
  while (get_text(s, round_address(round + 1))) ++round;
  return round;
}

// The writer: round after round, stores the round's records and flushes, then stores the
// round number and flushes, and reports the finished round on the pipe.
TEST(MutableStoreCrash, Writer) {
  const char* dir = std::getenv(kDirVariable);
  const char* fd_text = std::getenv(kFdVariable);
  if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the child of the crash tests";
  const int fd = std::atoi(fd_text);
  const bool sync = std::getenv(kFlushVariable) == nullptr;
  brel_storage::local::MutableStoreSettings settings;
  settings.bucket_threshold = kThreshold;
  auto s = open_store(fs::path(dir), settings);
  uint64_t round = round_of(*run(s->load(partition(1), round_key(), 5)));
  for (;;) {
    ++round;
    auto written = run(write_round(s, round, sync));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    ASSERT_EQ(::write(fd, &round, sizeof round), static_cast<ssize_t>(sizeof round));
  }
}

// A writer process and the read end of its pipe.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child start_writer(const fs::path& dir, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is built before the fork.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kDirVariable) + "=" + dir.string());
  env_text.push_back(std::string(kFdVariable) + "=" + std::to_string(pipe_fds[1]));
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MutableStoreCrash.Writer";
  char* argv[] = {self.data(), filter.data(), nullptr};

  // posix_spawn rather than fork: copying the page tables of a sanitized test process
  // costs more than the whole writer.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  ::close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

// Reads one finished round from the pipe; 0 at its end.
uint64_t read_round(int fd) {
  uint64_t round = 0;
  std::size_t got = 0;
  while (got < sizeof round) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&round) + got, sizeof round - got);
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return round;
}

// Waits for the child's end; the last round it reported and its wait status.
std::pair<uint64_t, int> finish(Child child, uint64_t last) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  while (const uint64_t r = read_round(child.fd)) last = r;
  ::close(child.fd);
  return {last, status};
}

// Reopens the store and checks that it holds every round up to the stored round number,
// which is at least the last confirmed round. Returns the stored round number.
uint64_t check_store(const fs::path& dir, uint64_t confirmed) {
  auto s = open_store(dir);
  const uint64_t stored = round_of(*run(s->load(partition(1), round_key(), 5)));
  EXPECT_GE(stored, confirmed);
  EXPECT_LE(stored, confirmed + 1);
  for (uint64_t round = 1; round <= stored; ++round) {
    uint64_t missing = 0;
    for_each_record(round, [&](const MutableKey& k, const MutableValue& v) {
      auto loaded = run(s->load(partition(1), k, 5));
      if (!loaded) throw std::runtime_error(loaded.error().to_string());
      if (*loaded != v) ++missing;
    });
    EXPECT_EQ(missing, 0u) << "records of round " << round << " missing";
  }
  for (unsigned g = 0; g < 256; ++g)
    EXPECT_FALSE(fs::exists(dir / "mutable" / "index" / fmt::format("{:02x}", g) / "level.pending"));
  return stored;
}

// The same for the immutable store.
uint64_t check_immutable_store(const fs::path& dir, uint64_t confirmed) {
  auto s = open_immutable(dir);
  const uint64_t stored = immutable_round_of(s);
  EXPECT_GE(stored, confirmed);
  EXPECT_LE(stored, confirmed + 1);
  for (uint64_t round = 1; round <= stored; ++round) {
    uint64_t missing = 0;
    for_each_record_place(round, [&](uint8_t group, uint8_t byte1, uint64_t n) {
      if (get_text(s, record_address(group, byte1, n)) != std::to_string(n)) ++missing;
    });
    EXPECT_EQ(missing, 0u) << "records of round " << round << " missing";
  }
  for (unsigned g = 0; g < 256; ++g)
    EXPECT_FALSE(fs::exists(dir / "immutable" / "index" / fmt::format("{:02x}", g) / "level.pending"));
  return stored;
}

// A bucket file holding one record, in the layout of a bucket file.
std::vector<uint8_t> bucket_file_with(const MutableKey& k, const MutableValue& v) {
  ms::MutableBucket bucket;
  bucket.insert(0, ms::MutableEntry{partition(1), k, v});
  auto bytes = ms::encode_bucket(3, bucket);
  if (!bytes) throw std::runtime_error(bytes.error().to_string());
  std::vector<uint8_t> out(bytes->size());
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

// The writer is stopped at a chosen step of its hot group's commits (the first commit of
// level 1 in round 1, the fan-out to 32 in round 2), under each store: the store reopens
// with every round it promises, and writing carries on from there. A ".new" file of the
// group's empty last bucket, left over from a commit that never reached "level.pending",
// never comes back.
struct Crash {
  const char* name;
  StopRule rule;
};

// The parts of a kill test that differ between the stores.
struct KindOps {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& group_dir)> prepare;  // fresh store, stale ".new"
  std::function<uint64_t(const fs::path& dir, uint64_t confirmed)> check;
  // Writes rounds 1 to 3 through `faults` until a round fails; the last round written.
  std::function<uint64_t(const fs::path& dir, brel_io::FsRef faults)> write_until_stopped;
  std::function<void(const fs::path& dir)> finish_rounds;  // writes on to round 3
  std::function<void(const fs::path& dir)> check_final;    // 32 buckets, the stale record absent
  std::string store_dir;
};

KindOps mutable_ops() {
  MutableKey stale_key = key(kHotGroup, 0xFF, 777);
  stale_key[2] = 5;  // as the store keeps it under class 5
  KindOps ops;
  ops.name = "mutable store";
  ops.store_dir = "mutable";
  ops.prepare = [stale_key](const fs::path& dir, const fs::path& group_dir) {
    open_store(dir).reset();  // a fresh store of the current layout
    local_store_test::write_file(group_dir / "index_1f.new", bucket_file_with(stale_key, value(777)));
  };
  ops.check = [](const fs::path& dir, uint64_t confirmed) { return check_store(dir, confirmed); };
  ops.write_until_stopped = [](const fs::path& dir, brel_io::FsRef faults) {
    brel_storage::local::MutableStoreSettings settings;
    settings.bucket_threshold = kThreshold;
    settings.file_system = std::move(faults);
    auto s = open_store(dir, settings);
    uint64_t round = 0;
    while (round < 3 && run(write_round(s, round + 1)).has_value()) ++round;
    return round;
  };
  ops.finish_rounds = [](const fs::path& dir) {
    brel_storage::local::MutableStoreSettings settings;
    settings.bucket_threshold = kThreshold;
    auto s = open_store(dir, settings);
    for (uint64_t round = round_of(*run(s->load(partition(1), round_key(), 5))) + 1; round <= 3; ++round) {
      auto written = run(write_round(s, round));
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
  };
  ops.check_final = [stale_key](const fs::path& dir) {
    auto s = open_store(dir);
    EXPECT_EQ(s->group(kHotGroup).bucket_count.load(), 32u);
    EXPECT_EQ(run(s->load(partition(1), stale_key, 5)).value(), std::nullopt);
  };
  return ops;
}

KindOps immutable_ops() {
  const brel_storage::Address stale = record_address(kHotGroup, 0xFF, 777);
  KindOps ops;
  ops.name = "immutable store";
  ops.store_dir = "immutable";
  ops.prepare = [stale](const fs::path& dir, const fs::path& group_dir) {
    {
      // A store of the current layout: one group with a level marker (a store whose
      // "index" holds no marker at all would open as one of 256 buckets per group).
      auto s = open_immutable(dir);
      ASSERT_EQ(local_store_test::run(put_text(s, record_address(0x01, 0x00, 1), "layout")), "");
      ASSERT_TRUE(local_store_test::run(s->flush(true)).has_value());
    }
    // A bucket file holding the stale record, taken from a store of its own.
    CrashDir other;
    {
      auto s = open_immutable(other.path());
      ASSERT_EQ(local_store_test::run(put_text(s, stale, "stale")), "");
      ASSERT_TRUE(local_store_test::run(s->flush(true)).has_value());
    }
    auto bucket = local_store_test::read_file(other.path() / "immutable" / "index" / fmt::format("{:02x}", kHotGroup) /
                                              "index_00");
    ASSERT_FALSE(bucket.empty());
    local_store_test::write_file(group_dir / "index_1f.new", bucket);
  };
  ops.check = [](const fs::path& dir, uint64_t confirmed) { return check_immutable_store(dir, confirmed); };
  ops.write_until_stopped = [](const fs::path& dir, brel_io::FsRef faults) {
    auto s = open_immutable(dir, std::move(faults));
    uint64_t round = 0;
    while (round < 3 && local_store_test::run(write_immutable_round(s, round + 1)).empty()) ++round;
    return round;
  };
  ops.finish_rounds = [](const fs::path& dir) {
    auto s = open_immutable(dir);
    for (uint64_t round = immutable_round_of(s) + 1; round <= 3; ++round)
      ASSERT_EQ(local_store_test::run(write_immutable_round(s, round)), "");
  };
  ops.check_final = [stale](const fs::path& dir) {
    auto s = open_immutable(dir);
    EXPECT_EQ(s->group(kHotGroup).level.load(), 32u);
    EXPECT_EQ(get_text(s, stale), std::nullopt);
  };
  return ops;
}

TEST(MutableStoreCrash, KillAtCommitSteps) {
  // Calls count over both commits: round 1 writes one ".new" file, flushes and moves it,
  // the fan-out writes, flushes and moves up to 31. The markers are written to "<name>.tmp"
  // and renamed into place.
  const Crash cases[] = {
      {"fan-out, the .new files written, half of them flushed", {FsCall::Open, 1 + 16, false, ".new"}},
      {"fan-out, pending written", {FsCall::Rename, 2, true, "level.pending.tmp"}},
      {"fan-out, half the files moved", {FsCall::Rename, 1 + 16, true, ".new"}},
      {"fan-out, level written", {FsCall::Rename, 2, true, "level.tmp"}},
  };
  for (const KindOps& ops : {mutable_ops(), immutable_ops()}) {
    SCOPED_TRACE(ops.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      CrashDir dir;
      const fs::path group_dir = dir.path() / ops.store_dir / "index" / fmt::format("{:02x}", kHotGroup);
      ops.prepare(dir.path(), group_dir);
      if (testing::Test::HasFatalFailure()) return;

      auto faults = stopping_at(c.rule);
      const uint64_t stopped_after = ops.write_until_stopped(dir.path(), faults);
      ASSERT_TRUE(faults->stopped()) << "the writer was not stopped at its step";
      ops.check(dir.path(), stopped_after);

      ops.finish_rounds(dir.path());
      if (testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(ops.check(dir.path(), 3), 3u);
      ops.check_final(dir.path());
      for (const auto& entry : fs::directory_iterator(group_dir))
        EXPECT_FALSE(entry.path().string().ends_with(".new")) << entry.path();
    }
  }
}

// The writer is killed at a random moment, three times over one store, with flushes that
// sync and with flushes that do not: a kill does not lose what reached the page cache, so
// either way every round the store promises must be whole.
TEST(MutableStoreCrash, KillDuringFlush) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "flushes sync" : "flushes do not sync");
    CrashDir dir;
    std::mt19937 random(std::random_device{}());
    uint64_t confirmed = 0;
    std::vector<std::string> env;
    if (!sync) env.push_back(std::string(kFlushVariable) + "=1");
    for (int iteration = 0; iteration < 3; ++iteration) {
      SCOPED_TRACE(testing::Message() << "iteration " << iteration);
      Child child = start_writer(dir.path(), env);
      // Let the writer finish a round of its own, then kill it somewhere in the next.
      uint64_t last = confirmed;
      const uint64_t target = confirmed + 1;
      while (last < target) {
        const uint64_t r = read_round(child.fd);
        if (r == 0) break;
        last = r;
      }
      ASSERT_GE(last, target) << "the writer ended early";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      ::kill(child.pid, SIGKILL);
      confirmed = finish(child, last).first;
      confirmed = check_store(dir.path(), confirmed);
    }
  }
}

}  // namespace

}  // namespace mutable_store_crash_test_cases
