// Committing the generated working tree of the staging benchmark, against `git commit` of
// the same tree in the same run (skipped when git is missing). Then 10 files change and
// are staged again: the second commit's cost must follow those 10 files and their
// directories, not the tree, so both commits are printed side by side.
//
// BREL_BENCH_STAGE_MIB and BREL_BENCH_STAGE_FILES scale the tree as for the staging
// benchmark (default 1024 MiB scale, 20,000 files).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-revision/commit_revision.h"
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
namespace cm = brel_revision::commit;
namespace fst = brel_revision::file_stage;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void row(const char* name, double seconds, double cpu) {
  std::printf("%-36s %9.3f s %9.2f cpu-s\n", name, seconds, cpu);
}

}  // namespace

int main() {
  const std::uint64_t mib = brel_base::env::unsigned_in("BREL_BENCH_STAGE_MIB", 1, UINT64_MAX).value_or(1024);
  const std::uint64_t count = brel_base::env::unsigned_in("BREL_BENCH_STAGE_FILES", 1, UINT64_MAX).value_or(20000);
  const auto base = std::filesystem::temp_directory_path() / ("brel-commit-bench-" + std::to_string(::getpid()));
  const auto tree = base / "tree";
  std::filesystem::create_directories(tree);
  std::printf("generating %llu files (%llu MiB scale) in %s\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(mib), tree.c_str());
  std::vector<bench::TreeFile> files = bench::generate_staging_tree(tree, mib, count);

  auto runtime = rt::worker_handle();
  rp::RepositoryCreateRequest request;
  request.working_directory = tree;
  request.write_token = rt::block_on(runtime, rp::acquire_write_token(tree));
  request.repository_id = {0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  request.branch_id = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto created = rt::block_on(runtime, rp::create_on_disk(std::move(request)));
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
    return 1;
  }
  auto stage = [&](std::vector<std::string> paths) {
    fst::FileStageRequest s;
    s.repository = *created;
    s.paths = std::move(paths);
    s.options.scan = true;
    auto staged = rt::block_on(runtime, fst::stage_files(std::move(s)));
    if (!staged) std::fprintf(stderr, "stage failed: %s\n", staged.error().to_string().c_str());
    return staged.has_value();
  };
  struct Timed {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
  };
  auto commit = [&](const char* message) {
    cm::CommitRequest c;
    c.message = message;
    c.repository = *created;
    c.options.identity = "bench";
    Timed t;
    const double cpu0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    auto committed = rt::block_on(runtime, cm::commit_revision(std::move(c)));
    t.seconds = seconds_since(t0);
    t.cpu = bench::process_cpu_seconds() - cpu0;
    t.ok = committed.has_value();
    if (!committed) std::fprintf(stderr, "commit failed: %s\n", committed.error().to_string().c_str());
    return t;
  };

  if (!stage({tree.string()})) return 1;
  const Timed first = commit("the whole tree");
  if (!first.ok) return 1;

  // Ten files change, in ten directories.
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < 10 && i < files.size(); ++i) {
    const bench::TreeFile& f = files[files.size() - 1 - i * 7];
    bench::write_mixed_file(f.path, f.size, 90000 + i);
    changed.push_back(f.path.string());
  }
  if (!stage(changed)) return 1;
  const Timed second = commit("ten files");
  if (!second.ok) return 1;

  // git: the same tree, then the same ten files.
  const auto git_dir = base / "git";
  const std::vector<std::string> git = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                                        "--git-dir=" + git_dir.string(), "--work-tree=" + tree.string()};
  auto git_run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  };
  Timed git_first, git_second;
  const bool have_git = run_command({"git", "--version"}) == 0;
  if (have_git) {
    run_command({"git", "init", "-q", "--bare", git_dir.string()});
    // The tree as it was at the first commit is gone; git commits the current tree twice
    // the same way: everything, then the same ten files changed once more.
    git_run({"add", "-A", "--", ".", ":!.brel"});
    double c0 = children_cpu_seconds();
    auto t0 = Clock::now();
    git_first.ok = git_run({"commit", "-q", "-m", "the whole tree"}) == 0;
    git_first.seconds = seconds_since(t0);
    git_first.cpu = children_cpu_seconds() - c0;
    for (std::size_t i = 0; i < changed.size(); ++i) bench::write_mixed_file(changed[i], files[files.size() - 1 - i * 7].size, 95000 + i);
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), changed.begin(), changed.end());
    git_run(add);
    c0 = children_cpu_seconds();
    t0 = Clock::now();
    git_second.ok = git_run({"commit", "-q", "-m", "ten files"}) == 0;
    git_second.seconds = seconds_since(t0);
    git_second.cpu = children_cpu_seconds() - c0;
  }

  std::printf("\n%zu files, %u cores\n", files.size(), std::max(1u, std::thread::hardware_concurrency()));
  row("commit (whole tree staged)", first.seconds, first.cpu);
  row("commit (10 files changed)", second.seconds, second.cpu);
  if (have_git) {
    row("git commit (whole tree added)", git_first.seconds, git_first.cpu);
    row("git commit (10 files changed)", git_second.seconds, git_second.cpu);
    std::printf("ratio git commit / commit, whole tree: %.2f\n", git_first.seconds / first.seconds);
  } else {
    std::printf("git commit: skipped, git is not installed\n");
  }
  std::printf("second commit / first commit: %.4f (10 of %zu files changed)\n", second.seconds / first.seconds,
              files.size());

  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
