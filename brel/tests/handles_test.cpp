#include "brel/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "brel-base/runtime.h"
#include "brel-base/sync.h"

namespace handles_test_cases {

namespace h = brel::handles;
namespace rt = brel_base::runtime;

namespace {
using namespace std::chrono_literals;

struct Thing : h::HandleBase {
  int value = 0;
};

// The close from a plain thread, waited for on the worker runtime.
h::Registry<Thing>::Ptr close_now(h::Registry<Thing>& registry, h::HandleId id) {
  return rt::block_on(rt::global_handle(), registry.close(id));
}
}  // namespace

TEST(HandleRegistry, IdsStartAtOneAndAreNotReused) {
  h::Registry<Thing> registry;
  EXPECT_EQ(registry.insert(std::make_shared<Thing>()), 1u);
  EXPECT_EQ(registry.insert(std::make_shared<Thing>()), 2u);
  ASSERT_TRUE(close_now(registry, 1));
  EXPECT_EQ(registry.insert(std::make_shared<Thing>()), 3u);
  EXPECT_FALSE(registry.lookup(0));
  EXPECT_FALSE(close_now(registry, 0));
  EXPECT_FALSE(close_now(registry, 1)) << "a second close finds nothing";
  EXPECT_FALSE(registry.lookup(1));
  EXPECT_EQ(registry.take_all().size(), 2u);
  EXPECT_FALSE(registry.get(2));
}

TEST(HandleRegistry, LookupCountsActiveUsesAndGetDoesNot) {
  h::Registry<Thing> registry;
  auto id = registry.insert(std::make_shared<Thing>());
  auto plain = registry.get(id);
  EXPECT_EQ(plain->active_users(), 0u);
  auto used = registry.lookup(id);
  EXPECT_EQ(used->active_users(), 1u);
  h::Registry<Thing>::release(used);
  EXPECT_EQ(plain->active_users(), 0u);
}

TEST(HandleRegistry, CloseWaitsForActiveUsersAndLaterLookupsBackOut) {
  h::Registry<Thing> registry;
  auto id = registry.insert(std::make_shared<Thing>());
  auto user = registry.lookup(id);
  auto handle = registry.get(id);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close_now(registry, id);
    closed = true;
  });
  while (!handle->closed()) std::this_thread::yield();
  EXPECT_FALSE(handle->begin_use()) << "a closed handle admits no new user";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  h::Registry<Thing>::release(user);
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(handle->active_users(), 0u);
}

// A close waits for the handle's last user without holding its thread: on a runtime with
// one thread, the user that releases the handle runs on the thread the close waits on.
TEST(HandleRegistry, CloseWaitsWithoutBlockingItsThread) {
  rt::Runtime::Config config;
  config.flavor = rt::Flavor::CurrentThread;
  config.thread_name = [] { return std::string("one-thread"); };
  auto one = rt::Runtime::build(std::move(config));
  ASSERT_TRUE(one);
  h::Registry<Thing> registry;
  const auto id = registry.insert(std::make_shared<Thing>());
  auto user = registry.lookup(id);
  ASSERT_TRUE(user);

  auto closing = rt::spawn(one->handle(), [](h::Registry<Thing>* r, h::HandleId id) -> asio::awaitable<bool> {
    auto closed = co_await r->close(id);
    co_return closed != nullptr;
  }(&registry, id));
  auto releasing = rt::spawn(one->handle(), [](h::Registry<Thing>::Ptr user) -> asio::awaitable<void> {
    co_await brel_base::sync::sleep_for(10ms);
    h::Registry<Thing>::release(std::move(user));
  }(std::move(user)));

  const bool closed_in_time = closing.core()->finished.wait_blocking_for(10s);
  EXPECT_TRUE(closed_in_time) << "the close holds the runtime's only thread";
  if (closed_in_time) {
    auto closed = closing.join_blocking();
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(*closed);
    EXPECT_TRUE(releasing.join_blocking().has_value());
  }
  one->shutdown(1s);
}

}  // namespace handles_test_cases
