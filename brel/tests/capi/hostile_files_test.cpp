// A host meets files written by strangers: a configuration nested without end, ignore
// rules built to explode, binary metadata values naming pipes and links, and configuration
// files whose lock another process keeps. Every call comes back, with an error where the
// input is refused.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brel.h"
#include "host.h"

namespace hostile_files_test_cases {

namespace {

namespace fs = std::filesystem;
using host::Scratch;
using host::text;
using Clock = std::chrono::steady_clock;

struct Recorder {
  host::Events events;
  std::mutex mutex;
  std::vector<std::string> files;  // status file events
  std::vector<std::string> trace;  // context messages of the failure

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Recorder*>(context);
    {
      std::lock_guard lock(self->mutex);
      if (event->kind == BREL_EVENT_REPOSITORY_STATUS_FILE) {
        const auto& p = event->data.repository_status_file.path;
        self->files.emplace_back(p.ptr, p.len);
      } else if (event->kind == BREL_EVENT_COMPLETE) {
        const auto& d = event->data.complete.detail;
        for (uint64_t i = 0; i < d.trace_locations_len; ++i) {
          const auto& l = d.trace_locations[i];
          if (l.context != nullptr) self->trace.emplace_back(l.context, l.context_len);
        }
      }
    }
    host::Events::record(event, &self->events);
  }
  BrelCallback callback() { return BrelCallback{this, &Recorder::record}; }
  bool trace_has(const std::string& message) {
    std::lock_guard lock(mutex);
    return std::find(trace.begin(), trace.end(), message) != trace.end();
  }
};

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A repository created offline in a folder of its own.
struct Repo {
  fs::path root;
  std::string root_text;

