#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brel-base/log.h"
#include "child.h"
#include "log_capture.h"

namespace brel_base::log {
namespace {

using brel_test::ChildChecks;

int g_formatted = 0;
struct Counted {};

}  // namespace
}  // namespace brel_base::log

template <>
struct fmt::formatter<brel_base::log::Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const brel_base::log::Counted&, fmt::format_context& ctx) const {
    ++brel_base::log::g_formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace brel_base::log {
namespace {

TEST(LogSink, FilterAndSink) {
  EXPECT_IN_CHILD([](ChildChecks& checks) {
    // No sink: nothing is emitted and nothing is formatted.
    emit(LogLevel::Error, "brel", "dropped");
    BREL_LOG_WARN("brel", "{}", Counted{});
    CHILD_CHECK_EQ(checks, g_formatted, 0);
    CHILD_CHECK_EQ(checks, brel_test::count_logs("dropped"), 0);

    brel_test::capture_logs();  // the sink, and the filter at 2
    BREL_LOG_TRACE("brel_base::runtime", "{}", Counted{});
    CHILD_CHECK_EQ(checks, g_formatted, 0);
    BREL_LOG_DEBUG("brel_base::runtime", "debug {}", Counted{});
    CHILD_CHECK_EQ(checks, g_formatted, 1);
    CHILD_CHECK_EQ(checks, brel_test::count_logs("debug counted"), 1);
    {
      const auto record = brel_test::log_capture()->records().back();
      CHILD_CHECK_EQ(checks, record.level, 2u);
      CHILD_CHECK_EQ(checks, record.target, std::string("brel_base::runtime"));
    }
    CHILD_CHECK_EQ(checks, level_name(LogLevel::Warn), std::string_view("Warn"));
    CHILD_CHECK_EQ(checks, level_name(0u), std::string_view("None"));
  });
}

}  // namespace
}  // namespace brel_base::log
