// The fuzz targets of the parsers that read bytes this process did not write: each target
// feeds one input through the entry point the library itself uses and checks what must
// hold beyond "no crash" (a record that parses writes back to the same bytes; a refused
// input changes nothing). A failed check aborts, so that the driver keeps the input.
//
// Every target has the signature of a libFuzzer entry (LLVMFuzzerTestOneInput); the
// in-tree driver (driver.cpp) finds them by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brel_fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

struct Registration {
  Registration(const char* name, TargetFn fn);
};

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace brel_fuzz

#define BREL_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::brel_fuzz::check_failed(#condition, __FILE__, __LINE__))

// Defines the target `name`: int name(const uint8_t* data, size_t size).
#define BREL_FUZZ_TARGET(name)                                                   \
  static int brel_fuzz_##name(const std::uint8_t* data, std::size_t size);       \
  static const ::brel_fuzz::Registration brel_fuzz_registration_##name(#name, \
                                                                     &brel_fuzz_##name); \
  static int brel_fuzz_##name(const std::uint8_t* data, std::size_t size)
