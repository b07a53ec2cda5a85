// A host of the C interface: blocking and asynchronous operations through validation,
// the repository hand-off, a body with its events, and the status paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

using host::Events;
using host::Scratch;
using host::text;

namespace {

// The path must outlive the call.
BrelGlobals in_repository(const std::string& path) {
  BrelGlobals globals{};
  globals.repository_path = text(path);
  return globals;
}

}  // namespace

TEST(HostCall, StatusPaths) {
  const std::string repo = Scratch::get().repository_text;
  const std::string no_repo = Scratch::get().root_text;
  const char bad[] = "x\xc3";
  BrelText paths[] = {{"a", 1}, {"b", 1}, {bad, 2}};

  // 3: a bad argument text, named by its index; nothing else runs.
  {
    Events events;
    BrelGlobals globals = in_repository(repo);
    BrelFileUnstageArgs args{};
    args.paths = BrelTextArray{paths, 3};
    EXPECT_EQ(brel_file_unstage(&globals, &args, events.callback()), 3);
    EXPECT_EQ(events.message, "invalid arguments: paths[2] is not valid UTF-8");
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  }
  // 89: a path that holds no repository, reported with its absolute form.
  {
    Events events;
    BrelGlobals globals{};
    globals.working_directory = text(no_repo);
    const std::string dot = ".";
    globals.repository_path = text(dot);
    BrelFileUnstageArgs args{};
    EXPECT_EQ(brel_file_unstage(&globals, &args, events.callback()), 89);
    EXPECT_EQ(events.status, 89);
    EXPECT_EQ(events.message, "Repository not found: " + no_repo);
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  }
  // -1: a repository, and an operation whose body is not built yet.
  {
    Events events;
    BrelGlobals globals = in_repository(repo);
    BrelFileUnstageArgs args{};
    args.paths = BrelTextArray{paths, 2};
    EXPECT_EQ(brel_file_unstage(&globals, &args, events.callback()), -1);
    EXPECT_EQ(events.message, "operation not implemented yet: brel_file_unstage");
  }
  // 0: a body that runs and reports its log records as events.
  {
    BrelLogConfig log{};
    ASSERT_EQ(brel_log_configure(&log), 0);
    Events events;
    BrelGlobals globals{};
    BrelServiceSetUseAutomaticallyArgs args{};
    args.enabled = 0;
    EXPECT_EQ(brel_service_set_use_automatically(&globals, &args, events.callback()), 0);
    EXPECT_EQ(events.status, 0);
    ASSERT_EQ(events.kinds.back(), BREL_EVENT_END);
    EXPECT_EQ(events.kinds[events.kinds.size() - 2], BREL_EVENT_COMPLETE);
    EXPECT_NE(std::find(events.logs.begin(), events.logs.end(),
                        "Brel commands will be carried out in the process that runs them"),
              events.logs.end());
  }
}

