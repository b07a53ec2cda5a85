#pragma once

// The call side of revision specifier resolution (brel-revision/revision_resolve.h): the
// look-up scope the running call's options give, and its revisionResolve events (kind
// 177) sent through the call's event stream.

#include "brel-revision/revision_resolve.h"
#include "brel/include/brel.h"

namespace brel::revision_resolve_call {

// The event record of one report.
BrelEvent resolve_event(const brel_revision::revision::ResolveEvent& event);

// The running call's scope: local only with the option offline or local, else remote only
// with remote, else both. Both when no call context is current.
brel_revision::revision::ResolveScope call_scope();

// Sends each report as an event of the running call; null when no call context is current.
brel_revision::revision::ResolveEventsRef call_events();

}  // namespace brel::revision_resolve_call
