#include "brel-revision/util/time.h"

#include <chrono>

namespace brel_revision::util {

std::uint64_t unix_time_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::int64_t unix_time_now() {
  const auto now = std::chrono::system_clock::now();
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - days).count();
  const std::int64_t day_seconds = nanos / 1'000'000'000;
  const std::int64_t sub_millis = (nanos % 1'000'000'000) / 1'000'000;
  return (static_cast<std::int64_t>(days.time_since_epoch().count()) * 86'400 + day_seconds) * 1000 + sub_millis;
}

}  // namespace brel_revision::util
