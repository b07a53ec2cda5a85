// Storing unchanged content again: every fragment is in the local immutable store already,
// so a re-store reads, chunks and hashes the bytes and finds each address stored. Two
// cases, each first stored once (not measured), then stored again:
//   a large file (write::write_file), against one thread reading the same bytes, cutting
//   them into the same chunks and hashing each with BLAKE3;
//   a tree of many small files stored by a bounded set of tasks (each takes the next file
//   and runs write::write_file), against one thread reading and hashing every file.
// Each run prints wall time, throughput and the processor time of the whole process (user
// and system, every thread), and the summary the median and range over the runs. The
// ratios compare throughput (re-store on all worker threads, baseline on one) and
// processor time (re-store / baseline: what storing costs beyond reading and hashing).
//
// BREL_BENCH_FILE_MIB sets the file size (default 1024), BREL_BENCH_TREE_FILES the number of
// small files (default 20000; 0 leaves the tree out), BREL_BENCH_RUNS the runs (default 3).
// Under perf, only the re-stores are sampled (perf_window.h).
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "brel-base/env.h"
#include "brel-base/runtime.h"
#include "brel-storage/chunker.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/write.h"
#include "mixed_content.h"
#include "perf_window.h"
#include "process_cpu.h"

namespace {

namespace rt = brel_base::runtime;
namespace write = brel_storage::write;
using Clock = std::chrono::steady_clock;
using brel_storage::ImmutableStoreRef;

uint64_t env_number(const char* name, uint64_t fallback) {
  return brel_base::env::unsigned_in(name, 0, UINT64_MAX).value_or(fallback);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Wall and processor seconds of one measured piece of work.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

template <class Work>
Cost measure(Work&& work) {
  const double cpu0 = bench::process_cpu_seconds();
  const auto t0 = Clock::now();
  work();
  return Cost{seconds_since(t0), bench::process_cpu_seconds() - cpu0};
}

// Reads the whole file into `out` (kept between calls, so that the baselines pay no page
// faults of fresh memory); false when that fails.
bool read_whole(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  out.resize(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

// One thread: read the file in blocks of 64 MiB, cut each into the write's chunks and hash
// each chunk (the chunks at block edges differ from the write's; the cost does not).
uint8_t read_chunk_hash(const std::filesystem::path& path, std::vector<uint8_t>& block) {
  constexpr size_t kBlock = 64 << 20;
  block.resize(kBlock);
  uint8_t sink = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sink;
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), kBlock, offset);
    if (n <= 0) break;
    offset += n;
    const std::span<const uint8_t> bytes(block.data(), static_cast<size_t>(n));
    for (const auto& r : brel_storage::chunker::split_span(bytes, brel_storage::chunker::ChunkMode{})) {
      sink ^= brel_storage::hash::blake3(bytes.subspan(r.start, r.end - r.start))[0];
    }
  }
  ::close(fd);
  return sink;
}

// One thread: read each file and hash it.
uint8_t read_hash_files(const std::vector<std::filesystem::path>& files, std::vector<uint8_t>& buffer) {
  uint8_t sink = 0;
  for (const auto& path : files) {
    if (!read_whole(path, buffer)) continue;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, buffer.data(), buffer.size());
    uint8_t out[32];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    sink ^= out[0];
  }
  return sink;
}

write::FileWriteRequest file_request(const ImmutableStoreRef& store, const std::filesystem::path& path) {
  write::FileWriteRequest request;
  request.store = store;
  request.path = path;
  request.partition[0] = 1;
  return request;
}

struct TreeWrite {
  const std::vector<std::filesystem::path>* files = nullptr;
  ImmutableStoreRef store;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> failures{0};
};

asio::awaitable<void> store_files(TreeWrite* tree) {
  for (;;) {
    const size_t i = tree->next.fetch_add(1);
    if (i >= tree->files->size()) co_return;
    auto written = co_await write::write_file(file_request(tree->store, (*tree->files)[i]));
    if (!written) tree->failures.fetch_add(1);
  }
}

// Stores every file of the tree with `width` tasks; the number of failed writes.
asio::awaitable<uint64_t> store_tree(const std::vector<std::filesystem::path>* files, ImmutableStoreRef store,
                                     uint64_t width) {
  TreeWrite tree;
  tree.files = files;
  tree.store = std::move(store);
  std::vector<rt::JoinHandle<void>> tasks;
  for (uint64_t i = 0; i < width; ++i) tasks.push_back(rt::spawn(store_files(&tree)));
  for (auto& task : tasks) {
    if (!co_await task.join()) tree.failures.fetch_add(1);
  }
  co_return tree.failures.load();
}

