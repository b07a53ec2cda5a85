// Helpers of the local store tests: the shared test support, a file-size limit, test addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-storage/fragment.h"

namespace local_store_test {

using brel_base::test_support::read_file;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_file;

// While it lives, this process may not write files past `bytes` (a longer write stops part
// way with EFBIG instead of the signal), as a full disk or a quota would stop it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit old_limit_ {};
  sighandler_t old_handler_ = nullptr;
  bool set_ = false;
};

inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// A test address: group byte, second byte and a 32-bit number, with a context byte.
inline brel_storage::Address addr(uint8_t g, uint8_t second, uint32_t n, uint8_t ctx = 0) {
  brel_storage::Address a;
  a.hash[0] = g;
  a.hash[1] = second;
  std::memcpy(a.hash.data() + 2, &n, 4);
  a.context[0] = ctx;
  return a;
}
inline brel_storage::Partition part(uint8_t p) {
  brel_storage::Partition x{};
  x[0] = p;
  return x;
}

}  // namespace local_store_test
