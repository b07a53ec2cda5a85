// Blocking operations through the C interface: validation, events and status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "brel.h"

namespace {

struct Seen {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  int32_t status = -1000;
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

}  // namespace

TEST(OperationExports, AnOperationWithoutBodyRunsTheFrameAndReportsNotImplemented) {
  Seen seen;
  BrelGlobals globals{};
  const char* paths[] = {"a.txt"};
  BrelText texts[] = {{paths[0], 5}};
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{texts, 1};
  int32_t status = brel_file_stage(&globals, &args, BrelCallback{&seen, &record});
  EXPECT_EQ(status, -1);
  EXPECT_EQ(seen.status, -1);
  EXPECT_EQ(seen.message, "operation not implemented yet: brel_file_stage");
  ASSERT_FALSE(seen.kinds.empty());
  EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
}

TEST(OperationExports, InvalidTextOfAnArrayIsNamedByIndex) {
  Seen seen;
  BrelGlobals globals{};
  const char bad[] = "x\xc3";
  BrelText texts[] = {{"a", 1}, {"b", 1}, {"c", 1}, {bad, 2}};
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{texts, 4};
  int32_t status = brel_file_stage(&globals, &args, BrelCallback{&seen, &record});
  EXPECT_EQ(status, 3);
  EXPECT_EQ(seen.message, "invalid arguments: paths[3] is not valid UTF-8");
}

TEST(OperationExports, RecordWithoutFieldsMayBeNullAndCallbackMayBeAbsent) {
  BrelGlobals globals{};
  EXPECT_EQ(brel_layer_list(&globals, nullptr, BrelCallback{nullptr, nullptr}), -1);
}

// After shutdown every blocking operation returns 193 without reading its records; the
// callback gets "complete" then "end" on the calling thread. Runs in a child process,
// since shutdown cannot be undone.
TEST(OperationExports, AfterShutdownEveryCallReturnsShutDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = brel_shutdown() == 0;
        Seen seen;
        // Null records: neither is read on this path.
        ok = ok && brel_file_stage(nullptr, nullptr, BrelCallback{&seen, &record}) == 193;
        ok = ok && seen.status == 193 && seen.kinds.size() == 2 && seen.kinds[1] == BREL_EVENT_END;
        ok = ok && seen.message == "Brel has been shut down";
        ok = ok && brel_lock_file_status(nullptr, nullptr, BrelCallback{nullptr, nullptr}) == 193;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A blocking call made from inside the callback cannot wait there: it is refused with 3
// instead of deadlocking the thread that delivers the events.
TEST(OperationExports, CallFromInsideTheCallbackIsRefused) {
  struct Inner {
    int32_t status = -1000;
  } inner;
  auto callback = [](const BrelEvent* event, void* context) {
    if (event->kind != BREL_EVENT_COMPLETE) return;
    BrelGlobals globals{};
    static_cast<Inner*>(context)->status = brel_layer_list(&globals, nullptr, BrelCallback{nullptr, nullptr});
  };
  BrelGlobals globals{};
  EXPECT_EQ(brel_layer_list(&globals, nullptr, BrelCallback{&inner, callback}), -1);
  EXPECT_EQ(inner.status, 3);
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
  BrelGlobals globals{};
  brel_layer_list(&globals, nullptr, BrelCallback{&seen, callback});
  ASSERT_GE(seen.kinds.size(), 2u);
  for (auto kind : seen.kinds) EXPECT_LE(kind, 232u);
  EXPECT_EQ(seen.kinds[seen.kinds.size() - 2], BREL_EVENT_COMPLETE);
  EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
  EXPECT_EQ(brel_event_type(nullptr), UINT32_MAX);
}
