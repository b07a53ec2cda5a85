// The in-tree fuzz driver: runs one target of fuzz_target.h on inputs.
//
//   brel_fuzz list
//   brel_fuzz TARGET replay PATH...                     every file (or every file of a folder)
//   brel_fuzz TARGET mutate SECONDS CORPUS [FINDINGS]   a mutation loop for that long
//
// The mutation loop starts from the corpus, mutates inputs and keeps those that reach new
// coverage (when the library is built with -fsanitize-coverage=trace-pc, which
// scripts/fuzz.sh does; otherwise every mutation is tried once and none is kept). New inputs
// go to FINDINGS/queue, an input that crashes, fails a check, runs longer than 30 seconds or
// takes more than 2 GiB goes to FINDINGS/crash-<hash> (or timeout-, oom-). It prints the
// executions, the edges reached and the corpus size.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace brel_fuzz {

namespace {

std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> all;
  return all;
}

// ---------------------------------------------------------------------------------------
// Coverage: edges between instrumented blocks, hashed into a map of counters.

constexpr std::size_t kMapSize = std::size_t{1} << 16;
std::uint8_t g_map[kMapSize];
// Plain data only: the hook below must call nothing that is itself instrumented.
bool g_instrumented = false;
thread_local std::uintptr_t t_previous = 0;

}  // namespace

}  // namespace brel_fuzz

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t edge = (pc ^ brel_fuzz::t_previous) & (brel_fuzz::kMapSize - 1);
  brel_fuzz::t_previous = pc >> 1;
  ++brel_fuzz::g_map[edge];
  brel_fuzz::g_instrumented = true;
}

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace brel_fuzz {

Registration::Registration(const char* name, TargetFn fn) { targets()[name] = fn; }

namespace {

// ---------------------------------------------------------------------------------------
// Keeping the input that ends the process.

const std::vector<std::uint8_t>* g_current = nullptr;
char g_findings[4096] = {};
std::atomic<std::uint64_t> g_runs{0};

std::uint64_t fnv(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Async-signal-safe: writes the current input to FINDINGS/<kind>-<hash>.
void keep_current(const char* kind) {
  if (g_current == nullptr || g_findings[0] == '\0') return;
  char path[4200];
  const std::uint64_t h = fnv(g_current->data(), g_current->size());
  std::snprintf(path, sizeof path, "%s/%s-%016llx", g_findings, kind, static_cast<unsigned long long>(h));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_current->size()) {
    const ssize_t n = ::write(fd, g_current->data() + done, g_current->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz: input kept as ";
  (void)::write(2, note, sizeof note - 1);
  (void)::write(2, path, std::strlen(path));
  (void)::write(2, "\n", 1);
}

void on_death() { keep_current("crash"); }

void on_signal(int signal) {
  keep_current("crash");
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Ends the process when one run takes too long or too much memory.
void start_watchdog() {
  std::thread([] {
    std::uint64_t seen = g_runs.load();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::uint64_t now_runs = g_runs.load();
      const auto now = std::chrono::steady_clock::now();
      if (now_runs != seen) {
        seen = now_runs;
        since = now;
      } else if (g_current != nullptr && now - since > std::chrono::seconds(30)) {
        // Only a run under way counts: on a loaded machine the loop itself may wait its
        // turn for a while.
        std::fprintf(stderr, "fuzz: one run took more than 30 seconds\n");
        keep_current("timeout");
        std::_Exit(70);
      }
      if (resident_bytes() > (std::size_t{2} << 30)) {
        std::fprintf(stderr, "fuzz: more than 2 GiB resident\n");
        keep_current("oom");
        std::_Exit(71);
      }
    }
  }).detach();
}

void run_one(TargetFn fn, const std::vector<std::uint8_t>& input) {
  g_current = &input;
  fn(input.data(), input.size());
  g_current = nullptr;
  g_runs.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> files_of(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) out.push_back(e.path());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int replay(TargetFn fn, const std::vector<std::string>& paths) {
  const auto files = files_of(paths);
  if (files.empty()) {
    std::fprintf(stderr, "fuzz: no input to replay\n");
    return 1;
  }
  for (const auto& file : files) {
    const auto input = read_bytes(file);
    run_one(fn, input);
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}

// ---------------------------------------------------------------------------------------
// Mutation loop.

const char* const kTokens[] = {"{",  "}",  ",",   "[",   "]",   "[[", "]]", "*",  "**/", "?",  "!",   "\\",
                               "=",  ".",  "\"",  "'",   "\n",  "#",  "@",  "~",  "/",   "0x", "inf", "nan",
                               "\"\"\"", "1979-05-27T07:32:00Z", "{a,b}", "[a-z]", "true", "\r\n", "-", "+"};

struct Mutator {
  std::mt19937_64 random{std::random_device{}()};
  std::size_t max_len = 65536;

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); }

  void mutate(std::vector<std::uint8_t>& v, const std::vector<std::vector<std::uint8_t>>& corpus) {
    const std::size_t steps = 1 + below(6);
    for (std::size_t s = 0; s < steps; ++s) {
      switch (below(11)) {
        case 0:  // flip a bit
          if (!v.empty()) v[below(v.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:  // a random byte
          if (!v.empty()) v[below(v.size())] = static_cast<std::uint8_t>(random());
          break;
        case 2: {  // an interesting byte or word
          static const std::uint32_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF,
                                                 16, 32, 48, 64, 512, 4096, 65536};
          const std::uint32_t x = values[below(std::size(values))];
          const std::size_t width = std::size_t{1} << below(3);
          if (v.size() >= width) {
            const std::size_t at = below(v.size() - width + 1);
            std::memcpy(v.data() + at, &x, width);
          }
          break;
        }
        case 3: {  // insert random bytes
          const std::size_t n = 1 + below(8);
          const std::size_t at = below(v.size() + 1);
          std::vector<std::uint8_t> bytes(n);
          for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
          break;
        }
        case 4: {  // delete a range
          if (v.empty()) break;
          const std::size_t at = below(v.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(v.size() - at, 64));
          v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
          break;
        }
        case 5: {  // repeat a range
          if (v.empty()) break;
          const std::size_t at = below(v.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(v.size() - at, 64));
          const std::size_t times = 1 + below(below(2) == 0 ? 4 : 256);
          std::vector<std::uint8_t> piece(v.begin() + static_cast<std::ptrdiff_t>(at),
                                          v.begin() + static_cast<std::ptrdiff_t>(at + n));
          for (std::size_t t = 0; t < times && v.size() < max_len; ++t)
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
          break;
        }
        case 6: {  // copy a range over another place
          if (v.size() < 2) break;
          const std::size_t from = below(v.size());
          const std::size_t to = below(v.size());
          const std::size_t n = 1 + below(std::min(v.size() - from, v.size() - to));
          std::memmove(v.data() + to, v.data() + from, n);
          break;
        }
        case 7:
        case 8: {  // a token
          const std::string_view token = kTokens[below(std::size(kTokens))];
          const std::size_t at = below(v.size() + 1);
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
          break;
        }
        case 9: {  // splice with another input
          if (corpus.empty()) break;
          const auto& other = corpus[below(corpus.size())];
          if (other.empty()) break;
          const std::size_t from = below(other.size());
          const std::size_t n = 1 + below(other.size() - from);
          const std::size_t at = below(v.size() + 1);
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                   other.begin() + static_cast<std::ptrdiff_t>(from + n));
          break;
        }
        case 10:  // cut the tail
          if (!v.empty()) v.resize(below(v.size()));
          break;
      }
    }
    if (v.size() > max_len) v.resize(max_len);
  }
};

std::uint8_t bucket_of(std::uint8_t count) {
  if (count <= 3) return count;
  if (count < 8) return 4;
  if (count < 16) return 5;
  if (count < 32) return 6;
  return count < 128 ? 7 : 0;
}

struct Coverage {
  std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(kMapSize, 0);  // bit per count bucket
  std::size_t edges = 0;

  // Folds the last run's map in; true when it reached something new.
  bool fold() {
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      const std::uint8_t c = g_map[i];
      if (c == 0) continue;
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << bucket_of(c));
      if ((seen[i] & bit) == 0) {
        if (seen[i] == 0) ++edges;
        seen[i] |= bit;
        fresh = true;
      }
    }
    return fresh;
  }
};

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int mutate(const std::string& name, TargetFn fn, double seconds, const std::string& corpus_dir,
           const std::string& findings) {
  if (!findings.empty()) {
    std::filesystem::create_directories(std::filesystem::path(findings) / "queue");
    std::snprintf(g_findings, sizeof g_findings, "%s", findings.c_str());
  }
  Mutator m;
  if (const char* max = std::getenv("BREL_FUZZ_MAX_LEN")) m.max_len = std::strtoull(max, nullptr, 10);
  Coverage coverage;
  std::vector<std::vector<std::uint8_t>> corpus;
  std::vector<std::string> dirs{corpus_dir};
  if (!findings.empty()) dirs.push_back(findings + "/queue");
  for (const auto& file : files_of(dirs)) {
    corpus.push_back(read_bytes(file));
    std::memset(g_map, 0, kMapSize);
    run_one(fn, corpus.back());
    coverage.fold();
  }
  if (corpus.empty()) corpus.emplace_back();
  const std::size_t seeds = corpus.size();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto next_report = start + std::chrono::seconds(60);
  std::uint64_t execs = 0;
  std::vector<std::uint8_t> input;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 16; ++batch) {
      input = corpus[m.below(corpus.size())];
      m.mutate(input, corpus);
      std::memset(g_map, 0, kMapSize);
      run_one(fn, input);
      ++execs;
      if (coverage.fold()) {
        corpus.push_back(input);
        if (!findings.empty()) {
          char file[64];
          std::snprintf(file, sizeof file, "%016llx", static_cast<unsigned long long>(fnv(input.data(), input.size())));
          write_file(std::filesystem::path(findings) / "queue" / file, input);
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_report) {
      next_report = now + std::chrono::seconds(60);
      std::printf("%s: %llu execs, %zu edges, corpus %zu\n", name.c_str(), static_cast<unsigned long long>(execs),
                  coverage.edges, corpus.size());
      std::fflush(stdout);
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: done: %llu execs in %.0f s (%.0f/s), %zu edges%s, corpus %zu (%zu seeds)\n", name.c_str(),
              static_cast<unsigned long long>(execs), took, static_cast<double>(execs) / std::max(took, 1.0),
              coverage.edges, g_instrumented ? "" : " (not instrumented)", corpus.size(), seeds);
  return 0;
}

}  // namespace

}  // namespace brel_fuzz

int main(int argc, char** argv) {
  using namespace brel_fuzz;
  if (argc >= 2 && std::string_view(argv[1]) == "list") {
    for (const auto& [name, fn] : targets()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s list | TARGET replay PATH... | TARGET mutate SECONDS CORPUS [FINDINGS]\n",
                 argv[0]);
    return 2;
  }
  const auto found = targets().find(argv[1]);
  if (found == targets().end()) {
    std::fprintf(stderr, "unknown target %s\n", argv[1]);
    return 2;
  }
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&on_death);
  ::signal(SIGABRT, &on_signal);
  const std::string_view mode = argv[2];
  if (mode == "replay") return replay(found->second, std::vector<std::string>(argv + 3, argv + argc));
  if (mode == "mutate" && argc >= 5) {
    start_watchdog();
    return mutate(argv[1], found->second, std::strtod(argv[3], nullptr), argv[4], argc >= 6 ? argv[5] : "");
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[2]);
  return 2;
}
