// The call side of revision resolution: the scope the call's options give, and the
// revisionResolve events as the host receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "brel-base/runtime.h"
#include "brel/callback.h"
#include "brel/error_detail.h"
#include "brel/execution_context.h"
#include "brel/relay.h"
#include "brel/revision_resolve_call.h"

namespace revision_resolve_call_test_cases {

namespace {

namespace rt = brel_base::runtime;
namespace rv = brel_revision::revision;
using brel::runtime::ExecutionContext;
using brel::runtime::Globals;

struct Host {
  std::mutex mutex;
  std::vector<BrelRevisionResolveEventData> resolves;
  static void on_event(const BrelEvent* event, void* context) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard lock(host->mutex);
    if (event->kind == BREL_EVENT_REVISION_RESOLVE) host->resolves.push_back(event->data.revision_resolve);
  }
};

std::shared_ptr<ExecutionContext> make_context(Host* host, BrelGlobals g = {}) {
  auto globals = Globals::copy_from(g);
  EXPECT_TRUE(globals);
  brel::relay::Relay relay(brel::callback::box_callback(host, &Host::on_event));
  return ExecutionContext::make(std::move(*globals), std::move(relay));
}

TEST(RevisionSpecCall, ScopeFromTheCallOptions) {
  struct Row {
    std::uint8_t offline, local, remote;
    rv::ResolveScope scope;
  };
  const std::vector<Row> rows = {
      {0, 0, 0, rv::ResolveScope::Both},      {1, 0, 0, rv::ResolveScope::LocalOnly},
      {0, 1, 0, rv::ResolveScope::LocalOnly}, {0, 1, 1, rv::ResolveScope::LocalOnly},
      {0, 0, 1, rv::ResolveScope::RemoteOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.offline) << int(row.local) << int(row.remote));
    BrelGlobals g{};
    g.offline = row.offline;
    g.local = row.local;
    g.remote = row.remote;
    Host host;
    auto context = make_context(&host, g);
    auto body = [](std::shared_ptr<ExecutionContext> ctx) -> asio::awaitable<rv::ResolveScope> {
      const rv::ResolveScope scope = brel::revision_resolve_call::call_scope();
      co_await ctx->relay().finish(brel::error_detail::success_error_detail());
      co_return scope;
    };
    EXPECT_EQ(rt::block_on(rt::worker_handle(), body(context), ExecutionContext::as_task_context(context)), row.scope);
  }
  EXPECT_EQ(brel::revision_resolve_call::call_scope(), rv::ResolveScope::Both);
  EXPECT_EQ(brel::revision_resolve_call::call_events(), nullptr);
}

TEST(RevisionSpecCall, EventFieldsReachTheHostInOrder) {
  rv::ResolveEvent event;
  for (std::size_t i = 0; i < 16; ++i) {
    event.repository[i] = static_cast<std::uint8_t>(i + 1);
    event.branch[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  event.target = rv::ResolveTarget::Signature;
  event.revision_number = 0x0102030405060708ull;
  for (std::size_t i = 0; i < 32; ++i) event.revision[i] = static_cast<std::uint8_t>(0xC0 + i);
  event.remote = true;
  event.local = false;

  Host host;
  auto context = make_context(&host);
  auto body = [](std::shared_ptr<ExecutionContext> ctx, rv::ResolveEvent e) -> asio::awaitable<void> {
    auto events = brel::revision_resolve_call::call_events();
    EXPECT_NE(events, nullptr);
    if (events) events->revision_resolve(e);
    co_await ctx->relay().finish(brel::error_detail::success_error_detail());
  };
  rt::block_on(rt::worker_handle(), body(context, event), ExecutionContext::as_task_context(context));
  std::lock_guard lock(host.mutex);
  ASSERT_EQ(host.resolves.size(), 1u);
  const BrelRevisionResolveEventData& d = host.resolves[0];
  EXPECT_EQ(std::memcmp(d.repository, event.repository.data(), 16), 0);
  EXPECT_EQ(std::memcmp(d.branch, event.branch.data(), 16), 0);
  EXPECT_EQ(d.target, 3u);
  EXPECT_EQ(d.revision_number, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(d.revision, event.revision.data(), 32), 0);
  EXPECT_EQ(d.remote, 1);
  EXPECT_EQ(d.local, 0);
}

}  // namespace

}  // namespace revision_resolve_call_test_cases
