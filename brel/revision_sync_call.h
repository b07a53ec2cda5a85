#pragma once

// The call side of the revision sync (brel-revision/sync.h): the sync's reports sent as the
// running call's events: revisionSyncTarget (178), revisionSyncFile (179),
// revisionSyncProgress (180), revisionSyncRevision (181) and branchMultipleInstance (12).
// The revision sync operation and the branch switch both use it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brel-revision/sync.h"
#include "brel/execution_context.h"
#include "brel/include/brel.h"

namespace brel::revision_sync_call {

// branchMultipleInstance (12): the other working instances standing on `branch`, as an
// event of `context`'s call. The switch reports them through the same function.
void send_branch_multiple_instance(runtime::ExecutionContext& context, const std::array<std::uint8_t, 16>& branch,
                                   const std::vector<std::array<std::uint8_t, 16>>& instances,
                                   const std::vector<std::string>& paths);

// Sends each report as an event of `context`'s call.
brel_revision::sync::SyncEventsRef sync_events(std::shared_ptr<runtime::ExecutionContext> context);

// The same for the running call; null when no call context is current.
brel_revision::sync::SyncEventsRef call_sync_events();

// The sync options the call's globals give (force, dry_run, offline, local, remote); all
// clear when no call context is current.
brel_revision::sync::SyncOptions call_sync_options();

}  // namespace brel::revision_sync_call
