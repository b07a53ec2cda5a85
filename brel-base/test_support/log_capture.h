// Captures the records that reach the process's log sink while the object lives: the sink
// is installed and the filter lowered when it is made, and both are put back when it goes
// away. The sink is process-wide, so one capture at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brel-base/log.h"

namespace brel_base::test_support {

class LogCapture {
 public:
  struct Record {
    std::uint32_t level;
    std::string target;
    std::string message;
    friend bool operator==(const Record&, const Record&) = default;
  };

  // Records of `min_level` and above are captured (0: all, 2: debug and above, 4: warnings).
  explicit LogCapture(std::uint32_t min_level = 0) : old_min_level_(brel_base::log::min_level()) {
    {
      std::lock_guard lock(state().mutex);
      state().records.clear();
    }
    brel_base::log::set_min_level(min_level);
    brel_base::log::set_sink(&sink);
  }
  ~LogCapture() {
    brel_base::log::set_sink(nullptr);
    brel_base::log::set_min_level(old_min_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(state().mutex);
    return state().records;
  }

  // The records captured so far, which are then forgotten.
  std::vector<Record> take() {
    std::lock_guard lock(state().mutex);
    return std::exchange(state().records, {});
  }

  // The messages of the records of one level, of one target when one is given, in order.
  std::vector<std::string> messages(std::uint32_t level, std::string_view target = {}) const {
    std::lock_guard lock(state().mutex);
    std::vector<std::string> out;
    for (const Record& r : state().records) {
      if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.message);
    }
    return out;
  }

  // How many records carry exactly this message.
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(state().mutex);
    return static_cast<std::size_t>(std::count_if(state().records.begin(), state().records.end(),
                                                  [&](const Record& r) { return r.message == message; }));
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Record> records;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                   std::size_t message_len) {
    std::lock_guard lock(state().mutex);
    state().records.push_back({level, std::string(target, target_len), std::string(message, message_len)});
  }

  std::uint32_t old_min_level_;
};

}  // namespace brel_base::test_support