  explicit Repo(const std::string& name) {
    root = Scratch::get().root / "hostile" / name;
    fs::create_directories(root);
    root_text = root.string();
    const std::string url = "hostile-" + name;
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.offline = 1;
    BrelRepositoryCreateArgs args{};
    args.repository_url = text(url);
    args.use_shared_store = 2;
    Recorder made;
    EXPECT_EQ(brel_repository_create(&g, &args, made.callback()), 0) << made.events.message;
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.local = 1;
    return g;
  }
  int32_t scan(Recorder& r) const {
    BrelRepositoryStatusArgs args{};
    args.scan = 1;
    const BrelGlobals g = globals();
    return brel_repository_status(&g, &args, r.callback());
  }
};

std::string repeated(const std::string& unit, std::size_t times, const std::string& tail = {}) {
  std::string out;
  out.reserve(unit.size() * times + tail.size());
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out + tail;
}

// A dotted key or a table header of 20,000 parts (about 40 KB) used to recurse the host's
// stack away; now the reader refuses it, for the repository's config and the user's.
TEST(HostileConfig, DeepKeysAndHeadersAreRefused) {
  const std::string deep_key = repeated("a.", 20000, "a = 1\n");
  const std::string deep_header = "[" + repeated("a.", 20000, "a") + "]\n";
  const std::string deep_array_tables = repeated("[[a]]\n", 1) + "[" + repeated("a.", 200, "a") + "]\n";
  const std::string deep_inline = "a = " + repeated("{b = ", 200, "1") + repeated("}", 200) + "\n";
  const std::string cases[] = {deep_key, deep_header, deep_array_tables, deep_inline};
  Repo repo("config");
  for (const std::string& toml : cases) {
    SCOPED_TRACE(toml.substr(0, 40));
    write(repo.root / ".brel" / "config.toml", toml);
    Recorder r;
    EXPECT_NE(repo.scan(r), 0);
    EXPECT_NE(r.events.message.find("nested too deeply"), std::string::npos) << r.events.message;
  }

  const fs::path global = Scratch::get().global / "config" / "config.toml";
  write(global, deep_header);
  Recorder info;
  BrelGlobals g{};
  BrelSharedStoreInfoArgs args{};
  EXPECT_NE(brel_shared_store_info(&g, &args, info.callback()), 0);
  EXPECT_NE(info.events.message.find("nested too deeply"), std::string::npos) << info.events.message;
  fs::remove(global);
}

// Brace groups expand at most ten levels over the whole pattern: a chain of single-choice
// groups used to recurse (and copy the line) once per group. Past the limit the rule matches
// nothing; within it, it matches as written.
TEST(HostileIgnoreRules, BraceChainsAreBoundedOverTheWholePattern) {
  Repo repo("braces");
  const std::string name = repeated("a", 12);
  write(repo.root / (name + ".txt"), "x");
  struct Case {
    std::string line;
    bool ignored;
  };
  const Case cases[] = {
      // (A pattern without a wildcard is compared as it is written.)
      {repeated("{a}", 10, "aa*"), true},
      {repeated("{a}", 11, "a*"), false},
      {repeated("{a,b}", 10, "aa*"), true},
      // About 60 KB in one line: refused at once instead of taking the host's memory.
      {repeated("{a}", 20000, "*"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    write(repo.root / ".brelignore", c.line + "\n");
    Recorder r;
    ASSERT_EQ(repo.scan(r), 0) << r.events.message;
    std::lock_guard lock(r.mutex);
    const bool listed = std::find(r.files.begin(), r.files.end(), name + ".txt") != r.files.end();
    EXPECT_EQ(listed, !c.ignored);
  }
}

// An ignore file is read up to its bound (64 KiB); the rules past it are left out. A file of
// brace rules built to multiply costs memory in proportion to the file, and a scan of a few
// hundred files stays quick.
TEST(HostileIgnoreRules, RuleFilesAreBounded) {
  Repo repo("rule-list");
  for (int i = 0; i < 200; ++i) write(repo.root / "d" / ("f" + std::to_string(i) + ".txt"), "x");
  write(repo.root / "late.txt", "x");
  // Each line expands to 1,024 alternatives.
  const std::string exploding = repeated("{x,y}", 10, "-*.bin\n");
  std::string rules = repeated(exploding, (70 << 10) / exploding.size());
  rules += "late.txt\n";
  ASSERT_GT(rules.size(), std::size_t{64} << 10);
  write(repo.root / ".brelignore", rules);
  Recorder r;
  const auto start = Clock::now();
  ASSERT_EQ(repo.scan(r), 0) << r.events.message;
  const auto took = Clock::now() - start;
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(std::count_if(r.files.begin(), r.files.end(), [](const std::string& f) { return f.starts_with("d/"); }),
            200);
  EXPECT_NE(std::find(r.files.begin(), r.files.end(), "late.txt"), r.files.end()) << "a rule past the bound applied";
  EXPECT_LT(took, std::chrono::seconds(60)) << "the bound is for a scan that never ends, not a speed target";
}

// Binary metadata values (kind 255) name files. A pipe used to hold the call forever, a
// symbolic link was followed and a relative name was taken from the process's directory;
// now only a regular file is read, without waiting, and a relative name is the call's.
// Without a server the set then stops at publishing (111), which shows that the file step
// passed.
TEST(HostileMetadataValues, OnlyRegularFilesNamedFromTheCallsDirectory) {
  Repo repo("metadata");
  write(repo.root / "sub" / "payload.bin", "payload");
  fs::create_symlink(repo.root / "sub" / "payload.bin", repo.root / "sub" / "link");
  ASSERT_EQ(::mkfifo((repo.root / "sub" / "pipe").c_str(), 0600), 0);
  const std::string sub = (repo.root / "sub").string();
  struct Case {
    std::string value;
    int32_t status;
    const char* frame;
  };
  const Case cases[] = {
      {"payload.bin", 111, nullptr},
      {(repo.root / "sub" / "payload.bin").string(), 111, nullptr},
      {"link", -1, "reading binary metadata file"},
      {"pipe", -1, "reading binary metadata file"},
      {"missing", -1, "reading binary metadata file"},
  };
  // Should the pipe be opened blocking after all, a late writer lets the call go on so
  // that the test fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done) return;
    const int fd = ::open((repo.root / "sub" / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)::write(fd, "x", 1);
      ::close(fd);
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string key = "file";
    BrelText keys[] = {text(key)};
    BrelText values[] = {text(c.value)};
    uint32_t formats[] = {255};
    BrelRepositoryMetadataSetArgs args{};
    args.keys = BrelTextArray{keys, 1};
    args.values = BrelTextArray{values, 1};
    args.formats = BrelMetadataTypeArray{formats, 1};
    BrelGlobals g = repo.globals();
    g.working_directory = text(sub);
    Recorder r;
    const auto start = Clock::now();
    EXPECT_EQ(brel_repository_metadata_set(&g, &args, r.callback()), c.status) << r.events.message;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    if (c.frame != nullptr) {
      EXPECT_TRUE(r.trace_has(c.frame)) << r.events.message;
    }
  }
  done = true;
  writer.join();
}

// Holds "<file>.lock" the way the library's own lock does, from a thread of the test.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const fs::path& file) {
    fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
  }
};

int32_t create_shared_store(const fs::path& place, Recorder& r) {
  const std::string url = "brels://host:4321/team/locked/";
  const std::string path = place.string();
  BrelGlobals g{};
  g.force = 1;
  g.offline = 1;
  BrelSharedStoreCreateArgs args{};
  args.remote_url = text(url);
  args.path = text(path);
  return brel_shared_store_create(&g, &args, r.callback());
}

// A configuration save waits for the file's lock while another holds it, and gives up with
// a clear error after its bound (10 seconds) instead of waiting forever. A shared store's
// creation saves "shared_store.toml" and the registry of stores, both through the locked
// save; the registry's lock is the one a test can hold across the call (the forced creation
// removes the store's folder, lock file included).
TEST(HostileConfigLock, SavesWaitForTheLockWithinABound) {
  const fs::path place = Scratch::get().root / "hostile" / "locked_store";
  const fs::path registry = Scratch::get().global / "data" / "stores" / "registry.toml";
  {
    Recorder r;
    ASSERT_EQ(create_shared_store(place, r), 0) << r.events.message;
  }
  ASSERT_TRUE(fs::exists(registry));
  {
    // Held for a while: the save waits for it, then writes.
    HeldLock held(registry);
    Clock::time_point released;
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      released = Clock::now();
      held.release();
    });
    Recorder r;
    const int32_t status = create_shared_store(place, r);
    const auto ended = Clock::now();
    releaser.join();
    EXPECT_EQ(status, 0) << r.events.message;
    EXPECT_GE(ended, released) << "the save did not wait for the lock";
  }
  {
    // Held throughout: the call fails after the bound and names the lock.
    HeldLock held(registry);
    Recorder r;
    const auto start = Clock::now();
    EXPECT_NE(create_shared_store(place, r), 0);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE(r.events.message.find("Gave up waiting for lock file"), std::string::npos) << r.events.message;
  }
}

}  // namespace

}  // namespace hostile_files_test_cases
