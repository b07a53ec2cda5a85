#pragma once

// Creating a repository in a working tree: the dot directory ".brel" with "id" (the 16
// repository id bytes), "instance" (a new time-ordered instance id) and "config.toml", the
// content stores, the registration of this working copy, the first branch and the
// current-branch anchor. Returns the open handle, which keeps the caller's write token.
//
// A creation that fails removes what it made: the dot directory when it made it, else the
// files and store directories in it that were not there before. The caller holds the
// working path's write token, so no other creation of the path in the process runs
// meanwhile.

#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-revision/repository/config.h"
#include "brel-revision/repository/open.h"
#include "brel-revision/repository/repository.h"

namespace brel_revision::repository {

inline constexpr std::string_view kDefaultBranchName = "main";

struct RepositoryCreateRequest {
  RepositoryConfig config;
  std::string branch_name{kDefaultBranchName};
  std::filesystem::path working_directory;
  write_token::WriteGuardRef write_token;
  Id repository_id{};
  Id branch_id{};
  // Fresh in-memory stores that no later open finds.
  bool memory_only = false;
  // The caller's own records (the repository metadata), written after the configuration and
  // before the final flush; a failure there removes what the creation made, like any other.
  std::function<asio::awaitable<ApiResult<void>>(RepositoryRef)> finish;
  // The final flush; flush_stores with the flag true when empty (tests replace it).
  std::function<asio::awaitable<ApiResult<void>>(RepositoryRef)> flush;
};

asio::awaitable<ApiResult<RepositoryRef>> create_on_disk(RepositoryCreateRequest request, OpenOptions options = {});

}  // namespace brel_revision::repository
