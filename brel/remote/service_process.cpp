#include "brel/remote/service_process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "brel-base/log.h"
#include "brel/global.h"
#include "brel/text.h"

namespace brel::remote::service_process {

namespace {

constexpr std::string_view kTarget = "brel::remote::service_process";
constexpr std::string_view kSetting = "[service] use_automatically";

// 0: run here, 1: go to the service process, 2: undecided.
std::shared_mutex g_lock;
std::uint8_t g_decision = 2;

std::string_view trimmed(std::string_view text) { return text::trim(text); }

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

bool resolve_use_service(const ServiceSettings& settings) {
  const auto use_env = env("BREL_USE_SERVICE");
  const auto executable_env = env("BREL_SERVICE_EXECUTABLE");
  bool named = executable_env && !trimmed(*executable_env).empty();
  if (!named && settings.executable) named = !trimmed(*settings.executable).empty();

  bool use = settings.use_automatically;
  if (use_env) {
    std::string text(trimmed(*use_env));
    if (!text.empty()) {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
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
  auto config = global::load_global_config_sync();
  if (config) {
    settings.executable = config->service.executable;
    settings.use_automatically = config->service.use_automatically;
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
