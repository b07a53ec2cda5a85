// Crash consistency of the local stores. A fixed sequence of puts, flushes and one reopen
// runs against a store whose file system fails the Nth call of one kind (a write, a
// rename, a sync, ...), for every kind and every N the sequence reaches; and, separately,
// against one that stops at its Nth call and then loses everything not flushed to disk,
// for every N. Afterwards the store must reopen, pass its checks, and hold every record
// that a successful flush(true) confirmed, with no value it was never given.
//
// Only calls on the store's own files and on the groups the sequence touches count
// towards N: an open looks at all 256 group directories, and a fault at each of the
// others would only repeat the same case.
//
// A store takes part through a small adapter (`StoreUnderTest`); each store is one test
// that runs every row, so the stores run in parallel.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "brel-base/runtime.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-io/testing/fault_fs.h"
#include "brel-storage/local/immutable_store.h"
#include "local_store_test_util.h"
#include "mutable_store_test_util.h"

namespace crash_consistency_test_cases {

namespace {

namespace stdfs = std::filesystem;
using brel_io::testing::FaultFs;
using brel_io::testing::FsCall;

// A record: its place (group and second byte of its key or address), its number, and
// the version of its value.
struct Record {
  uint8_t group = 0;
  uint8_t byte1 = 0;
  uint32_t id = 0;
  uint64_t version = 0;
};

// One opened store, as the table drives it. Errors are texts.
class OpenStore {
 public:
  virtual ~OpenStore() = default;
  virtual std::optional<std::string> put(const Record& r) = 0;
  virtual std::optional<std::string> flush(bool sync) = 0;
  // Every record the store holds: number -> version.
  virtual std::map<uint32_t, uint64_t> read_all() = 0;
};

// What the table needs of a store kind.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual const char* name() const = 0;
  // Whether a record's value can be replaced (a content-addressed store cannot).
  virtual bool overwrites() const = 0;
  virtual std::expected<std::unique_ptr<OpenStore>, std::string> open(const stdfs::path& root,
                                                                       brel_io::FsRef fs) const = 0;
  // Checks the files of a store that was reopened; empty when they are sound.
  virtual std::optional<std::string> verify(const stdfs::path& root) const = 0;
};

// The sequence. Group 0x42 gets its first level marker at the first flush and fans out to
// 32 buckets at the second (threshold 4), its records landing in two of them (second key
// bytes 0x0_ and 0x8_: every bucket file written costs a trial per call); group 0x10
// stays at one bucket; the reopen makes the later puts read the bucket files back.
struct Step {
  enum Kind { Put, Flush, Reopen } kind;
  Record record{};
  bool sync = false;
};

std::vector<Step> sequence(bool overwrites) {
  auto put = [](uint8_t group, uint8_t byte1, uint32_t id, uint64_t version) {
    return Step{Step::Put, Record{group, byte1, id, version}};
  };
  auto flush = [](bool sync) { return Step{Step::Flush, {}, sync}; };
  std::vector<Step> steps = {
      put(0x42, 0x00, 1, 1), put(0x42, 0x80, 2, 1), put(0x42, 0x01, 3, 1), put(0x10, 0x05, 4, 1), flush(true),
      put(0x42, 0x02, 5, 1), put(0x42, 0x81, 6, 1), put(0x42, 0x03, 7, 1), put(0x42, 0x82, 8, 1), flush(false),
      put(0x10, 0x06, 9, 1), flush(true),
      Step{Step::Reopen},
      put(0x42, 0x83, 10, 1), put(0x10, 0x07, 11, 1), flush(true),
  };
  if (overwrites) {
    // Replaced values: one confirmed before the reopen, two after.
    steps.insert(steps.begin() + 11, put(0x42, 0x00, 1, 2));
    steps.insert(steps.end() - 1, {put(0x42, 0x80, 2, 2), put(0x10, 0x05, 4, 2)});
  }
  return steps;
}

// Every place the sequence puts records (number -> group and byte 1), whether or not the
// store at hand saw the put.
std::map<uint32_t, std::pair<uint8_t, uint8_t>> places() {
  std::map<uint32_t, std::pair<uint8_t, uint8_t>> out;
  for (const Step& step : sequence(false))
    if (step.kind == Step::Put) out[step.record.id] = {step.record.group, step.record.byte1};
  return out;
}

// The local mutable store: a record's number fills key bytes 3.., its version the value.
class MutableStoreUnderTest final : public StoreUnderTest {
 public:
  static constexpr uint32_t kClass = 5;

