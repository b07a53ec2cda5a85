#pragma once

// The revision sync: brings the working tree of a repository, its anchors and its branch
// head to one revision of a branch. The revision sync operation runs it; the branch switch
// calls it after it has changed what the instance points at.
//
// Three stages, each awaited before the next:
//   1. preparation: the current anchor, the working branch (the instance's, or the
//      repository's default branch when it is on none), the refusal when a staged state is
//      in the way, the resolution of a named revision;
//   2. the choice of the target between the branch's local head and the server's latest
//      (choose_target);
//   3. the application: revisionSyncTarget (178), the early end when nothing is to do, the
//      divergence check, the working-tree update (revisionSyncFile 179 and
//      revisionSyncProgress 180 come from the realization), the anchors, the staged rebase,
//      the branch head, and revisionSyncRevision (181).
//
// Safety:
// - a dry run writes nothing: no working-tree file, anchor, staged anchor or branch head;
// - a staged anchor that cannot be read stops the sync (it is never taken for "nothing
//   staged");
// - a head status that cannot be read keeps the local head: it counts as not yet
//   confirmed by the server, so the histories are compared before the server's latest is
//   taken;
// - only a real divergence (the current revision is not in the target's history) leads to
//   a merge; a failed search fails the sync. Until the merge during sync exists a
//   divergence fails with Divergent.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/find.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/realize.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/revision_resolve.h"
#include "brel-revision/staged_state.h"
#include "brel-revision/sync_realize.h"

namespace brel_revision::sync {

using Id = std::array<std::uint8_t, 16>;
using Hash = std::array<std::uint8_t, 32>;
using SyncError = brel_error_set::SyncError;
template <class T>
using SyncResult = brel_error_set::Result<T, SyncError>;

// ---------------------------------------------------------------------------------------
// Events

// revisionSyncTarget (kind 178), fields in the record's order.
struct SyncTargetEvent {
  std::string remote;       // the remote's endpoint text; empty without a connection
  Id repository{};
  Id branch{};              // the working branch
  std::string branch_name;  // its name; its id as text when its metadata cannot be read
  Hash source_revision{};
  std::uint64_t source_revision_number = 0;
  Hash target_revision{};
  std::uint64_t target_revision_number = 0;
  bool is_latest = false;
  bool local = false;  // the target was not taken from the server's latest
  bool remote_available = false;
  bool remote_authorized = false;
  friend bool operator==(const SyncTargetEvent&, const SyncTargetEvent&) = default;
};

// revisionSyncRevision (kind 181).
struct SyncRevisionEvent {
  Id branch{};
  Hash revision{};
  std::uint64_t revision_number = 0;
  bool flag_merge = false;
  bool flag_conflict = false;
  friend bool operator==(const SyncRevisionEvent&, const SyncRevisionEvent&) = default;
};

// What a sync reports to the host: its own two events, the realization's (179, 180,
// inherited), and branchMultipleInstance (12) when the instance moves onto a branch other
// working instances stand on. Called from any task of the sync.
class SyncEvents : public realize::RealizeEvents {
 public:
  virtual void sync_target(const SyncTargetEvent& /*event*/) {}
  virtual void sync_revision(const SyncRevisionEvent& /*event*/) {}
  virtual void branch_multiple_instance(const Id& /*branch*/, const std::vector<Id>& /*instances*/,
                                        const std::vector<std::string>& /*paths*/) {}
};
using SyncEventsRef = std::shared_ptr<SyncEvents>;

// ---------------------------------------------------------------------------------------
// Request

// The call's options, read once at the start.
struct SyncOptions {
  bool force = false;
  bool dry_run = false;
  bool offline = false;
  bool local = false;
  bool remote = false;
};

struct SyncRequest {
  // When not empty, only these paths of the target are to be realized (not available yet:
  // a non-empty list is refused with NotSupported before anything is read).
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  bool dependency_recursive = false;
  std::uint32_t dependency_depth_limit = 0;
  // A revision specifier (revision_resolve.h); none: the branch's latest revision.
  std::optional<std::string> revision;
  // Local modifications are kept (their changes skipped) instead of refusing the sync.
  bool forward_changes = false;
  // A staged state does not stop the sync, and a target equal to the current revision is
  // realized again (the operation's `reset`).
  bool allow_staged = false;
  // branchMultipleInstance (12) when the instance moves onto another branch; the branch
  // switch reports the other instances itself, once, after it stored the branch head.
  bool report_other_instances = true;

  repository::RepositoryRef repository;
  SyncOptions options;
  SyncEventsRef events;                           // may be null
  revision::ResolveEventsRef resolve_events;      // revisionResolve (177); may be null
  find::RevisionClientRef revision_client;        // the server's revision service; null: none
  branch::BranchRemoteRef branch_remote;          // the server's branch answers; null: none
  // Marks dirty paths in a state and writes it (the staged rebase carries the dirty marks
  // of the old staged state with it); none: a staged state with dirty marks cannot follow
  // the working copy, and the sync is refused with NotSupported before anything is
  // written.
  state::MarkDirtyPaths mark_dirty;
};

// Where the sync left the instance.
struct SyncOutcome {
  Hash revision{};     // the target (or the current revision after an early end)
  Id branch{};         // the sync branch
  bool applied = false;  // false: ended early, nothing written
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// The whole sync. Errors: InvalidArguments "Unable to sync when there is a staged state";
// NoRemote when the branch has neither a local head nor a server latest; Divergent while
// the merge of diverged local changes is not available; NotSupported for root files and
// for a staged state that cannot follow (mark_dirty above); everything else through the
// context frames of its steps.
asio::awaitable<SyncResult<SyncOutcome>> sync_working_tree(SyncRequest request);

// The other working instances of the repository whose current branch is `branch` (the
// repository's own instance left out), in listing order; the two lists have one entry per
// instance. Never fails: what cannot be listed or read is left out.
struct InstancesOnBranch {
  std::vector<Id> instances;
  std::vector<std::string> paths;
};
asio::awaitable<InstancesOnBranch> instances_on_branch(instance::InstanceRepositoryRef repository, Id branch);

// ---------------------------------------------------------------------------------------
// The choice of the target (exposed for tests)

struct TargetInputs {
  Hash current{};                  // the current revision
  std::optional<Hash> explicit_target;
  bool force = false;
  Hash local_latest{};             // zero: none
  bool head_unsynchronised = false;
  Hash remote_latest{};            // zero: none
};

struct TargetChoice {
  Hash target{};
  bool from_remote = false;
  bool head_unsynchronised = false;  // after the choice (the convergent-ahead rows clear it)
  friend bool operator==(const TargetChoice&, const TargetChoice&) = default;
};

// The decision table. `history` answers the branch point of (remote latest, local
// latest); it is asked only when both are set and the head is not confirmed.
asio::awaitable<SyncResult<TargetChoice>> choose_target(TargetInputs inputs, find::AccessRef history);

// ---------------------------------------------------------------------------------------
// Result adapters used while the target event is gathered

// A failed branch-name read leaves the debug line "Failed to load branch name from
// metadata: {error}"; the outcome passes through unchanged.
brel_error_set::Result<std::string, brel_error_set::BranchError> log_branch_name_failure(
    brel_error_set::Result<std::string, brel_error_set::BranchError> outcome);

// The connection's endpoint text; a failure passes through unchanged.
brel_error_set::Result<std::string, brel_error_set::TransportError> remote_endpoint_text(
    repository::ConnectionOutcome outcome);

}  // namespace brel_revision::sync
