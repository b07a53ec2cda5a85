// A repository created in memory over a temporary working directory: the starting point of
// the commit, sync, switch, staging and dirty-marking tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "brel-base/test_support/run.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"

namespace repository_test {

// Repository id {repository_tag, 1, 2, ..., 15}, default branch id {branch_tag, 1, ..., 15};
// the stores live in memory, the working tree is `working`.
inline brel_revision::repository::RepositoryRef create_in_memory(const std::filesystem::path& working,
                                                                 std::uint8_t repository_tag,
                                                                 std::uint8_t branch_tag) {
  namespace rp = brel_revision::repository;
  using brel_base::test_support::run;
  rp::RepositoryCreateRequest request;
  request.memory_only = true;
  request.working_directory = working;
  request.write_token = run(rp::acquire_write_token(working));
  request.repository_id = {repository_tag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  request.branch_id = {branch_tag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto created = run(rp::create_on_disk(std::move(request)));
  EXPECT_TRUE(created) << created.error().to_string();
  return created ? *created : nullptr;
}

}  // namespace repository_test