struct Series {
  std::vector<double> rate, cpu;
  void add(double bytes, const Cost& c) {
    rate.push_back(bytes / c.wall / 1e9);
    cpu.push_back(c.cpu);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_summary(const char* what, const Series& s, double gb) {
  const auto [rmin, rmax] = std::minmax_element(s.rate.begin(), s.rate.end());
  const auto [cmin, cmax] = std::minmax_element(s.cpu.begin(), s.cpu.end());
  std::printf("  %-26s %.2f GB/s (%.2f to %.2f), processor %.2f s (%.2f to %.2f), %.2f s per GB\n", what,
              median(s.rate), *rmin, *rmax, median(s.cpu), *cmin, *cmax, median(s.cpu) / gb);
}

}  // namespace

int main() {
  const uint64_t size = env_number("BREL_BENCH_FILE_MIB", 1024) << 20;
  const uint64_t tree_files = env_number("BREL_BENCH_TREE_FILES", 20000);
  const uint64_t runs = std::max<uint64_t>(env_number("BREL_BENCH_RUNS", 3), 1);
  const auto dir = std::filesystem::temp_directory_path() / ("brel-restore-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "tree");

  const auto input = dir / "input.bin";
  if (size > 0) bench::write_mixed_file(input, size, 20261218);
  std::vector<std::filesystem::path> files;
  uint64_t tree_bytes = 0;
  {
    std::mt19937_64 gen(20261219);
    for (uint64_t i = 0; i < tree_files; ++i) {
      const auto sub = dir / "tree" / std::to_string(i / 200);
      if (i % 200 == 0) std::filesystem::create_directories(sub);
      const uint64_t bytes = 512 + gen() % 32256;  // 512 B to 32 KiB
      files.push_back(sub / (std::to_string(i) + ".dat"));
      bench::write_mixed_file(files.back(), bytes, gen());
      tree_bytes += bytes;
    }
  }

  auto runtime = rt::worker_handle();
  const uint64_t threads = runtime.info().worker_threads;
  const uint64_t width = 4 * threads;
  auto opened = rt::block_on(runtime, brel_storage::local::LocalImmutableStore::open(
                                          dir / "store", brel_storage::local::StoreSettings{}));
  if (!opened) {
    std::fprintf(stderr, "store open failed: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  ImmutableStoreRef store = *opened;

  // The first store (not measured).
  brel_storage::fragment::Address file_address{};
  if (size > 0) {
    auto first = rt::block_on(runtime, write::write_file(file_request(store, input)));
    if (!first) {
      std::fprintf(stderr, "write failed: %s\n", first.error().to_string().c_str());
      return 1;
    }
    file_address = first->address;
  }
  if (!files.empty() && rt::block_on(runtime, store_tree(&files, store, width)) != 0) {
    std::fprintf(stderr, "the first store of the tree failed\n");
    return 1;
  }
  (void)rt::block_on(runtime, store->flush(false));

  const double file_gb = static_cast<double>(size) / 1e9;
  const double tree_gb = static_cast<double>(tree_bytes) / 1e9;
  std::printf("re-store of unchanged content, %llu worker threads; file %llu MiB; tree %llu files, %.1f MiB, "
              "%llu tasks\n",
              static_cast<unsigned long long>(threads), static_cast<unsigned long long>(size >> 20),
              static_cast<unsigned long long>(files.size()), static_cast<double>(tree_bytes) / (1 << 20),
              static_cast<unsigned long long>(width));
  Series file_restore, file_base, tree_restore, tree_base;
  uint8_t sink = 0;
  std::vector<uint8_t> buffer;
  for (uint64_t run = 1; run <= runs; ++run) {
    if (size > 0) {
      const Cost base = measure([&] { sink ^= read_chunk_hash(input, buffer); });
      bool same = false;
      bench::PerfWindow::get().enable();
      const Cost again = measure([&] {
        auto r = rt::block_on(runtime, write::write_file(file_request(store, input)));
        same = r && r->address == file_address;
      });
      bench::PerfWindow::get().disable();
      if (!same) {
        std::fprintf(stderr, "the re-store of the file failed or gave another address\n");
        return 1;
      }
      file_base.add(static_cast<double>(size), base);
      file_restore.add(static_cast<double>(size), again);
      std::printf("run %llu: file re-store %.3f s %.2f GB/s processor %.2f s; read+chunk+BLAKE3 1 thread "
                  "%.3f s processor %.2f s\n",
                  static_cast<unsigned long long>(run), again.wall, file_gb / again.wall, again.cpu, base.wall,
                  base.cpu);
    }
    if (!files.empty()) {
      const Cost base = measure([&] { sink ^= read_hash_files(files, buffer); });
      uint64_t failures = 0;
      bench::PerfWindow::get().enable();
      const Cost again = measure([&] { failures = rt::block_on(runtime, store_tree(&files, store, width)); });
      bench::PerfWindow::get().disable();
      if (failures != 0) {
        std::fprintf(stderr, "%llu writes of the tree's re-store failed\n", static_cast<unsigned long long>(failures));
        return 1;
      }
      tree_base.add(static_cast<double>(tree_bytes), base);
      tree_restore.add(static_cast<double>(tree_bytes), again);
      std::printf("run %llu: tree re-store %.3f s %.2f GB/s processor %.2f s; read+BLAKE3 1 thread %.3f s "
                  "processor %.2f s\n",
                  static_cast<unsigned long long>(run), again.wall, tree_gb / again.wall, again.cpu, base.wall,
                  base.cpu);
    }
  }

  std::printf("median over %llu runs (range):\n", static_cast<unsigned long long>(runs));
  if (size > 0) {
    print_summary("file re-store:", file_restore, file_gb);
    print_summary("read+chunk+BLAKE3, 1 thread:", file_base, file_gb);
    std::printf("  file ratios: throughput %.2f, processor time %.2f (re-store / baseline)\n",
                median(file_restore.rate) / median(file_base.rate), median(file_restore.cpu) / median(file_base.cpu));
  }
  if (!files.empty()) {
    print_summary("tree re-store:", tree_restore, tree_gb);
    print_summary("read+BLAKE3, 1 thread:", tree_base, tree_gb);
    std::printf("  tree ratios: throughput %.2f, processor time %.2f (re-store / baseline)%s\n",
                median(tree_restore.rate) / median(tree_base.rate), median(tree_restore.cpu) / median(tree_base.cpu),
                sink == 0xFF ? " " : "");
  }

  store.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
