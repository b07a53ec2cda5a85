// Comparing an unchanged large working file with its stored content (write::compare_file_with_stored
// over a list stored in the local immutable store) against BLAKE3 of the file alone, in the
// same run on the same bytes. The comparison reads and hashes blocks of the file on all the
// worker runtime's threads (the count is printed); the baseline stays one core:
//   baseline: one thread reads the file in 512 KiB blocks and hashes it with BLAKE3;
//   also shown: BLAKE3 of the same bytes already in memory (no reads), as one stream and
//   one stored fragment at a time (what the comparison must hash).
// Also prints a comparison that finds a change in the first block, and the processor time
// (user and system, every thread of the process) of each comparison and baseline run.
//
// BREL_BENCH_FILE_MIB sets the file size (default 1024); BREL_BENCH_RUNS the repetitions
// (default 3, best time of each kind is used).
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-storage/chunker.h"
#include "brel-storage/compare.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/write.h"
#include "mixed_content.h"
#include "process_cpu.h"

namespace {

namespace rt = brel_base::runtime;
namespace write = brel_storage::write;
using Clock = std::chrono::steady_clock;

uint64_t env_number(const char* name, uint64_t fallback) {
  return brel_base::env::unsigned_in(name, 1, UINT64_MAX).value_or(fallback);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One thread: read the file in 512 KiB blocks and hash it.
double read_and_hash(const std::filesystem::path& path, uint8_t& sink) {
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<uint8_t> buffer(524288);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  sink ^= out[0];
  return seconds_since(t0);
}

}  // namespace

int main() {
  const uint64_t size = env_number("BREL_BENCH_FILE_MIB", 1024) << 20;
  const uint64_t runs = env_number("BREL_BENCH_RUNS", 3);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("brel-compare-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "tree");
  const std::filesystem::path input = dir / "tree" / "input.bin";
  bench::write_mixed_file(input, size, 20261217);

  auto runtime = rt::worker_handle();
  auto store = rt::block_on(runtime, brel_storage::local::LocalImmutableStore::open(
                                         dir / "store", brel_storage::local::StoreSettings{}));
  if (!store) {
    std::fprintf(stderr, "store open failed: %s\n", store.error().to_string().c_str());
    return 1;
  }
  write::FileWriteRequest request;
  request.store = *store;
  request.path = input;
  request.partition[0] = 1;
  request.context[0] = 2;
  auto written = rt::block_on(runtime, write::write_file(request));
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().to_string().c_str());
    return 1;
  }
  (void)rt::block_on(runtime, (*store)->flush(false));

  // Processor time (whole process) of the last comparison and of the last baseline run.
  double compare_cpu = 0, baseline_cpu = 0;
  const auto compare_once = [&](double& seconds) {
    write::CompareRequest c;
    c.root = dir / "tree";
    c.path = "input.bin";
    c.store = *store;
    c.partition = request.partition;
    c.address = written->address;
    c.size = written->size;
    const double cpu0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    auto r = rt::block_on(runtime, write::compare_file_with_stored(std::move(c)));
    seconds = seconds_since(t0);
    compare_cpu = bench::process_cpu_seconds() - cpu0;
    if (!r) {
      std::fprintf(stderr, "compare failed: %s\n", r.error().to_string().c_str());
      return write::FileComparison::Unreadable;
    }
    return *r;
  };

