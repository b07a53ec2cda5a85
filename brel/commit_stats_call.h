#pragma once

// The call side of the commit statistics (brel-revision/commit_stats.h): the call's
// options, its fragment-write counters and its event stream, reached through the
// execution context of the running task.

#include "brel-revision/commit_stats.h"

namespace brel::commit_stats_call {

// The access the revision layer's commit statistics use; one object for the process.
const brel_revision::commit_stats::CallAccess* access();

}  // namespace brel::commit_stats_call
