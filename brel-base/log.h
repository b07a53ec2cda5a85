// Process-wide log entry point: one sink slot, one level filter.
//
// Every record has a level, a target (a module path such as "brel_base::runtime", or
// "brel" for the library root) and a message. Sites test the filter before they format a
// message, so a skipped record costs one comparison:
//
//   BREL_LOG_WARN("brel_storage::local", "store {} is full", name);
//
// This header is light on purpose (no Asio): it is included everywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace brel_base::log {

// Level of a record. The names are the texts printed for the levels in log lines.
enum class LogLevel : std::uint32_t {
  None = 0,
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
};

// "None", "Trace", "Debug", "Info", "Warn", "Error"; "Unknown" for any other value.
std::string_view level_name(std::uint32_t level);
inline std::string_view level_name(LogLevel level) {
  return level_name(static_cast<std::uint32_t>(level));
}

// The sink: level, target text (pointer, byte length), message text (pointer, byte length).
// Texts are UTF-8, not NUL-terminated, and valid only during the call.
using LogSink = void (*)(std::uint32_t level, const char* target, std::size_t target_len,
                         const char* message, std::size_t message_len);

namespace detail {
inline std::atomic<std::uint32_t> g_min_level{0};
inline std::atomic<LogSink> g_sink{nullptr};
}  // namespace detail

// Hands the record to the installed sink; does nothing while none is installed. The sink
// is called outside any lock, so it may itself log or be replaced while it runs.
void emit(LogLevel level, std::string_view target, std::string_view message);
void emit(std::uint32_t level, std::string_view target, std::string_view message);

// Installs or replaces the sink (never cleared).
void set_sink(LogSink sink);

// Sets the log filter: records below it are neither formatted nor emitted.
void set_min_level(std::uint32_t level);
std::uint32_t min_level();

// Whether a record of this level would reach a sink: it passes the filter and a sink is
// installed. Records that would be dropped anyway are not formatted.
inline bool enabled(LogLevel level) {
  return static_cast<std::uint32_t>(level) >=
             detail::g_min_level.load(std::memory_order_relaxed) &&
         detail::g_sink.load(std::memory_order_relaxed) != nullptr;
}

// Formats and emits only when the level passes.
template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (enabled(level)) {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace brel_base::log

// The macros evaluate their format arguments only when the level passes.
#define BREL_LOG(level, target, ...)                                           \
  do {                                                                         \
    if (::brel_base::log::enabled(level)) {                                    \
      ::brel_base::log::emit((level), (target), ::fmt::format(__VA_ARGS__));   \
    }                                                                          \
  } while (0)
#define BREL_LOG_TRACE(target, ...) BREL_LOG(::brel_base::log::LogLevel::Trace, target, __VA_ARGS__)
#define BREL_LOG_DEBUG(target, ...) BREL_LOG(::brel_base::log::LogLevel::Debug, target, __VA_ARGS__)
#define BREL_LOG_INFO(target, ...) BREL_LOG(::brel_base::log::LogLevel::Info, target, __VA_ARGS__)
#define BREL_LOG_WARN(target, ...) BREL_LOG(::brel_base::log::LogLevel::Warn, target, __VA_ARGS__)
#define BREL_LOG_ERROR(target, ...) BREL_LOG(::brel_base::log::LogLevel::Error, target, __VA_ARGS__)
