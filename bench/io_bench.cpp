// Reading and writing 1 GiB in 256 KiB blocks through each file back-end, against plain
// pread/pwrite on the same file. The back-ends should stay within 10 % of the plain calls.
//
// Each iteration moves the whole 1 GiB, one block after the other (one block in flight),
// from a single task, except BM_DriverReadDepth, which keeps several blocks in flight;
// the file lives in the system's temporary directory. Run on a quiet machine: each block
// costs a hand-off between threads, which an overloaded machine makes expensive.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "brel-io/driver.h"

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr uint64_t kBlock = 256u << 10;

const std::filesystem::path& bench_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("brel-io-bench-" + std::to_string(::getpid()));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (uint64_t off = 0; off < kTotal; off += kBlock) {
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) std::abort();
    }
    ::close(fd);
    std::atexit([] { std::filesystem::remove(bench_file()); });
    return p;
  }();
  return path;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_PlainPread(benchmark::State& state) {
  int fd = ::open(bench_file().c_str(), O_RDONLY | O_CLOEXEC);
  auto buf = std::make_unique<char[]>(kBlock);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kTotal; off += kBlock) {
      if (::pread(fd, buf.get(), kBlock, static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) std::abort();
      benchmark::DoNotOptimize(buf.get());
    }
  }
  ::close(fd);
  set_bytes(state);
}

void BM_PlainPwrite(benchmark::State& state) {
  int fd = ::open(bench_file().c_str(), O_WRONLY | O_CLOEXEC);
  auto buf = std::make_unique<char[]>(kBlock);
  std::memset(buf.get(), 'w', kBlock);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kTotal; off += kBlock) {
      if (::pwrite(fd, buf.get(), kBlock, static_cast<off_t>(off)) != static_cast<ssize_t>(kBlock)) std::abort();
    }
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

template <class Body>
void run_on_context(Body body) {
  asio::io_context ctx;
  asio::co_spawn(ctx, body(), asio::detached);
  ctx.run();
}

// Reads each block as a new shared buffer (read_exact_at).
void BM_DriverReadExactAt(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  for (auto _ : state) {
    run_on_context([&]() -> asio::awaitable<void> {
      auto file = co_await driver->open(bench_file(), {.read = true});
      if (!file) std::abort();
      for (uint64_t off = 0; off < kTotal; off += kBlock) {
        auto pending = file->read_exact_at(off, kBlock);
        auto r = co_await std::move(pending);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r->data());
      }
    });
  }
  set_bytes(state);
}

// Reads each block into the same caller-owned buffer (read_exact_into).
void BM_DriverReadInto(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  for (auto _ : state) {
    run_on_context([&]() -> asio::awaitable<void> {
      auto file = co_await driver->open(bench_file(), {.read = true});
      if (!file) std::abort();
      brel_io::BufWindow win{brel_io::ByteBuf(kBlock), 0, kBlock};
      for (uint64_t off = 0; off < kTotal; off += kBlock) {
        auto pending = file->read_exact_into(std::move(win), off);
        auto r = co_await std::move(pending);
        if (!r) std::abort();
        win = std::move(*r);
      }
    });
  }
  set_bytes(state);
}

void BM_DriverWriteAllAt(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  std::string block(kBlock, 'w');
  brel_io::Bytes data = brel_io::Bytes::copy_from(block);
  for (auto _ : state) {
    run_on_context([&]() -> asio::awaitable<void> {
      auto file = co_await driver->open(bench_file(), {.write = true});
      if (!file) std::abort();
      for (uint64_t off = 0; off < kTotal; off += kBlock) {
        auto pending = file->write_all_at(off, data);
        auto r = co_await std::move(pending);
        if (!r) std::abort();
      }
    });
  }
  set_bytes(state);
}

// Several blocks in flight: `depth` tasks each take every depth-th block.
void BM_DriverReadDepth(benchmark::State& state) {
  auto driver = make_driver(state, state.range(0) != 0);
  if (!driver) return;
  const uint64_t depth = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    asio::io_context ctx;
    std::optional<brel_io::File> file;
    run_on_context([&]() -> asio::awaitable<void> {
      auto f = co_await driver->open(bench_file(), {.read = true});
      if (!f) std::abort();
      file.emplace(std::move(*f));
    });
    for (uint64_t lane = 0; lane < depth; ++lane) {
      asio::co_spawn(
          ctx,
          [&, lane]() -> asio::awaitable<void> {
            brel_io::BufWindow win{brel_io::ByteBuf(kBlock), 0, kBlock};
            for (uint64_t off = lane * kBlock; off < kTotal; off += depth * kBlock) {
              auto pending = file->read_exact_into(std::move(win), off);
              auto r = co_await std::move(pending);
              if (!r) std::abort();
              win = std::move(*r);
            }
          },
          asio::detached);
    }
    ctx.run();
  }
  set_bytes(state);
}

BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverReadExactAt)->ArgName("iocp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverReadInto)->ArgName("iocp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverReadDepth)
    ->ArgNames({"iocp", "depth"})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverWriteAllAt)->ArgName("iocp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
