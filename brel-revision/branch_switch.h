#pragma once

// Switching the working instance onto another branch, optionally at a given revision of
// it: the choice between the branch's local head and the server's latest, the adoption of
// a branch that only the server knows, and the switch itself. Log records go to
// "brel_revision::repository" (the history walk of the choice: "brel_revision::find").
//
// The order of the switch's writes is fixed: working tree (through the revision sync),
// branch head, other-instances report, current anchor branch, current anchor, staged
// anchor, last-sync record, name-to-id mapping, layers. A failure leaves the earlier
// writes in place and makes none of the later ones. Everything that can refuse the switch
// without writing is checked before the first write: the branch and revision, the staged
// state, and a name that another branch holds.
//
// A dry run writes nothing: no working-tree file, branch record, head, anchor or name
// mapping; the begin and end events are still sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"
#include "brel-revision/find.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/repository/repository.h"
#include "brel-revision/sync.h"

namespace brel_revision::branch {

template <class T>
using SwitchResult = brel_error_set::Result<T, brel_error_set::ApiError>;

// Which side of the branch the outcome follows (the event's `location`).
enum class SwitchLocation : std::uint32_t { Local = 0, Remote = 1 };

// What the switch settles on: the branch's new local head, the server's latest (zero when
// no server state was used), the revision the working tree goes to, and which side won.
struct SwitchOutcome {
  Hash latest_local{};
  Hash latest_remote{};
  Hash target{};
  SwitchLocation location = SwitchLocation::Local;
  friend bool operator==(const SwitchOutcome&, const SwitchOutcome&) = default;
};

// The values of branchSwitchBegin (77) and branchSwitchEnd (78).
struct SwitchReport {
  Id id{};
  std::string name;  // from the branch's metadata block
  SwitchOutcome outcome;
};

class SwitchEvents {
 public:
  virtual ~SwitchEvents() = default;
  virtual void begin(const SwitchReport& report) = 0;
  virtual void end(const SwitchReport& report) = 0;
};
using SwitchEventsRef = std::shared_ptr<SwitchEvents>;

// The walk of the choice never visits more revisions than this when the call sets no
// search limit.
inline constexpr std::uint64_t kDefaultSwitchSearchLimit = 100000;

// The call options the switch reads.
struct SwitchOptions {
  bool force = false;
  bool dry_run = false;
  bool offline = false;
  bool local = false;
  bool remote = false;
  std::uint32_t search_limit = 0;  // 0: kDefaultSwitchSearchLimit
  std::string identity;            // creator of adopted branch records
};

// ---------------------------------------------------------------------------------------
// The choice of the outcome

struct TargetChoiceRequest {
  RepositoryRef branches;   // branch records and the server's branch answers
  find::AccessRef history;  // states and the server's revision service
  Id branch{};
  std::string name;
  Hash given{};             // zero: no revision was given
  bool local_only = false;  // offline or local: the server is not asked
  bool dry_run = false;
  std::uint64_t search_limit = kDefaultSwitchSearchLimit;
  std::string creator;
  SwitchEventsRef events;  // begin is sent here when the branch is adopted; may be null
};

struct TargetChoice {
  SwitchOutcome outcome;
  bool begin_sent = false;  // the branch was adopted and branchSwitchBegin already sent
};

// The local head against the server's latest. No local head and no server state:
// BranchNotFound of the name. No local head and the server cannot be reached or answers
// with a failure: that failure with "Failed to load remote branch latest revision". With
// a local head every server trouble falls back to the local state. A branch that only the
// server knows is adopted (below) after branchSwitchBegin.
asio::awaitable<SwitchResult<TargetChoice>> choose_switch_target(TargetChoiceRequest request);

// Whether `local` lies on the server's first-parent line back from `remote` (or is the
// second parent of a revision on it). The walk stops below the local revision's number
// and after `limit` revisions; a failure of any kind answers false.
asio::awaitable<bool> local_in_remote_history(find::AccessRef history, Hash remote, Hash local,
                                              std::uint64_t local_number, std::uint64_t limit);

// ---------------------------------------------------------------------------------------
// Adoption of a branch that only the server knows

// Creates the local records of the branch the server described (`info`: id, latest,
// metadata block hash): the block's name and stack ("Failed to load branch metadata"), a
// parent missing locally adopted first from the server's answer ("Branch not found" when
// it cannot be had), the branch records ("Failed to create branch"), then the head moved
// by compare-and-swap to the server's latest ("Failed to create branch"). In a dry run
// nothing is written.
asio::awaitable<Result<void>> adopt_remote_branch(RepositoryRef repository, BranchLookup info, std::string creator,
                                                  bool dry_run);

// ---------------------------------------------------------------------------------------
// The switch

// The layer step that follows the name mapping. None yet: the layers of a working tree
// are moved by the layer switch once it exists (TODO(#72)).
struct LayerSwitchStep {
  repository::RepositoryRef repository;
  Hash target{};
  Id branch{};
  std::string name;
  bool reset = false;
};
asio::awaitable<SwitchResult<void>> switch_layers(LayerSwitchStep step);

struct SwitchRequest {
  repository::RepositoryRef repository;
  std::string branch;                   // a name or 32 hexadecimal digits
  std::optional<std::string> revision;  // a revision specifier; none: the switch chooses
  bool reset = false;                   // lifts the staged-state refusal; handed to the sync
  bool bare = false;                    // branch records and anchors only: no sync, no layers
  SwitchOptions options;
  BranchRemoteRef branch_remote;         // the server's branch answers; null: none
  find::RevisionClientRef revision_client;  // the server's revision service; null: none
  SwitchEventsRef events;                // may be null
  sync::SyncEventsRef sync_events;       // the sync's events; may be null
  instance::InstanceEventSinkRef instance_events;  // branchMultipleInstance; may be null
  revision::ResolveEventsRef resolve_events;       // revisionResolve; may be null
  // Carries the dirty marks of the staged state to the target (the sync's and the
  // switch's staged rebase); none: a staged state with dirty marks cannot follow.
  state::MarkDirtyPaths mark_dirty;
};

// The switch. Refusals before anything is written: "Invalid branch", "Invalid revision",
// Internal "Given revision is not on the target branch", the outcome's failures,
// InvalidArguments "Unable to switch branch when there is a staged state" (neither
// `force` nor `reset`), Internal "Given branch's name is already used by another branch"
// (without `force`). Then the sync ("Failed to synchronize state during branch switch"),
// the head ("Failed to store the new latest revision for branch"), the anchors ("Failed
// to serialize repository anchor", "Failed to rebase staged anchor") and the name mapping
// ("restoring name-to-id mapping").
asio::awaitable<SwitchResult<SwitchReport>> switch_branch(SwitchRequest request);

}  // namespace brel_revision::branch
