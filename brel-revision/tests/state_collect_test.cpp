// Collecting the stored items a list of addresses covers: fragment lists followed, items
// durable on the remote left out on request, and the bound on the tasks that ask the store.
#include "brel-revision/tests/state_test_util.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "brel-revision/state_collect.h"

namespace state_collect_test_cases {

namespace {

using namespace state_test;
using brel_storage::Address;

Address address(std::uint8_t fill) {
  Address a;
  a.hash.fill(fill);
  return a;
}

std::vector<Address> sorted(std::vector<Address> v) {
  std::sort(v.begin(), v.end(), [](const Address& x, const Address& y) { return x.hash < y.hash; });
  return v;
}

TEST(StateCollect, ListsAndRemoteDurableItems) {
  Fixture f;
  const brel_storage::Partition partition{1};
  auto first = read_test::make_leaf(read_test::pattern(100, 1).span(), {}, false);
  auto second = read_test::make_leaf(read_test::pattern(100, 2).span(), {}, false);
  auto list = read_test::make_list({{first.address.hash, 0}, {second.address.hash, 100}}, 200, {});
  list.fragment.flags |= brel_storage::fragment::FRAGMENT_DURABLE;
  for (const auto& item : {first, second, list}) f.store->put(partition, item.address, item.fragment, item.payload);
  const Address outside = address(0x33);  // not in the store: collected as it is

  struct Case {
    bool skip_remote_durable;
    std::vector<Address> expected;
  } cases[] = {
      {false, {first.address, second.address, list.address, outside}},
      {true, {first.address, second.address, outside}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip_remote_durable);
    auto collected =
        run(st::collect_fragment_addresses({list.address, Address{}, outside}, f.repo, c.skip_remote_durable));
    ASSERT_TRUE(collected) << collected.error().to_string();
    EXPECT_EQ(sorted(*collected), sorted(c.expected));
  }
}

// Addresses are looked at by tasks holding the state task permits.
TEST(StateCollect, TasksAreBounded) {
  Fixture f;
  f.store->delay = std::chrono::milliseconds(20);
  std::vector<Address> many;
  for (int i = 0; i < 300; ++i) {
    Address a;
    a.hash[0] = static_cast<std::uint8_t>(i);
    a.hash[1] = static_cast<std::uint8_t>(i >> 8);
    a.hash[2] = 1;
    many.push_back(a);
  }
  many.push_back(Address{});  // all zero: left out
  auto collected = run(st::collect_fragment_addresses(many, f.repo, false));
  ASSERT_TRUE(collected) << collected.error().to_string();
  EXPECT_EQ(collected->size(), 300u);
  EXPECT_LE(f.store->most_queries_in_flight.load(), static_cast<int>(st::kStateTaskPermits));
  EXPECT_GT(f.store->most_queries_in_flight.load(), 1);
}

}  // namespace

}  // namespace state_collect_test_cases
