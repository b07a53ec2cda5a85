// Staging a generated working tree into a new repository, against, in the same run: the
// machine's limit (cores x zstd at the default level over the same bytes) and `git add -A`
// of the same tree into a fresh git repository (skipped when git is missing). Then the
// unchanged tree is staged again: nothing may be read (size and time unchanged) and
// nothing written (no new staged state, so no new fragment).
//
// Prints files/s, MB/s, processor time and peak resident memory for each row, and the
// ratios. BREL_BENCH_STAGE_MIB scales the tree (default 1024: 20,000 files from 1 KiB to
// 50 MiB, about half of the bytes compressible).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "process_cpu.h"
#include "working_tree.h"

namespace {

using bench::children_cpu_seconds;
using bench::peak_rss_mib;
using bench::run_command;

namespace rt = brel_base::runtime;
namespace rp = brel_revision::repository;
namespace sg = brel_revision::stage;
namespace fst = brel_revision::file_stage;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// cores x zstd (default level) over the files' bytes, each core taking whole files.
double zstd_limit_seconds(const std::vector<bench::TreeFile>& files) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const auto t0 = Clock::now();
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    workers.emplace_back([&] {
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      std::vector<char> in;
      std::vector<char> out;
      for (std::size_t i = next++; i < files.size(); i = next++) {
        std::ifstream f(files[i].path, std::ios::binary);
        in.resize(files[i].size);
        f.read(in.data(), static_cast<std::streamsize>(in.size()));
        out.resize(ZSTD_compressBound(in.size()));
        (void)ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), ZSTD_CLEVEL_DEFAULT);
      }
      ZSTD_freeCCtx(cctx);
    });
  }
  for (auto& w : workers) w.join();
  return seconds_since(t0);
}

struct Counted : sg::StageEvents {
  std::atomic<std::uint64_t> revisions{0};
  void revision(const sg::Id&, const sg::Hash&) override { ++revisions; }
};

void row(const char* name, std::size_t files, std::uint64_t bytes, double seconds, double cpu) {
  std::printf("%-28s %10.0f files/s %10.1f MB/s %8.2f s %8.2f cpu-s\n", name, static_cast<double>(files) / seconds,
              static_cast<double>(bytes) / 1e6 / seconds, seconds, cpu);
}

}  // namespace

int main() {
  const std::uint64_t mib = brel_base::env::unsigned_in("BREL_BENCH_STAGE_MIB", 1, UINT64_MAX).value_or(1024);
  const std::uint64_t count = brel_base::env::unsigned_in("BREL_BENCH_STAGE_FILES", 1, UINT64_MAX).value_or(20000);
  const auto base = std::filesystem::temp_directory_path() / ("brel-stage-bench-" + std::to_string(::getpid()));
  const auto tree = base / "tree";
  std::filesystem::create_directories(tree);
  std::printf("generating %llu files (%llu MiB scale) in %s\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(mib), tree.c_str());
  const std::vector<bench::TreeFile> files = bench::generate_staging_tree(tree, mib, count);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;

  // Staging into a new repository.
  auto runtime = rt::worker_handle();
  rp::RepositoryCreateRequest request;
  request.working_directory = tree;
  request.write_token = rt::block_on(runtime, rp::acquire_write_token(tree));
  request.repository_id = {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  request.branch_id = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto created = rt::block_on(runtime, rp::create_on_disk(std::move(request)));
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
    return 1;
  }
  auto stage_once = [&](const std::shared_ptr<Counted>& events) {
    fst::FileStageRequest stage;
    stage.repository = *created;
    stage.paths = {tree.string()};
    stage.options.scan = true;
    stage.events = events;
    return rt::block_on(runtime, fst::stage_files(std::move(stage)));
  };
  auto first_events = std::make_shared<Counted>();
  const double cpu0 = bench::process_cpu_seconds();
  const auto t0 = Clock::now();
  auto first = stage_once(first_events);
  const double stage_s = seconds_since(t0);
  const double stage_cpu = bench::process_cpu_seconds() - cpu0;
  if (!first) {
    std::fprintf(stderr, "stage failed: %s\n", first.error().to_string().c_str());
    return 1;
  }
  // Staging the unchanged tree again.
  auto again_events = std::make_shared<Counted>();
  const double cpu1 = bench::process_cpu_seconds();
  const auto t1 = Clock::now();
  auto again = stage_once(again_events);
  const double again_s = seconds_since(t1);
  const double again_cpu = bench::process_cpu_seconds() - cpu1;
  if (!again) {
    std::fprintf(stderr, "re-stage failed: %s\n", again.error().to_string().c_str());
    return 1;
  }
  const double rss = peak_rss_mib();

  // The machine's limit (after staging, so that the peak memory above is staging's).
  const double cpu_z0 = bench::process_cpu_seconds();
  const double zstd_s = zstd_limit_seconds(files);
  const double zstd_cpu = bench::process_cpu_seconds() - cpu_z0;

  // git add -A of the same tree into a fresh repository beside it.
  const auto git_dir = base / "git";
  double git_s = -1;
  double git_cpu = 0;
  if (run_command({"git", "--version"}) == 0) {
    run_command({"git", "init", "-q", "--bare", git_dir.string()});
    const double c0 = children_cpu_seconds();
    const auto tg = Clock::now();
    const int status = run_command({"git", "--git-dir=" + git_dir.string(), "--work-tree=" + tree.string(), "add",
                                    "-A", "--", ".", ":!.brel"});
    git_s = seconds_since(tg);
    git_cpu = children_cpu_seconds() - c0;
    if (status != 0) std::printf("git add -A exited with %d\n", status);
  }

  std::printf("\n%zu files, %.1f MB, %u cores\n", files.size(), static_cast<double>(bytes) / 1e6,
              std::max(1u, std::thread::hardware_concurrency()));
  row("machine limit (cores x zstd)", files.size(), bytes, zstd_s, zstd_cpu);
  row("stage (new repository)", files.size(), bytes, stage_s, stage_cpu);
  row("stage again (unchanged)", files.size(), bytes, again_s, again_cpu);
  if (git_s >= 0) {
    row("git add -A", files.size(), bytes, git_s, git_cpu);
  } else {
    std::printf("git add -A: skipped, git is not installed\n");
  }
  std::printf("peak RSS of the process after both stagings (tree generation included): %.0f MiB\n", rss);
  std::printf("ratio stage / machine limit: %.2f (target >= 0.8)\n", zstd_s / stage_s);
  if (git_s >= 0) std::printf("ratio stage / git add -A: %.2f (target > 1)\n", git_s / stage_s);
  std::printf("re-stage: %s staged state written, staged address %s\n",
              again_events->revisions.load() == 0 ? "no" : "a new",
              *again == *first ? "unchanged" : "CHANGED");

  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
