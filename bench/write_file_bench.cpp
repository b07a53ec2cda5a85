// Storing one large working-tree file through write::write_file into the local immutable
// store on all cores, against the machine's limit measured in the same run on the same
// bytes cut into the same chunks: cores x (zstd at the default level, then BLAKE3) per
// core. Also prints FastCDC chunking alone per core and the process's peak resident
// memory.
//
// BREL_BENCH_FILE_MIB sets the file size (default 1024). Under perf, only the write is
// sampled (perf_window.h).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-storage/chunker.h"
#include "brel-storage/compress.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/write.h"
#include "mixed_content.h"
#include "perf_window.h"

namespace {

namespace rt = brel_base::runtime;
using Clock = std::chrono::steady_clock;

// A store that keeps nothing: separates the write path from the local store's cost.
class NullStore : public brel_storage::ImmutableStore {
 public:
  using Partition = brel_storage::fragment::Partition;
  using Address = brel_storage::fragment::Address;
  template <class T>
  using R = brel_storage::StoreResult<T>;
  static R<void> none() { return std::unexpected(brel_error_set::Traced<brel_error_set::StoreClientError>::make(brel_error_set::NotFound{})); }
  asio::awaitable<R<brel_storage::StoredFragment>> get(Partition, Address) override {
    co_return std::unexpected(none().error());
  }
  asio::awaitable<R<GetInto>> get_into(Partition, Address, std::span<uint8_t>) override {
    co_return std::unexpected(none().error());
  }
  asio::awaitable<R<brel_storage::StoredMetadata>> metadata(Partition, Address) override {
    co_return std::unexpected(none().error());
  }
  asio::awaitable<R<void>> resolve(Partition, std::span<const Address>, std::span<brel_storage::QueryMatch>) override {
    co_return R<void>{};
  }
  asio::awaitable<R<void>> store(Partition, Address, brel_storage::fragment::Fragment,
                                 std::optional<brel_storage::Bytes>, bool) override {
    co_return R<void>{};
  }
  asio::awaitable<R<void>> flush(bool) override { co_return R<void>{}; }
};

uint64_t mib_from_env() { return brel_base::env::unsigned_in("BREL_BENCH_FILE_MIB", 1, UINT64_MAX).value_or(1024); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds used so far by the whole process (all threads) and by the calling thread.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint64_t peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) / 1024;
}

std::vector<uint8_t> read_head(const std::filesystem::path& path, uint64_t n) {
  std::vector<uint8_t> out(n);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

}  // namespace

