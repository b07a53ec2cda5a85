// Throughput of the raw primitives on this machine: BLAKE3 hashing and zstd level 6
// compression of 64 MiB of generated data. Content-store benchmarks are read against
// these numbers.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr size_t kSize = 64u << 20;

// Half random, half repetitive, so that compression does real work but still gains.
const std::vector<uint8_t>& generated_data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kSize; i += 8) {
      uint64_t v = ((i / 4096) % 2 == 0) ? rng() : (i / 64);
      for (size_t b = 0; b < 8 && i + b < kSize; ++b) d[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return d;
  }();
  return data;
}

void BM_Blake3(benchmark::State& state) {
  const auto& data = generated_data();
  uint8_t out[BLAKE3_OUT_LEN];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3)->Unit(benchmark::kMillisecond);

void BM_ZstdLevel6(benchmark::State& state) {
  const auto& data = generated_data();
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  size_t written = 0;
  for (auto _ : state) {
    written = ZSTD_compressCCtx(cctx, out.data(), out.size(), data.data(), data.size(), 6);
    benchmark::DoNotOptimize(written);
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(written);
}
BENCHMARK(BM_ZstdLevel6)->Unit(benchmark::kMillisecond);

void BM_ZstdDecompress(benchmark::State& state) {
  const auto& data = generated_data();
  std::vector<uint8_t> packed(ZSTD_compressBound(data.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 6));
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ZstdDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
