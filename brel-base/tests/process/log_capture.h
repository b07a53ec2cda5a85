// Collects log records emitted in a test's child process, from the first capture_logs()
// to the end of the process.
#pragma once

#include <memory>
#include <string>

#include "brel-base/test_support/log_capture.h"

namespace brel_test {

using brel_base::test_support::LogCapture;

inline std::unique_ptr<LogCapture>& log_capture() {
  static std::unique_ptr<LogCapture> capture;
  return capture;
}

// Installs the capturing sink with the filter at 2 (debug and above).
inline void capture_logs() {
  if (!log_capture()) log_capture() = std::make_unique<LogCapture>(2);
}

inline int count_logs(const std::string& message) {
  return log_capture() ? static_cast<int>(log_capture()->count(message)) : 0;
}

}  // namespace brel_test
