// Reading and writing 1 GiB in 256 KiB blocks through each file back-end, against plain
// pread/pwrite on the same file. The back-ends should stay within 10 % of the plain calls.
//
// Like is compared with like:
//   - one block at a time: plain calls on one thread against one task that awaits each
//     block before it asks for the next;
//   - N blocks in flight: plain calls on N threads (thread k takes every N-th block from
//     block k) against N tasks doing the same on a runtime of N threads;
//   - read_exact_at returns a new buffer per block, so its plain counterpart allocates
//     (and frees) one per block too; read_exact_into and the plain reads it is compared
//     with reuse one buffer.
// After the runs, a table gives each pair's throughput ratio (driver / plain, medians over
// the repetitions). Run with repetitions, interleaved, on a quiet machine, e.g.
//   brel_bench_io --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// The page cache is warm (the file is written just before), so the numbers measure the
// per-block cost of the layer, not the device.
//
// BM_PoolRoundTrip gives the cost of one hand-over to the I/O pool and back for a job that
// does nothing: what every block of the positional back-end pays on top of its call; with
// busy_runtime:1 the runtime thread polls instead of sleeping, which leaves the cost of
// the hand-over itself without the runtime thread's wake-up.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fmt/core.h>

#include "brel-io/driver.h"
#include "brel-io/pool.h"

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr uint64_t kBlock = 256u << 10;

// The file every run reads and writes. It is unlinked as soon as it is written, so a run
// that is killed leaves nothing behind; its descriptor stays open for the whole run and
// its /proc path opens it again.
const std::filesystem::path& bench_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("brel-io-bench-" + std::to_string(::getpid()));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ::unlink(p.c_str());
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (uint64_t off = 0; off < kTotal; off += kBlock) {
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) {
        std::abort();
      }
    }
    return std::filesystem::path("/proc/self/fd/" + std::to_string(fd));
  }();
  return path;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Runs `body(lane)` for lanes 0..n-1, each on its own thread (lane 0 on this one).
template <class Body>
void on_threads(uint64_t n, Body body) {
  std::vector<std::thread> threads;
  for (uint64_t lane = 1; lane < n; ++lane) threads.emplace_back(body, lane);
  body(0);
  for (auto& t : threads) t.join();
}

// Plain pread of every block; range(0): a new buffer per block; range(1): threads.
void BM_PlainRead(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  int fd = ::open(bench_file().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    on_threads(n, [&](uint64_t lane) {
      auto reused = std::make_unique_for_overwrite<std::byte[]>(kBlock);
      for (uint64_t off = lane * kBlock; off < kTotal; off += n * kBlock) {
        std::unique_ptr<std::byte[]> own;
        std::byte* dst = reused.get();
        if (fresh) dst = (own = std::make_unique_for_overwrite<std::byte[]>(kBlock)).get();
        if (::pread(fd, dst, kBlock, static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) std::abort();
        benchmark::DoNotOptimize(dst);
      }
    });
  }
  ::close(fd);
  set_bytes(state);
}

// Plain pwrite of every block; range(0): threads.
void BM_PlainWrite(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  int fd = ::open(bench_file().c_str(), O_WRONLY | O_CLOEXEC);
  auto buf = std::make_unique<char[]>(kBlock);
  std::memset(buf.get(), 'w', kBlock);
  for (auto _ : state) {
    on_threads(n, [&](uint64_t lane) {
      for (uint64_t off = lane * kBlock; off < kTotal; off += n * kBlock) {
        if (::pwrite(fd, buf.get(), kBlock, static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) std::abort();
      }
    });
  }
  ::close(fd);
  set_bytes(state);
}

std::shared_ptr<brel_io::Driver> make_driver(benchmark::State& state, bool iocp) {
  if (!iocp) return brel_io::Driver::positional();
  auto d = brel_io::Driver::completion(1);
  if (!d) {
    state.SkipWithError(("io_uring unavailable: " + d.error().message()).c_str());
    return nullptr;
  }
  return *d;
}

brel_io::File open_bench_file(const std::shared_ptr<brel_io::Driver>& driver, brel_io::OpenOptions options) {
  asio::io_context ctx;
  std::optional<brel_io::File> file;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto f = co_await driver->open(bench_file(), options);
        if (!f) std::abort();
        file.emplace(std::move(*f));
      },
      asio::detached);
  ctx.run();
  return std::move(*file);
}

// `lanes` tasks on a runtime of as many threads; task k runs `lane(k)`.
template <class Lane>
void run_lanes(uint64_t lanes, Lane lane) {
  asio::io_context ctx(static_cast<int>(lanes));
  for (uint64_t k = 0; k < lanes; ++k) asio::co_spawn(ctx, lane(k), asio::detached);
  on_threads(lanes, [&](uint64_t) { ctx.run(); });
}