  const char* name() const override { return "LocalMutableStore"; }
  bool overwrites() const override { return true; }

  std::expected<std::unique_ptr<OpenStore>, std::string> open(const stdfs::path& root,
                                                               brel_io::FsRef fs) const override {
    brel_storage::local::MutableStoreSettings settings;
    settings.bucket_threshold = 4;  // the sequence fans a group out
    settings.fail_on_corrupt = true;
    settings.file_system = std::move(fs);
    auto opened = mutable_store_test::run(brel_storage::local::LocalMutableStore::open(root, settings));
    if (!opened) return std::unexpected(opened.error().to_string());
    return std::make_unique<Open>(std::move(*opened));
  }

  std::optional<std::string> verify(const stdfs::path& root) const override {
    // An open completes an interrupted level switch, and no bucket is set aside.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root / "mutable", ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "level.pending" || name.ends_with(".corrupt")) return "left behind: " + it->path().string();
    }
    // The store stays at the current layout version.
    const auto version = local_store_test::read_file(root / "mutable" / "version");
    if (version != std::vector<uint8_t>{3, 0, 0, 0})
      return fmt::format("the version file holds {} bytes, first {}", version.size(),
                         version.empty() ? -1 : int(version[0]));
    return std::nullopt;
  }

 private:
  class Open final : public OpenStore {
   public:
    explicit Open(std::shared_ptr<brel_storage::local::LocalMutableStore> s) : s_(std::move(s)) {}
    std::optional<std::string> put(const Record& r) override {
      auto done = mutable_store_test::run(
          s_->store(mutable_store_test::partition(1), mutable_store_test::key(r.group, r.byte1, r.id),
                    mutable_store_test::value(r.version), kClass));
      if (!done) return done.error().to_string();
      return std::nullopt;
    }
    std::optional<std::string> flush(bool sync) override {
      auto done = mutable_store_test::run(s_->flush(sync));
      if (!done) return done.error().to_string();
      return std::nullopt;
    }
    // A load of each place rather than a listing: a listing visits all 256 groups and
    // would cost more than the rest of a trial.
    std::map<uint32_t, uint64_t> read_all() override {
      std::map<uint32_t, uint64_t> out;
      for (const auto& [id, place] : places()) {
        auto got = mutable_store_test::run(s_->load(mutable_store_test::partition(1),
                                                    mutable_store_test::key(place.first, place.second, id), kClass));
        if (!got || !*got) continue;  // not there (a failed read shows as a missing record)
        uint64_t version = 0;
        for (int i = 0; i < 8; ++i) version |= uint64_t{(**got)[i]} << (8 * i);
        out[id] = version;
      }
      return out;
    }

   private:
    std::shared_ptr<brel_storage::local::LocalMutableStore> s_;
  };
};

// The local immutable store: a record is a fragment at an address made of its group,
// byte 1 and number; its payload is its version as text. Content does not change under
// an address, so every record has one version.
class ImmutableStoreUnderTest final : public StoreUnderTest {
 public:
  const char* name() const override { return "LocalImmutableStore"; }
  bool overwrites() const override { return false; }

  std::expected<std::unique_ptr<OpenStore>, std::string> open(const stdfs::path& root,
                                                               brel_io::FsRef fs) const override {
    brel_storage::local::StoreSettings settings;
    settings.bucket_entry_threshold = 4;  // the sequence fans a group out
    settings.deferred_write_delay = 3600;  // nothing is written behind the sequence's back
    settings.file_system = std::move(fs);
    auto opened = local_store_test::run(brel_storage::local::LocalImmutableStore::open(root, settings));
    if (!opened) return std::unexpected(opened.error().to_string());
    return std::make_unique<Open>(std::move(*opened));
  }

