// Throughput per core of storing-side fragment work: compressing a fragment with the
// process's zstd level and hashing its content, against raw zstd and BLAKE3 on the same
// 256 KiB fragments. The summary line prints the ratio to zstd alone (target >= 0.9).
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "brel-storage/compress.h"
#include "brel-storage/hash.h"

namespace {

constexpr size_t kFragment = 262144;
constexpr size_t kFragments = 64;  // 16 MiB per pass

// Half random, half repetitive, so that compression works and still gains.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kFragment * kFragments);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t w = ((i / 4096) % 2 == 0) ? rng() : (i / 64);
      for (size_t b = 0; b < 8; ++b) v[i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    return v;
  }();
  return d;
}

std::span<const uint8_t> fragment_at(size_t i) {
  return std::span(data().data() + (i % kFragments) * kFragment, kFragment);
}

void BM_RawZstd(benchmark::State& state) {
  const int level = brel_storage::compress::level();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(kFragment));
  size_t i = 0;
  for (auto _ : state) {
    auto in = fragment_at(i++);
    benchmark::DoNotOptimize(
        ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), level));
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragment));
}
BENCHMARK(BM_RawZstd);

void BM_RawBlake3(benchmark::State& state) {
  size_t i = 0;
  uint8_t out[BLAKE3_OUT_LEN];
  for (auto _ : state) {
    auto in = fragment_at(i++);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, in.data(), in.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragment));
}
BENCHMARK(BM_RawBlake3);

void BM_CompressAndHash(benchmark::State& state) {
  const brel_storage::Fragment leaf{0, kFragment, kFragment};
  size_t i = 0;
  for (auto _ : state) {
    auto in = fragment_at(i++);
    benchmark::DoNotOptimize(brel_storage::hash::blake3(in));
    auto r = brel_storage::compress::compress_with_mode(leaf, in, 4);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFragment));
}
BENCHMARK(BM_CompressAndHash);

// Seconds per pass over the data, best of a few runs.
template <class F>
double best_seconds(F&& pass) {
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The ratio on the same data in the same run.
  const int level = brel_storage::compress::level();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(kFragment));
  const double zstd_s = best_seconds([&] {
    for (size_t i = 0; i < kFragments; ++i) {
      auto in = fragment_at(i);
      benchmark::DoNotOptimize(
          ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), level));
    }
  });
  ZSTD_freeCCtx(cctx);
  const brel_storage::Fragment leaf{0, kFragment, kFragment};
  const double ours_s = best_seconds([&] {
    for (size_t i = 0; i < kFragments; ++i) {
      auto in = fragment_at(i);
      benchmark::DoNotOptimize(brel_storage::hash::blake3(in));
      benchmark::DoNotOptimize(brel_storage::compress::compress_with_mode(leaf, in, 4));
    }
  });
  const double mb = static_cast<double>(kFragment * kFragments) / 1e6;
  std::printf("level %d: zstd alone %.1f MB/s, compress+hash %.1f MB/s, ratio %.3f (target >= 0.9)\n",
              level, mb / zstd_s, mb / ours_s, zstd_s / ours_s);
  return 0;
}
