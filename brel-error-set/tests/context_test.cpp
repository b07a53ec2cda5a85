// Context points: forward, context and the propagation macros.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "brel-error-set/traced.h"

using namespace brel_error_set;

namespace {

template <class S, class K>
Result<int, S> failing(K kind, std::size_t locations = 1) {
  auto e = Traced<S>::make(std::move(kind));
  for (std::size_t i = 1; i < locations; ++i) e.push_frame(Location("lower.cpp", static_cast<std::uint32_t>(i), 1));
  return std::unexpected(std::move(e));
}

}  // namespace

TEST(Forward, SuccessPassesThroughAndBuildsNoMessage) {
  int built = 0;
  auto builder = [&] {
    ++built;
    return std::string("never");
  };
  Result<int, StorageError> ok = 7;
  EXPECT_EQ(*forward<HandleError>(std::move(ok), builder), 7);
  Result<void, StorageError> ok_void;
  EXPECT_TRUE(forward<HandleError>(std::move(ok_void), "m").has_value());
  std::expected<int, std::error_code> ok_foreign = 8;
  EXPECT_EQ(*context(std::move(ok_foreign), builder), 8);
  EXPECT_EQ(built, 0);
}

TEST(Forward, KindsSurviveWhereTheTargetListsThem) {
  struct Case {
    std::string name;
    std::int32_t code;
    std::string display;
    std::string context;
    std::int32_t want_code;
    std::string want_display;
  };
  auto run = [](std::string name, auto lower, const char* message, std::int32_t code, std::string display) {
    auto r = forward<HandleError>(std::move(lower), message);
    return Case{std::move(name), r.error().code(), r.error().to_string(),
                std::string(r.error().trace.locations.back().context.view()), code, std::move(display)};
  };
  const Case cases[] = {
      run("not found", failing<StorageError>(NotFound{}), "Failed to read file", -1,
          "Failed to read file: Not found"),
      run("invalid arguments", failing<StorageError>(InvalidArguments{"offset"}),
          "Failed to compare the file to stored content", 3, "invalid arguments: offset"),
      run("invalid path", failing<PathError>(InvalidPath{"d/\xff"}), "A directory entry names what is not text", -1,
          "A directory entry names what is not text: invalid path: d/\xff"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.want_code);
    EXPECT_EQ(c.display, c.want_display);
  }
  EXPECT_EQ(cases[0].context, "Failed to read file");
  EXPECT_EQ(cases[1].context, "Failed to compare the file to stored content");
}

TEST(Forward, TraceGainsExactlyTheCallSite) {
  auto r = forward<HandleError>(failing<StorageError>(NotFound{}, 3), "Failed to read file");
  const std::uint32_t line = std::source_location::current().line() - 1;
  const Trace& t = r.error().trace;
  ASSERT_EQ(t.locations.size(), 4u);
  EXPECT_EQ(t.locations[1].line, 1u);  // earlier locations kept, in order
  EXPECT_EQ(t.locations.back().line, line);
  EXPECT_EQ(std::string_view(t.locations.back().file), "brel-error-set/tests/context_test.cpp");

  struct Case {
    std::size_t before;
    bool overflow_before;
    std::size_t after;
    bool overflow_after;
  };
  for (Case c : {Case{0, false, 1, false}, Case{15, false, 16, false}, Case{15, true, 16, true},
                 Case{16, false, 16, true}}) {
    Trace trace;
    for (std::size_t i = 0; i < c.before; ++i) trace.push(Location("x", static_cast<std::uint32_t>(i), 0));
    trace.overflow = c.overflow_before;
    Result<int, StorageError> lower = std::unexpected(Traced<StorageError>(StorageError(NotFound{}), std::move(trace)));
    auto out = forward<HandleError>(std::move(lower), "msg");
    EXPECT_EQ(out.error().trace.locations.size(), c.after);
    EXPECT_EQ(out.error().trace.overflow, c.overflow_after);
    EXPECT_EQ(out.error().trace.locations.back().context.view(), "msg");
  }
}

