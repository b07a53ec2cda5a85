// The everyday loop side by side with git: every step run by the library (through the C
// interface, brel.h) and by git on the same generated tree in the same run, interleaved
// (each step runs for both before the next step starts; which goes first alternates by
// round), over several rounds, each round on freshly generated trees.
//
// The trees (deterministic content, no network; a size of 0 leaves a tree out):
//   source  BREL_BENCH_LOOP_SOURCE_FILES files (default 20000) of text, about
//           BREL_BENCH_LOOP_SOURCE_MIB together (default 230), 25 files per directory, 20
//           directories per parent;
//   binary  BREL_BENCH_LOOP_BINARY_FILES files (default 1000), about
//           BREL_BENCH_LOOP_BINARY_MIB together (default 1024), half random bytes, half
//           text, 0.25 to 1.75 times the mean size, 10 files per directory;
//   deep    a chain of BREL_BENCH_LOOP_DEPTH nested directories (default 2000), one small
//           file in each;
//   wide    one directory of BREL_BENCH_LOOP_WIDE small files (default 100000).
//
// The steps of each round, on each tree (a file "seed.txt" is committed first and a branch
// "empty" made at it, not measured):
//   first stage + commit   the whole tree (git add -A, git commit), also shown apart;
//   status, unchanged      after one status that is not measured (git's index and the
//                          library's recorded times settle);
//   status, touched        BREL_BENCH_LOOP_TOUCHED files (default 1000) with new times and
//                          the same content;
//   stage + commit 10      ten rewritten files (git add of the ten, git commit), also apart;
//   branch create          "feature" (git switch -c feature);
//   branch switch          to main, after a tenth of the files were rewritten and committed
//                          on feature (not measured);
//   realization            from "empty" (switched to without measuring) to main: the whole
//                          tree written into a working tree that holds only seed.txt.
// After the switch and the realization both working trees must hold the same files with
// the same bytes (".brel" and ".git" left out); the last column says so.
//
// Each row prints medians over BREL_BENCH_RUNS rounds (default 3, at least 1): wall time,
// processor time (the library: the whole process, every thread; git: the child and what it
// waited for), peak resident memory (the library: the process's high-water mark, reset
// before the step; git: the largest of its processes) and the ratios library / git (below
// 1 the library is faster). The load average is printed at the start and at the end: on a
// shared machine the figures mean little when it is above the number of processors.
// Under perf, only the library's measured steps are sampled (perf_window.h); with
// BREL_BENCH_PERF_STEP set, only the steps whose name starts with it ("status, unchanged").
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/env.h"
#include "brel-storage/hash.h"
#include "capi_repository.h"
#include "mixed_content.h"
#include "perf_window.h"
#include "process_cpu.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Digest = decltype(brel_storage::hash::blake3(std::span<const uint8_t>{}));

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::uint64_t env_count(const char* name, std::uint64_t fallback, std::uint64_t min = 0) {
  return brel_base::env::unsigned_in(name, min, UINT64_MAX).value_or(fallback);
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

template <class Work>
void on_all_processors(std::size_t n, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

// ---- the trees ----

struct PlannedFile {
  std::string path;  // relative to the tree's root
  std::uint64_t size = 0;
  bool text = false;  // all text (source-like) or the mixed content
};

struct PlannedTree {
  std::string name;
  std::vector<PlannedFile> files;
  std::uint64_t bytes = 0;
};

PlannedTree plan_source(std::uint64_t files, std::uint64_t mib) {
  PlannedTree t{"source", {}, 0};
  // Sizes 1 to 23 units in a fixed cycle: the mean is 12 units.
  const double unit = static_cast<double>(mib) * 1048576.0 / static_cast<double>(files) / 12.0;
  for (std::uint64_t i = 0; i < files; ++i) {
    const auto size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(unit * static_cast<double>(1 + (i * 7) % 23)));
    const std::uint64_t dir = i / 25;
    t.files.push_back({"m" + std::to_string(dir / 20) + "/p" + std::to_string(dir) + "/s" + std::to_string(i) + ".cpp",
                       size, true});
    t.bytes += size;
  }
  return t;
}

PlannedTree plan_binary(std::uint64_t files, std::uint64_t mib) {
  PlannedTree t{"binary", {}, 0};
  const double mean = static_cast<double>(mib) * 1048576.0 / static_cast<double>(files);
  for (std::uint64_t i = 0; i < files; ++i) {
    const double factor = 0.25 + 1.5 * static_cast<double>((i * 7) % 16) / 15.0;
    const auto size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(mean * factor));
    t.files.push_back({"a" + std::to_string(i / 10) + "/b" + std::to_string(i) + ".bin", size, false});
    t.bytes += size;
  }
  return t;
}

