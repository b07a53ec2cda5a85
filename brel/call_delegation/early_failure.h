#pragma once

// The report of a call refused because the library has been shut down: on the calling
// thread, the host's function receives a complete event (status 193, "Brel has been
// shut down") and then the end event. Nothing else is touched: no runtime is started or
// entered and neither the globals nor the argument record is read.

#include "brel/include/brel.h"

namespace brel::call_delegation {

void report_early_failure(void* context, BrelEventFunction function);

}  // namespace brel::call_delegation
