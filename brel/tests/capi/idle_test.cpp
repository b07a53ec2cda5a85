// A host that has made its calls and has none in flight pays no processor time for the
// library: its threads sleep until the next call.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "brel.h"
#include "host.h"

namespace {

// Processor time of the whole process so far (user and system, every thread).
std::chrono::microseconds process_cpu_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace

TEST(IdleHost, NoCallInFlightUsesNoProcessorTime) {
  const std::string repo = host::Scratch::get().repository_text;
  BrelGlobals globals{};
  globals.repository_path = host::text(repo);
  EXPECT_EQ(brel_layer_list(&globals, nullptr, BrelCallback{nullptr, nullptr}), -1);
  host::Events events;
  brel_layer_list_async(&globals, nullptr, events.callback());
  ASSERT_TRUE(events.wait_end());

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto cpu0 = process_cpu_time();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpu = process_cpu_time() - cpu0;
  EXPECT_LT(cpu, std::chrono::milliseconds(20)) << "processor " << cpu.count() << " µs over 1 s";
}