  std::optional<std::string> verify(const stdfs::path& root) const override {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root / "immutable", ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "level.pending") return "left behind: " + it->path().string();
    return std::nullopt;
  }

 private:
  static constexpr uint8_t kPartition = 1;

  class Open final : public OpenStore {
   public:
    explicit Open(std::shared_ptr<brel_storage::local::LocalImmutableStore> s) : s_(std::move(s)) {}
    std::optional<std::string> put(const Record& r) override {
      const std::string text = std::to_string(r.version);
      auto payload = brel_storage::Bytes::copy_of(text);
      brel_storage::Fragment header{0, static_cast<uint32_t>(payload.size()), payload.size()};
      auto done = local_store_test::run(
          s_->put(local_store_test::part(kPartition), local_store_test::addr(r.group, r.byte1, r.id), header, payload,
                  false));
      if (!done) return done.error().to_string();
      return std::nullopt;
    }
    std::optional<std::string> flush(bool sync) override {
      auto done = local_store_test::run(s_->flush(sync));
      if (!done) return done.error().to_string();
      return std::nullopt;
    }
    std::map<uint32_t, uint64_t> read_all() override {
      std::map<uint32_t, uint64_t> out;
      for (const auto& [id, place] : places()) {
        auto got = local_store_test::run(
            s_->get_fragment(local_store_test::part(kPartition), local_store_test::addr(place.first, place.second, id)));
        if (!got) continue;  // not there (a failed read shows as a missing record)
        const std::string text = got->payload ? std::string(reinterpret_cast<const char*>(got->payload->data()),
                                                            got->payload->size())
                                              : std::string("<no payload>");
        // A payload that is not a version the record was given shows as "never given".
        uint64_t version = 0;
        for (char c : text) version = c >= '0' && c <= '9' ? version * 10 + uint64_t(c - '0') : UINT64_MAX / 2;
        out[id] = version;
      }
      return out;
    }

   private:
    std::shared_ptr<brel_storage::local::LocalImmutableStore> s_;
  };
};

// What the store promised: per record, the versions given in order (also those of puts
// that failed: they may have reached the store) and how many of them a successful
// flush(true) covered (up to the last put that succeeded before it).
struct Promises {
  std::map<uint32_t, std::vector<uint64_t>> given;
  std::map<uint32_t, size_t> stored;  // versions up to the last successful put
  std::map<uint32_t, size_t> confirmed;

  void put(const Record& r, bool ok) {
    auto& versions = given[r.id];
    versions.push_back(r.version);
    if (ok) stored[r.id] = versions.size();
  }
  void confirm_all() {
    for (const auto& [id, count] : stored) confirmed[id] = count;
  }
  // A closed store keeps only what was flushed: a later flush cannot confirm the rest.
  void close() {
    for (auto it = stored.begin(); it != stored.end();) {
      auto c = confirmed.find(it->first);
      if (c == confirmed.end())
        it = stored.erase(it);
      else
        (it++)->second = c->second;
    }
  }
  // Problems with what a reopened store holds.
  std::vector<std::string> check(const std::map<uint32_t, uint64_t>& held) const {
    std::vector<std::string> problems;
    for (const auto& [id, count] : confirmed) {
      const auto& versions = given.at(id);
      auto it = held.find(id);
      if (it == held.end()) {
        problems.push_back(fmt::format("record {} (confirmed at version {}) is missing", id, versions[count - 1]));
        continue;
      }
      // The confirmed version or one given after it.
      bool fine = false;
      for (size_t i = count - 1; i < versions.size(); ++i) fine |= versions[i] == it->second;
      if (!fine)
        problems.push_back(fmt::format("record {} holds version {}, confirmed {}", id, it->second, versions[count - 1]));
    }
    for (const auto& [id, version] : held) {
      auto it = given.find(id);
      bool known = false;
      if (it != given.end())
        for (uint64_t v : it->second) known |= v == version;
      if (!known) problems.push_back(fmt::format("record {} holds version {} that was never given", id, version));
    }
    return problems;
  }
};