// 3: a text given as a null pointer with a non-zero length is refused by name, wherever it
// sits, before anything reads it.
TEST(HostCall, NullTextWithLengthIsRefused) {
  const std::string repo = Scratch::get().repository_text;
  const BrelText null_text{nullptr, 7};
  BrelText paths[] = {{"a", 1}, null_text};
  struct Case {
    const char* name;
    std::function<int32_t(Events&)> call;
    std::string message;
  };
  const Case cases[] = {
      {"globals path",
       [&](Events& e) {
         BrelGlobals globals{};
         globals.repository_path = null_text;
         BrelFileUnstageArgs args{};
         return brel_file_unstage(&globals, &args, e.callback());
       },
       "invalid arguments: globals.repository_path is not valid UTF-8"},
      {"globals token",
       [&](Events& e) {
         BrelGlobals globals = in_repository(repo);
         globals.access_token = null_text;
         BrelFileUnstageArgs args{};
         return brel_file_unstage(&globals, &args, e.callback());
       },
       "invalid arguments: globals.access_token is not valid UTF-8"},
      {"array item",
       [&](Events& e) {
         BrelGlobals globals = in_repository(repo);
         BrelFileStageArgs args{};
         args.paths = BrelTextArray{paths, 2};
         return brel_file_stage(&globals, &args, e.callback());
       },
       "invalid arguments: paths[1] is not valid UTF-8"},
      {"argument field",
       [&](Events& e) {
         BrelGlobals globals = in_repository(repo);
         BrelRevisionCommitArgs args{};
         args.message = null_text;
         return brel_revision_commit(&globals, &args, e.callback());
       },
       "invalid arguments: message is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    EXPECT_EQ(c.call(events), 3);
    EXPECT_EQ(events.message, c.message);
  }
  BrelLogConfig log{};
  log.file_prefix = null_text;
  EXPECT_EQ(brel_log_configure(&log), 3);
}

// 193: after shutdown every form of every operation reports the shut-down without
// reading its records, before the function returns. Runs in a child process, since
// shutdown cannot be undone.
TEST(HostCall, AfterShutdownEveryCallReportsShutDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = brel_shutdown() == 0;
        Events blocking;
        ok = ok && brel_file_unstage(nullptr, nullptr, blocking.callback()) == 193;
        ok = ok && blocking.status == 193 && blocking.kinds.size() == 2 && blocking.kinds[1] == BREL_EVENT_END;
        ok = ok && blocking.message == "Brel has been shut down";
        Events async;
        brel_file_unstage_async(nullptr, nullptr, async.callback());
        ok = ok && async.status == 193 && async.kinds.size() == 2 && async.kinds[1] == BREL_EVENT_END;
        ok = ok && brel_lock_file_status(nullptr, nullptr, BrelCallback{nullptr, nullptr}) == 193;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostCall, AsynchronousTwinsCompleteThroughTheCallback) {
  const std::string repo = Scratch::get().repository_text;
  struct Case {
    const char* name;
    std::string repository;
    const char* identity;
    int32_t status;
    std::string message;
  };
  const Case cases[] = {
      {"no body yet", repo, "", -1, "operation not implemented yet: brel_lock_file_status"},
      {"no repository", Scratch::get().root_text, "", 89, "Repository not found: " + Scratch::get().root_text},
      {"identity with a token", repo, "me", 3,
       "invalid arguments: the access token already names the identity it acts as; do not also pass an identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    {
      // Freed right after the call returns: the operation works on its own copies.
      auto globals = std::make_unique<BrelGlobals>(in_repository(c.repository));
      std::string identity = c.identity;
      std::string token = "tok";
      if (!identity.empty()) {
        globals->identity = text(identity);
        globals->access_token = text(token);
      }
      auto branch = std::make_unique<std::string>("main");
      BrelLockFileStatusArgs args{};
      args.branch = text(*branch);
      brel_lock_file_status_async(globals.get(), &args, events.callback());
    }
    ASSERT_TRUE(events.wait_end());
    EXPECT_EQ(events.status, c.status);
    EXPECT_EQ(events.message, c.message);
  }
}

TEST(HostCall, RecordWithoutFieldsMayBeNullAndCallbackMayBeAbsent) {
  BrelGlobals globals = in_repository(Scratch::get().repository_text);
  EXPECT_EQ(brel_layer_list(&globals, nullptr, BrelCallback{nullptr, nullptr}), -1);
}

// A blocking call made from inside the callback cannot wait there: it is refused with 3
// instead of deadlocking the thread that delivers the events. The asynchronous form may
// be called there.
TEST(HostCall, CallsFromInsideTheCallback) {
  struct Inner {
    std::string repo;
    int32_t status = -1000;
    Events async;
  } inner;
  inner.repo = Scratch::get().repository_text;
  auto callback = [](const BrelEvent* event, void* context) {
    if (event->kind != BREL_EVENT_COMPLETE) return;
    auto* in = static_cast<Inner*>(context);
    BrelGlobals globals = in_repository(in->repo);
    in->status = brel_layer_list(&globals, nullptr, BrelCallback{nullptr, nullptr});
    brel_layer_list_async(&globals, nullptr, in->async.callback());
  };
  BrelGlobals globals = in_repository(inner.repo);
  EXPECT_EQ(brel_layer_list(&globals, nullptr, BrelCallback{&inner, callback}), -1);
  EXPECT_EQ(inner.status, 3);
  ASSERT_TRUE(inner.async.wait_end());
  EXPECT_EQ(inner.async.status, -1);
}

TEST(EventTypeExport, ReadsTheKindOfEveryEventOfACall) {
  struct Kinds {
    std::mutex mutex;
    std::vector<uint32_t> kinds;
  } seen;
  auto callback = [](const BrelEvent* event, void* context) {
    auto* k = static_cast<Kinds*>(context);
    std::lock_guard lock(k->mutex);
    k->kinds.push_back(brel_event_type(event));
  };
  BrelGlobals globals = in_repository(Scratch::get().repository_text);
  brel_layer_list(&globals, nullptr, BrelCallback{&seen, callback});
  ASSERT_GE(seen.kinds.size(), 2u);
  EXPECT_EQ(seen.kinds[seen.kinds.size() - 2], BREL_EVENT_COMPLETE);
  EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
  EXPECT_EQ(brel_event_type(nullptr), UINT32_MAX);
}

namespace {

// The operations whose bodies are not built yet, as the README lists them between its
// markers: one bullet per family, "`brel_<family>_`: `op`, `op`, ...".
std::set<std::string> readme_not_implemented() {
  std::ifstream in(host::source_dir() + "/README.md");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string readme = buffer.str();
  const auto start = readme.find("<!-- not-implemented-operations -->");
  const auto end = readme.find("<!-- /not-implemented-operations -->");
  std::set<std::string> names;
  if (start == std::string::npos || end == std::string::npos) return names;
  std::istringstream lines(readme.substr(start, end - start));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("- `brel_", 0) != 0) continue;
    const auto family_end = line.find("`: ");
    if (family_end == std::string::npos) continue;
    const std::string family = line.substr(3, family_end - 3);
    // Every further `name` of the line is an operation of the family.
    for (auto open = line.find('`', family_end + 3); open != std::string::npos;) {
      const auto close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      names.insert(family + line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return names;
}

template <typename Args>
bool answers_not_implemented(int32_t (*operation)(const BrelGlobals*, const Args*, BrelCallback), const char* name) {
  Events events;
  BrelGlobals globals = in_repository(Scratch::get().repository_text);
  static const Args args{};
  operation(&globals, &args, events.callback());
  return events.message == std::string("operation not implemented yet: ") + name;
}

}  // namespace

// Shrinks as bodies land; the README's list must follow.
TEST(NotYetImplemented, MatchesTheReadmeList) {
  std::set<std::string> answering;
#define BREL_OPERATION(name, Args) \
  if (answers_not_implemented<Args>(&name, #name)) answering.insert(#name);
#include "../../operation_list.h"
#undef BREL_OPERATION
  const auto listed = readme_not_implemented();
  std::vector<std::string> unlisted, stale;
  for (const auto& n : answering)
    if (!listed.count(n)) unlisted.push_back(n);
  for (const auto& n : listed)
    if (!answering.count(n)) stale.push_back(n);
  EXPECT_TRUE(unlisted.empty()) << "not implemented but missing from the README: " << ::testing::PrintToString(unlisted);
  EXPECT_TRUE(stale.empty()) << "listed in the README but implemented: " << ::testing::PrintToString(stale);
  std::printf("operations without a body: %zu of 143\n", answering.size());
}
