#pragma once

// What the working-tree benchmarks share: the generated staging tree, the peak memory of
// the process, and running a comparison command (git) quietly with its processor time.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mixed_content.h"

namespace bench {

inline double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct TreeFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// The staging tree: 10 files of 50 MiB, 200 of 1 MiB and the rest from 1 to 32 KiB, in
// 100 directories of 10 subdirectories; all sizes scaled by mib / 1024. Written on all
// cores.
inline std::vector<TreeFile> generate_staging_tree(const std::filesystem::path& root, std::uint64_t mib,
                                                   std::uint64_t files) {
  std::vector<TreeFile> out;
  const double scale = static_cast<double>(mib) / 1024.0;
  for (std::uint64_t i = 0; i < files; ++i) {
    std::uint64_t size;
    if (i < 10) {
      size = static_cast<std::uint64_t>(50.0 * 1048576 * scale);
    } else if (i < 210) {
      size = static_cast<std::uint64_t>(1048576 * scale);
    } else {
      size = static_cast<std::uint64_t>(1024.0 * static_cast<double>(1 + i % 32) * scale);
    }
    size = std::max<std::uint64_t>(size, 1024);
    const auto dir = root / ("d" + std::to_string(i % 100)) / ("s" + std::to_string((i / 100) % 10));
    out.push_back(TreeFile{dir / ("f" + std::to_string(i) + ".bin"), size});
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    writers.emplace_back([&] {
      for (std::size_t i = next++; i < out.size(); i = next++) {
        std::filesystem::create_directories(out[i].path.parent_path());
        write_mixed_file(out[i].path, out[i].size, 7000 + i);
      }
    });
  }
  for (auto& w : writers) w.join();
  return out;
}

// Runs a command with its output discarded; its exit status (127 when it could not be
// started).
inline int run_command(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Child processes' processor time so far.
inline double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace bench
