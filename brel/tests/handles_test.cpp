#include "brel/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace h = brel::handles;

namespace {
struct Thing : h::HandleBase {
  int value = 0;
};
}  // namespace

TEST(HandleRegistry, IdsStartAtOneAndAreNotReused) {
  h::Registry<Thing> registry;
  EXPECT_EQ(registry.insert(std::make_shared<Thing>()), 1u);
  EXPECT_EQ(registry.insert(std::make_shared<Thing>()), 2u);
  ASSERT_TRUE(registry.close(1));
  EXPECT_EQ(registry.insert(std::make_shared<Thing>()), 3u);
  EXPECT_FALSE(registry.lookup(0));
  EXPECT_FALSE(registry.close(0));
  EXPECT_FALSE(registry.close(1)) << "a second close finds nothing";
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
    registry.close(id);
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
