// The error detail handed to the host.
#include <gtest/gtest.h>

#include <cstddef>

#include "brel/error_detail.h"

namespace error_detail_test_cases {

using namespace brel_error_set;
using namespace brel::error_detail;

// The C records' layout as a C compiler lays it out on the 64-bit targets.
static_assert(sizeof(BrelTraceLocation) == 40);
static_assert(offsetof(BrelTraceLocation, file) == 0);
static_assert(offsetof(BrelTraceLocation, file_len) == 8);
static_assert(offsetof(BrelTraceLocation, line) == 16);
static_assert(offsetof(BrelTraceLocation, column) == 20);
static_assert(offsetof(BrelTraceLocation, context) == 24);
static_assert(offsetof(BrelTraceLocation, context_len) == 32);
static_assert(sizeof(BrelErrorDetail) == 40);
static_assert(offsetof(BrelErrorDetail, error_code) == 0);
static_assert(offsetof(BrelErrorDetail, message) == 8);
static_assert(offsetof(BrelErrorDetail, message_len) == 16);
static_assert(offsetof(BrelErrorDetail, trace_locations) == 24);
static_assert(offsetof(BrelErrorDetail, trace_locations_len) == 32);

namespace {
std::string_view text(const char* p, std::uint64_t n) { return p == nullptr ? std::string_view() : std::string_view(p, n); }
}  // namespace

TEST(ErrorDetail, SuccessHasNoMessageAndNoTrace) {
  Result<int, ApiError> ok = 1;
  OwnedErrorDetail d(error_detail(std::move(ok)));
  EXPECT_EQ(d->error_code, 0);
  EXPECT_EQ(d->message, nullptr);
  EXPECT_EQ(d->message_len, 0u);
  EXPECT_EQ(d->trace_locations, nullptr);
  EXPECT_EQ(d->trace_locations_len, 0u);
  EXPECT_EQ(error_detail_json(d.get()), R"({"errorCode":0,"message":null,"traceLocations":[]})");
}

TEST(ErrorDetail, InternalWithThreeLocations) {
  Trace t;
  t.push(Location("a.cpp", 1, 2));
  t.push(Location("b.cpp", 3, 4, SharedText("second")));
  t.push(Location("c.cpp", 5, 6));
  Result<void, ApiError> failed = std::unexpected(Traced<ApiError>(ApiError(Internal::message("the source")), std::move(t)));
  OwnedErrorDetail d(error_detail(std::move(failed)));
  EXPECT_EQ(d->error_code, -1);
  EXPECT_EQ(text(d->message, d->message_len), "second: the source");
  EXPECT_EQ(d->message[d->message_len], '\0');
  ASSERT_EQ(d->trace_locations_len, 3u);
  const BrelTraceLocation* l = d->trace_locations;
  EXPECT_EQ(text(l[0].file, l[0].file_len), "a.cpp");
  EXPECT_EQ(l[0].line, 1u);
  EXPECT_EQ(l[0].column, 2u);
  EXPECT_EQ(l[0].context, nullptr);
  EXPECT_EQ(l[0].context_len, 0u);
  EXPECT_EQ(text(l[1].context, l[1].context_len), "second");
  EXPECT_EQ(l[1].context[l[1].context_len], '\0');
  EXPECT_EQ(l[2].context, nullptr);
  EXPECT_EQ(error_detail_json(d.get()),
            R"({"errorCode":-1,"message":"second: the source","traceLocations":[)"
            R"({"file":"a.cpp","line":1,"column":2,"context":null},)"
            R"({"file":"b.cpp","line":3,"column":4,"context":"second"},)"
            R"({"file":"c.cpp","line":5,"column":6,"context":null}]})");
}

TEST(ErrorDetail, CodesAndMessagesByKind) {
  struct Case {
    std::int32_t code;
    std::string message;
    OwnedErrorDetail detail;
  };
  Case cases[] = {
      {193, "Brel has been shut down", OwnedErrorDetail(error_detail(Traced<ShutdownError>::make(ShutDown{})))},
      {32, "Brel service unavailable: x",
       OwnedErrorDetail(error_detail(Traced<ServiceError>::make(ServiceUnavailable{"x"})))},
      {-1, "lost", OwnedErrorDetail(error_detail(Traced<ServiceError>::from_message("lost")))},
      {79, "Not found", OwnedErrorDetail(error_detail(Traced<ApiError>::make(NotFound{})))},
      {110, std::string(MissingIdentity::message), OwnedErrorDetail(error_detail(Traced<ApiError>::make(MissingIdentity{})))},
      {3, "invalid arguments: r", OwnedErrorDetail(error_detail(Traced<HandleError>::make(InvalidArguments{"r"})))},
      {-1, "", OwnedErrorDetail(error_detail(Traced<Internal>::from_message("")))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.detail->error_code, c.code);
    ASSERT_NE(c.detail->message, nullptr);  // never null for a failure, even when empty
    EXPECT_EQ(text(c.detail->message, c.detail->message_len), c.message);
    EXPECT_EQ(c.detail->trace_locations_len, 1u);
  }
}

TEST(ErrorDetail, AnOverflowedTraceGivesSixteenLocations) {
  auto e = Traced<ApiError>::make(NotFound{});
  for (int i = 0; i < 30; ++i) e.push_context("m");
  OwnedErrorDetail d(error_detail(e));
  EXPECT_EQ(d->trace_locations_len, 16u);
}

TEST(ErrorDetail, JsonEscapesTexts) {
  Traced<Internal> e(Internal::message("a\"b\\c\nd\x01"), Trace{});
  OwnedErrorDetail d(error_detail(e));
  EXPECT_EQ(error_detail_json(d.get()), R"({"errorCode":-1,"message":"a\"b\\c\nd\u0001","traceLocations":[]})");
}

TEST(ErrorDetail, AllocationIsRoutedThroughOnePair) {
  static int allocs = 0, frees = 0;
  static std::size_t allocated = 0, freed = 0;  // bytes: each block is freed with its own size
  set_c_allocator(
      [](std::size_t n, std::size_t alignment) {
        ++allocs;
        allocated += n * alignment;
        return std::malloc(n);
      },
      [](void* p, std::size_t n, std::size_t alignment) {
        ++frees;
        freed += n * alignment;
        std::free(p);
      });
  {
    auto e = Traced<ApiError>::make(NotFound{});
    e.push_context("m");
    OwnedErrorDetail d(error_detail(e));
  }
  set_c_allocator(nullptr, nullptr);
  EXPECT_EQ(allocs, 5);  // message, array, two files, one context
  EXPECT_EQ(frees, allocs);
  EXPECT_EQ(freed, allocated);
}

}  // namespace error_detail_test_cases