TEST(Forward, InternalKeepsItsVerySource) {
  Result<int, HandleError> lower = std::unexpected(Traced<HandleError>::from_message("disk on fire"));
  const ErrorObject* source = lower.error().source();
  auto r = forward<StateError>(std::move(lower), "Failed to compare the file to the node");
  EXPECT_EQ(r.error().source(), source);
  EXPECT_EQ(r.error().to_string(), "Failed to compare the file to the node: disk on fire");

  Result<int, StoreClientError> same = std::unexpected(Traced<StoreClientError>::from_message("bucket"));
  source = same.error().source();
  auto again = forward<StoreClientError>(std::move(same), "Failed to load data from mutable store");
  EXPECT_EQ(again.error().source(), source);
  EXPECT_EQ(again.error().to_string(), "Failed to load data from mutable store: bucket");
}

TEST(Forward, SameSetKeepsTheVariant) {
  auto r = forward<BranchError>(failing<BranchError>(BranchNotFound{"dev"}), "Nothing known about branch");
  EXPECT_EQ(r.error().code(), 87);
  EXPECT_EQ(r.error().to_string(), "branch not found: dev");
  EXPECT_EQ(r.error().trace.locations.size(), 2u);
}

TEST(Forward, FormattedMessagesAreBuiltOnFailureOnly) {
  std::string dir = "src/lib";
  auto r = forward<MergeError>(Result<int, HandleError>(std::unexpected(Traced<HandleError>::from_message("io"))),
                               fmt_msg("Failed to list directory files in {}", dir));
  EXPECT_EQ(r.error().trace.locations.back().context.view(), "Failed to list directory files in src/lib");
  std::string empty;
  auto e = forward<MergeError>(Result<int, HandleError>(std::unexpected(Traced<HandleError>::from_message("io"))),
                               fmt_msg("Failed to list directory files in {}", empty));
  EXPECT_EQ(e.error().trace.locations.back().context.view(), "Failed to list directory files in ");
  bool flag = true;
  auto p = forward<BranchError>(failing<MetadataRecordError>(NotFound{}), [&] {
    return std::string(flag ? "Failed to protect branch on remote" : "Failed to unprotect branch on remote");
  });
  EXPECT_EQ(p.error().trace.locations.back().context.view(), "Failed to protect branch on remote");
}

TEST(Forward, EveryLocationOwnsItsCopyOfTheMessage) {
  const char* message = "same";
  auto a = forward<HandleError>(failing<StorageError>(NotFound{}), message);
  auto b = forward<HandleError>(failing<StorageError>(NotFound{}), message);
  SharedText ta = a.error().trace.locations.back().context;
  const SharedText& tb = b.error().trace.locations.back().context;
  EXPECT_NE(ta.c_str(), tb.c_str());
  EXPECT_NE(ta.c_str(), message);
  a = Result<int, HandleError>(1);  // release one
  EXPECT_EQ(ta.use_count(), 1u);
  EXPECT_EQ(tb.view(), "same");
}

TEST(Context, AForeignErrorBecomesTheSourceOfAnInternal) {
  std::expected<int, std::error_code> io = std::unexpected(os_error(ENOENT));
  Result<int, Internal> r = context(std::move(io), "sending message");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().trace.locations.size(), 1u);
  EXPECT_EQ(r.error().trace.locations[0].context.view(), "sending message");
  EXPECT_EQ(r.error().trace.locations.capacity(), 8u);
  EXPECT_EQ(r.error().to_string(), "sending message: No such file or directory (errno 2)");
  Result<int, ApiError> in_set = std::move(r);  // propagation into the caller's set adds nothing
  EXPECT_EQ(in_set.error().trace.locations.size(), 1u);
  EXPECT_EQ(in_set.error().code(), -1);

  std::expected<void, std::error_code> empty = std::unexpected(os_error(EIO));
  auto e = context(std::move(empty), "");
  EXPECT_TRUE(e.error().trace.locations[0].context);  // an empty message is present
  EXPECT_EQ(e.error().trace.locations[0].context.view(), "");

  // A set value taken as one opaque error: its kind is lost, its trace stays inside.
  Result<int, StateError> state = std::unexpected(Traced<StateError>::make(NodeNotFound{}));
  auto opaque = context(std::move(state), "Unable to find file node");
  EXPECT_EQ(Traced<ApiError>(std::move(opaque.error())).code(), -1);
}

