// Settling a call's repository.
#include "brel/call.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/test_support/temp_dir.h"

namespace call_test_cases {

namespace fs = std::filesystem;
namespace rt = brel_base::runtime;
using brel_base::test_support::TempDir;

namespace {

brel::runtime::Globals globals_for(const std::string& repository, const std::string& working) {
  BrelGlobals host{};
  host.repository_path = BrelText{repository.data(), repository.size()};
  host.working_directory = BrelText{working.data(), working.size()};
  return std::move(*brel::runtime::Globals::copy_from(host));
}

struct Outcome {
  int32_t status = 0;  // 0: the repository was accepted
  std::string repository;
  std::string context_path;
  std::vector<std::string> messages;
};

void record(const BrelEvent* event, void* context) {
  if (event->kind != BREL_EVENT_COMPLETE) return;
  const auto& d = event->data.complete.detail;
  static_cast<Outcome*>(context)->messages.emplace_back(d.message, d.message_len);
}

Outcome settle(const std::string& repository, const std::string& working) {
  Outcome outcome;
  auto task = [&]() -> asio::awaitable<void> {
    auto settled = co_await brel::call::with_repository(globals_for(repository, working),
                                                        brel::callback::box_callback(&outcome, &record));
    if (auto* status = std::get_if<std::int32_t>(&settled)) {
      outcome.status = *status;
    } else {
      auto& call = std::get<brel::call::RepositoryCall>(settled);
      outcome.repository = call.repository.string();
      outcome.context_path = std::string(call.context->globals().text(&BrelGlobals::repository_path));
    }
  };
  rt::block_on(rt::worker_handle(), task(), rt::TaskContext{});
  return outcome;
}

}  // namespace

TEST(WithRepository, SettlesTheAbsolutePathOrRefusesIt) {
  TempDir dir;
  const fs::path brel_repo = dir.path() / "a";
  const fs::path earlier_repo = dir.path() / "b";
  const fs::path plain = dir.path() / "c";
  fs::create_directories(brel_repo / ".brel");
  fs::create_directories(earlier_repo / ".yoz");
  fs::create_directories(plain);
  fs::create_directories(dir.path() / "d");
  {
    std::ofstream(dir.path() / "d" / ".brel") << "not a directory";
  }
  struct Case {
    const char* name;
    std::string repository, working;
    int32_t status;
    fs::path expected;
  };
  const Case cases[] = {
      {"absolute", brel_repo.string(), "", 0, brel_repo},
      {"empty path: the working directory", "", brel_repo.string(), 0, brel_repo},
      {"relative to the working directory", "b", dir.path().string(), 0, earlier_repo},
      {"dot and trailing separator", "./a/", dir.path().string(), 0, brel_repo},
      {"no dot directory", plain.string(), "", 89, plain},
      {"dot entry that is a file", "d", dir.path().string(), 89, dir.path() / "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = settle(c.repository, c.working);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(outcome.repository, c.expected.string());
      EXPECT_EQ(outcome.context_path, c.expected.string());
    } else {
      EXPECT_EQ(outcome.messages, (std::vector<std::string>{"Repository not found: " + c.expected.string()}));
    }
  }
}

}  // namespace call_test_cases
