// Processor time of the benchmark process, printed by the content benchmarks beside their
// throughput: what the library costs the host in cores, waiting included.
#pragma once

#include <sys/resource.h>

namespace bench {

// User and system time of every thread of the process so far, in seconds.
inline double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace bench
