// Helpers of the local store tests: running a task to its end and temporary directories.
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

#include "brel-storage/fragment.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace local_store_test {

// Runs a task on a small thread pool and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
  static asio::thread_pool threads(4);
  auto future = asio::co_spawn(threads, std::move(task), asio::use_future);
  return future.get();
}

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

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("brel-local-store-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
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
