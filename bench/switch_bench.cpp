// Switching the working tree between two branches whose trees differ in 1,000 files of
// about 1 GiB together, through the C interface (brel_branch_switch), against, in the same
// run: the machine's limit (decompress + BLAKE3 + write of the same files' bytes on every
// processor of the process) and `git checkout` between the same two trees in a separate
// git working tree (git's default settings; skipped when git is missing).
//
// The tree: the changed files (0.25 to 1.75 times their mean size, different content on
// each branch) among unchanged files of 1 to 32 KiB in the same 100 directories. "main"
// holds the first content, "feature" the second; the switches alternate between them,
// starting from feature. After every switch each changed file must hold its branch's
// content, and every unchanged file must keep its inode and modification time (it is not
// written again); both checks are printed.
//
// The limit: every changed file is cut into the leaves the store keeps (content-defined
// chunks above 256 KiB) and each leaf compressed with zstd at the store's level (kept raw
// when that does not shrink it), in memory, not measured. The measured run gives whole
// files to one thread per processor; each leaf is decompressed, hashed and written at its
// offset into a new file beside the tree.
//
// BREL_BENCH_SWITCH_MIB sets the changed bytes (default 1024), BREL_BENCH_SWITCH_FILES the
// changed files (default 1000), BREL_BENCH_SWITCH_UNCHANGED the unchanged files (default
// 10000), BREL_BENCH_RUNS the switches (default 3); each row prints the median and range.
// Peak resident memory is read over the switches alone (the limit's buffers come later).
// Under perf, only the switches are sampled (perf_window.h).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "brel-base/env.h"
#include "brel-storage/chunker.h"
#include "brel-storage/compress.h"
#include "brel-storage/fragment.h"
#include "brel-storage/hash.h"
#include "brel/include/brel.h"
#include "capi_repository.h"
#include "perf_window.h"
#include "process_cpu.h"
#include "working_tree.h"

namespace {

using bench::children_cpu_seconds;
using bench::run_command;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Digest = decltype(brel_storage::hash::blake3(std::span<const uint8_t>{}));

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::uint64_t env_number(const char* name, std::uint64_t fallback, std::uint64_t min = 1) {
  return brel_base::env::unsigned_in(name, min, UINT64_MAX).value_or(fallback);
}

// The processors this process may run on (what the library's runtime sizes itself by).
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `work(i)` for i in [0, n) on one thread per processor, each taking the next index.
template <class Work>
void on_all_processors(std::size_t n, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < processors(); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

struct Tree {
  std::vector<bench::TreeFile> changed;    // paths relative to the tree's root
  std::vector<bench::TreeFile> unchanged;  // the same
  std::uint64_t changed_bytes = 0;
};

Tree plan_tree(std::uint64_t mib, std::uint64_t changed, std::uint64_t unchanged) {
  Tree tree;
  const double mean = static_cast<double>(mib) * 1048576.0 / static_cast<double>(changed);
  for (std::uint64_t i = 0; i < changed; ++i) {
    const double factor = 0.25 + 1.5 * static_cast<double>((i * 7) % 16) / 15.0;
    const auto size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(mean * factor));
    tree.changed.push_back(
        bench::TreeFile{stdfs::path("d" + std::to_string(i % 100)) / ("c" + std::to_string(i) + ".bin"), size});
    tree.changed_bytes += size;
  }
  for (std::uint64_t i = 0; i < unchanged; ++i) {
    const auto dir = stdfs::path("d" + std::to_string(i % 100)) / ("s" + std::to_string((i / 100) % 10));
    tree.unchanged.push_back(bench::TreeFile{dir / ("f" + std::to_string(i) + ".bin"), 1024 * (1 + i % 32)});
  }
  return tree;
}

constexpr std::uint64_t kMainSeed = 1000000;
constexpr std::uint64_t kFeatureSeed = 2000000;
constexpr std::uint64_t kUnchangedSeed = 3000000;

void write_unchanged(const stdfs::path& root, const Tree& tree) {
  on_all_processors(tree.unchanged.size(), [&](std::size_t i) {
    const auto path = root / tree.unchanged[i].path;
    stdfs::create_directories(path.parent_path());
    bench::write_mixed_file(path, tree.unchanged[i].size, kUnchangedSeed + i);
  });
}

void write_changed(const stdfs::path& root, const Tree& tree, std::uint64_t seed) {
  on_all_processors(tree.changed.size(), [&](std::size_t i) {
    const auto path = root / tree.changed[i].path;
    stdfs::create_directories(path.parent_path());
    bench::write_mixed_file(path, tree.changed[i].size, seed + i);
  });
}

// BLAKE3 of each changed file's whole content (an all-zero digest when it cannot be read).
std::vector<Digest> hash_changed(const stdfs::path& root, const Tree& tree) {
  std::vector<Digest> out(tree.changed.size());
  on_all_processors(tree.changed.size(), [&](std::size_t i) {
    std::ifstream f(root / tree.changed[i].path, std::ios::binary);
    std::vector<char> bytes(tree.changed[i].size + 1);
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uint64_t>(f.gcount()) != tree.changed[i].size) return;
    out[i] = brel_storage::hash::blake3(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), tree.changed[i].size));
  });
  return out;
}

