#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brel-base/runtime.h"
#include "brel/execution_context.h"

namespace execution_context_test_cases {

namespace {

namespace rt = brel_base::runtime;
using brel::runtime::ExecutionContext;
using brel::runtime::Globals;

Globals globals_with(BrelGlobals g) {
  auto copy = Globals::copy_from(g);
  EXPECT_TRUE(copy);
  return std::move(*copy);
}

std::shared_ptr<ExecutionContext> make(BrelGlobals g = {}) {
  return ExecutionContext::make(globals_with(g), brel::relay::Relay(std::nullopt));
}

TEST(ExecutionContext, EmptyCorrelationIdGetsAFreshUuid) {
  auto a = make();
  auto b = make();
  const auto id = a->globals().text(&BrelGlobals::correlation_id);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(a->globals()->correlation_id.ptr[36], '\0');
  EXPECT_NE(id, b->globals().text(&BrelGlobals::correlation_id));
  EXPECT_EQ(a->relay().correlation_id(), id);
  EXPECT_EQ(a->mode(), 2u);
  EXPECT_FALSE(a->flag());
}

TEST(ExecutionContext, GivenCorrelationIdPassesUnchanged) {
  const std::string given = "id\xFF\n";
  BrelGlobals g{};
  g.correlation_id = BrelText{given.data(), given.size()};
  auto c = make(g);
  EXPECT_EQ(c->globals().text(&BrelGlobals::correlation_id), given);
  EXPECT_EQ(c->relay().correlation_id(), "id\xEF\xBF\xBD\n");
  // A log line never carries the raw control character.
  EXPECT_EQ(c->log_correlation_id(), "id\xEF\xBF\xBD\\n");
}

TEST(ExecutionContext, LogEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain-id", "plain-id"},
      {"a\nb", "a\\nb"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("x\0y", 3), "x\\u{0}y"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xC2\x85" "b", "a\\u{85}b"},  // NEL
      {"\x7f", "\\u{7f}"},
  };
  for (const auto& c : cases) EXPECT_EQ(brel::relay::escape_for_log(c.in), c.out);
}

TEST(ExecutionContext, GlobalsAreOwnedCopies) {
  const std::string path = "/repo";
  BrelGlobals g{};
  g.repository_path = BrelText{path.data(), path.size()};
  g.identity = BrelText{reinterpret_cast<const char*>(0x1), 0};
  g.stats = 3;
  g.event_interval_ms = 250;
  g.force = 2;
  auto copy = globals_with(g);
  EXPECT_NE(copy->repository_path.ptr, path.data());
  EXPECT_EQ(copy.text(&BrelGlobals::repository_path), "/repo");
  EXPECT_EQ(copy->repository_path.ptr[5], '\0');
  EXPECT_EQ(copy->identity.len, 0u);
  EXPECT_EQ(copy->stats, 3u);
  EXPECT_EQ(copy->event_interval_ms, 250u);
  EXPECT_EQ(copy->force, 2);
}

TEST(ExecutionContext, EventInterval) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 100}, {1, 10}, {5, 10}, {10, 10}, {11, 11}, {250, 250}};
  for (auto [given, used] : cases) {
    BrelGlobals g{};
    g.event_interval_ms = given;
    EXPECT_EQ(globals_with(g).event_interval_ms(), used) << given;
  }
}

struct Counts {
  int n = 0;
};

TEST(ExecutionContext, StatisticsOnlyWhenAskedFor) {
  auto off = make();
  EXPECT_EQ(off->statistics<Counts>(), nullptr);
  BrelGlobals g{};
  g.stats = 1;
  auto on = make(g);
  auto first = on->statistics<Counts>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, on->statistics<Counts>());
  EXPECT_EQ(off->shared_object<Counts>(), off->shared_object<Counts>());
}

TEST(ExecutionContext, LookupInsideAndOutsideAScope) {
  EXPECT_EQ(ExecutionContext::try_current(), nullptr);
  auto c = make();
  auto probe = []() -> asio::awaitable<std::shared_ptr<ExecutionContext>> {
    co_return ExecutionContext::try_current();
  };
  EXPECT_EQ(rt::block_on(rt::worker_handle(), probe(), ExecutionContext::as_task_context(c)), c);
  // A scope holding something else is not an execution context.
  auto other = rt::TaskContext(std::make_shared<int>(3));
  EXPECT_EQ(rt::block_on(rt::worker_handle(), probe(), other), nullptr);
}

TEST(ExecutionContext, TaskContextDropsEverything) {
  auto c = brel::runtime::new_task_context();
  EXPECT_EQ(c->mode(), 5u);
  EXPECT_EQ(c->globals()->stats, 0u);
  EXPECT_EQ(c->globals().text(&BrelGlobals::correlation_id), "");
  EXPECT_EQ(c->statistics<Counts>(), nullptr);
  auto keep = std::make_shared<int>(1);
  BrelEvent e{};
  c->send_event_with_buffer(e, keep);
  EXPECT_EQ(keep.use_count(), 1);
  EXPECT_FALSE(c->sender());
}

}  // namespace

}  // namespace execution_context_test_cases