// The propagation macros in ordinary functions.
namespace {
Result<int, StorageError> storage_read(int v) {
  if (v < 0) return fail(NotFound{});
  if (v == 0) return fail<StorageError>(InvalidArguments{"zero"});
  return v;
}
std::expected<int, std::error_code> os_read(int v) {
  if (v < 0) return std::unexpected(os_error(EIO));
  return v;
}
Result<int, HandleError> handle_read(int v) {
  int a = BREL_TRY_CTX(storage_read(v), "Failed to read file");
  int b = BREL_TRY_CTX(os_read(v), fmt_msg("reading {}", v));
  return a + b;
}
Result<int, StorageError> storage_twice(int v) {
  int a = BREL_TRY(storage_read(v));  // same set: no new location
  int b = BREL_TRY(Result<int, SlowDown>(v));
  return a + b;
}
Result<int, OpaqueError> give_up() { return fail_message("no way"); }
// A plain error is passed on unchanged.
std::expected<int, std::error_code> os_twice(int v) {
  int a = BREL_TRY(os_read(v));
  return a + BREL_TRY(os_read(v + 1));
}
Result<void, StorageError> void_step(bool ok) {
  if (!ok) return fail(SlowDown{});
  return {};
}
Result<int, DiffStreamError> uses_void(bool ok) {
  BREL_TRY(Result<void, SlowDown>{});
  BREL_TRY_CTX(void_step(ok), "step");
  return 1;
}
}  // namespace

TEST(Macros, NormalFunctions) {
  EXPECT_EQ(*handle_read(2), 4);
  auto nf = handle_read(-1);
  EXPECT_EQ(nf.error().to_string(), "Failed to read file: Not found");
  auto ia = handle_read(0);
  EXPECT_EQ(ia.error().code(), 3);
  EXPECT_EQ(ia.error().trace.locations.size(), 2u);
  EXPECT_EQ(*storage_twice(3), 6);
  auto t = storage_twice(-1);
  EXPECT_EQ(t.error().trace.locations.size(), 1u);
  EXPECT_EQ(give_up().error().to_string(), "no way");
  EXPECT_EQ(*os_twice(1), 3);
  EXPECT_EQ(os_twice(-1).error(), os_error(EIO));
  EXPECT_EQ(*uses_void(true), 1);
  EXPECT_EQ(uses_void(false).error().code(), 31);
  // Passing a failure on into a set that could lose its kind needs a message.
  static_assert(!std::is_convertible_v<detail::PassingOn<StorageError>, Result<int, HandleError>>);
  static_assert(std::is_convertible_v<detail::PassingOn<NotFound>, Result<int, StorageError>>);
  static_assert(std::is_convertible_v<detail::PassingOn<Internal>, Result<int, HandleError>>);
}

// The propagation macros in coroutines.
namespace {
asio::awaitable<Result<int, StorageError>> co_storage(int v) { co_return storage_read(v); }
asio::awaitable<Result<void, StorageError>> co_flush(int v) {
  if (v < 0) co_return fail(Disconnected{});
  co_return Result<void, StorageError>{};
}
asio::awaitable<Result<int, HandleError>> co_handle(int v) {
  BREL_CO_TRY_CTX(int a, co_await co_storage(v), "Failed to read file");
  BREL_CO_CHECK_CTX(co_await co_flush(v), "flush file");
  BREL_CO_TRY_CTX(auto b, os_read(v), fmt_msg("reading {}", v));
  co_return a + b;
}
asio::awaitable<Result<int, StorageError>> co_same(int v) {
  BREL_CO_TRY(int a, co_await co_storage(v));
  BREL_CO_CHECK(co_await co_flush(v));
  co_return a;
}
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T r) { out.emplace(std::move(r)); });
  io.run();
  return std::move(*out);
}
}  // namespace

TEST(Macros, Coroutines) {
  EXPECT_EQ(*run(co_handle(3)), 6);
  auto nf = run(co_handle(-1));
  EXPECT_EQ(nf.error().to_string(), "Failed to read file: Not found");
  EXPECT_EQ(nf.error().trace.locations.size(), 2u);
  auto ia = run(co_handle(0));
  EXPECT_EQ(ia.error().code(), 3);
  EXPECT_EQ(*run(co_same(4)), 4);
  EXPECT_EQ(run(co_same(-1)).error().trace.locations.size(), 1u);
}