struct Stamp {
  ino_t inode = 0;
  timespec mtime{};
};

std::vector<Stamp> stamps(const stdfs::path& root, const Tree& tree) {
  std::vector<Stamp> out(tree.unchanged.size());
  for (std::size_t i = 0; i < tree.unchanged.size(); ++i) {
    struct stat st {};
    if (::stat((root / tree.unchanged[i].path).c_str(), &st) == 0) out[i] = Stamp{st.st_ino, st.st_mtim};
  }
  return out;
}

// How many unchanged files lost their inode or modification time.
std::size_t rewritten(const std::vector<Stamp>& before, const std::vector<Stamp>& after) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    n += before[i].inode != after[i].inode || before[i].mtime.tv_sec != after[i].mtime.tv_sec ||
                 before[i].mtime.tv_nsec != after[i].mtime.tv_nsec
             ? 1
             : 0;
  }
  return n;
}

using Repository = bench::CapiRepository;

// One leaf of a changed file as the store keeps it: zstd-compressed, or raw when zstd
// does not shrink it.
struct StoredLeaf {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool compressed = false;
  std::vector<uint8_t> payload;
};

std::vector<std::vector<StoredLeaf>> stored_leaves(const stdfs::path& root, const Tree& tree) {
  std::vector<std::vector<StoredLeaf>> out(tree.changed.size());
  const int level = brel_storage::compress::level();
  on_all_processors(tree.changed.size(), [&](std::size_t i) {
    std::ifstream f(root / tree.changed[i].path, std::ios::binary);
    std::vector<uint8_t> bytes(tree.changed[i].size);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::vector<brel_storage::chunker::Range> ranges;
    if (bytes.size() <= brel_storage::fragment::FRAGMENT_SIZE_THRESHOLD) {
      ranges.push_back(brel_storage::chunker::Range{0, bytes.size()});
    } else {
      ranges = brel_storage::chunker::split_span(bytes, brel_storage::chunker::ChunkMode{});
    }
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    for (const auto& r : ranges) {
      StoredLeaf p;
      p.offset = r.start;
      p.size = r.end - r.start;
      p.payload.resize(ZSTD_compressBound(p.size));
      const std::size_t n =
          ZSTD_compressCCtx(cctx, p.payload.data(), p.payload.size(), bytes.data() + r.start, p.size, level);
      if (!ZSTD_isError(n) && n < p.size) {
        p.compressed = true;
        p.payload.resize(n);
      } else {
        p.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(r.start),
                         bytes.begin() + static_cast<std::ptrdiff_t>(r.end));
      }
      p.payload.shrink_to_fit();
      out[i].push_back(std::move(p));
    }
    ZSTD_freeCCtx(cctx);
  });
  return out;
}

