#pragma once

// Branches as the branch operations see them, and turning the text a user names a branch
// by into its id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/branch_record.h"

namespace brel_revision::branch {

struct BranchInfo {
  Id id{};
  Hash latest{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  std::vector<BranchStackEntry> stack;
  friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

// The branch from its head and its metadata block. Entries are read in block order, the
// last of a key winning; texts are decoded with replacement characters; a block without
// stack entries but with a non-zero "parent" gives the one entry {"branch-point",
// "parent"}. A failed head load is returned.
asio::awaitable<Result<BranchInfo>> load_branch(RepositoryRef repository, Id branch, Metadata metadata);

// The id the name record of `name` holds (any letter case of the name finds it). A missing
// record fails with BranchNotFound naming `name` as given, every failure with the frame
// "Failed to resolve branch name".
asio::awaitable<Result<Id>> resolve_branch_name(RepositoryRef repository, std::string name);

// The branch named by `text`, never the zero id: 32 hexadecimal digits of a non-zero id as
// they are (nothing is read); else the name record; else the server, whose answer is
// recorded; else the id derived from the name (the first 16 bytes of BLAKE3 of its bytes)
// when that branch has a non-zero head, recorded too. Only BranchNotFound with the text
// leaves; recording failures are dropped, so a read-only repository still resolves.
asio::awaitable<Result<Id>> resolve_branch_id(RepositoryRef repository, std::string text);

// Whether the name in the block at `metadata_hash` maps to another branch than `branch`:
// when it equals `name`, whether `paired` differs from `branch`; otherwise whether the
// name record of the block's name holds another id (true without a record). False when
// the block or its name cannot be read.
asio::awaitable<bool> name_mapping_differs(RepositoryRef repository, Hash metadata_hash,
                                           std::optional<std::string> name, Id paired, Id branch);

// Checks the parent of a new branch made from no revision: when the first stack entry's
// branch point is all zero, the repository metadata is loaded (a failure gets "Failed to
// load repository metadata for parent validation") and the entry's parent must be the
// zero id or the default branch, else an error record is logged and the check fails with
// "Invalid parent". An empty stack or a non-zero branch point passes without a read.
asio::awaitable<Result<void>> validate_stack_parent(RepositoryRef repository, std::vector<BranchStackEntry> stack);

}  // namespace brel_revision::branch