PlannedTree plan_deep(std::uint64_t depth) {
  PlannedTree t{"deep", {}, 0};
  std::string dir;
  for (std::uint64_t i = 0; i < depth; ++i) {
    dir += "d/";
    const std::uint64_t size = 16 + i % 64;
    t.files.push_back({dir + "f" + std::to_string(i) + ".txt", size, true});
    t.bytes += size;
  }
  return t;
}

PlannedTree plan_wide(std::uint64_t files) {
  PlannedTree t{"wide", {}, 0};
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::uint64_t size = 16 + i % 64;
    t.files.push_back({"w/f" + std::to_string(i) + ".txt", size, true});
    t.bytes += size;
  }
  return t;
}

// Writes one file of the tree with the content of `seed` (the same bytes for the same seed).
void write_planned(const stdfs::path& root, const PlannedFile& f, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> bytes(f.size);
  // Text runs start at odd multiples of 64 KiB of the content (mixed_content.h).
  bench::fill_mixed(bytes, f.text ? 65536 : 0, gen);
  std::ofstream out(root / f.path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t first_seed(std::size_t i) { return 1000000 + i; }

void generate(const stdfs::path& root, const PlannedTree& tree) {
  stdfs::create_directories(root);
  std::vector<std::string> dirs;
  for (const auto& f : tree.files) dirs.push_back(stdfs::path(f.path).parent_path().string());
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& d : dirs) stdfs::create_directories(root / d);
  on_all_processors(tree.files.size(), [&](std::size_t i) { write_planned(root, tree.files[i], first_seed(i)); });
  std::ofstream(root / "seed.txt") << "seed\n";
}

// Rewrites the files at `indices` with new content of the same size.
void rewrite(const stdfs::path& root, const PlannedTree& tree, const std::vector<std::size_t>& indices,
             std::uint64_t seed) {
  on_all_processors(indices.size(),
                    [&](std::size_t k) { write_planned(root, tree.files[indices[k]], seed + indices[k]); });
}

// `n` indices spread evenly over the tree's files.
std::vector<std::size_t> spread(const PlannedTree& tree, std::size_t n) {
  std::vector<std::size_t> out;
  n = std::min(n, tree.files.size());
  for (std::size_t k = 0; k < n; ++k) out.push_back(k * tree.files.size() / n);
  return out;
}

// ---- what the working tree holds ----

struct TreeContent {
  std::map<std::string, Digest> files;
  std::size_t directories = 0;
};

Digest hash_file(const stdfs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return brel_storage::hash::blake3(std::span<const uint8_t>(bytes));
}

TreeContent read_tree(const stdfs::path& root) {
  TreeContent out;
  std::vector<std::pair<std::string, stdfs::path>> files;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto rel = stdfs::relative(it->path(), root).string();
    if (it.depth() == 0 && (rel == ".brel" || rel == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || it->is_regular_file()) {
      files.emplace_back(rel, it->path());
    } else if (it->is_directory()) {
      ++out.directories;
    }
  }
  std::vector<Digest> digests(files.size());
  on_all_processors(files.size(), [&](std::size_t i) { digests[i] = hash_file(files[i].second); });
  for (std::size_t i = 0; i < files.size(); ++i) out.files.emplace(files[i].first, digests[i]);
  return out;
}

// Whether both trees hold the same files with the same bytes; the first difference is
// printed.
bool same_files(const stdfs::path& a, const stdfs::path& b, const char* when) {
  const TreeContent x = read_tree(a), y = read_tree(b);
  if (x.files == y.files) {
    if (x.directories != y.directories)
      std::printf("  note (%s): same files, %zu directories against git's %zu\n", when, x.directories, y.directories);
    return true;
  }
  std::size_t only_x = 0, only_y = 0, differ = 0;
  std::string first;
  for (const auto& [path, digest] : x.files) {
    const auto it = y.files.find(path);
    if (it == y.files.end()) {
      ++only_x;
      if (first.empty()) first = path + " only in the library's tree";
    } else if (it->second != digest) {
      ++differ;
      if (first.empty()) first = path + " differs";
    }
  }
  for (const auto& [path, digest] : y.files) {
    if (!x.files.contains(path)) {
      ++only_y;
      if (first.empty()) first = path + " only in git's tree";
    }
  }
  std::printf("  DIFFERENT (%s): %zu files only in the library's tree, %zu only in git's, %zu differ; first: %s\n",
              when, only_x, only_y, differ, first.c_str());
  return false;
}

// ---- measuring ----

struct Sample {
  double wall = 0, cpu = 0, peak_mib = 0;
};

Sample operator+(const Sample& a, const Sample& b) {
  return Sample{a.wall + b.wall, a.cpu + b.cpu, std::max(a.peak_mib, b.peak_mib)};
}

double process_peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void reset_process_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Whether perf samples the step of that name: every library step, or those whose name
// starts with BREL_BENCH_PERF_STEP when it is set.
bool sampled(const std::string& step) {
  static const auto only = brel_base::env::raw("BREL_BENCH_PERF_STEP");
  return !only || step.rfind(std::string(*only), 0) == 0;
}

// One library call measured; false when it failed.
bool measure_library(const std::string& step, const std::function<bool()>& call, Sample& out) {
  ::sync();  // earlier writes drain before the clock starts
  reset_process_peak();
  if (sampled(step)) bench::PerfWindow::get().enable();
  const double cpu0 = bench::process_cpu_seconds();
  const auto t0 = Clock::now();
  const bool ok = call();
  out.wall = seconds_since(t0);
  out.cpu = bench::process_cpu_seconds() - cpu0;
  if (sampled(step)) bench::PerfWindow::get().disable();
  out.peak_mib = process_peak_mib();
  return ok;
}

struct Git {
  stdfs::path root;

  // Runs git in the tree with its output discarded; its exit status.
  int run(const std::vector<std::string>& args, Sample* sample = nullptr) const {
    std::vector<std::string> argv = {"git",    "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                                     "-c",     "gc.auto=0", "-C", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (sample != nullptr) ::sync();
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> raw;
      for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
      raw.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execvp(raw[0], raw.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (sample != nullptr) {
      auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
      sample->wall = seconds_since(t0);
      sample->cpu = s(usage.ru_utime) + s(usage.ru_stime);
      sample->peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  bool ok(const std::vector<std::string>& args, Sample* sample = nullptr) const {
    const int status = run(args, sample);
    if (status != 0) {
      std::fprintf(stderr, "git");
      for (const auto& a : args) std::fprintf(stderr, " %s", a.c_str());
      std::fprintf(stderr, " exited with %d\n", status);
    }
    return status == 0;
  }
};

struct Row {
  std::string step;
  std::vector<Sample> library, git;
  int checked = 0, same = 0;  // rounds whose trees were compared, and found the same
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class Field>
double median_of(const std::vector<Sample>& s, Field field) {
  std::vector<double> v;
  for (const auto& x : s) v.push_back(field(x));
  return median(v);
}

void print_rows(const PlannedTree& tree, const std::vector<Row>& rows, std::uint64_t rounds) {
  std::printf("\n%s tree: %zu files, %.1f MiB; medians of %llu rounds; load average now %s\n", tree.name.c_str(),
              tree.files.size(), static_cast<double>(tree.bytes) / 1048576.0, static_cast<unsigned long long>(rounds),
              load_average().c_str());
  std::printf("%-26s %9s %9s %7s %9s %9s %7s %8s %8s  %s\n", "step", "brel s", "git s", "ratio", "brel cpu", "git cpu",
              "ratio", "brel MiB", "git MiB", "same bytes");
  for (const auto& r : rows) {
    if (r.library.empty() || r.git.empty()) continue;
    const double lw = median_of(r.library, [](const Sample& s) { return s.wall; });
    const double gw = median_of(r.git, [](const Sample& s) { return s.wall; });
    const double lc = median_of(r.library, [](const Sample& s) { return s.cpu; });
    const double gc = median_of(r.git, [](const Sample& s) { return s.cpu; });
    const double lm = median_of(r.library, [](const Sample& s) { return s.peak_mib; });
    const double gm = median_of(r.git, [](const Sample& s) { return s.peak_mib; });
    std::string same = "-";
    if (r.checked > 0) same = r.same == r.checked ? "yes" : "NO (" + std::to_string(r.checked - r.same) + " rounds)";
    std::printf("%-26s %9.3f %9.3f %7.2f %9.3f %9.3f %7.2f %8.0f %8.0f  %s\n", r.step.c_str(), lw, gw,
                gw > 0 ? lw / gw : 0.0, lc, gc, gc > 0 ? lc / gc : 0.0, lm, gm, same.c_str());
  }
}

// One round on one tree: both working trees generated afresh, then every step for both.
// False when a call failed.
bool run_round(const PlannedTree& tree, const stdfs::path& base, std::uint64_t round, std::size_t touched,
               std::vector<Row>& rows) {
  const stdfs::path lib_root = base / (tree.name + "-l"), git_root = base / (tree.name + "-g");
  std::error_code ec;
  stdfs::remove_all(lib_root, ec);
  stdfs::remove_all(git_root, ec);
  generate(lib_root, tree);
  generate(git_root, tree);

  const bench::CapiRepository lib{lib_root.string()};
  const Git git{git_root};
  const std::string lib_seed = (lib_root / "seed.txt").string();
  if (!lib.create() || !lib.stage({lib_seed}) || !lib.commit("seed") || !lib.create_branch("empty") ||
      !lib.switch_to("main"))
    return false;
  if (!git.ok({"init", "-q", "-b", "main"}) || !git.ok({"add", "seed.txt"}) ||
      !git.ok({"commit", "-q", "-m", "seed"}) || !git.ok({"switch", "-q", "-c", "empty"}) ||
      !git.ok({"switch", "-q", "main"}))
    return false;

  const bool library_first = round % 2 == 0;
  std::size_t row_index = 0;
  // Runs one step for both, in this round's order, into the next rows: `parts` rows
  // filled from the parts of the step, and one more with their sum when there are several.
  auto step = [&](std::vector<std::string> names, const std::vector<std::function<bool()>>& library_parts,
                  const std::vector<std::vector<std::string>>& git_parts) {
    std::vector<Sample> l(library_parts.size()), g(git_parts.size());
    auto run_library = [&] {
      for (std::size_t i = 0; i < library_parts.size(); ++i)
        if (!measure_library(names[i], library_parts[i], l[i])) return false;
      return true;
    };
    auto run_git = [&] {
      for (std::size_t i = 0; i < git_parts.size(); ++i)
        if (!git.ok(git_parts[i], &g[i])) return false;
      return true;
    };
    const bool ok = library_first ? run_library() && run_git() : run_git() && run_library();
    if (!ok) return false;
    if (names.size() > 1) {
      Sample lt, gt;
      for (const auto& s : l) lt = lt + s;
      for (const auto& s : g) gt = gt + s;
      l.push_back(lt);
      g.push_back(gt);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (rows.size() <= row_index) rows.push_back(Row{names[i], {}, {}, 0, 0});
      rows[row_index].library.push_back(l[i]);
      rows[row_index].git.push_back(g[i]);
      ++row_index;
    }
    return true;
  };
  auto check_same = [&](const char* when) {
    Row& r = rows[row_index - 1];
    ++r.checked;
    if (same_files(lib_root, git_root, when)) ++r.same;
  };
  auto paths_of = [&](const std::vector<std::size_t>& indices) {
    std::vector<std::string> lib_paths, git_args = {"add", "--"};
    for (const std::size_t i : indices) {
      lib_paths.push_back((lib_root / tree.files[i].path).string());
      git_args.push_back(tree.files[i].path);
    }
    return std::pair{lib_paths, git_args};
  };

  // The first stage and commit of the whole tree.
  if (!step({"first stage", "first commit", "first stage + commit"},
            {[&] { return lib.stage({lib_root.string()}); }, [&] { return lib.commit("first"); }},
            {{"add", "-A"}, {"commit", "-q", "-m", "first"}}))
    return false;

  // Status of the unchanged tree, after one that settles what each keeps about times.
  if (!lib.status() || !git.ok({"status", "--porcelain"})) return false;
  if (!step({"status, unchanged"}, {[&] { return lib.status(); }}, {{"status"}})) return false;

  // Status after touching files: new times, same content.
  {
    const auto later = stdfs::file_time_type::clock::now() + std::chrono::seconds(5);
    for (const std::size_t i : spread(tree, touched)) {
      stdfs::last_write_time(lib_root / tree.files[i].path, later);
      stdfs::last_write_time(git_root / tree.files[i].path, later);
    }
    const std::string name = "status, " + std::to_string(std::min(touched, tree.files.size())) + " touched";
    if (!step({name}, {[&] { return lib.status(); }}, {{"status"}})) return false;
    if (!lib.status() || !git.ok({"status", "--porcelain"})) return false;
  }

  // Ten rewritten files staged and committed.
  {
    const auto ten = spread(tree, 10);
    rewrite(lib_root, tree, ten, 2000000);
    rewrite(git_root, tree, ten, 2000000);
    const auto [lib_paths, git_add] = paths_of(ten);
    if (!step({"stage 10", "commit 10", "stage + commit 10"},
              {[&] { return lib.stage(lib_paths); }, [&] { return lib.commit("ten"); }},
              {git_add, {"commit", "-q", "-m", "ten"}}))
      return false;
  }

  if (!step({"branch create"}, {[&] { return lib.create_branch("feature"); }}, {{"switch", "-q", "-c", "feature"}}))
    return false;

  // A tenth of the files rewritten on feature, then the switch to main.
  {
    const auto tenth = spread(tree, std::max<std::size_t>(1, tree.files.size() / 10));
    rewrite(lib_root, tree, tenth, 3000000);
    rewrite(git_root, tree, tenth, 3000000);
    const auto [lib_paths, git_add] = paths_of(tenth);
    if (!lib.stage(lib_paths) || !lib.commit("feature") || !git.ok(git_add) ||
        !git.ok({"commit", "-q", "-m", "feature"}))
      return false;
    if (!step({"branch switch"}, {[&] { return lib.switch_to("main"); }}, {{"checkout", "-q", "main"}}))
      return false;
    check_same("after the switch to main");
  }

  // Realization of the whole tree from a working tree holding only seed.txt.
  if (!lib.switch_to("empty") || !git.ok({"checkout", "-q", "empty"})) return false;
  if (!step({"realization"}, {[&] { return lib.switch_to("main"); }}, {{"checkout", "-q", "main"}})) return false;
  check_same("after the realization");

  stdfs::remove_all(lib_root, ec);
  stdfs::remove_all(git_root, ec);
  return true;
}

}  // namespace

int main() {
  const std::uint64_t rounds = env_count("BREL_BENCH_RUNS", 3, 1);
  const std::uint64_t touched = env_count("BREL_BENCH_LOOP_TOUCHED", 1000);
  std::vector<PlannedTree> trees;
  if (const auto n = env_count("BREL_BENCH_LOOP_SOURCE_FILES", 20000); n > 0)
    trees.push_back(plan_source(n, env_count("BREL_BENCH_LOOP_SOURCE_MIB", 230, 1)));
  if (const auto n = env_count("BREL_BENCH_LOOP_BINARY_FILES", 1000); n > 0)
    trees.push_back(plan_binary(n, env_count("BREL_BENCH_LOOP_BINARY_MIB", 1024, 1)));
  if (const auto n = env_count("BREL_BENCH_LOOP_DEPTH", 2000); n > 0) trees.push_back(plan_deep(n));
  if (const auto n = env_count("BREL_BENCH_LOOP_WIDE", 100000); n > 0) trees.push_back(plan_wide(n));

  if (std::system("git --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "git is not installed: nothing to compare with\n");
    return 1;
  }
  // A short base keeps the deep chain's paths within the system's path length.
  const stdfs::path base = "/tmp/brel-loop-" + std::to_string(::getpid());
  stdfs::create_directories(base);
  ::setenv("BREL_GLOBAL_PATH", (base / "global").c_str(), 1);
  std::printf("load average at the start: %s; %u processors\n", load_average().c_str(),
              std::thread::hardware_concurrency());

  bool all_same = true;
  int status = 0;
  for (const auto& tree : trees) {
    std::vector<Row> rows;
    std::printf("%s tree: %zu files, %.1f MiB\n", tree.name.c_str(), tree.files.size(),
                static_cast<double>(tree.bytes) / 1048576.0);
    for (std::uint64_t round = 0; round < rounds; ++round) {
      const auto t0 = Clock::now();
      if (!run_round(tree, base, round, touched, rows)) {
        std::fprintf(stderr, "%s tree, round %llu failed\n", tree.name.c_str(),
                     static_cast<unsigned long long>(round + 1));
        status = 1;
        break;
      }
      std::printf("  round %llu done in %.1f s\n", static_cast<unsigned long long>(round + 1), seconds_since(t0));
      std::fflush(stdout);
    }
    print_rows(tree, rows, rounds);
    for (const auto& r : rows) all_same = all_same && r.same == r.checked;
    std::fflush(stdout);
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  brel_shutdown();
  std::error_code ec;
  stdfs::remove_all(base, ec);
  if (status != 0) return status;
  return all_same ? 0 : 2;
}