bool write_all_at(int fd, const uint8_t* data, std::uint64_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The limit's measured work: every file rebuilt under `root` from its leaves; the number
// of files that failed.
std::size_t rebuild_files(const stdfs::path& root, const Tree& tree,
                          const std::vector<std::vector<StoredLeaf>>& leaves, uint8_t& sink) {
  std::atomic<std::size_t> failures{0};
  std::atomic<uint8_t> mixed{0};
  on_all_processors(tree.changed.size(), [&](std::size_t i) {
    thread_local std::vector<uint8_t> buffer(brel_storage::fragment::FRAGMENT_SIZE_THRESHOLD);
    const int fd = ::open((root / tree.changed[i].path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failures.fetch_add(1);
      return;
    }
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    bool ok = true;
    for (const StoredLeaf& p : leaves[i]) {
      const uint8_t* content = p.payload.data();
      if (p.compressed) {
        const std::size_t n =
            ZSTD_decompressDCtx(dctx, buffer.data(), buffer.size(), p.payload.data(), p.payload.size());
        if (ZSTD_isError(n) || n != p.size) {
          ok = false;
          break;
        }
        content = buffer.data();
      }
      mixed.fetch_xor(brel_storage::hash::blake3(std::span<const uint8_t>(content, p.size))[0],
                      std::memory_order_relaxed);
      if (!write_all_at(fd, content, p.size, p.offset)) {
        ok = false;
        break;
      }
    }
    ZSTD_freeDCtx(dctx);
    if (::close(fd) != 0 || !ok) failures.fetch_add(1);
  });
  sink ^= mixed.load();
  return failures.load();
}

// The highest resident memory of the process since the last reset_peak_rss, in MiB.
double peak_rss_since_reset_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return bench::peak_rss_mib();
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Series {
  std::vector<double> wall, cpu;
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
  bool empty() const { return wall.empty(); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void row(const char* name, const Series& s, std::uint64_t bytes) {
  const auto [lo, hi] = std::minmax_element(s.wall.begin(), s.wall.end());
  const double w = median(s.wall);
  std::printf("%-42s %8.3f s (%.3f to %.3f) %8.1f MB/s %8.2f cpu-s\n", name, w, *lo, *hi,
              static_cast<double>(bytes) / 1e6 / w, median(s.cpu));
}

}  // namespace

int main() {
  const std::uint64_t mib = env_number("BREL_BENCH_SWITCH_MIB", 1024);
  const std::uint64_t changed = env_number("BREL_BENCH_SWITCH_FILES", 1000);
  const std::uint64_t unchanged = env_number("BREL_BENCH_SWITCH_UNCHANGED", 10000, 0);
  const std::uint64_t runs = env_number("BREL_BENCH_RUNS", 3);
  const auto base = stdfs::temp_directory_path() / ("brel-switch-bench-" + std::to_string(::getpid()));
  const auto root = base / "tree";
  stdfs::create_directories(root);
  // The library's global directory stays inside the bench's folder.
  ::setenv("BREL_GLOBAL_PATH", (base / "global").c_str(), 1);

  const Tree tree = plan_tree(mib, changed, unchanged);
  std::printf("generating %zu changed files (%.1f MiB per branch) and %zu unchanged files in %s\n",
              tree.changed.size(), static_cast<double>(tree.changed_bytes) / 1048576.0, tree.unchanged.size(),
              root.c_str());
  write_unchanged(root, tree);
  write_changed(root, tree, kMainSeed);
  const std::vector<Digest> main_digests = hash_changed(root, tree);

  // "main" at the first content, then "feature" made from it at the second.
  Repository repo{root.string()};
  const auto t_setup = Clock::now();
  if (!repo.create() || !repo.stage({root.string()}) || !repo.commit("main")) return 1;
  if (!repo.create_branch("feature")) return 1;
  write_changed(root, tree, kFeatureSeed);
  const std::vector<Digest> feature_digests = hash_changed(root, tree);
  {
    std::vector<std::string> paths;
    for (const auto& f : tree.changed) paths.push_back((root / f.path).string());
    if (!repo.stage(paths) || !repo.commit("feature")) return 1;
  }
  std::printf("repository set up in %.1f s\n", seconds_since(t_setup));

  // The switches, alternating from feature.
  const std::vector<Stamp> before = stamps(root, tree);
  Series switches;
  std::size_t rewritten_max = 0;
  std::size_t wrong_content = 0;
  reset_peak_rss();
  for (std::uint64_t run = 0; run < runs; ++run) {
    const bool to_main = run % 2 == 0;
    ::sync();  // earlier writes drain before the clock starts
    bench::PerfWindow::get().enable();
    const double cpu0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    const bool ok = repo.switch_to(to_main ? "main" : "feature");
    const double wall = seconds_since(t0);
    const double cpu = bench::process_cpu_seconds() - cpu0;
    bench::PerfWindow::get().disable();
    if (!ok) return 1;
    switches.add(wall, cpu);
    const std::size_t n = rewritten(before, stamps(root, tree));
    rewritten_max = std::max(rewritten_max, n);
    const std::vector<Digest> got = hash_changed(root, tree);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != (to_main ? main_digests : feature_digests)[i];
    wrong_content += wrong;
    std::printf("run %llu: switch to %-7s %.3f s, processor %.2f s; %zu unchanged files rewritten, %zu changed files "
                "with wrong content\n",
                static_cast<unsigned long long>(run + 1), to_main ? "main" : "feature", wall, cpu, n, wrong);
  }
  const double switch_rss = peak_rss_since_reset_mib();

  // git checkout between the same two trees, in its own working tree.
  Series checkouts;
  const bool have_git = run_command({"git", "--version"}) == 0;
  if (have_git) {
    const auto git_tree = base / "git-tree";
    const std::vector<std::string> git = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                                          "-C", git_tree.string()};
    auto git_run = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = git;
      argv.insert(argv.end(), args.begin(), args.end());
      return run_command(argv);
    };
    write_unchanged(git_tree, tree);
    write_changed(git_tree, tree, kMainSeed);
    bool ready = git_run({"init", "-q", "-b", "main"}) == 0 && git_run({"add", "-A"}) == 0 &&
                 git_run({"commit", "-q", "-m", "main"}) == 0 && git_run({"checkout", "-q", "-b", "feature"}) == 0;
    write_changed(git_tree, tree, kFeatureSeed);
    ready = ready && git_run({"add", "-A"}) == 0 && git_run({"commit", "-q", "-m", "feature"}) == 0;
    if (!ready) std::printf("git setup failed\n");
    for (std::uint64_t run = 0; ready && run < runs; ++run) {
      ::sync();
      const double c0 = children_cpu_seconds();
      const auto t0 = Clock::now();
      const int status = git_run({"checkout", "-q", run % 2 == 0 ? "main" : "feature"});
      const double wall = seconds_since(t0);
      if (status != 0) {
        std::printf("git checkout exited with %d\n", status);
        break;
      }
      checkouts.add(wall, children_cpu_seconds() - c0);
      std::printf("run %llu: git checkout %-7s %.3f s\n", static_cast<unsigned long long>(run + 1),
                  run % 2 == 0 ? "main" : "feature", wall);
    }
    std::error_code ec;
    stdfs::remove_all(git_tree, ec);
  }

  // The machine's limit over the changed files' bytes as the working tree holds them now.
  const auto leaves = stored_leaves(root, tree);
  const auto limit_root = base / "limit";
  for (const auto& f : tree.changed) stdfs::create_directories((limit_root / f.path).parent_path());
  Series limits;
  uint8_t sink = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    for (const auto& f : tree.changed) stdfs::remove(limit_root / f.path);
    ::sync();
    const double cpu0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    const std::size_t failures = rebuild_files(limit_root, tree, leaves, sink);
    const double wall = seconds_since(t0);
    if (failures != 0) {
      std::fprintf(stderr, "the limit failed to write %zu files\n", failures);
      return 1;
    }
    limits.add(wall, bench::process_cpu_seconds() - cpu0);
    std::printf("run %llu: decompress+hash+write %.3f s\n", static_cast<unsigned long long>(run + 1), wall);
  }

  std::printf("\n%zu changed files (%.1f MiB), %zu unchanged files, %u processors, zstd level %d\n",
              tree.changed.size(), static_cast<double>(tree.changed_bytes) / 1048576.0, tree.unchanged.size(),
              processors(), brel_storage::compress::level());
  std::printf("median over %llu runs (range):\n", static_cast<unsigned long long>(runs));
  row("machine limit (decompress+hash+write)", limits, tree.changed_bytes);
  row("branch switch", switches, tree.changed_bytes);
  if (!checkouts.empty()) {
    row("git checkout", checkouts, tree.changed_bytes);
  } else {
    std::printf("git checkout: skipped, %s\n", have_git ? "git failed" : "git is not installed");
  }
  std::printf("peak RSS over the switches: %.0f MiB\n", switch_rss);
  std::printf("ratio switch / machine limit: %.2f (target >= 0.8)%s\n", median(limits.wall) / median(switches.wall),
              sink == 0xFF ? " " : "");
  if (!checkouts.empty())
    std::printf("ratio switch / git checkout: %.2f\n", median(checkouts.wall) / median(switches.wall));
  std::printf("unchanged files: %zu of %zu rewritten by a switch (kept inode and modification time: %s)\n",
              rewritten_max, tree.unchanged.size(), rewritten_max == 0 ? "yes" : "NO");
  std::printf("changed files: %zu with wrong content after the switches (%s)\n", wrong_content,
              wrong_content == 0 ? "every one as committed" : "WRONG");

  brel_shutdown();
  std::error_code ec;
  stdfs::remove_all(base, ec);
  return rewritten_max == 0 && wrong_content == 0 ? 0 : 2;
}
