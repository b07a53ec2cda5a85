// Sampling only the measured part of a benchmark: run it under
//   perf record --control=fifo:CTL,ACK -D -1 ...
// with BREL_BENCH_PERF_CONTROL=CTL and BREL_BENCH_PERF_ACK=ACK; `enable` and `disable`
// then switch perf's sampling on and off around the measured work. Without the
// variables both do nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "brel-base/env.h"

namespace bench {

class PerfWindow {
 public:
  static PerfWindow& get() {
    static PerfWindow window;
    return window;
  }
  void enable() { command("enable\n"); }
  void disable() { command("disable\n"); }

 private:
  PerfWindow() {
    const auto control = brel_base::env::raw("BREL_BENCH_PERF_CONTROL");
    const auto ack = brel_base::env::raw("BREL_BENCH_PERF_ACK");
    if (!control || !ack) return;
    control_ = ::open(control->data(), O_WRONLY | O_CLOEXEC);
    ack_ = ::open(ack->data(), O_RDONLY | O_CLOEXEC);
  }
  // Sends the command and waits for perf's acknowledgement.
  void command(const char* text) {
    if (control_ < 0 || ack_ < 0) return;
    if (::write(control_, text, std::strlen(text)) < 0) return;
    char reply[8];
    (void)::read(ack_, reply, sizeof reply);
  }
  int control_ = -1;
  int ack_ = -1;
};

}  // namespace bench
