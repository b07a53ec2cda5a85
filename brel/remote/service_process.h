#pragma once

// The service gate: whether operations run in this process or go to the service process.
// Decided once per process from the global configuration's [service] table and the
// environment (BREL_USE_SERVICE, BREL_SERVICE_EXECUTABLE), cached, and decided again
// only after the service settings were saved through the interface.

#include <optional>
#include <string>

namespace brel::remote::service_process {

struct ServiceSettings {
  std::optional<std::string> executable;
  bool use_automatically = false;
};

// The cached decision; made now (the global configuration read on this thread) when none
// is cached.
bool use_service();

// The decision rule alone; caches nothing. BREL_USE_SERVICE, when not blank, overrides
// use_automatically ("0", "no", "off", "false" in any ASCII case switch it off, any other
// text on); with use on but no executable named (BREL_SERVICE_EXECUTABLE or the setting)
// the call runs here, after a warning.
bool resolve_use_service(const ServiceSettings& settings);

// Forgets the decision (after the service settings were saved).
void reset_use_service();

}  // namespace brel::remote::service_process