// One run of the sequence on `fs`, whose faults are armed after the first open. Stops
// early once the file system has stopped (the process is gone).
Promises run_sequence(const StoreUnderTest& kind, const stdfs::path& root, const std::shared_ptr<FaultFs>& fs,
                      const std::function<void()>& arm) {
  Promises promises;
  auto opened = kind.open(root, fs);
  if (!opened) {
    ADD_FAILURE() << "first open: " << opened.error();
    return promises;
  }
  std::unique_ptr<OpenStore> store = std::move(*opened);
  arm();
  for (const Step& step : sequence(kind.overwrites())) {
    if (fs->stopped()) break;
    switch (step.kind) {
      case Step::Put:
        promises.put(step.record, !store->put(step.record));
        break;
      case Step::Flush:
        if (!store->flush(step.sync) && step.sync) promises.confirm_all();
        break;
      case Step::Reopen: {
        store.reset();
        promises.close();
        // An open that met the fault is tried once more, as a caller would.
        auto again = kind.open(root, fs);
        if (!again && !fs->stopped()) again = kind.open(root, fs);
        if (!again) {
          if (!fs->stopped()) ADD_FAILURE() << "reopen failed twice: " << again.error();
          return promises;
        }
        store = std::move(*again);
        break;
      }
    }
  }
  return promises;
}

// Reopens the store on the system's file system and compares it with the promises.
void check_reopened(const StoreUnderTest& kind, const stdfs::path& root, const Promises& promises) {
  auto opened = kind.open(root, brel_io::native_file_system());
  ASSERT_TRUE(opened.has_value()) << "reopen: " << opened.error();
  if (auto bad = kind.verify(root)) ADD_FAILURE() << *bad;
  for (const auto& problem : promises.check((*opened)->read_all())) ADD_FAILURE() << problem;
}

// Whether a call on `path` counts towards N: every call but those on the directories of
// groups the sequence does not touch.
bool counted(const stdfs::path& path) {
  const std::string text = path.string();
  const auto at = text.find("/index/");
  if (at == std::string::npos || text.size() < at + 9) return true;
  const std::string group = text.substr(at + 7, 2);
  return group == "42" || group == "10";
}

// A row of the table: faults of one kind of call, or stops at every call.
struct Row {
  // None: stop at the Nth call that can change the disk and lose what was not synced.
  std::optional<FsCall> fail;
};

std::string row_name(const Row& row) {
  return row.fail ? fmt::format("Fail_{}", brel_io::testing::fs_call_name(*row.fail)) : "StopAndDropUnsynced";
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (FsCall c : brel_io::testing::kAllFsCalls) out.push_back(Row{c});
  out.push_back(Row{std::nullopt});
  return out;
}

// Every row for one store: N = 1, 2, ... until the sequence no longer reaches the Nth call.
// The trials of a row share one temporary folder, emptied before each.
void run_table(const StoreUnderTest& kind) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row_name(row));
    brel_base::test_support::TempDir dir("brel-crash-table");
    const stdfs::path root = dir.path() / "store";
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "N = " << n);
      std::error_code ec;
      stdfs::remove_all(root, ec);
      ASSERT_FALSE(ec) << "emptying " << root << ": " << ec.message();
      auto fs = std::make_shared<FaultFs>();
      auto arm = [&] {
        if (row.fail)
          fs->fail_nth(*row.fail, n, counted);
        else
          fs->stop_at_call_of({FsCall::Open, FsCall::Write, FsCall::Sync, FsCall::SetLen, FsCall::Close,
                               FsCall::Rename, FsCall::Remove, FsCall::CreateDir, FsCall::SyncDir},
                              n, counted);
      };
      const Promises promises = run_sequence(kind, root, fs, arm);
      if (testing::Test::HasFailure()) return;
      if (!fs->fault_hit()) break;
      // Whatever happened, the machine may lose power now.
      fs->drop_unsynced();
      check_reopened(kind, root, promises);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// The table runs one step at a time: a runtime of two worker and two I/O threads serves it
// as well as a full one and spends far less processor time handing work between threads.
// (The limit applies when the runtime starts, so only where this test runs first in its
// process, as it does under CTest.)
void limit_threads() { brel_base::runtime::set_thread_limit(4); }

TEST(CrashTable, LocalMutableStore) {
  limit_threads();
  run_table(MutableStoreUnderTest());
}
TEST(CrashTable, LocalImmutableStore) {
  limit_threads();
  run_table(ImmutableStoreUnderTest());
}

}  // namespace

}  // namespace crash_consistency_test_cases
