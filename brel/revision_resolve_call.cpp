#include "brel/revision_resolve_call.h"

#include <cstring>
#include <memory>
#include <utility>

#include "brel/events.h"
#include "brel/execution_context.h"

namespace brel::revision_resolve_call {

namespace rv = brel_revision::revision;

namespace {

class CallResolveEvents final : public rv::ResolveEvents {
 public:
  explicit CallResolveEvents(std::shared_ptr<runtime::ExecutionContext> context) : context_(std::move(context)) {}
  void revision_resolve(const rv::ResolveEvent& event) override { context_->send_event(resolve_event(event)); }

 private:
  std::shared_ptr<runtime::ExecutionContext> context_;
};

}  // namespace

BrelEvent resolve_event(const rv::ResolveEvent& event) {
  BrelEvent e = events::make(BREL_EVENT_REVISION_RESOLVE);
  BrelRevisionResolveEventData& d = e.data.revision_resolve;
  std::memcpy(d.repository, event.repository.data(), event.repository.size());
  std::memcpy(d.branch, event.branch.data(), event.branch.size());
  d.target = static_cast<std::uint32_t>(event.target);
  d.revision_number = event.revision_number;
  std::memcpy(d.revision, event.revision.data(), event.revision.size());
  d.remote = event.remote ? 1 : 0;
  d.local = event.local ? 1 : 0;
  return e;
}

rv::ResolveScope call_scope() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return rv::ResolveScope::Both;
  const auto& globals = context->globals();
  return rv::scope_from_options(globals->offline != 0, globals->local != 0, globals->remote != 0);
}

rv::ResolveEventsRef call_events() {
  auto context = runtime::ExecutionContext::try_current();
  if (!context) return nullptr;
  return std::make_shared<CallResolveEvents>(std::move(context));
}

}  // namespace brel::revision_resolve_call
