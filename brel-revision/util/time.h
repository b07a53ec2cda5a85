#pragma once

// The clock readings of the revision logic: commit and history records, repository
// creation, branch switch and push take their times from here.

#include <cstdint>

namespace brel_revision::util {

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 when the clock stands before it.
std::uint64_t unix_time_millis();
// Milliseconds since 1970-01-01 00:00:00 UTC of the current UTC date and time; negative
// before it.
std::int64_t unix_time_now();

}  // namespace brel_revision::util
