#include "brel/call_delegation/early_failure.h"

#include "brel-base/log.h"
#include "brel/error_detail.h"
#include "brel-error-set/traced.h"
#include "brel/callback.h"
#include "brel/events.h"

namespace brel::call_delegation {

namespace es = brel_error_set;

void report_early_failure(void* context, BrelEventFunction function) {
  es::Traced<es::ShutDown> error(es::ShutDown{}, es::Trace::starting_with(es::Location::here()));
  if (brel_base::log::enabled(brel_base::log::LogLevel::Warn)) {
    brel_base::log::emit(brel_base::log::LogLevel::Warn, "brel::call_delegation", error.to_string());
  }
  auto sink = callback::box_callback(context, function);
  if (!sink) return;

  BrelEvent event = events::make(BREL_EVENT_COMPLETE);
  event.data.complete.status = es::ShutDown::code;
  event.data.complete.detail = brel::error_detail::error_detail(error);
  (*sink)(&event);
  events::release(event);

  event = events::end();
  (*sink)(&event);
  events::release(event);
}

}  // namespace brel::call_delegation
