// Working-tree change checks against nodes, the file-mtime records behind them, and the
// batched record writer with its clock probe.
#include "brel-storage/tests/read_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/file_mtime.h"
#include "brel-revision/fs/filesystem_provider.h"
#include "brel-revision/util/fs.h"

namespace change_file_mtime_test_cases {

namespace {

using namespace read_test;
namespace bfs = brel_revision::fs;
namespace im = brel_revision::immutable;
namespace st = brel_revision::state;
namespace stdfs = std::filesystem;
using brel_base::test_support::run;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using brel_storage::MutableKey;
using brel_storage::MutablePartition;
using brel_storage::MutableResult;
using brel_storage::MutableValue;
using st::FileChange;

const Partition kPartition = {3, 1, 4};
const MutablePartition kRoot = {7, 7, 7};
const std::array<std::uint8_t, 16> kInstance = {1, 2, 3, 4};
const brel_storage::fragment::Context kContext = {9, 8, 7};

SharedNodePath P(std::string_view text) { return SharedNodePath::from_text(text); }

// Map-backed records that count calls.
class Records : public brel_storage::MutableStore {
 public:
  std::mutex mutex;
  std::map<std::pair<MutablePartition, MutableKey>, MutableValue> records;
  int loads = 0, stores = 0;

  std::optional<std::uint64_t> time_of(std::string_view path) {
    std::lock_guard lock(mutex);
    auto it = records.find({kRoot, bfs::realize::file_mtime_key(kInstance, path)});
    if (it == records.end() || brel_storage::is_zero_value(it->second)) return std::nullopt;
    std::uint64_t t = 0;
    for (int i = 7; i >= 0; --i) t = (t << 8) | it->second[i];
    return t;
  }
  asio::awaitable<MutableResult<std::optional<MutableValue>>> load(MutablePartition partition, MutableKey key,
                                                                   uint32_t) override {
    std::lock_guard lock(mutex);
    ++loads;
    auto it = records.find({partition, key});
    if (it == records.end() || brel_storage::is_zero_value(it->second)) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<MutableResult<void>> store(MutablePartition partition, MutableKey key, MutableValue value,
                                             uint32_t) override {
    std::lock_guard lock(mutex);
    ++stores;
    records[{partition, key}] = value;
    co_return MutableResult<void>{};
  }
  asio::awaitable<MutableResult<MutableValue>> compare_and_swap(MutablePartition, MutableKey, MutableValue,
                                                                MutableValue, uint32_t) override {
    co_return MutableValue{};
  }
  brel_storage::MutableListReceiver list(MutablePartition, uint32_t) override { return {}; }
  asio::awaitable<MutableResult<void>> flush(bool) override { co_return MutableResult<void>{}; }
};

struct Tree {
  TempDir dir{"change-mtime"};
  std::shared_ptr<MemoryStore> content = std::make_shared<MemoryStore>();
  im::RepositoryRef repository;
  std::shared_ptr<Records> store = std::make_shared<Records>();
  st::FileMtimeRecords records;
  bfs::FilesystemProviderRef provider;

  Tree() {
    auto r = std::make_shared<im::Repository>(content, kPartition);
    r->retry_sleep = no_sleep();
    repository = r;
    records.store = store;
    records.partition = kRoot;
    records.instance = kInstance;
    records.dot_dir = dir.path() / ".brel";
    stdfs::create_directories(*records.dot_dir);
    provider = std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{dir.path()});
  }

  brel_revision::node::Node node(std::string_view text) {
    const Bytes bytes = Bytes::copy_of(text);
    brel_revision::node::Node n;
    n.flags = brel_revision::node::NodeFlags::File;
    n.size = bytes.size();
    auto leaf = make_leaf(bytes.span(), kContext, false);
    content->put(kPartition, leaf.address, leaf.fragment, leaf.payload);
    n.address = leaf.address;
    return n;
  }

