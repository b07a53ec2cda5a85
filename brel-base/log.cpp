#include "brel-base/log.h"

namespace brel_base::log {

std::string_view level_name(std::uint32_t level) {
  switch (level) {
    case 0: return "None";
    case 1: return "Trace";
    case 2: return "Debug";
    case 3: return "Info";
    case 4: return "Warn";
    case 5: return "Error";
    default: return "Unknown";
  }
}

void emit(std::uint32_t level, std::string_view target, std::string_view message) {
  // Copy the sink out of its slot and call it without holding anything.
  LogSink sink = detail::g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(level, target.data(), target.size(), message.data(), message.size());
  }
}

void emit(LogLevel level, std::string_view target, std::string_view message) {
  emit(static_cast<std::uint32_t>(level), target, message);
}

void set_sink(LogSink sink) { detail::g_sink.store(sink, std::memory_order_release); }

void set_min_level(std::uint32_t level) {
  detail::g_min_level.store(level, std::memory_order_relaxed);
}

std::uint32_t min_level() { return detail::g_min_level.load(std::memory_order_relaxed); }

}  // namespace brel_base::log
