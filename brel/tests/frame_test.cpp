// The blocking and asynchronous call frames: what reaches the body, what is refused
// before it, and the identity named by a token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "brel/call.h"
#include "brel/call_delegation/async.h"
#include "brel/call_delegation/blocking.h"
#include "brel-base/sync.h"
#include "brel/events.h"
#include "brel-credential/tests/test_tokens.h"

namespace frame_test_cases {

namespace cd = brel::call_delegation;

namespace {

struct Seen {
  std::mutex mutex;
  std::vector<std::uint32_t> kinds;
  std::int32_t status = 0;
  std::string message;
  std::vector<std::string> trace_files;
  std::vector<std::uint32_t> trace_lines;
  std::promise<void> ended;

  void on(const BrelEvent* event) {
    std::lock_guard lock(mutex);
    kinds.push_back(event->kind);
    if (event->kind == BREL_EVENT_COMPLETE) {
      status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) message.assign(d.message, d.message_len);
      for (std::uint64_t i = 0; i < d.trace_locations_len; ++i) {
        trace_files.emplace_back(d.trace_locations[i].file, d.trace_locations[i].file_len);
        trace_lines.push_back(d.trace_locations[i].line);
      }
    }
    if (event->kind == BREL_EVENT_END) ended.set_value();
  }
  void wait_end() {
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::lock_guard lock(mutex);  // the callback has let go of this record
  }
};

void record(const BrelEvent* event, void* context) { static_cast<Seen*>(context)->on(event); }

BrelText text(const char* s) { return BrelText{s, std::strlen(s)}; }
std::string str(const BrelText& t) { return t.len == 0 ? std::string() : std::string(t.ptr, t.len); }

template <typename Args>
asio::awaitable<std::int32_t> finish_with(cd::CallInput<Args> input, BrelErrorDetail detail) {
  auto context = brel::call::without_repository(std::move(input.globals), std::move(input.sink));
  co_return co_await brel::call::finish(std::move(context), detail);
}

}  // namespace

TEST(BlockingFrame, BodyGetsOwnedCopiesAndItsResultBecomesTheStatus) {
  Seen seen;
  BrelGlobals globals{};
  globals.repository_path = text("/some/repo");
  BrelText paths[] = {text("a.txt"), text("b.txt")};
  BrelLockFileStatusArgs args{};
  args.paths = BrelTextArray{paths, 2};
  args.branch = text("main");
  std::vector<std::string> got;
  bool owned = false;
  auto status = cd::call_blocking(&globals, &args, &seen, &record,
                                  [&](cd::CallInput<BrelLockFileStatusArgs> in) -> asio::awaitable<std::int32_t> {
                                    owned = in.args->paths.ptr != paths && in.args->branch.ptr != args.branch.ptr;
                                    for (std::uint64_t i = 0; i < in.args->paths.len; ++i) got.push_back(str(in.args->paths.ptr[i]));
                                    got.push_back(str(in.args->branch));
                                    got.push_back(std::string(in.globals.text(&BrelGlobals::repository_path)));
                                    return finish_with(std::move(in), cd::not_available_detail("brel_lock_file_status"));
                                  });
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(owned);
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "b.txt", "main", "/some/repo"}));
  EXPECT_EQ(seen.message, "operation not implemented yet: brel_lock_file_status");
  ASSERT_GE(seen.kinds.size(), 2u);
  EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
}

