#pragma once

// A branch's head and the records that follow it: the head status, the head history and
// the revision of the last synchronisation.
//
// The head moves only by compare-and-swap: a writer names the head it started from and
// fails with BranchAdvanced when another writer moved it first. After a successful swap the
// head status is set (the new head after a local change, zeros when the head is in step
// with the server) and a non-zero head is appended to the head history, a chain of 64-byte
// content blocks {revision, hash of the previous entry (zeros for the first)} written with
// a zero context; the "branch-head-history" record names the newest. An entry is appended
// only when the newest one names another revision, and none is ever removed.

#include <cstddef>

#include <asio/awaitable.hpp>

#include "brel-revision/branch_record.h"

namespace brel_revision::branch {

// One entry of the head history as it is stored.
struct HeadHistoryEntry {
  Hash revision{};
  Hash previous{};
  static constexpr std::size_t kBytes = 64;
  friend bool operator==(const HeadHistoryEntry&, const HeadHistoryEntry&) = default;
};

// The branch's head; zeros for the zero id (nothing is read) and for a branch whose
// metadata is known (locally or to the server) but that has no head yet. A branch known
// nowhere fails with the BranchNotFound of the head record.
asio::awaitable<Result<Hash>> load_branch_head(RepositoryRef repository, Id branch);

// Moves the head from `expected` to `latest`. WriteRequired without write access and
// BranchAdvanced when the head was not `expected`; nothing is written in either case.
// Then the head status becomes zeros when `synced`, else `latest`, and a non-zero `latest`
// is appended to the history. A failure of any of these writes is reported although the
// head has already moved.
asio::awaitable<Result<void>> store_branch_head(RepositoryRef repository, Id branch, Hash expected, Hash latest,
                                                bool synced);

// True when the branch has a head the server has not yet confirmed; false for the zero id
// and for a branch without a status record.
asio::awaitable<Result<bool>> load_branch_head_status(RepositoryRef repository, Id branch);

// Records the revision of the last push or synchronisation; a failure is dropped.
asio::awaitable<void> store_last_sync(RepositoryRef repository, Id branch, Hash revision);

// The newest entry of the branch's head history; 64 zero bytes when it has none or it
// cannot be read.
asio::awaitable<HeadHistoryEntry> newest_history_entry(RepositoryRef repository, Id branch);

}  // namespace brel_revision::branch
