#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/test_support/log_capture.h"
#include "brel-base/runtime.h"
#include "brel/error_detail.h"
#include "brel/call_delegation/validate.h"
#include "brel/execution_context.h"
#include "brel/relay.h"

namespace relay_test_cases {

namespace {

namespace rt = brel_base::runtime;
namespace es = brel_error_set;
using brel::runtime::ExecutionContext;
using brel::runtime::Globals;

// Records every event the host receives.
struct Host {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint32_t> kinds;
  std::vector<std::uint64_t> numbers;  // payload of progress events
  std::set<std::thread::id> threads;
  std::int32_t status = 12345;
  std::string message;
  std::int32_t end_status = -7;

  std::atomic<bool> inside{false};
  bool overlapped = false;

  static void on_event(const BrelEvent* event, void* context) {
    auto* host = static_cast<Host*>(context);
    const bool was_inside = host->inside.exchange(true);
    std::this_thread::yield();  // widen the window in which a second call would overlap
    std::lock_guard lock(host->mutex);
    host->inside.store(false);
    if (was_inside) host->overlapped = true;
    host->kinds.push_back(event->kind);
    host->threads.insert(std::this_thread::get_id());
    if (event->kind == BREL_EVENT_PROGRESS) {
      std::uint64_t n;
      std::memcpy(&n, event->data._size, sizeof n);
      host->numbers.push_back(n);
    } else if (event->kind == BREL_EVENT_COMPLETE) {
      host->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      host->message = d.message_len == 0 ? "" : std::string(d.message, d.message_len);
    } else if (event->kind == BREL_EVENT_END) {
      host->end_status = event->data.end.status;
    }
    host->cv.notify_all();
  }

  bool wait_for_end(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return !kinds.empty() && kinds.back() == BREL_EVENT_END; });
  }
};

BrelEvent progress(std::uint64_t n) {
  BrelEvent e{};
  e.kind = BREL_EVENT_PROGRESS;
  std::memcpy(e.data._size, &n, sizeof n);
  return e;
}

std::shared_ptr<ExecutionContext> make_context(Host* host, Globals globals = Globals()) {
  brel::relay::Relay relay(brel::callback::box_callback(host, host ? &Host::on_event : nullptr));
  return ExecutionContext::make(std::move(globals), std::move(relay));
}

// Runs `events` sends and the relay's finish inside the context, blocking this thread as a
// blocking export does.
std::int32_t run_call(std::shared_ptr<ExecutionContext> context, std::uint64_t events, BrelErrorDetail result) {
  auto body = [](std::shared_ptr<ExecutionContext> ctx, std::uint64_t n,
                 BrelErrorDetail res) -> asio::awaitable<std::int32_t> {
    for (std::uint64_t i = 0; i < n; ++i) brel::runtime::send_event(progress(i));
    co_return co_await ctx->relay().finish(res);
  };
  auto task_context = ExecutionContext::as_task_context(context);
  return rt::block_on(rt::worker_handle(), body(context, events, result), task_context);
}

TEST(Relay, ThousandEventsInOrderOnAWorkerThreadThenCompleteThenEnd) {
  Host host;
  const std::int32_t status = run_call(make_context(&host), 1000, brel::error_detail::success_error_detail());
  EXPECT_EQ(status, 0);
  // Everything has been delivered before the blocking call returned.
  std::lock_guard lock(host.mutex);
  ASSERT_EQ(host.kinds.size(), 1002u);
  ASSERT_EQ(host.numbers.size(), 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(host.numbers[i], i);
  EXPECT_EQ(host.kinds[1000], static_cast<std::uint32_t>(BREL_EVENT_COMPLETE));
  EXPECT_EQ(host.kinds[1001], static_cast<std::uint32_t>(BREL_EVENT_END));
  EXPECT_EQ(host.status, 0);
  EXPECT_EQ(host.end_status, 0);
  // Worker threads only (the delivery task may resume on any of them, one at a time).
  EXPECT_EQ(host.threads.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(host.overlapped);
}

TEST(Relay, WithoutCallbackEverythingIsDropped) {
  auto context = make_context(nullptr);
  EXPECT_TRUE(context->relay().is_done());
  EXPECT_EQ(run_call(context, 10, brel::error_detail::success_error_detail()), 0);
}

TEST(Relay, FailingResultIsLoggedAndBecomesTheStatus) {
  brel_base::test_support::LogCapture log;
  Host host;
  es::Traced<es::InvalidArguments> error(es::InvalidArguments{"paths[1] is not valid UTF-8"},
                                         es::Trace::starting_with(es::Location("call_delegation", 70, 26)));
  const std::int32_t status = run_call(make_context(&host), 0, brel::error_detail::error_detail(error));
  EXPECT_EQ(status, 3);
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.status, 3);
    EXPECT_EQ(host.message, "invalid arguments: paths[1] is not valid UTF-8");
    EXPECT_EQ(host.kinds, (std::vector<std::uint32_t>{BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  }
  std::vector<brel_base::test_support::LogCapture::Record> errors;
  for (auto& r : log.records())
    if (r.level == 5) errors.push_back(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "brel_revision::relay");
  EXPECT_EQ(errors[0].message, "invalid arguments: paths[1] is not valid UTF-8\n  at call_delegation:70:26");
}

TEST(Relay, ValidationFailureOfAnyTextReportsStatusThree) {
  const std::string bad = "\xC0";
  BrelGlobals g{};
  BrelLockFileStatusArgs args{};
  args.branch = BrelText{bad.data(), bad.size()};
  auto checked = brel::call_delegation::validate(g, &args);
  ASSERT_FALSE(checked);
  Host host;
  EXPECT_EQ(run_call(make_context(&host), 0, brel::error_detail::error_detail(checked.error())), 3);
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.message, "invalid arguments: branch is not valid UTF-8");
}

TEST(Relay, AHeldSenderKeepsTheStreamOpenAfterFinish) {
  Host host;
  auto context = make_context(&host);
  auto sender = context->sender();
  ASSERT_TRUE(sender);
  EXPECT_EQ(run_call(context, 1, brel::error_detail::success_error_detail()), 0);
  sender->send(progress(77));  // a notification after the call returned
  {
    std::lock_guard lock(host.mutex);
    for (auto kind : host.kinds) EXPECT_NE(kind, static_cast<std::uint32_t>(BREL_EVENT_END));
  }
  sender.reset();
  ASSERT_TRUE(host.wait_for_end());
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.numbers, (std::vector<std::uint64_t>{0, 77}));
  EXPECT_EQ(host.kinds.back(), static_cast<std::uint32_t>(BREL_EVENT_END));
}

TEST(Relay, EventsAfterFinishAreDropped) {
  Host host;
  auto context = make_context(&host);
  EXPECT_EQ(run_call(context, 2, brel::error_detail::success_error_detail()), 0);
  context->emit(progress(5));  // nothing left to carry it; it is released
  auto keep = std::make_shared<int>(1);
  context->send_event_with_buffer(progress(6), keep);
  EXPECT_EQ(keep.use_count(), 1);
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.kinds.size(), 4u);
}

TEST(Relay, DroppingTheContextWithoutFinishStillEndsTheStream) {
  Host host;
  {
    auto context = make_context(&host);
    context->emit(progress(1));
  }
  ASSERT_TRUE(host.wait_for_end());
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.kinds, (std::vector<std::uint32_t>{BREL_EVENT_PROGRESS, BREL_EVENT_END}));
}

}  // namespace

}  // namespace relay_test_cases