// Everything refused before the body: bad texts (the globals first) and the token step.
TEST(BlockingFrame, RefusalsStopBeforeTheBody) {
  const char bad[] = "a\xff";
  const char* const kValidate = "brel/call_delegation/validate.cpp";
  const char* const kBlocking = "brel/call_delegation/blocking.h";
  const std::string not_jwt = "not-a-token";
  const std::string jwt = brel::test::make_jwt(R"({"iss":"i","sub":"someone","aud":"a","exp":1})");
  struct Case {
    const char* name;
    BrelText working_directory, identity, identity_token, access_token, branch;
    const char* message;
    const char* file;  // where the trace points
  };
  const BrelText none{nullptr, 0};
  const Case cases[] = {
      {"argument text", none, none, none, none, BrelText{bad, 2}, "invalid arguments: branch is not valid UTF-8", kValidate},
      {"globals before arguments", BrelText{bad, 2}, none, none, none, BrelText{bad, 2},
       "invalid arguments: globals.working_directory is not valid UTF-8", kValidate},
      {"identity and identity token", none, text("me"), BrelText{jwt.data(), jwt.size()}, none, text("b"),
       "invalid arguments: the identity token already names the identity it acts as; do not also pass an identity", kBlocking},
      {"identity and access token", none, text("me"), none, BrelText{jwt.data(), jwt.size()}, text("b"),
       "invalid arguments: the access token already names the identity it acts as; do not also pass an identity", kBlocking},
      {"access token that is no JWT", none, none, none, BrelText{not_jwt.data(), not_jwt.size()}, text("b"),
       "invalid arguments: the access token is not a JSON Web Token naming an identity, so there is no identity to act as",
       kBlocking},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    BrelGlobals globals{};
    globals.working_directory = c.working_directory;
    globals.identity = c.identity;
    globals.identity_token = c.identity_token;
    globals.access_token = c.access_token;
    BrelLockFileStatusArgs args{};
    args.branch = c.branch;
    bool ran = false;
    auto status = cd::call_blocking(&globals, &args, &seen, &record,
                                    [&](cd::CallInput<BrelLockFileStatusArgs> in) -> asio::awaitable<std::int32_t> {
                                      ran = true;
                                      return finish_with(std::move(in), brel::error_detail::success_error_detail());
                                    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(seen.status, 3);
    EXPECT_EQ(seen.message, c.message);
    ASSERT_EQ(seen.trace_lines.size(), 1u);
    EXPECT_GT(seen.trace_lines[0], 0u);
    EXPECT_TRUE(seen.trace_files[0].ends_with(c.file)) << seen.trace_files[0];
    ASSERT_FALSE(seen.kinds.empty());
    EXPECT_EQ(seen.kinds.back(), BREL_EVENT_END);
  }
}

TEST(BlockingFrame, TokenNamesTheIdentityTheCallActsAs) {
  const std::string id_token = brel::test::make_jwt(R"({"iss":"i","sub":"from-identity","aud":["a"],"exp":5})");
  const std::string access = brel::test::make_jwt(R"({"iss":"i","sub":"from-access","aud":"a","exp":5})");
  struct Case {
    const char* name;
    bool identity_token, access_token;
    const char* identity;
  };
  for (const Case c : {Case{"identity token wins", true, true, "from-identity"},
                       Case{"access token alone", false, true, "from-access"}, Case{"no token", false, false, ""}}) {
    SCOPED_TRACE(c.name);
    BrelGlobals globals{};
    if (c.identity_token) globals.identity_token = BrelText{id_token.data(), id_token.size()};
    if (c.access_token) globals.access_token = BrelText{access.data(), access.size()};
    std::string identity = "unset";
    auto status = cd::call_blocking(&globals, static_cast<const BrelLayerListArgs*>(nullptr), nullptr, nullptr,
                                    [&](cd::CallInput<BrelLayerListArgs> in) -> asio::awaitable<std::int32_t> {
                                      identity = std::string(in.globals.text(&BrelGlobals::identity));
                                      return finish_with(std::move(in), brel::error_detail::success_error_detail());
                                    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(identity, c.identity);
  }
}

TEST(BlockingFrame, RefusedOnARuntimeThread) {
  BrelGlobals globals{};
  std::int32_t inner = -100;
  auto inner_body = [](cd::CallInput<BrelLayerListArgs> in) -> asio::awaitable<std::int32_t> {
    return finish_with(std::move(in), brel::error_detail::success_error_detail());
  };
  // The body is a coroutine: it runs on a runtime thread, where a blocking call must not wait.
  auto status = cd::call_blocking(&globals, static_cast<BrelLayerListArgs*>(nullptr), nullptr, nullptr,
                                  [&](cd::CallInput<BrelLayerListArgs> in) -> asio::awaitable<std::int32_t> {
                                    inner = cd::call_blocking(&globals, static_cast<BrelLayerListArgs*>(nullptr),
                                                              nullptr, nullptr, inner_body);
                                    co_return co_await finish_with(std::move(in), brel::error_detail::success_error_detail());
                                  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(inner, 3);
}

namespace {

// Bodies of the asynchronous tests: plain functions, since the task outlives the export.
std::atomic<bool> g_release_body{false};
std::string g_seen_paths;
std::atomic<bool> g_saw_context{false};

asio::awaitable<std::int32_t> waiting_body(cd::CallInput<BrelFileStageArgs> in) {
  while (!g_release_body.load()) co_await brel_base::sync::sleep_for(std::chrono::milliseconds(1));
  for (std::uint64_t i = 0; i < in.args->paths.len; ++i) g_seen_paths += str(in.args->paths.ptr[i]) + ";";
  co_return co_await finish_with(std::move(in), brel::error_detail::success_error_detail());
}

asio::awaitable<std::int32_t> context_body(cd::CallInput<BrelLayerListArgs> in) {
  g_saw_context = brel::runtime::ExecutionContext::try_current() != nullptr;
  co_return co_await finish_with(std::move(in), brel::error_detail::success_error_detail());
}

}  // namespace

// The export returns before the body runs; the host frees its records right away and the
// body still sees the values of the call.
TEST(AsyncFrame, ReturnsAtOnceAndTheBodySeesItsOwnCopies) {
  Seen seen;
  g_release_body = false;
  g_seen_paths.clear();
  {
    auto globals = std::make_unique<BrelGlobals>();
    std::vector<std::string> texts = {"one", "two"};
    std::vector<BrelText> paths = {BrelText{texts[0].data(), 3}, BrelText{texts[1].data(), 3}};
    auto args = std::make_unique<BrelFileStageArgs>();
    args->paths = BrelTextArray{paths.data(), paths.size()};
    cd::call_async(globals.get(), args.get(), &seen, &record, &waiting_body);
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_TRUE(seen.kinds.empty());
    }
    texts[0].assign("XXX");
    texts[1].assign("YYY");
  }
  g_release_body = true;
  seen.wait_end();
  EXPECT_EQ(g_seen_paths, "one;two;");
  EXPECT_EQ(seen.status, 0);
}

TEST(AsyncFrame, RefusedCallCompletesThroughTheCallback) {
  Seen seen;
  BrelGlobals globals{};
  const std::string token = "x.y";
  globals.identity = text("me");
  globals.identity_token = BrelText{token.data(), token.size()};
  cd::call_async(&globals, static_cast<const BrelLayerListArgs*>(nullptr), &seen, &record, &context_body);
  seen.wait_end();
  EXPECT_EQ(seen.status, 3);
  EXPECT_EQ(seen.message,
            "invalid arguments: the identity token already names the identity it acts as; do not also pass an identity");
  ASSERT_EQ(seen.trace_lines.size(), 1u);
  EXPECT_GT(seen.trace_lines[0], 0u);
  EXPECT_TRUE(seen.trace_files[0].ends_with("brel/call_delegation/async.h")) << seen.trace_files[0];
}

// A call made from inside a task's context carries that context into its own task.
TEST(AsyncFrame, CallInsideAContextCarriesIt) {
  namespace rt = brel_base::runtime;
  g_saw_context = false;
  Seen seen;
  auto outer = brel::runtime::new_task_context();
  auto start = [&seen]() -> asio::awaitable<void> {
    BrelGlobals globals{};
    cd::call_async(&globals, static_cast<const BrelLayerListArgs*>(nullptr), &seen, &record, &context_body);
    co_return;
  };
  rt::block_on(rt::worker_handle(), start(), brel::runtime::ExecutionContext::as_task_context(outer));
  seen.wait_end();
  EXPECT_TRUE(g_saw_context.load());
}

}  // namespace frame_test_cases
