// Collects log records emitted in a test process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "brel-base/log.h"

namespace brel_test {

struct LogRecord {
  std::uint32_t level;
  std::string target;
  std::string message;
};

inline std::mutex g_log_mutex;
inline std::vector<LogRecord> g_log_records;

inline void capture_sink(std::uint32_t level, const char* target, std::size_t target_len,
                         const char* message, std::size_t message_len) {
  std::lock_guard lock(g_log_mutex);
  g_log_records.push_back({level, std::string(target, target_len), std::string(message, message_len)});
}

inline void capture_logs() {
  brel_base::log::set_sink(capture_sink);
  brel_base::log::set_min_level(2);
}

inline int count_logs(const std::string& message) {
  std::lock_guard lock(g_log_mutex);
  int n = 0;
  for (const auto& r : g_log_records) n += r.message == message ? 1 : 0;
  return n;
}

}  // namespace brel_test
