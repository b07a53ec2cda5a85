#pragma once

// Describing one branch from its local records and what the server knows of it. Log
// target "brel_revision::branch::info" for the choice of the metadata block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_latest.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/instance_anchor.h"

namespace brel_revision::branch {

struct BranchDescription {
  Id id{};
  std::string name;  // the id as 32 lower-case digits when the block has no readable name
  std::string category;
  Hash latest{};         // of the local record; zeros without one
  Hash latest_remote{};  // of the server's record; zeros without one
  Id parent{};           // of stack entry 0
  Hash branch_point{};   // of stack entry 0
  std::string creator;
  std::uint64_t created = 0;
  std::vector<BranchStackEntry> stack;
  bool archived = false;
};

struct InfoRequest {
  RepositoryRef repository;
  instance::InstanceRepositoryRef instance;
  std::string branch;  // empty: the instance's current branch
  LookupScope scope = LookupScope::LocalThenRemote;
};

// Describes the branch: looked up ("Nothing known about branch" on failure); a local
// record is completed by the server's record unless the lookup is local-only; the local
// block is used unless only the server's exists or its "created" is larger (or the local
// block cannot be read); a failure to read the block in use gets "Failed to load branch
// metadata". An empty branch text names the current branch ("Failed to deserialize
// current revision anchor").
asio::awaitable<Result<BranchDescription>> describe_branch(InfoRequest request);

}  // namespace brel_revision::branch
