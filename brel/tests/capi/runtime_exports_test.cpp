// Settings and shutdown exports. Each case runs in a fresh child process: the settings
// are set once per process and shutdown cannot be undone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "brel.h"

namespace {

#define EXPECT_IN_CHILD(...)                                                             \
  do {                                                                                   \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                      \
    EXPECT_EXIT({ std::_Exit((__VA_ARGS__)() ? 0 : 1); }, ::testing::ExitedWithCode(0), ""); \
  } while (0)

TEST(ShutdownExport, ReturnsZeroThenShutDown) {
  EXPECT_IN_CHILD([] {
    const int32_t first = brel_shutdown();
    const int32_t second = brel_shutdown();
    std::fprintf(stderr, "first %d second %d\n", first, second);
    return first == 0 && second == 193;
  });
}

TEST(ThreadLimitExport, StoredOnce) {
  EXPECT_IN_CHILD([] { return brel_set_thread_limit(0) == 0 && brel_set_thread_limit(12) == 1; });
  EXPECT_IN_CHILD([] {
    return brel_set_thread_limit(12) == 0 && brel_set_thread_limit(12) == 1 && brel_shutdown() == 0;
  });
}

int g_calls = 0;
void* host_alloc(size_t alignment, size_t size) {
  ++g_calls;
  return std::aligned_alloc(alignment < 16 ? 16 : alignment, (size + alignment + 15) / 16 * 16);
}
void* host_alloc_zeroed(size_t alignment, size_t size) {
  void* p = host_alloc(alignment, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
void* host_realloc(void* block, size_t, size_t new_size) { return std::realloc(block, new_size); }
void host_free(void* block) { std::free(block); }

TEST(AllocatorExport, BeforeAnythingElse) {
  EXPECT_IN_CHILD([] {
    return brel_set_allocator(host_alloc, host_alloc_zeroed, host_realloc, host_free) == 0 &&
           brel_set_allocator(host_alloc, host_alloc_zeroed, host_realloc, host_free) == 1;
  });
  // Missing functions are refused.
  EXPECT_IN_CHILD([] { return brel_set_allocator(host_alloc, nullptr, host_realloc, host_free) == 1; });
}

}  // namespace
