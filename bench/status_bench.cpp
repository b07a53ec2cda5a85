// The status scan of an unchanged committed working tree against `git status` of the same
// tree in the same run (git's default settings; skipped when git is missing), then the
// status after touching 100 files (same content, new modification times).
//
// The tree: BREL_BENCH_STATUS_FILES files (default 100,000) of 16 to 80 bytes in
// BREL_BENCH_STATUS_DIRS directories (default 5,000). It is staged and committed, then
// one status scan records the files' modification times; the measured scan must read no
// file's content (every file vouched for by its record). Prints the time, files/s and
// peak resident memory of each row, and the ratio against git.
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
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-revision/commit_revision.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "brel-revision/status.h"
#include "working_tree.h"

namespace {

using bench::children_cpu_seconds;
using bench::peak_rss_mib;
using bench::run_command;

namespace rt = brel_base::runtime;
namespace rp = brel_revision::repository;
namespace fst = brel_revision::file_stage;
namespace sts = brel_revision::status;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<stdfs::path> generate_tree(const stdfs::path& root, std::uint64_t files, std::uint64_t dirs) {
  std::vector<stdfs::path> out;
  out.reserve(files);
  for (std::uint64_t d = 0; d < dirs; ++d) stdfs::create_directories(root / ("d" + std::to_string(d / 100)) /
                                                                      ("e" + std::to_string(d)));
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::uint64_t d = i % dirs;
    auto path = root / ("d" + std::to_string(d / 100)) / ("e" + std::to_string(d)) / ("f" + std::to_string(i) + ".txt");
    std::ofstream f(path, std::ios::binary);
    const std::string line = "file " + std::to_string(i) + " ";
    f << line << std::string(16 + i % 64 - std::min<std::size_t>(line.size(), 16 + i % 64), 'x');
    out.push_back(std::move(path));
  }
  return out;
}

// Counts what a status reports.
struct Counted final : sts::StatusEvents {
  std::atomic<std::uint64_t> files{0};
  sts::SummaryReport last;
  void revision(const sts::RevisionReport&) override {}
  void count(const sts::CountReport&) override {}
  void file(const sts::FileReport&) override { files.fetch_add(1); }
  void path_ignore(std::string_view) override {}
  void summary(const sts::SummaryReport& s) override { last = s; }
};

void row(const char* name, std::uint64_t files, double seconds, double rss) {
  std::printf("%-40s %8.3f s %12.0f files/s  peak RSS %6.0f MiB\n", name, seconds,
              seconds > 0 ? static_cast<double>(files) / seconds : 0.0, rss);
}

}  // namespace

