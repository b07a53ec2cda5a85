#include <gtest/gtest.h>

#include "brel-error-set/traced.h"

using namespace brel_error_set;

namespace {
Result<int, StorageError> lower(bool ok) {
  if (ok) return 5;
  return fail(NotFound{});
}
Result<int, HandleError> upper(bool ok) {
  int v = BREL_TRY_CTX(lower(ok), "Failed to read file");
  return v + 1;
}
}  // namespace

TEST(Smoke, ForwardNotFoundIntoHandleError) {
  EXPECT_EQ(*upper(true), 6);
  auto r = upper(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), -1);
  EXPECT_EQ(r.error().to_string(), "Failed to read file: Not found");
}
