#pragma once

// Finding a branch by the text a user names it with, and describing one branch from its
// local records and what the server knows of it. Log target "brel_revision::branch::info"
// for the choice of the metadata block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_record.h"
#include "brel-revision/instance_anchor.h"

namespace brel_revision::branch {

// Which side a lookup asks (the call options remote and local; remote wins).
enum class LookupMode : std::uint8_t { Combined, LocalOnly, RemoteOnly };

// The branch a name or 32-digit id text names.
//   LocalOnly: the id (the text, else the name record), its "branch-metadata" record (any
//     failure gains "loading branch metadata locally"), its head (zeros when unreadable);
//     archived when its name no longer leads to it.
//   RemoteOnly: the server's record; no remote: BranchNotFound of the text with "remote
//     unavailable for branch lookup".
//   Combined: the id (the text, else resolve_branch_id, else the server by name), then
//     its metadata hash locally or from the server (local); else the server's record of
//     the id; else the id alone. A lookup of an id text never fails.
asio::awaitable<Result<BranchLookup>> lookup_branch(RepositoryRef repository, std::string text, LookupMode mode);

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
  LookupMode mode = LookupMode::Combined;
};

// Describes the branch: looked up ("Nothing known about branch" on failure); a local
// record is completed by the server's record unless the lookup is local-only; the local
// block is used unless only the server's exists or its "created" is larger (or the local
// block cannot be read); a failure to read the block in use gets "Failed to load branch
// metadata". An empty branch text names the current branch ("Failed to deserialize
// current revision anchor").
asio::awaitable<Result<BranchDescription>> describe_branch(InfoRequest request);

}  // namespace brel_revision::branch