int main() {
  const uint64_t requested = mib_from_env() << 20;
  const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("brel-write-file-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // BREL_BENCH_INPUT names an input file to reuse (its size is taken); one that does not
  // exist yet is generated there and kept for later runs.
  std::filesystem::path input = dir / "input.bin";
  uint64_t size = requested;
  if (auto v = brel_base::env::raw("BREL_BENCH_INPUT"); v && !v->empty()) {
    input = *v;
    if (!std::filesystem::exists(input)) bench::write_mixed_file(input, size, 20261216);
    size = std::filesystem::file_size(input);
  } else {
    bench::write_mixed_file(input, size, 20261216);
  }

  auto runtime = rt::worker_handle();
  auto store = rt::block_on(runtime, brel_storage::local::LocalImmutableStore::open(
                                         dir / "store", brel_storage::local::StoreSettings{}));
  if (!store) {
    std::fprintf(stderr, "store open failed: %s\n", store.error().to_string().c_str());
    return 1;
  }

  // The write.
  brel_storage::write::FileWriteRequest request;
  request.store = *store;
  // BREL_BENCH_NULL_STORE=1: a store that keeps nothing.
  if (brel_base::env::flag("BREL_BENCH_NULL_STORE")) {
    request.store = std::make_shared<NullStore>();
  }
  request.path = input;
  request.partition[0] = 1;
  // BREL_BENCH_ADDRESS_ONLY=1: only hash (no compression, no store), to separate the
  // pipeline from the store.
  if (brel_base::env::flag("BREL_BENCH_ADDRESS_ONLY")) {
    request.options.address_only = 1;
  }
  bench::PerfWindow::get().enable();
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  auto result = rt::block_on(runtime, brel_storage::write::write_file(request));
  const double write_s = seconds_since(t0);
  const double write_cpu = process_cpu_seconds() - cpu0;
  bench::PerfWindow::get().disable();
  if (!result) {
    std::fprintf(stderr, "write failed: %s\n", result.error().to_string().c_str());
    return 1;
  }
  const uint64_t rss_after_write = peak_rss_mib();
  const auto t1 = Clock::now();
  auto flushed = rt::block_on(runtime, (*store)->flush(false));
  const double flush_s = seconds_since(t1);
  (void)flushed;

  if (brel_base::env::flag("BREL_BENCH_WRITE_ONLY")) {
    std::printf("write_file: %.3f s  %.2f GB/s, processor %.2f s (%.2f s per GB), peak RSS %llu MiB\n", write_s,
                static_cast<double>(size) / write_s / 1e9, write_cpu,
                write_cpu / (static_cast<double>(size) / 1e9),
                static_cast<unsigned long long>(rss_after_write));
    store->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }

  // The machine's limit, on the first 256 MiB of the same bytes.
  const uint64_t sample_size = std::min<uint64_t>(size, 256ull << 20);
  const std::vector<uint8_t> sample = read_head(input, sample_size);
  // The reference compresses and hashes the pieces the write itself makes: the chunks
  // FastCDC cuts from the sample (zstd's cost per byte depends on the piece size).
  auto t4 = Clock::now();
  const auto ranges = brel_storage::chunker::split_span(sample, brel_storage::chunker::ChunkMode{});
  const double chunk_s = seconds_since(t4);
  auto piece_of = [&](const brel_storage::chunker::Range& r) {
    return std::span<const uint8_t>(sample.data() + r.start, r.end - r.start);
  };
  const int level = brel_storage::compress::level();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> dst(ZSTD_compressBound(brel_storage::fragment::FRAGMENT_SIZE_THRESHOLD));
  uint64_t compressed = 0;
  const double zstd_cpu0 = thread_cpu_seconds();
  auto t2 = Clock::now();
  for (const auto& r : ranges) {
    const auto p = piece_of(r);
    compressed += ZSTD_compressCCtx(cctx, dst.data(), dst.size(), p.data(), p.size(), level);
  }
  const double zstd_s = seconds_since(t2);
  const double zstd_cpu = thread_cpu_seconds() - zstd_cpu0;
  ZSTD_freeCCtx(cctx);
  const double blake_cpu0 = thread_cpu_seconds();
  auto t3 = Clock::now();
  uint8_t sink = 0;
  for (const auto& r : ranges) sink ^= brel_storage::hash::blake3(piece_of(r))[0];
  const double blake_s = seconds_since(t3);
  const double blake_cpu = thread_cpu_seconds() - blake_cpu0;
  // The same work on every core at once, as the machine gives it right now (other load
  // included): thread c takes every cores-th chunk.
  const double parallel_cpu0 = process_cpu_seconds();
  auto t5 = Clock::now();
  {
    std::vector<std::thread> threads;
    for (uint64_t c = 0; c < cores; ++c) {
      threads.emplace_back([&, c] {
        ZSTD_CCtx* ctx = ZSTD_createCCtx();
        std::vector<uint8_t> out(dst.size());
        for (size_t i = c; i < ranges.size(); i += cores) {
          const auto p = piece_of(ranges[i]);
          ZSTD_compressCCtx(ctx, out.data(), out.size(), p.data(), p.size(), level);
          (void)brel_storage::hash::blake3(p);
        }
        ZSTD_freeCCtx(ctx);
      });
    }
    for (auto& t : threads) t.join();
  }
  const double parallel_s = seconds_since(t5);
  const double parallel_cpu = process_cpu_seconds() - parallel_cpu0;

  const double gb = 1e9;
  const double write_rate = static_cast<double>(size) / write_s / gb;
  const double zstd_rate = static_cast<double>(sample_size) / zstd_s / gb;
  const double blake_rate = static_cast<double>(sample_size) / blake_s / gb;
  const double per_core = 1.0 / (1.0 / zstd_rate + 1.0 / blake_rate);
  const double limit = static_cast<double>(cores) * per_core;
  std::printf("file: %llu MiB mixed content, %llu cores, zstd level %d (ratio %.2f)\n",
              static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(cores),
              level, static_cast<double>(sample_size) / static_cast<double>(compressed));
  std::printf("write_file:            %.3f s  %.2f GB/s  processor %.2f s  (store flush after: %.3f s)\n",
              write_s, write_rate, write_cpu, flush_s);
  std::printf("per core: zstd %.3f GB/s, BLAKE3 %.3f GB/s, both %.3f GB/s\n", zstd_rate,
              blake_rate, per_core);
  // CPU time does not count the time other processes hold the cores: on a busy machine it
  // tells how much work the write does beyond compressing and hashing.
  const double sample_gb = static_cast<double>(sample_size) / gb;
  const double write_cpu_per_gb = write_cpu / (static_cast<double>(size) / gb);
  std::printf("CPU s per GB:          write %.2f; zstd+BLAKE3 %.2f on one thread, %.2f on %llu "
              "(write efficiency %.2f / %.2f)\n",
              write_cpu_per_gb, (zstd_cpu + blake_cpu) / sample_gb, parallel_cpu / sample_gb,
              static_cast<unsigned long long>(cores),
              ((zstd_cpu + blake_cpu) / sample_gb) / write_cpu_per_gb,
              (parallel_cpu / sample_gb) / write_cpu_per_gb);
  std::printf("machine limit:         %.2f GB/s (cores x zstd+BLAKE3)\n", limit);
  const double parallel_rate = static_cast<double>(sample_size) / parallel_s / gb;
  std::printf("all cores at once:     %.2f GB/s (zstd+BLAKE3 on %llu threads, as loaded now)\n",
              parallel_rate, static_cast<unsigned long long>(cores));
  std::printf("ratio to limit:        %.2f (target >= 0.8); to all cores at once: %.2f\n",
              write_rate / limit, write_rate / parallel_rate);
  std::printf("chunking alone:        %.2f GB/s per core (target >= 1), %zu chunks\n",
              static_cast<double>(sample_size) / chunk_s / gb, ranges.size());
  std::printf("peak RSS after write:  %llu MiB (budget 1024 MiB of permits)%s\n",
              static_cast<unsigned long long>(rss_after_write), sink == 0xFF ? " " : "");
  std::printf("address: %s\n", brel_storage::fragment::to_string(result->address).c_str());

  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
