#include "brel/call_delegation/blocking.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "brel/events.h"

namespace cd = brel::call_delegation;

namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::uint32_t> kinds;
  std::int32_t status = 0;
  std::string message;
};

void record(const BrelEvent* event, void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard lock(seen->mutex);
  seen->kinds.push_back(event->kind);
  if (event->kind == BREL_EVENT_COMPLETE) {
    seen->status = event->data.complete.status;
    const auto& d = event->data.complete.detail;
    if (d.message != nullptr) seen->message.assign(d.message, d.message_len);
  }
}

BrelText text(const char* s) { return BrelText{s, std::strlen(s)}; }

}  // namespace

TEST(BlockingCall, RunsTheBodyAndCompletesWithItsStatus) {
  struct Case {
    const char* name;
    bool with_callback;
  };
  for (const Case c : {Case{"callback", true}, Case{"no callback", false}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    BrelGlobals globals{};
    BrelLayerListArgs* args = nullptr;  // a record without fields is never read
    bool ran = false;
    auto status = cd::call_blocking(&globals, args, &seen, c.with_callback ? &record : nullptr,
                                    [&](auto, const BrelLayerListArgs*) -> cd::BodyResult {
                                      ran = true;
                                      co_return cd::not_available_detail("brel_layer_list");
                                    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(status, -1);
    if (c.with_callback) {
      ASSERT_GE(seen.kinds.size(), 2u);
      EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
      EXPECT_EQ(seen.status, -1);
      EXPECT_EQ(seen.message, "operation not implemented yet: brel_layer_list");
    } else {
      EXPECT_TRUE(seen.kinds.empty());
    }
  }
}

TEST(BlockingCall, InvalidTextsStopBeforeTheBody) {
  const char bad[] = "a\xff";
  struct Case {
    const char* name;
    bool bad_globals;
    const char* message;
  };
  for (const Case c : {Case{"argument", false, "invalid arguments: branch is not valid UTF-8"},
                       Case{"globals first", true, "invalid arguments: globals.working_directory is not valid UTF-8"}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    BrelGlobals globals{};
    if (c.bad_globals) globals.working_directory = BrelText{bad, 2};
    BrelLockFileStatusArgs args{};
    args.branch = BrelText{bad, 2};
    bool ran = false;
    auto status = cd::call_blocking(&globals, &args, &seen, &record,
                                    [&](auto, const BrelLockFileStatusArgs*) -> cd::BodyResult {
                                      ran = true;
                                      co_return brel_error_set::success_error_detail();
                                    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(seen.status, 3);
    EXPECT_EQ(seen.message, c.message);
    ASSERT_FALSE(seen.kinds.empty());
    EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
  }
}

TEST(BlockingCall, SuccessfulBodyReturnsZero) {
  BrelGlobals globals{};
  BrelLockFileStatusArgs args{};
  args.branch = text("main");
  std::string branch_seen;
  auto status = cd::call_blocking(&globals, &args, nullptr, nullptr,
                                  [&](auto, const BrelLockFileStatusArgs* a) -> cd::BodyResult {
                                    branch_seen.assign(a->branch.ptr, a->branch.len);
                                    co_return brel_error_set::success_error_detail();
                                  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(branch_seen, "main");
}

TEST(BlockingCall, RefusedOnARuntimeThread) {
  BrelGlobals globals{};
  std::int32_t inner = -100;
  auto status = cd::call_blocking(&globals, static_cast<BrelLayerListArgs*>(nullptr), nullptr, nullptr,
                                  [&](auto, const BrelLayerListArgs*) -> cd::BodyResult {
                                    inner = cd::call_blocking(&globals, static_cast<BrelLayerListArgs*>(nullptr),
                                                              nullptr, nullptr,
                                                              [](auto, const BrelLayerListArgs*) -> cd::BodyResult {
                                                                co_return brel_error_set::success_error_detail();
                                                              });
                                    co_return brel_error_set::success_error_detail();
                                  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(inner, 3);
}