int main() {
  const std::uint64_t count = brel_base::env::unsigned_in("BREL_BENCH_STATUS_FILES", 1, UINT64_MAX).value_or(100000);
  const std::uint64_t dirs = brel_base::env::unsigned_in("BREL_BENCH_STATUS_DIRS", 1, UINT64_MAX).value_or(5000);
  const auto base = stdfs::temp_directory_path() / ("brel-status-bench-" + std::to_string(::getpid()));
  const auto tree = base / "tree";
  stdfs::create_directories(tree);
  std::printf("generating %llu files in %llu directories in %s\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(dirs), tree.c_str());
  const std::vector<stdfs::path> files = generate_tree(tree, count, dirs);

  auto runtime = rt::worker_handle();
  rp::RepositoryCreateRequest request;
  request.working_directory = tree;
  request.write_token = rt::block_on(runtime, rp::acquire_write_token(tree));
  request.repository_id = {0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  request.branch_id = {0xB1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto created = rt::block_on(runtime, rp::create_on_disk(std::move(request)));
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
    return 1;
  }
  const rp::RepositoryRef repo = *created;

  // The committed base.
  {
    fst::FileStageRequest stage;
    stage.repository = repo;
    stage.paths = {tree.string()};
    stage.options.scan = true;
    auto staged = rt::block_on(runtime, fst::stage_files(std::move(stage)));
    if (!staged) {
      std::fprintf(stderr, "stage failed: %s\n", staged.error().to_string().c_str());
      return 1;
    }
    brel_revision::commit::CommitRequest commit;
    commit.message = "base";
    commit.repository = repo;
    commit.options.identity = "bench";
    auto committed = rt::block_on(runtime, brel_revision::commit::commit_revision(std::move(commit)));
    if (!committed) {
      std::fprintf(stderr, "commit failed: %s\n", committed.error().to_string().c_str());
      return 1;
    }
  }

  auto records = std::make_shared<brel_revision::state::FileMtimeRecords>();
  records->store = repo->mutable_store;
  records->partition = repo->root_repository_id;
  records->instance = repo->instance_id;
  records->writable = true;
  if (auto dot = repo->repository_path()) records->dot_dir = *dot;
  auto status_once = [&](std::shared_ptr<Counted> events) {
    sts::StatusRequest status;
    status.repository = repo;
    status.options.scan = true;
    status.events = std::move(events);
    status.mtime_records = records;
    return rt::block_on(runtime, sts::repository_status(std::move(status)));
  };

  // The first scan records the modification times of the unchanged files.
  auto warm = std::make_shared<Counted>();
  const auto tw = Clock::now();
  if (auto r = status_once(warm); !r) {
    std::fprintf(stderr, "status failed: %s\n", r.error().to_string().c_str());
    return 1;
  }
  const double warm_s = seconds_since(tw);

  auto unchanged = std::make_shared<Counted>();
  const auto t0 = Clock::now();
  if (auto r = status_once(unchanged); !r) {
    std::fprintf(stderr, "status failed: %s\n", r.error().to_string().c_str());
    return 1;
  }
  const double status_s = seconds_since(t0);
  const double rss = peak_rss_mib();

  // 100 files touched: same content, new times.
  const auto later = stdfs::file_time_type::clock::now() + std::chrono::seconds(5);
  for (std::size_t i = 0; i < std::min<std::size_t>(100, files.size()); ++i)
    stdfs::last_write_time(files[i * (files.size() / std::min<std::size_t>(100, files.size()))], later);
  auto touched = std::make_shared<Counted>();
  const auto t1 = Clock::now();
  if (auto r = status_once(touched); !r) {
    std::fprintf(stderr, "status failed: %s\n", r.error().to_string().c_str());
    return 1;
  }
  const double touched_s = seconds_since(t1);

  double git_s = -1;
  if (run_command({"git", "--version"}) == 0) {
    const std::string g = "--git-dir=" + (base / "git").string();
    const std::string w = "--work-tree=" + tree.string();
    run_command({"git", "init", "-q", "--bare", (base / "git").string()});
    run_command({"git", g, w, "add", "-A", "--", ".", ":!.brel"});
    run_command({"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", g, w, "commit", "-q", "-m",
                 "base"});
    run_command({"git", g, w, "status", "--porcelain"});  // the index's times settle
    const auto tg = Clock::now();
    run_command({"git", g, w, "status"});
    git_s = seconds_since(tg);
  }

  std::printf("\n%zu files in %llu directories\n", files.size(), static_cast<unsigned long long>(dirs));
  row("status scan, first (records the times)", files.size(), warm_s, rss);
  row("status scan, unchanged", files.size(), status_s, rss);
  row("status scan, 100 files touched", files.size(), touched_s, peak_rss_mib());
  if (git_s >= 0) {
    row("git status", files.size(), git_s, 0);
    std::printf("ratio git status / status: %.2f (target >= 1)\n", git_s / status_s);
  } else {
    std::printf("git status: skipped, git is not installed\n");
  }
  std::printf("unchanged scan: %llu files read, %llu vouched for by their time, %llu changes reported\n",
              static_cast<unsigned long long>(unchanged->last.hash_checks),
              static_cast<unsigned long long>(unchanged->last.mtime_matches),
              static_cast<unsigned long long>(unchanged->files.load()));
  std::printf("touched scan: %llu files read, %llu changes reported\n",
              static_cast<unsigned long long>(touched->last.hash_checks),
              static_cast<unsigned long long>(touched->files.load()));

  std::error_code ec;
  stdfs::remove_all(base, ec);
  return unchanged->last.hash_checks == 0 ? 0 : 2;
}
