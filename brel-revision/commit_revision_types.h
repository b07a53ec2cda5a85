#pragma once

// What the revision commit and its steps share: the report of a new revision, where the
// reports go, what the metadata step asks of the repository's server, and the per-call
// options.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-error-set/traced.h"
#include "brel-revision/commit_node.h"
#include "brel-revision/metadata.h"

namespace brel_revision::commit {

using Hash = std::array<std::uint8_t, 32>;
using Id = std::array<std::uint8_t, 16>;
// CommitResult<T> comes with the change records (commit_change.h).

// What the revisionCommitRevision event reports: the committed repository and branch,
// the new revision and the committed state's number and parents.
struct RevisionReport {
  Id repository{};
  Id branch{};
  Hash revision{};
  std::uint64_t revision_number = 0;
  Hash parent{};
  Hash parent_other{};
  friend bool operator==(const RevisionReport&, const RevisionReport&) = default;
};

// Where the commit's reports go: begin, progress and end of the node commit
// (commit_node.h) and the new revision; called from any worker thread.
class RevisionCommitEvents : public CommitEvents {
 public:
  virtual void revision(const RevisionReport& /*report*/) {}
  // Once the revision is stored: its metadata, for one event per entry.
  virtual void metadata(const metadata::Metadata& /*block*/) {}
};
using RevisionCommitEventsRef = std::shared_ptr<RevisionCommitEvents>;

// What the revision metadata step asks of the repository's server: whether a commit
// needs an identity (any value but 0 means it does).
class IdentityRemote {
 public:
  virtual ~IdentityRemote() = default;
  virtual std::uint64_t identity_required() const = 0;
};
using IdentityRemoteOutcome =
    brel_error_set::Result<std::shared_ptr<const IdentityRemote>, brel_error_set::TransportError>;
// The repository's server as the metadata step sees it; NoRemote when there is none.
using IdentityRemoteLookup = std::function<asio::awaitable<IdentityRemoteOutcome>()>;

// The per-call options.
struct CommitOptions {
  bool dry_run = false;
  bool force = false;
  // Whether the records written between the steps are synced to the disk (the call's
  // sync setting); they reach the stores' files either way.
  bool sync_data = false;
  // The committer; empty: none configured (the server then decides, see IdentityRemote).
  std::string identity;
};

}  // namespace brel_revision::commit
