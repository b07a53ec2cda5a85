// A host runs the repository family's maintenance calls: flush, release and garbage
// collection. Each call's events reach the host before the blocking call returns, its
// status is the complete event's, repository paths with a NUL byte are refused, and the
// stores of a finished call stay open for as long as the call asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brel.h"
#include "host.h"

namespace repository_maintenance_test_cases {

using host::Events;
using host::Scratch;
using host::text;

namespace fs = std::filesystem;

// A repository the opening accepts: ".brel" with its 16-byte "id" and, when given, a
// "config.toml".
std::string make_repository(const std::string& name, const std::string& config = {}) {
  const fs::path tree = Scratch::get().root / "maintenance" / name;
  fs::create_directories(tree / ".brel");
  {
    std::ofstream id(tree / ".brel" / "id", std::ios::binary);
    const char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    id.write(bytes, sizeof bytes);
  }
  if (!config.empty()) std::ofstream(tree / ".brel" / "config.toml") << config;
  return tree.string();
}

using Call = std::function<int32_t(const BrelGlobals&, BrelCallback)>;
int32_t flush(const BrelGlobals& g, BrelCallback cb) {
  BrelRepositoryFlushArgs args{};
  return brel_repository_flush(&g, &args, cb);
}
int32_t release(const BrelGlobals& g, BrelCallback cb) {
  BrelRepositoryReleaseArgs args{};
  return brel_repository_release(&g, &args, cb);
}
int32_t gc(const BrelGlobals& g, BrelCallback cb) {
  BrelRepositoryGcArgs args{};
  return brel_repository_gc(&g, &args, cb);
}

bool has_log(const Events& events, const std::string& text) {
  return std::any_of(events.logs.begin(), events.logs.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Everything the host saw, checked the moment the blocking call returned: the last two
// events are exactly one complete and one end, and the status is the complete event's.
void expect_finished_stream(Events& events, int32_t status, const std::string& what) {
  std::lock_guard lock(events.mutex);
  ASSERT_GE(events.kinds.size(), 2u) << what;
  EXPECT_EQ(events.kinds.back(), BREL_EVENT_END) << what;
  EXPECT_EQ(events.kinds[events.kinds.size() - 2], BREL_EVENT_COMPLETE) << what;
  EXPECT_EQ(std::count(events.kinds.begin(), events.kinds.end(), uint32_t{BREL_EVENT_COMPLETE}), 1) << what;
  EXPECT_EQ(std::count(events.kinds.begin(), events.kinds.end(), uint32_t{BREL_EVENT_END}), 1) << what;
  EXPECT_EQ(events.status, status) << what;
}

TEST(RepositoryMaintenance, EveryCallEndsItsStreamBeforeItReturns) {
  const std::string repository = make_repository("stream");
  const std::string no_repository = (Scratch::get().root / "maintenance").string();
  struct Case {
    const char* name;
    Call call;
    std::string path;
    int32_t status;
    std::string message;
  };
  const Case cases[] = {
      {"flush", flush, repository, 0, ""},
      {"release", release, repository, 0, ""},
      {"release of a path never opened", release, no_repository + "/never", 0, ""},
      {"gc", gc, repository, 0, ""},
      {"gc without a dot directory", gc, no_repository, 89, "Repository not found: " + no_repository},
      // Flush and release do not look for a repository.
      {"flush without a dot directory", flush, no_repository, 0, ""},
  };
  for (const auto& c : cases) {
    Events events;
    BrelGlobals globals{};
    globals.repository_path = text(c.path);
    const int32_t status = c.call(globals, events.callback());
    EXPECT_EQ(status, c.status) << c.name;
    expect_finished_stream(events, status, c.name);
    EXPECT_EQ(events.message, c.message) << c.name;
  }
}

TEST(RepositoryMaintenance, AFailedOpenIsTheCallsResult) {
  // A dot directory without its id file: the open fails, and the host still gets the
  // complete event (with the failure) and the end event before the call returns.
  const fs::path tree = Scratch::get().root / "maintenance" / "no-id";
  fs::create_directories(tree / ".brel");
  const std::string path = tree.string();
  Events events;
  BrelGlobals globals{};
  globals.repository_path = text(path);
  const int32_t status = gc(globals, events.callback());
  EXPECT_NE(status, 0);
  expect_finished_stream(events, status, "open failure");
  EXPECT_NE(events.message.find("Repository not found"), std::string::npos) << events.message;
}

TEST(RepositoryMaintenance, PathsWithANulByteAreRefused) {
  // The system would act on the part before the NUL: another directory than the host named.
  const std::string repository = make_repository("nul");
  const std::string with_nul = repository + std::string("\0/elsewhere", 11);
  struct Case {
    const char* name;
    BrelText BrelGlobals::*field;
    std::string message;
  };
  const Case cases[] = {
      {"repository_path", &BrelGlobals::repository_path,
       "invalid arguments: globals.repository_path holds a NUL byte"},
      {"working_directory", &BrelGlobals::working_directory,
       "invalid arguments: globals.working_directory holds a NUL byte"},
  };
  for (const auto& c : cases) {
    for (const auto& [operation, call] : {std::pair<const char*, Call>{"gc", gc}, {"release", release}}) {
      Events events;
      BrelGlobals globals{};
      globals.repository_path = text(repository);
      globals.*c.field = text(with_nul);
      EXPECT_EQ(call(globals, events.callback()), 3) << c.name << " " << operation;
      EXPECT_EQ(events.message, c.message) << c.name << " " << operation;
      expect_finished_stream(events, 3, c.name);
    }
  }
}

TEST(RepositoryMaintenance, GcWithoutStoreLimitsOnlyReadsTheConfiguration) {
  const std::string configs[] = {"", "[store]\nverify_write = false\n"};
  int n = 0;
  for (const auto& config : configs) {
    const std::string repository = make_repository("no-limits-" + std::to_string(n++), config);
    Events events;
    BrelGlobals globals{};
    globals.repository_path = text(repository);
    EXPECT_EQ(gc(globals, events.callback()), 0) << config;
    for (uint32_t kind : events.kinds) {
      EXPECT_TRUE(kind < BREL_EVENT_EVICTION_BEGIN || kind > BREL_EVENT_COMPACTION_END) << kind;
    }
  }
  // A configuration that cannot be read fails the call.
  const std::string broken = make_repository("broken-config", "[store\n");
  Events events;
  BrelGlobals globals{};
  globals.repository_path = text(broken);
  const int32_t status = gc(globals, events.callback());
  EXPECT_NE(status, 0);
  EXPECT_NE(events.message.find("Failed to load config file"), std::string::npos) << events.message;
}

TEST(RepositoryMaintenance, StoresStayOpenAsLongAsTheCallAsked) {
  BrelLogConfig log{};
  ASSERT_EQ(brel_log_configure(&log), 0);
  const std::string reused = "Reusing cached immutable store";
  const std::string repository = make_repository("keep-alive");
  auto run_gc = [&](uint8_t keep_alive, uint64_t seconds) {
    auto events = std::make_unique<Events>();
    BrelGlobals globals{};
    globals.repository_path = text(repository);
    globals.store_keep_alive = keep_alive;
    globals.store_keep_alive_seconds = seconds;
    EXPECT_EQ(gc(globals, events->callback()), 0);
    return events;
  };
  auto run_flush = [] {
    Events events;
    BrelGlobals globals{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flush(globals, events.callback()), 0);
    return std::chrono::steady_clock::now() - start;
  };

  // Without keep-alive the stores close once the background flush is done: the next call
  // opens them anew.
  run_gc(0, 5);
  run_flush();
  EXPECT_FALSE(has_log(*run_gc(0, 0), reused));
  run_flush();

  // 1 s: flush waits for the keep-alive too, and the stores are closed after it.
  run_gc(1, 1);
  EXPECT_GE(run_flush(), std::chrono::milliseconds(900));
  EXPECT_FALSE(has_log(*run_gc(0, 0), reused));
  run_flush();

  // 0 s stands for 10 s: after a second the stores are still open.
  run_gc(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(has_log(*run_gc(0, 0), reused));
}

TEST(RepositoryMaintenance, AReleasedRepositoryIsOpenedAgainAtOnce) {
  // The stores a keep-alive still holds are shared by the next call after a release; a
  // second store object of the same directory would wait for the first one's lock.
  BrelLogConfig log{};
  ASSERT_EQ(brel_log_configure(&log), 0);
  const std::string repository = make_repository("release-reuse");
  BrelGlobals globals{};
  globals.repository_path = text(repository);
  {
    Events events;
    BrelGlobals kept = globals;
    kept.store_keep_alive = 1;
    kept.store_keep_alive_seconds = 5;
    ASSERT_EQ(gc(kept, events.callback()), 0) << events.message;
  }
  {
    Events events;
    ASSERT_EQ(release(globals, events.callback()), 0) << events.message;
  }
  Events events;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(gc(globals, events.callback()), 0) << events.message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(has_log(events, "Reusing cached mutable store"));
}

// In a child process, which logs to a file: the store maintenance of "config.toml" runs
// once a call opened the repository with garbage collection (here a stage call, not gc),
// after the configured delay, and again after each delay; a release stops it although a
// keep-alive still holds the stores.
std::string maintenance_problems() {
  const fs::path base = Scratch::get().root / "maintenance-delay";
  const fs::path log_dir = base / "logs";
  const std::string log_dir_text = log_dir.string();
  BrelLogConfig log{};
  log.write_files = 1;
  log.file_path = text(log_dir_text);
  if (brel_log_configure(&log) != 0) return "logging not configured\n";
  const fs::path tree = base / "repo";
  fs::create_directories(tree);
  const std::string tree_text = tree.string();
  const std::string empty;
  BrelGlobals globals{};
  globals.repository_path = text(tree_text);
  globals.offline = 1;
  {
    Events events;
    BrelRepositoryCreateArgs args{};
    if (brel_repository_create(&globals, &args, events.callback()) != 0) return "create: " + events.message + "\n";
  }
  std::string config;
  {
    std::ifstream in(tree / ".brel" / "config.toml");
    config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  config = std::regex_replace(config, std::regex("compaction_delay = [0-9]+"), "compaction_delay = 1");
  config = std::regex_replace(config, std::regex("max_size = [0-9]+"), "max_size = 1");
  std::ofstream(tree / ".brel" / "config.toml") << config;

  auto compactor_lines = [&] {
    std::ifstream in(log_dir / "brel.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("Packstore compactor") != std::string::npos) ++n;
    return n;
  };
  {
    // The stores stay open after the call: only the release ends their maintenance.
    Events events;
    BrelGlobals kept = globals;
    kept.store_keep_alive = 1;
    kept.store_keep_alive_seconds = 60;
    BrelFileStageArgs args{};
    // Whatever the stage itself answers: the opening before it is what counts here.
    (void)brel_file_stage(&kept, &args, events.callback());
  }
  std::string problems;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (compactor_lines() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (compactor_lines() == 0) problems += "no compactor run within 10 s of a 1 s delay\n";

  // Released: no further run.
  {
    Events events;
    if (release(globals, events.callback()) != 0) problems += "release: " + events.message + "\n";
  }
  // A run under way when the release came ends first; then the periodic compactor, which
  // would log every second, stays quiet.
  int seen = compactor_lines();
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 40; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int now = compactor_lines();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  if (compactor_lines() != seen) problems += "the compactor ran on after the release\n";
  return problems;
}

TEST(RepositoryMaintenance, TheConfiguredCompactionDelayTakesEffectUntilRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = maintenance_problems();
        std::fprintf(stderr, "%s", problems.c_str());
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RepositoryMaintenance, EachCallWritesItsSpanLinesBeforeItCompletes) {
  BrelLogConfig log{};
  ASSERT_EQ(brel_log_configure(&log), 0);
  const std::string repository = make_repository("span");
  struct Case {
    const char* span;
    const char* arguments;
    Call call;
  };
  const Case cases[] = {{"brel::repository::flush", "BrelRepositoryFlushArgs", flush},
                        {"brel::repository::release", "BrelRepositoryReleaseArgs", release},
                        {"brel::repository::gc", "BrelRepositoryGcArgs", gc}};
  for (const auto& c : cases) {
    Events events;
    BrelGlobals globals{};
    globals.repository_path = text(repository);
    EXPECT_EQ(c.call(globals, events.callback()), 0) << c.span;
    std::vector<std::string> span_lines;
    for (const auto& line : events.logs) {
      if (line.rfind("Executing command: ", 0) == 0 || line.rfind("Command arguments: ", 0) == 0 ||
          line.rfind("Finished command: ", 0) == 0)
        span_lines.push_back(line);
    }
    ASSERT_EQ(span_lines.size(), 3u) << c.span;
    EXPECT_EQ(span_lines[0], std::string("Executing command: ") + c.span + " " + brel_version());
    EXPECT_EQ(span_lines[1], std::string("Command arguments: ") + c.arguments);
    EXPECT_TRUE(std::regex_match(span_lines[2], std::regex(std::string("Finished command: ") + c.span +
                                                           " \\([0-9]+\\.[0-9]{2}s\\)")))
        << span_lines[2];
  }
}

}  // namespace repository_maintenance_test_cases
