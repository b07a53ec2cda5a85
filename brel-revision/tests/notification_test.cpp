// Stopping a notification subscription: the token is fired and the task awaited.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-base/test_support/run.h"
#include "brel-revision/notification.h"

namespace notification_test_cases {

namespace {

namespace nt = brel_revision::notification;
namespace rt = brel_base::runtime;
using brel_base::sync::CompletionToken;

// A subscription task as the notification client runs it: it works until its token fires,
// then takes a moment to wind down before it ends.
asio::awaitable<void> subscription_task(CompletionToken cancel, std::shared_ptr<std::atomic<bool>> ended,
                                        bool fail) {
  co_await cancel.wait();
  co_await brel_base::sync::sleep_for(std::chrono::milliseconds(20));
  ended->store(true);
  if (fail) throw std::runtime_error("subscription failed");
}

asio::awaitable<bool> stop_and_check(nt::NotificationSubscription subscription,
                                     std::shared_ptr<std::atomic<bool>> ended) {
  co_await nt::stop(std::move(subscription));
  co_return ended->load();
}

TEST(NotificationStop, CancelsAndWaitsForTheTask) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    nt::NotificationSubscription subscription;
    subscription.task = rt::spawn(subscription_task(subscription.cancel, ended, fail));
    EXPECT_TRUE(brel_base::test_support::run(stop_and_check(std::move(subscription), ended)));
  }
}

TEST(NotificationStop, FinishedTaskReturnsAtOnce) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  nt::NotificationSubscription subscription;
  subscription.cancel.fire();
  subscription.task = rt::spawn(subscription_task(subscription.cancel, ended, false));
  while (!subscription.task.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(brel_base::test_support::run(stop_and_check(std::move(subscription), ended)));
}

}  // namespace

}  // namespace notification_test_cases
