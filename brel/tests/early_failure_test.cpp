#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brel/call_delegation/early_failure.h"

namespace early_failure_test_cases {

namespace {

struct Seen {
  std::uint32_t kind;
  std::int32_t status;
  std::string message;
  std::vector<std::string> trace;
  std::thread::id thread;
};

void record(const BrelEvent* event, void* context) {
  auto* seen = static_cast<std::vector<Seen>*>(context);
  Seen s{event->kind, 0, {}, {}, std::this_thread::get_id()};
  if (event->kind == BREL_EVENT_COMPLETE) {
    const auto& d = event->data.complete.detail;
    s.status = event->data.complete.status;
    EXPECT_EQ(d.error_code, 193);
    s.message.assign(d.message, d.message_len);
    for (std::uint64_t i = 0; i < d.trace_locations_len; ++i) {
      const auto& loc = d.trace_locations[i];
      EXPECT_EQ(loc.context, nullptr);
      s.trace.push_back(std::string(loc.file, loc.file_len) + ":" + std::to_string(loc.line) + ":" +
                        std::to_string(loc.column));
    }
  } else if (event->kind == BREL_EVENT_END) {
    s.status = event->data.end.status;
  }
  seen->push_back(s);
}

TEST(EarlyFailure, CompleteThenEndOnTheCallingThread) {
  std::vector<Seen> seen;
  brel::call_delegation::report_early_failure(&seen, &record);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, static_cast<std::uint32_t>(BREL_EVENT_COMPLETE));
  EXPECT_EQ(seen[0].status, 193);
  EXPECT_EQ(seen[0].message, "Brel has been shut down");
  ASSERT_EQ(seen[0].trace.size(), 1u);
  EXPECT_NE(seen[0].trace[0].find("brel/call_delegation/early_failure.cpp:"), std::string::npos) << seen[0].trace[0];
  EXPECT_EQ(seen[1].kind, static_cast<std::uint32_t>(BREL_EVENT_END));
  EXPECT_EQ(seen[1].status, 0);
  for (const auto& s : seen) EXPECT_EQ(s.thread, std::this_thread::get_id());
}

TEST(EarlyFailure, NullFunctionDeliversNothing) {
  brel::call_delegation::report_early_failure(reinterpret_cast<void*>(0x1), nullptr);
}

}  // namespace

}  // namespace early_failure_test_cases
