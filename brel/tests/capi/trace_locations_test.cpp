// The trace of every failure a call reports before its operation runs names places in
// the library's sources: each location is a file of the source tree and a line of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brel.h"
#include "host.h"

using host::Scratch;
using host::text;

namespace {

// Empty when the location names a line of a file of the source tree; else what is wrong.
// Paths are relative to the source tree.
std::string check_location(const host::TraceLocation& l) {
  const std::string where = l.file + ":" + std::to_string(l.line) + ":" + std::to_string(l.column);
  std::ifstream in(host::source_dir() + "/" + l.file);
  if (!in) return where + ": no such file in the source tree";
  uint32_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  if (l.line == 0 || l.line > lines) return where + ": the file has " + std::to_string(lines) + " lines";
  if (l.column == 0) return where + ": no column";
  return {};
}

}  // namespace

TEST(TraceLocations, RefusedCallsPointIntoTheSources) {
  const std::string repo = Scratch::get().repository_text;
  const std::string no_repo = Scratch::get().root_text;
  const char bad[] = "x\xc3";
  const std::string me = "me";
  const std::string token = "tok";
  const std::string main_branch = "main";
  struct Case {
    const char* name;
    bool async;
    const std::string* repository;
    bool bad_text;
    bool identity_with_token;
    int32_t status;
  };
  const Case cases[] = {
      {"text that is not UTF-8", false, &repo, true, false, 3},
      {"identity with a token", false, &repo, false, true, 3},
      {"identity with a token, asynchronous", true, &repo, false, true, 3},
      {"no repository", false, &no_repo, false, false, 89},
  };
  std::vector<std::string> token_locations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::Events completion;
    BrelGlobals globals{};
    globals.repository_path = text(*c.repository);
    if (c.identity_with_token) {
      globals.identity = text(me);
      globals.access_token = text(token);
    }
    BrelLockFileStatusArgs args{};
    args.branch = c.bad_text ? BrelText{bad, 2} : text(main_branch);
    if (c.async) {
      brel_lock_file_status_async(&globals, &args, completion.callback());
    } else {
      brel_lock_file_status(&globals, &args, completion.callback());
    }
    ASSERT_TRUE(completion.wait_end());
    EXPECT_EQ(completion.status, c.status);
    ASSERT_EQ(completion.trace.size(), 1u);
    EXPECT_EQ(check_location(completion.trace[0]), "");
    if (c.identity_with_token) {
      token_locations.push_back(completion.trace[0].file + ":" + std::to_string(completion.trace[0].line));
    }
  }
  // The blocking and the asynchronous frame each name their own place.
  ASSERT_EQ(token_locations.size(), 2u);
  EXPECT_NE(token_locations[0], token_locations[1]);
}

// After shutdown; in a child process, since shutdown cannot be undone.
TEST(TraceLocations, ShutDownPointsIntoTheSources) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = brel_shutdown() == 0;
        host::Events completion;
        ok = ok && brel_lock_file_status(nullptr, nullptr, completion.callback()) == 193;
        ok = ok && completion.trace.size() == 1 && check_location(completion.trace[0]).empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
