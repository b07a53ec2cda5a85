// Runs a test body in a fresh child process, for state that is set once per process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace brel_test {

struct ChildChecks {
  bool failed = false;
  void fail(const std::string& what) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    failed = true;
  }
};

// Checks inside a child: report on standard error and make the child exit with 1.
#define CHILD_CHECK_EQ(checks, a, b)                                                     \
  do {                                                                                   \
    const auto& va_ = (a);                                                               \
    const auto& vb_ = (b);                                                               \
    if (!(va_ == vb_)) (checks).fail(fmt::format("{} == {} ({}:{})", #a, #b, __FILE__, __LINE__)); \
  } while (0)
#define CHILD_CHECK(checks, cond)                                                  \
  do {                                                                             \
    if (!(cond)) (checks).fail(fmt::format("{} ({}:{})", #cond, __FILE__, __LINE__)); \
  } while (0)

template <typename Body>
[[noreturn]] void run_child(Body body) {
  ChildChecks checks;
  body(checks);
  std::fflush(stderr);
  std::_Exit(checks.failed ? 1 : 0);
}

// Runs `body(checks)` in a re-executed child process; the test fails when a check failed.
#define EXPECT_IN_CHILD(...)                                              \
  do {                                                                     \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                        \
    EXPECT_EXIT(::brel_test::run_child(__VA_ARGS__), ::testing::ExitedWithCode(0), ""); \
  } while (0)

}  // namespace brel_test
