// A call's file_count_limit and compress_task_limit are process-wide settings of the
// content store: every new execution context publishes them, the last one made wins.
// Runs in a fresh child process: the store sizes its permits once, at first use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "brel-storage/concurrency.h"
#include "brel/execution_context.h"

namespace call_limits_test_cases {

namespace {

std::shared_ptr<brel::runtime::ExecutionContext> context_with_limits(std::uint64_t files, std::uint64_t compress) {
  BrelGlobals host{};
  host.file_count_limit = files;
  host.compress_task_limit = compress;
  return brel::runtime::ExecutionContext::make(std::move(*brel::runtime::Globals::copy_from(host)),
                                               brel::relay::Relay(std::nullopt));
}

bool last_context_sizes_the_permits() {
  namespace concurrency = brel_storage::concurrency;
  auto first = context_with_limits(3, 2);
  auto last = context_with_limits(5, 4);
  const auto files = concurrency::file_limit().available_permits();
  const auto& compress = concurrency::compress_task_limit();
  std::fprintf(stderr, "file permits %llu, compress permits %llu\n", static_cast<unsigned long long>(files),
               compress ? static_cast<unsigned long long>(compress->available_permits()) : 0ull);
  return files == 5 && compress != nullptr && compress->available_permits() == 4;
}

bool zero_means_no_limit() {
  namespace concurrency = brel_storage::concurrency;
  auto context = context_with_limits(0, 0);
  return concurrency::file_limit().available_permits() ==
             concurrency::file_permits(0, concurrency::open_file_limit()) &&
         concurrency::compress_task_limit() == nullptr;
}

}  // namespace

TEST(CallLimits, PublishedByEveryNewContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ std::_Exit(last_context_sizes_the_permits() ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT({ std::_Exit(zero_means_no_limit() ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
}

}  // namespace call_limits_test_cases
