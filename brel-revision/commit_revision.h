#pragma once

// The revision commit: what a working copy has staged becomes a new revision of its
// current branch, and the working copy moves onto it.
//
// Repository mode, in order: the anchors are read (nothing staged: NothingStaged), the
// branch head is checked against the current revision (moved by another instance:
// BranchAdvanced), the revision metadata is built (commit_metadata.h), the dirty paths of
// the staged state are collected and its unstaged dirty nodes patch-discarded
// (commit_discard.h), the state commit builds and stores the revision (commit_state.h),
// the anchors move (commit_anchors.h, which reports the new revision), and the dirty
// paths are marked again in the working copy.
//
// The call's options (dry_run, force, identity) and its reports come in with the request:
// this layer does not see the C interface's call context.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/commit_change.h"
#include "brel-revision/commit_node.h"
#include "brel-revision/commit_revision_types.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/staged_state.h"

namespace brel_revision::commit {

struct CommitRequest {
  std::string message;
  std::optional<std::string> link;   // absent for an empty text
  std::optional<std::string> layer;  // absent for an empty text
  std::map<std::string, std::string> link_messages;
  std::map<std::string, std::string> layer_messages;
  repository::RepositoryRef repository;
  // The host's metadata entries, as parallel lists (keys, values as text, type tags).
  std::vector<std::string> metadata_keys;
  std::vector<std::string> metadata_values;
  std::vector<std::uint32_t> metadata_types;

  CommitOptions options;
  RevisionCommitEventsRef events;  // may be null
  // None: the repository's remote slot (which answers NoRemote while no server is known).
  IdentityRemoteLookup identity_remote;
  // Marks the listed paths dirty in the given state and writes it (the file operations
  // provide it); none: the dirty paths of the staged state are not carried over.
  state::MarkDirtyPaths mark_dirty;
};

// Commits what the request names; the new revision's hash (the current revision's when a
// forced commit finds nothing staged). Link and layer commits are refused with
// NotSupported for now.
asio::awaitable<CommitResult<Hash>> commit_revision(CommitRequest request);

}  // namespace brel_revision::commit