  uint8_t sink = 0;
  (void)read_and_hash(input, sink);  // the file's pages are warm for both
  double best_baseline = 1e30, best_compare = 1e30, best_compare_cpu = 0;
  for (uint64_t k = 0; k < runs; ++k) {
    const double base_cpu0 = bench::process_cpu_seconds();
    const double base_s = read_and_hash(input, sink);
    const double base_cpu = bench::process_cpu_seconds() - base_cpu0;
    double s = 0;
    const auto outcome = compare_once(s);
    std::printf("run %llu: compare %.3f s processor %.2f s; baseline %.3f s processor %.2f s\n",
                static_cast<unsigned long long>(k + 1), s, compare_cpu, base_s, base_cpu);
    if (base_s < best_baseline) baseline_cpu = base_cpu;
    best_baseline = std::min(best_baseline, base_s);
    if (outcome != write::FileComparison::Equal) {
      std::fprintf(stderr, "unchanged file compared %d\n", static_cast<int>(outcome));
      return 1;
    }
    if (s < best_compare) best_compare_cpu = compare_cpu;
    best_compare = std::min(best_compare, s);
  }

  // BLAKE3 of bytes already in memory, on the first 256 MiB.
  const uint64_t sample_size = std::min<uint64_t>(size, 256ull << 20);
  std::vector<uint8_t> sample(sample_size);
  {
    std::ifstream f(input, std::ios::binary);
    f.read(reinterpret_cast<char*>(sample.data()), static_cast<std::streamsize>(sample_size));
  }
  double best_memory = 1e30;
  for (uint64_t k = 0; k < runs; ++k) {
    const auto t0 = Clock::now();
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, sample.data(), sample.size());
    uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    sink ^= out[0];
    best_memory = std::min(best_memory, seconds_since(t0));
  }

  // BLAKE3 of the same bytes one stored fragment at a time (the hashes the comparison
  // checks), in memory: the most one core of the comparison can reach.
  const auto ranges = brel_storage::chunker::split_span(sample, brel_storage::chunker::ChunkMode{});
  double best_fragments = 1e30;
  for (uint64_t k = 0; k < runs; ++k) {
    const auto t0 = Clock::now();
    for (const auto& r : ranges) {
      sink ^= brel_storage::hash::blake3(
          std::span<const uint8_t>(sample.data() + r.start, r.end - r.start))[0];
    }
    best_fragments = std::min(best_fragments, seconds_since(t0));
  }

  // A change in the first byte: found after the first block.
  {
    std::fstream f(input, std::ios::binary | std::ios::in | std::ios::out);
    char c = 0;
    f.read(&c, 1);
    c ^= 1;
    f.seekp(0);
    f.write(&c, 1);
  }
  double changed_s = 0;
  const auto changed = compare_once(changed_s);

  const double gb = 1e9;
  const double baseline_rate = static_cast<double>(size) / best_baseline / gb;
  const double compare_rate = static_cast<double>(size) / best_compare / gb;
  const double memory_rate = static_cast<double>(sample_size) / best_memory / gb;
  std::printf("file: %llu MiB mixed content, stored as a fragment list (best of %llu runs)\n",
              static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(runs));
  const unsigned long long cores = runtime.info().worker_threads;
  std::printf("compare (unchanged), %llu cores: %.3f s  %.2f GB/s  processor %.2f s\n", cores, best_compare,
              compare_rate, best_compare_cpu);
  std::printf("baseline read+BLAKE3 1 core: %.3f s  %.2f GB/s  processor %.2f s\n", best_baseline, baseline_rate,
              baseline_cpu);
  std::printf("BLAKE3 in memory, 1 core:   %.2f GB/s (no reads)\n", memory_rate);
  const double fragments_rate = static_cast<double>(sample_size) / best_fragments / gb;
  std::printf("BLAKE3 per fragment, memory: %.2f GB/s (%zu fragments, no reads)\n", fragments_rate,
              ranges.size());
  std::printf("ratio to baseline (compare on %llu cores, baseline on 1): %.2f (target >= 0.8); "
              "to in-memory BLAKE3 on 1 core: %.2f\n",
              cores, compare_rate / baseline_rate, compare_rate / memory_rate);
  std::printf("compare (first byte changed): %.4f s, outcome %s%s\n", changed_s,
              changed == write::FileComparison::Differs ? "Differs" : "unexpected",
              sink == 0xFF ? " " : "");

  store->reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
