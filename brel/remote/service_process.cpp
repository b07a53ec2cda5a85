#include "brel/remote/service_process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "brel-base/env.h"
#include "brel-base/log.h"
#include "brel-base/text.h"
#include "brel-revision/global.h"

namespace brel::remote::service_process {

namespace {

constexpr std::string_view kTarget = "brel::remote::service_process";
constexpr std::string_view kSetting = "[service] use_automatically";

// 0: run here, 1: go to the service process, 2: undecided.
std::shared_mutex g_lock;
std::uint8_t g_decision = 2;

std::string_view trimmed(std::string_view text) { return brel_base::text::trim(text); }

}  // namespace

bool resolve_use_service(const ServiceSettings& settings) {
  const auto use_env = brel_base::env::raw("BREL_USE_SERVICE");
  const auto executable_env = brel_base::env::raw("BREL_SERVICE_EXECUTABLE");
  bool named = executable_env && !trimmed(*executable_env).empty();
  if (!named && settings.executable) named = !trimmed(*settings.executable).empty();

  bool use = settings.use_automatically;
  if (use_env) {
    const std::string text = brel_base::text::ascii_lower(trimmed(*use_env));
    if (!text.empty()) {
      use = !(text == "0" || text == "no" || text == "off" || text == "false");
    }
  }
  if (use && !named) {
    BREL_LOG_WARN(kTarget, "{} is on with no service executable named, so this call runs here rather than on the service",
                  kSetting);
    return false;
  }
  return use;
}

bool use_service() {
  {
    std::shared_lock lock(g_lock);
    if (g_decision != 2) return g_decision == 1;
  }
  ServiceSettings settings;
  auto config = brel_revision::global::load_global_config_sync();
  if (config) {
    settings.executable = config->service.executable;
    settings.use_automatically = config->service.use_automatically.value_or(false);
  } else {
    BREL_LOG_WARN(kTarget, "Could not read {} from the global config: {}", kSetting, config.error().to_string());
  }
  const bool decision = resolve_use_service(settings);
  std::unique_lock lock(g_lock);
  g_decision = decision ? 1 : 0;
  return decision;
}

void reset_use_service() {
  std::unique_lock lock(g_lock);
  g_decision = 2;
}

}  // namespace brel::remote::service_process