  // Writes the file and sets its modification time (milliseconds since 1970).
  void write(std::string_view path, std::string_view text, std::uint64_t mtime_ms) {
    const auto p = dir.path() / path;
    stdfs::create_directories(p.parent_path());
    write_text(p, std::string(text));
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((mtime_ms % 1000) * 1000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  st::FileCheck check(std::string_view path, std::uint64_t mtime, std::uint64_t size,
                      const brel_revision::node::Node& n) {
    return st::FileCheck{mtime, size, n, P(path), nullptr};
  }

  FileChange changed(const st::FileCheck& file, bool force = false) {
    auto r = run(st::check_file_changed(records, repository, provider, file, force));
    EXPECT_TRUE(r.has_value());
    return r ? *r : FileChange::Unreadable;
  }
  FileChange record(const st::FileCheck& file, bool dry_run = false) {
    auto r = run(st::check_file_and_record_mtime(records, repository, provider, file, true, dry_run));
    EXPECT_TRUE(r.has_value());
    return r ? *r : FileChange::Unreadable;
  }
};

constexpr std::uint64_t kTime = 1700000000123;

// ---------------------------------------------------------------------------------------
// Change checks

// After a check that read the file and recorded its time, a second check of the untouched
// file trusts the record: the file is rewritten with other bytes of the same size and the
// same time, and still counts as unchanged, so it was not read.
TEST(ChangeFileMtime, SecondCheckTrustsTheRecordWithoutReading) {
  Tree t;
  const auto n = t.node("hello");
  t.write("a.txt", "hello", kTime);
  EXPECT_EQ(t.record(t.check("a.txt", kTime, 5, n)), FileChange::ContentMatch);
  EXPECT_EQ(t.store->time_of("a.txt"), kTime);

  t.write("a.txt", "HELLO", kTime);
  EXPECT_EQ(t.record(t.check("a.txt", kTime, 5, n)), FileChange::MtimeMatch);
  EXPECT_EQ(t.changed(t.check("a.txt", kTime, 5, n)), FileChange::MtimeMatch);
  // Forced, or without records, the content decides.
  EXPECT_EQ(t.changed(t.check("a.txt", kTime, 5, n), true), FileChange::ContentDiffers);
  EXPECT_EQ(run(st::check_file_and_record_mtime(t.records, t.repository, t.provider, t.check("a.txt", kTime, 5, n),
                                                false, false)),
            FileChange::ContentDiffers);
}

TEST(ChangeFileMtime, OutcomesWithoutARecord) {
  Tree t;
  const auto n = t.node("hello");
  t.write("same.txt", "hello", kTime);
  t.write("other.txt", "jello", kTime);
  t.write("long.txt", "hello!", kTime);
  // A path that runs through a link cannot be read as the working tree's file.
  stdfs::create_directories(t.dir.path() / "real");
  t.write("real/x.txt", "hello", kTime);
  stdfs::create_directory_symlink(t.dir.path() / "real", t.dir.path() / "via");
  struct Case {
    const char* path;
    std::uint64_t size;
    FileChange expected;
  } cases[] = {
      {"same.txt", 5, FileChange::ContentMatch},
      {"other.txt", 5, FileChange::ContentDiffers},
      {"long.txt", 6, FileChange::SizeDiffers},
      {"gone.txt", 6, FileChange::SizeDiffers},  // never opened, so never missed
      {"via/x.txt", 5, FileChange::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(t.changed(t.check(c.path, kTime, c.size, n)), c.expected);
  }
  EXPECT_EQ(t.store->stores, 0);
}

// A size difference wins over a matching record; the record is not even loaded.
TEST(ChangeFileMtime, SizeDiffersBeforeTheRecord) {
  Tree t;
  const auto n = t.node("hello");
  t.write("a.txt", "hello", kTime);
  ASSERT_EQ(t.record(t.check("a.txt", kTime, 5, n)), FileChange::ContentMatch);
  const int loads = t.store->loads;
  EXPECT_EQ(t.changed(t.check("a.txt", kTime, 6, n)), FileChange::SizeDiffers);
  EXPECT_EQ(t.store->loads, loads);
}

// A time of 0 reads the same as "no record", so it must never count as a match: a
// modified file of the right size would be taken as unchanged and overwritten by a sync.
TEST(ChangeFileMtime, ZeroTimeIsAlwaysCompared) {
  Tree t;
  const auto n = t.node("hello");
  t.write("a.txt", "jello", kTime);
  EXPECT_EQ(t.changed(t.check("a.txt", 0, 5, n)), FileChange::ContentDiffers);
  EXPECT_EQ(t.record(t.check("a.txt", 0, 5, n)), FileChange::ContentDiffers);
}

// An unreadable file is never reported as unchanged.
TEST(ChangeFileMtime, UnreadableIsNotUnchanged) {
  Tree t;
  const auto n = t.node("hello");
  stdfs::create_directories(t.dir.path() / "real");
  t.write("real/x.txt", "hello", kTime);
  stdfs::create_directory_symlink(t.dir.path() / "real", t.dir.path() / "via");
  const auto change = t.record(t.check("via/x.txt", kTime, 5, n));
  EXPECT_EQ(change, FileChange::Unreadable);
  EXPECT_NE(change, FileChange::MtimeMatch);
  EXPECT_FALSE(t.store->time_of("via/x.txt"));
}

// Records are kept per path as spelled: on a file system that tells case apart, "A.txt"
// and "a.txt" are two files, and one's record must not vouch for the other.
TEST(ChangeFileMtime, CaseVariantsHaveTheirOwnRecords) {
  Tree t;
  const auto n = t.node("hello");
  t.write("a.txt", "hello", kTime);
  t.write("A.txt", "jello", kTime);
  ASSERT_EQ(t.record(t.check("a.txt", kTime, 5, n)), FileChange::ContentMatch);
  EXPECT_EQ(t.changed(t.check("A.txt", kTime, 5, n)), FileChange::ContentDiffers);
}

TEST(ChangeFileMtime, NoRecordWrittenWhenNotAllowed) {
  struct Case {
    const char* name;
    bool dry_run;
    bool writable;
  } cases[] = {{"dry run", true, true}, {"read-only records", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.records.writable = c.writable;
    const auto n = t.node("hello");
    t.write("a.txt", "hello", kTime);
    EXPECT_EQ(t.record(t.check("a.txt", kTime, 5, n), c.dry_run), FileChange::ContentMatch);
    EXPECT_EQ(t.store->stores, 0);
    EXPECT_EQ(t.record(t.check("a.txt", kTime, 5, n), c.dry_run), FileChange::ContentMatch);
  }
}

// ---------------------------------------------------------------------------------------
// The batched writer and the clock probe

// Scripted probe calls: the probe file's times in order (the last repeats), a clock that
// moves only when the probe sleeps, and a log of what happened.
class ScriptedProbe : public st::ProbeCalls {
 public:
  std::vector<std::uint64_t> times;
  bool fail_writes = false;
  mutable std::mutex mutex;
  mutable std::size_t writes = 0, removals = 0;
  mutable std::vector<std::chrono::milliseconds> sleeps;
  mutable std::chrono::steady_clock::time_point clock{};

  brel_io::IoResult<std::uint64_t> write_probe(const stdfs::path&) const override {
    std::lock_guard lock(mutex);
    const auto i = std::min(writes++, times.size() - 1);
    if (fail_writes) return std::unexpected(brel_io::IoError::os(EACCES));
    return times[i];
  }
  void remove_probe(const stdfs::path&) const override {
    std::lock_guard lock(mutex);
    ++removals;
  }
  void sleep(std::chrono::milliseconds d) const override {
    std::lock_guard lock(mutex);
    sleeps.push_back(d);
    clock += d;
  }
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex);
    return clock;
  }
};

TEST(ChangeFileMtime, ProbeRetriesUntilTheClockPasses) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> times;
    bool fail_writes;
    bool passed;
    std::size_t writes;
  } cases[] = {
      {"later at once", {101}, false, true, 1},
      {"equal is not enough", {100, 100, 101}, false, true, 3},
      {"never later", {100}, false, false, 11},
      {"cannot write", {0}, true, false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProbe calls;
    calls.times = c.times;
    calls.fail_writes = c.fail_writes;
    EXPECT_EQ(st::probe_clock(calls, "/nowhere/.brel/mtime-probe", 100), c.passed);
    EXPECT_EQ(calls.writes, c.writes);
    EXPECT_EQ(calls.removals, 1u);
    for (auto d : calls.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(1));
  }
}

// The real probe file: one byte 0x00, removed afterwards even when the clock never passes.
TEST(ChangeFileMtime, NativeProbeWritesOneZeroByteAndRemovesIt) {
  TempDir dir("change-probe");
  const auto probe = dir.path() / "mtime-probe";
  auto time = st::native_probe_calls().write_probe(probe);
  ASSERT_TRUE(time.has_value());
  EXPECT_GT(*time, 1600000000000u);
  EXPECT_EQ(brel_base::test_support::read_text(probe), std::string(1, '\0'));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(st::probe_clock(st::native_probe_calls(), probe, *time + 3600000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, st::kProbeLimit);
  EXPECT_FALSE(stdfs::exists(probe));
}

thread_local int writes_here = 0;  // per probing thread

// Counts how many probes are between their first write and their removal at once.
class Overlap : public ScriptedProbe {
 public:
  mutable std::atomic<int> inside{0}, most{0};
  brel_io::IoResult<std::uint64_t> write_probe(const stdfs::path& p) const override {
    if (writes_here++ == 0) {
      const int now_inside = ++inside;
      int seen = most.load();
      while (now_inside > seen && !most.compare_exchange_weak(seen, now_inside)) {
      }
    }
    return ScriptedProbe::write_probe(p);
  }
  void sleep(std::chrono::milliseconds) const override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void remove_probe(const stdfs::path& p) const override {
    writes_here = 0;
    --inside;
    ScriptedProbe::remove_probe(p);
  }
};

// Two operations of one working tree probe one after the other: otherwise one removes the
// probe file while the other is still waiting for its time.
TEST(ChangeFileMtime, ProbesOfOneFileDoNotOverlap) {
  Overlap calls;
  calls.times = {100};  // never later: each probe runs its full 10 ms
  std::thread a([&] { st::probe_clock(calls, "/nowhere/.brel/mtime-probe", 100); });
  std::thread b([&] { st::probe_clock(calls, "/nowhere/.brel/../.brel/mtime-probe", 100); });
  a.join();
  b.join();
  EXPECT_EQ(calls.most.load(), 1);
  EXPECT_EQ(calls.removals, 2u);
}

TEST(ChangeFileMtime, WriterStoresTheQueueThenProbes) {
  Tree t;
  bfs::realize::FileMtimeQueue queue;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("dir/f" + std::to_string(i));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bfs::realize::queue_file_mtime(queue, kInstance, paths[i], kTime + i);
  }
  // A later record of one path replaces the earlier.
  bfs::realize::queue_file_mtime(queue, kInstance, "dir/f0", kTime + 1000);
  ScriptedProbe calls;
  calls.times = {kTime + 1000 + 1};
  run(st::mtime_probe_task(std::move(queue), t.records, false, calls));
  EXPECT_EQ(t.store->time_of("dir/f0"), kTime + 1000);
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_EQ(t.store->time_of(paths[i]), kTime + i) << paths[i];
  EXPECT_EQ(calls.writes, 1u);
  EXPECT_EQ(calls.removals, 1u);
}

TEST(ChangeFileMtime, WriterDoesNothingWithoutWork) {
  struct Case {
    const char* name;
    bool queued;
    bool dry_run;
  } cases[] = {{"empty queue", false, false}, {"dry run", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const auto probe = *st::mtime_probe_path(t.records);
    EXPECT_EQ(probe, t.dir.path() / ".brel" / "mtime-probe");
    write_text(probe, "left by someone");  // untouched: neither written nor removed
    bfs::realize::FileMtimeQueue queue;
    if (c.queued) bfs::realize::queue_file_mtime(queue, kInstance, "a.txt", kTime);
    run(st::mtime_probe_task(std::move(queue), t.records, c.dry_run));
    EXPECT_EQ(t.store->stores, 0);
    EXPECT_EQ(brel_base::test_support::read_text(probe), "left by someone");
  }
}

}  // namespace

namespace {

// A folder counts as a repository only when its ".brel" is a real directory.
TEST(ChangeFileMtime, RepositoryDirectoryIsARealDotFolder) {
  brel_base::test_support::TempDir dir;
  stdfs::create_directories(dir.path() / "repo" / ".brel");
  stdfs::create_directories(dir.path() / "plain");
  write_text(dir.path() / "file-dot" / ".brel", "x");
  stdfs::create_directories(dir.path() / "linked");
  stdfs::create_directory_symlink(dir.path() / "repo" / ".brel", dir.path() / "linked" / ".brel");
  struct Case {
    const char* child;
    bool repository;
  } cases[] = {{"repo", true}, {"plain", false}, {"file-dot", false}, {"linked", false}, {"missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    EXPECT_EQ(run(st::has_repository_dir(dir.path(), c.child)), c.repository);
  }
}

// Records move between queues in the order they were pushed.
TEST(ChangeFileMtime, QueuesHandRecordsOnInOrder) {
  using brel_revision::fs::realize::FileMtimeQueue;
  using brel_revision::fs::realize::FileMtimeRecord;
  auto record = [](std::uint64_t time) {
    FileMtimeRecord r{};
    r.mtime = time;
    return r;
  };
  FileMtimeQueue first;
  first.push(record(1));
  first.push(record(2));
  FileMtimeQueue collected = FileMtimeQueue::collect_from(first);
  EXPECT_TRUE(first.empty());
  FileMtimeQueue donor;
  donor.push(record(3));
  donor.push(record(4));
  FileMtimeQueue::absorb(collected, std::move(donor));
  std::vector<std::uint64_t> times;
  for (const auto& r : std::move(collected).into_records()) times.push_back(r.mtime);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

}  // namespace

}  // namespace change_file_mtime_test_cases
