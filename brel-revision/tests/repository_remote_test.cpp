// The remote slot of a repository handle: no remote, a pending attempt that many readers
// await and the first finisher settles, a stored failure that is never retried.
#include <atomic>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "brel-base/runtime.h"
#include "brel-base/sync_event.h"
#include "brel-base/test_support/run.h"
#include "brel-revision/repository/remote.h"

namespace repository_remote_test_cases {

namespace {

namespace rp = brel_revision::repository;
namespace es = brel_error_set;
using brel_base::test_support::run;

class FakeConnection final : public rp::Connection {
 public:
  std::string remote_url() const override { return "brels://host/repo"; }
  std::string identity() const override { return "someone"; }
};

// An attempt that ends when the test says so, counting its waiters.
class GatedAttempt final : public rp::PendingConnection {
 public:
  explicit GatedAttempt(rp::ConnectionOutcome outcome) : outcome_(std::move(outcome)) {}
  asio::awaitable<rp::ConnectionOutcome> wait() override {
    waiters.fetch_add(1);
    auto ready = open.async_wait(asio::use_awaitable);
    co_await std::move(ready);
    co_return outcome_;
  }
  brel_base::sync::Event open;
  std::atomic<int> waiters{0};

 private:
  rp::ConnectionOutcome outcome_;
};

asio::awaitable<rp::ConnectionOutcome> read_slot(std::shared_ptr<rp::RemoteSlot> slot) {
  co_return co_await slot->connection();
}

TEST(RepositoryRemote, NoRemoteIsTheNoRemoteError) {
  auto slot = std::make_shared<rp::RemoteSlot>();
  for (int i = 0; i < 2; ++i) {
    auto outcome = run(read_slot(slot));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().inner.is<es::NoRemote>());
    EXPECT_EQ(outcome.error().code(), 111);
    EXPECT_EQ(outcome.error().to_string(), "No remote configured");
  }
}

TEST(RepositoryRemote, ReadersOfAPendingAttemptShareItsOutcome) {
  struct Case {
    const char* label;
    rp::ConnectionOutcome outcome;
    std::size_t settled_index;  // the variant index the slot ends in
  };
  auto connection = std::make_shared<FakeConnection>();
  std::vector<Case> cases;
  cases.push_back({"connected", rp::ConnectionOutcome(connection), 2});
  cases.push_back({"no remote", es::fail<es::TransportError>(es::NoRemote{}), 0});
  cases.push_back({"failed", es::fail<es::TransportError>(es::NotAuthenticated{}), 3});
  for (Case& c : cases) {
    auto attempt = std::make_shared<GatedAttempt>(c.outcome);
    auto slot = std::make_shared<rp::RemoteSlot>(rp::PendingState{attempt});
    auto first = brel_base::runtime::spawn(brel_base::runtime::worker_handle(), read_slot(slot));
    auto second = brel_base::runtime::spawn(brel_base::runtime::worker_handle(), read_slot(slot));
    while (attempt->waiters.load() < 2) std::this_thread::yield();
    attempt->open.set();
    for (auto* handle : {&first, &second}) {
      auto outcome = handle->join_blocking();
      ASSERT_TRUE(outcome) << c.label;
      ASSERT_EQ(outcome->has_value(), c.outcome.has_value()) << c.label;
      if (c.outcome) {
        EXPECT_EQ(**outcome, connection) << c.label;
      } else {
        EXPECT_EQ(outcome->error().code(), c.outcome.error().code()) << c.label;
      }
    }
    EXPECT_EQ(run(slot->state()).index(), c.settled_index) << c.label;
    // A later reader is answered from the settled slot, without a new attempt.
    auto later = run(read_slot(slot));
    EXPECT_EQ(later.has_value(), c.outcome.has_value()) << c.label;
    EXPECT_EQ(attempt->waiters.load(), 2) << c.label;
  }
}

}  // namespace

}  // namespace repository_remote_test_cases