// Each block as a new shared buffer (read_exact_at), one at a time; range(0): iocp.
void BM_DriverReadExactAt(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  brel_io::File file = open_bench_file(driver, {.read = true});
  for (auto _ : state) {
    run_lanes(1, [&](uint64_t) -> asio::awaitable<void> {
      for (uint64_t off = 0; off < kTotal; off += kBlock) {
        auto pending = file.read_exact_at(off, kBlock);
        auto r = co_await std::move(pending);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r->data());
      }
    });
  }
  set_bytes(state);
}

// Each block into the lane's own buffer (read_exact_into); range(0): iocp, range(1): lanes.
void BM_DriverReadInto(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  brel_io::File file = open_bench_file(driver, {.read = true});
  for (auto _ : state) {
    run_lanes(n, [&](uint64_t lane) -> asio::awaitable<void> {
      brel_io::BufWindow win{brel_io::ByteBuf(kBlock), 0, kBlock};
      for (uint64_t off = lane * kBlock; off < kTotal; off += n * kBlock) {
        auto pending = file.read_exact_into(std::move(win), off);
        auto r = co_await std::move(pending);
        if (!r) std::abort();
        win = std::move(*r);
      }
    });
  }
  set_bytes(state);
}

// Each block with write_all_at of one shared buffer; range(0): iocp, range(1): lanes.
void BM_DriverWriteAllAt(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  brel_io::File file = open_bench_file(driver, {.write = true});
  const brel_io::Bytes data = brel_io::Bytes::copy_of(std::string(kBlock, 'w'));
  for (auto _ : state) {
    run_lanes(n, [&](uint64_t lane) -> asio::awaitable<void> {
      for (uint64_t off = lane * kBlock; off < kTotal; off += n * kBlock) {
        auto pending = file.write_all_at(off, data);
        auto r = co_await std::move(pending);
        if (!r) std::abort();
      }
    });
  }
  set_bytes(state);
}

// One empty job handed to the I/O pool and awaited, 4096 times (as many as the blocks).
// range(0) = 1: the runtime thread polls instead of sleeping while it waits, which shows
// how much of the round trip is the sleeping runtime thread's wake-up.
void BM_PoolRoundTrip(benchmark::State& state) {
  auto pool = brel_io::Pool::global();
  const bool busy = state.range(0) != 0;
  for (auto _ : state) {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (uint64_t i = 0; i < kTotal / kBlock; ++i) {
            auto pending = pool->spawn_syscall([] { return 0; });
            benchmark::DoNotOptimize(co_await std::move(pending));
          }
        },
        asio::detached);
    if (busy) {
      while (!ctx.stopped()) ctx.poll();
    } else {
      ctx.run();
    }
  }
  state.counters["us_per_job"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (kTotal / kBlock)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_PlainRead)
    ->ArgNames({"fresh", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainWrite)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverReadExactAt)->ArgName("iocp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverReadInto)
    ->ArgNames({"iocp", "lanes"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DriverWriteAllAt)
    ->ArgNames({"iocp", "lanes"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PoolRoundTrip)->ArgName("busy_runtime")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual console output and keeps every run's throughput for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      samples_[name].push_back(it->second.value);
    }
  }

  std::optional<double> median(const std::string& name) const {
    auto it = samples_.find(name);
    if (it == samples_.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

void print_ratios(const RatioReporter& r) {
  struct Pair {
    const char* what;
    std::string driver;
    std::string plain;
  };
  std::vector<Pair> pairs;
  for (int iocp = 0; iocp < 2; ++iocp) {
    const std::string b = fmt::format("iocp:{}", iocp);
    const char* name = iocp ? "iocp " : "psync";
    pairs.push_back({name, "BM_DriverReadExactAt/" + b, "BM_PlainRead/fresh:1/threads:1"});
    pairs.push_back({name, "BM_DriverReadInto/" + b + "/lanes:1", "BM_PlainRead/fresh:0/threads:1"});
    pairs.push_back({name, "BM_DriverReadInto/" + b + "/lanes:4", "BM_PlainRead/fresh:0/threads:4"});
    pairs.push_back({name, "BM_DriverWriteAllAt/" + b + "/lanes:1", "BM_PlainWrite/threads:1"});
    pairs.push_back({name, "BM_DriverWriteAllAt/" + b + "/lanes:4", "BM_PlainWrite/threads:4"});
  }
  std::fputs("\nThroughput ratio driver / plain (medians; target >= 0.90)\n", stdout);
  for (const Pair& p : pairs) {
    auto d = r.median(p.driver);
    auto q = r.median(p.plain);
    if (!d || !q) continue;
    std::fputs(fmt::format("  {}  {:<38} {:7.2f} GB/s  vs {:<32} {:7.2f} GB/s  ratio {:.2f}\n", p.what, p.driver,
                           *d / 1e9, p.plain, *q / 1e9, *d / *q)
                   .c_str(),
               stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter);
  return 0;
}
