#include "brel-base/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace env = brel_base::env;

// Sets (or, with nullptr, removes) a variable for the life of the scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedVar() { ::unsetenv(name_); }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
};

constexpr const char* kName = "BREL_TEST_ENV_VALUE";

TEST(Env, UnsignedInRange) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt}, {"0", std::nullopt}, {"1", 1},          {"+22", 22},
      {"22", 22},              {"23", std::nullopt}, {"-3", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedVar var(kName, c.value);
    EXPECT_EQ(env::unsigned_in(kName, 1, 22), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, IsTrue) {
  for (const char* yes : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(env::is_true(yes)) << yes;
  for (const char* no : {"", "0", "yes", "on", " true", "true ", "11", "truee", "t"}) {
    EXPECT_FALSE(env::is_true(no)) << no;
  }
}

TEST(Env, ReadsOfOneVariable) {
  {
    ScopedVar var(kName, nullptr);
    EXPECT_FALSE(env::raw(kName));
    EXPECT_FALSE(env::text(kName));
    EXPECT_FALSE(env::is_set(kName));
    EXPECT_FALSE(env::flag(kName));
  }
  {
    ScopedVar var(kName, "");
    EXPECT_EQ(env::raw(kName), "");
    EXPECT_EQ(env::text(kName), "");
    EXPECT_TRUE(env::is_set(kName));
    EXPECT_FALSE(env::flag(kName));
  }
  {
    ScopedVar var(kName, "TRUE");
    EXPECT_TRUE(env::flag(kName));
    // The view is the value as a C string.
    EXPECT_EQ(env::raw(kName)->data()[4], '\0');
  }
  {
    // Not valid UTF-8: there as bytes, absent as text.
    ScopedVar var(kName, "a\xFF");
    EXPECT_EQ(env::raw(kName), "a\xFF");
    EXPECT_FALSE(env::text(kName));
    EXPECT_TRUE(env::is_set(kName));
  }
}

}  // namespace
