#pragma once

// Making branches: the checks a new branch's parent must pass, giving a branch id its
// records (or restoring the records of an id that already has a metadata block), the local
// delete that a forced re-creation runs first, and the branch create operation that puts
// the working instance onto a new branch at its current revision.
//
// Log records go to "brel_revision::branch" (parent checks, records) and
// "brel_revision::branch::create" (the operation).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_record.h"
#include "brel-revision/instance_anchor.h"

namespace brel_revision::branch {

// A new time-ordered branch id (version-7 UUID: 48-bit Unix milliseconds, version and
// variant bits, then a counter and random bits). Ids made in one process sort in the order
// they were made, also within one millisecond.
Id new_branch_id();

// The id a text names when it is exactly 32 hexadecimal digits (either letter case); else
// a new id. A text of any other form is not an error.
Id branch_id_from_text(std::string_view text);

// The parent rules of a new branch: an empty stack passes; entry 0's parent must not be
// zero, nor the branch itself, nor a branch whose category is exactly "personal". A parent
// whose metadata cannot be read is refused as well (warning "Could not get branch metadata
// to check for branch category, parent does not exist"): the category of an unreadable
// parent is unknown. Every refusal is Internal "Invalid parent", its reason logged.
asio::awaitable<Result<void>> validate_parent(RepositoryRef repository, Id branch, std::vector<BranchStackEntry> stack);

// What create_branch reports for a branch it created with a non-zero head (the
// branchCreate event).
struct CreatedBranch {
  std::string name;
  Hash latest{};
  bool is_commit = false;
};
using CreateObserver = std::function<void(const CreatedBranch&)>;

struct CreateBranchRequest {
  RepositoryRef repository;
  Id id{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;  // milliseconds since 1970-01-01 UTC
  std::vector<BranchStackEntry> stack;  // nearest parent first; entry 0's branch point is the head
  bool dry_run = false;
  CreateObserver on_created;  // may be empty
};

// Gives the id its records. Refuses an invalid name ("Invalid name"), a name that belongs
// to a live branch and an id that is live under another name (BranchAlreadyExists).
// An id that already has a metadata block is restored: its name recorded, missing fields
// filled in, its name mapping written; no head, no event. Otherwise the parent checks
// run, then (not in a dry run) the head record is checked to be absent
// (BranchAdvanced before anything is written), the metadata block, the name mapping and
// the head are written, and a non-zero head is reported to `on_created`. Returns the id.
asio::awaitable<Result<Id>> create_branch(CreateBranchRequest request);

// Takes a branch's name away locally (its name record cleared; metadata, head and
// history stay). Refused: the instance's current branch (DeleteCurrent), a branch known
// nowhere (BranchNotFound), a protected branch (DeleteProtected), the repository's
// default branch or a branch without parent (DeleteDefault), a name that no longer leads
// to the branch (BranchNotFound), a read-only repository (WriteRequired).
asio::awaitable<Result<void>> delete_local(RepositoryRef repository, instance::InstanceRepositoryRef instance,
                                           Id branch);

// The server half of a forced re-creation: deletes the branch on the server.
class BranchDeleteRemote {
 public:
  virtual ~BranchDeleteRemote() = default;
  virtual asio::awaitable<Result<void>> delete_branch(Id repository_id, Id branch) = 0;
};
using BranchDeleteRemoteRef = std::shared_ptr<BranchDeleteRemote>;

struct CreateRequest {
  RepositoryRef repository;                  // records and content of the repository
  instance::InstanceRepositoryRef instance;  // the working instance's anchors
  std::string name;
  std::string category;
  std::string id_text;  // 32 hexadecimal digits; anything else: a new id
  std::string creator;
  bool force = false;
  BranchDeleteRemoteRef remote_delete;  // none: the repository has no server to tell
  CreateObserver on_created;
};

// The branch create operation: a new branch at the instance's current revision whose
// stack is {current revision, current branch} followed by the current branch's stack,
// then the instance's anchors moved onto it (staged anchor when there is a staged state,
// current branch, current anchor). Nothing committed yet: Internal "Unable to create a
// branch without a previous revision, commit something first". A taken name fails with
// BranchAlreadyExists of the name; with `force` the branch holding the name is deleted
// locally (a refused delete stops the operation), then on the server (a failure stops
// it), and the creation is tried once more. Returns the new branch's id.
asio::awaitable<Result<Id>> create(CreateRequest request);

}  // namespace brel_revision::branch
