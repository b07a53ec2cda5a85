// Reading a 1 GiB content back into a file, against decompressing and hashing the same
// fragments in one thread in the same run.
//
// The content (half random, half repetitive per 4 KiB, so that zstd gains) is stored with
// the write path's buffer write (content-defined chunks, a fragment list) into a local
// immutable store kept in memory. The baseline takes every stored leaf and runs the
// decompression and the BLAKE3 hash the read does for it; the measured run reads the whole
// content by address into a file (temporary file, positioned writes, rename). The summary
// prints the median throughput of each over the runs and the ratio read / baseline
// (target >= 0.8). A second baseline does the same decompression and hash in one thread
// and writes each leaf's content with a plain positional write into a new file: it shows
// what writing the bytes into the page cache costs on the machine, and the read's ratio to
// it is printed as well. The processor time of the baseline and of the read (all threads)
// is printed per run. BREL_BENCH_MIB changes the size (default 1024), BREL_BENCH_RUNS the
// number of runs (default 3). Under perf, only the reads into a file are sampled
// (perf_window.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-storage/compress.h"
#include "brel-storage/defragment.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/read.h"
#include "brel-storage/read_file.h"
#include "brel-storage/write.h"
#include "perf_window.h"

namespace {

namespace rt = brel_base::runtime;
using namespace brel_storage;

uint64_t env_u64(const char* name, uint64_t fallback) {
  return brel_base::env::unsigned_in(name, 1, UINT64_MAX).value_or(fallback);
}

template <class T>
T block(asio::awaitable<T> task) {
  return rt::block_on(rt::worker_handle(), std::move(task));
}

Bytes make_content(uint64_t size) {
  Bytes b = Bytes::allocate(size);
  std::mt19937_64 rng(7);
  uint8_t* p = b.mutable_data();
  for (uint64_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t w = ((i / 4096) % 2 == 0) ? rng() : (i / 64);
    std::memcpy(p + i, &w, 8);
  }
  return b;
}

// Every leaf under the list, as stored (compressed).
asio::awaitable<bool> collect_leaves(ImmutableStoreRef store, Address list, std::vector<read::FetchedFragment>& out,
                                     std::vector<Address>& addresses) {
  auto got = co_await store->get(Partition{}, list);
  if (!got || !got->payload) co_return false;
  if (!got->fragment.is_list()) {
    out.push_back(read::FetchedFragment{got->fragment, *got->payload});
    addresses.push_back(list);
    co_return true;
  }
  auto table = defragment::entry_table(*got->payload);
  for (const auto& e : table.entries) {
    if (!co_await collect_leaves(store, Address{e.hash, list.context}, out, addresses)) co_return false;
  }
  co_return true;
}

// Writes all bytes at the offset; false on an error.
bool write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Processor time of the whole process so far (user and system, every thread).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const uint64_t size = env_u64("BREL_BENCH_MIB", 1024) << 20;
  const uint64_t runs = env_u64("BREL_BENCH_RUNS", 3);
  const double mib = static_cast<double>(size) / (1 << 20);
  const auto dir = std::filesystem::temp_directory_path() / ("brel-read-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);

  auto opened = block(local::LocalImmutableStore::open(std::nullopt, local::StoreSettings{}));
  if (!opened) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  ImmutableStoreRef store = *opened;

  std::printf("storing %.0f MiB ...\n", mib);
  write::WriteRequest w;
  w.store = store;
  w.content = make_content(size);
  auto t_write = std::chrono::steady_clock::now();
  auto written = block(write::write_buffer(std::move(w)));
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().to_string().c_str());
    return 1;
  }
  std::printf("stored in %.2f s\n", seconds_since(t_write));

  std::vector<read::FetchedFragment> leaves;
  std::vector<Address> addresses;
  if (!block(collect_leaves(store, written->address, leaves, addresses))) {
    std::fprintf(stderr, "cannot collect the leaves\n");
    return 1;
  }
  uint64_t stored_bytes = 0;
  for (auto& l : leaves) stored_bytes += l.payload.size();
  std::printf("%zu leaves, %.1f MiB stored\n", leaves.size(), static_cast<double>(stored_bytes) / (1 << 20));

  std::vector<double> base_rates, plain_rates, read_rates, base_cpus, read_cpus;
  const auto target = dir / "content.bin";
  for (uint64_t run = 0; run < runs; ++run) {
    // Baseline: decompress and hash every leaf, one thread.
    const double base_cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t produced = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto checked = read::decompress_and_verify(true, true, leaves[i], addresses[i]);
      if (!checked) {
        std::fprintf(stderr, "baseline failed: %s\n", checked.error().to_string().c_str());
        return 1;
      }
      produced += checked->payload.size();
    }
    const double base_s = seconds_since(t0);
    const double base_cpu = cpu_seconds() - base_cpu0;
    if (produced != size) {
      std::fprintf(stderr, "baseline produced %llu bytes\n", static_cast<unsigned long long>(produced));
      return 1;
    }

    // Second baseline: the same in one thread, each leaf's content written at its place
    // into a new file with one plain positional write.
    const auto plain_target = dir / "plain.bin";
    auto tp = std::chrono::steady_clock::now();
    const int fd = ::open(plain_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "cannot create %s\n", plain_target.c_str());
      return 1;
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      auto checked = read::decompress_and_verify(true, true, leaves[i], addresses[i]);
      if (!checked || !write_all_at(fd, checked->payload.span(), offset)) {
        std::fprintf(stderr, "plain write baseline failed\n");
        return 1;
      }
      offset += checked->payload.size();
    }
    ::close(fd);
    const double plain_s = seconds_since(tp);
    std::filesystem::remove(plain_target);

    // The read: the whole content by address into a file.
    read::ReadRequest r;
    r.options = read::ReadOptions::standard();
    r.store = store;
    r.address = written->address;
    bench::PerfWindow::get().enable();
    const double cpu0 = cpu_seconds();
    auto t1 = std::chrono::steady_clock::now();
    auto got = block(read::get_file(r, std::nullopt, target, read::kStorageTempSuffix));
    const double read_s = seconds_since(t1);
    const double read_cpu = cpu_seconds() - cpu0;
    bench::PerfWindow::get().disable();
    if (!got || std::filesystem::file_size(target) != size) {
      std::fprintf(stderr, "read failed: %s\n", got ? "wrong size" : got.error().to_string().c_str());
      return 1;
    }
    std::filesystem::remove(target);
    auto t2 = std::chrono::steady_clock::now();
    auto buffer = block(read::read_immutable(r, std::nullopt));
    const double buffer_s = seconds_since(t2);
    if (!buffer || buffer->size() != size) {
      std::fprintf(stderr, "buffer read failed\n");
      return 1;
    }
    buffer->reset();
    std::printf("       (read into a new buffer %.0f MiB/s)\n", mib / buffer_s);
    base_rates.push_back(mib / base_s);
    plain_rates.push_back(mib / plain_s);
    read_rates.push_back(mib / read_s);
    base_cpus.push_back(base_cpu);
    read_cpus.push_back(read_cpu);
    std::printf("run %llu: decompress+hash %.0f MiB/s, decompress+hash+write %.0f MiB/s, read into file %.0f MiB/s\n",
                static_cast<unsigned long long>(run + 1), mib / base_s, mib / plain_s, mib / read_s);
    std::printf("       (processor time: decompress+hash %.2f s, read into file %.2f s)\n", base_cpu, read_cpu);
  }
  const double base = median(base_rates), plain = median(plain_rates), rate = median(read_rates);
  std::printf("median: decompress+hash %.0f MiB/s, read into file %.0f MiB/s, ratio %.2f (target >= 0.8)\n", base,
              rate, rate / base);
  std::printf("median: decompress+hash+write %.0f MiB/s, ratio of the read to it %.2f\n", plain, rate / plain);
  std::printf("median processor time: decompress+hash %.2f s, read into file %.2f s (ratio %.2f)\n",
              median(base_cpus), median(read_cpus), median(read_cpus) / median(base_cpus));
  store.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
