// Puts and gets of 1,000,000 small fragments in the local immutable store, against an
// in-memory hash map doing the same inserts and lookups.
//
// The store's operations are run two ways: with many operations in flight (64 tasks on a
// 4-thread runtime, the way the content store's writes and reads use it), over the whole
// set, and one at a time over a sample, which measures the latency of one operation. At
// the end the program prints the store's rates as fractions of the hash map's.
// BREL_BENCH_COUNT changes the number of fragments.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "brel-base/env.h"
#include "brel-storage/local/immutable_store.h"
#include "process_cpu.h"

using namespace brel_storage;
using namespace brel_storage::local;

namespace {

uint32_t count_from_env() {
  return static_cast<uint32_t>(brel_base::env::unsigned_in("BREL_BENCH_COUNT", 1, UINT32_MAX).value_or(1000000));
}
const uint32_t kCount = count_from_env();
const uint32_t kSample = std::min<uint32_t>(kCount, 20000);
constexpr uint32_t kInFlight = 64;

Address address_of(uint32_t i) {
  Address a;
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 4; ++k) {
    uint64_t y = x ^ (x >> 29) ^ (uint64_t(k) << 56);
    y *= 0xBF58476D1CE4E5B9ull;
    std::memcpy(a.hash.data() + 8 * k, &y, 8);
    x += 0x632BE59BD9B4E019ull;
  }
  return a;
}

struct AddressHash {
  size_t operator()(const Address& a) const {
    size_t h;
    std::memcpy(&h, a.hash.data(), sizeof h);
    return h;
  }
};

asio::thread_pool& runtime() {
  static asio::thread_pool threads(4);
  return threads;
}

template <class T>
T block(asio::awaitable<T> task) {
  return asio::co_spawn(runtime(), std::move(task), asio::use_future).get();
}

// Runs op(i) for every i in [first, last), `tasks` operations at a time; false when one failed.
template <class Op>
bool run_all(uint32_t first, uint32_t last, uint32_t tasks, Op op) {
  std::vector<std::future<bool>> done;
  for (uint32_t t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(
        runtime(),
        [](uint32_t start, uint32_t last, uint32_t step, Op op) -> asio::awaitable<bool> {
          for (uint32_t i = start; i < last; i += step)
            if (!co_await op(i)) co_return false;
          co_return true;
        }(first + t, last, tasks, op),
        asio::use_future));
  }
  bool ok = true;
  for (auto& f : done) ok &= f.get();
  return ok;
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<LocalImmutableStore> store;
  std::vector<Address> addresses;
  Bytes payload = Bytes::copy_of(std::string(64, 'p'));

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("brel-store-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    store = *block(LocalImmutableStore::open(dir, StoreSettings{}));
    addresses.reserve(kCount);
    for (uint32_t i = 0; i < kCount; ++i) addresses.push_back(address_of(i));
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  asio::awaitable<bool> put(uint32_t i) {
    Fragment h{0, uint32_t(payload.size()), payload.size()};
    co_return (co_await store->put(Partition{}, addresses[i], h, payload, false)).has_value();
  }
  asio::awaitable<bool> get(uint32_t i) {
    auto r = co_await store->get_fragment(Partition{}, addresses[i]);
    co_return r.has_value() && r->payload && r->payload->size() == payload.size();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Items per second of each measurement, by name, for the closing ratios.
std::unordered_map<std::string, double>& rates() {
  static std::unordered_map<std::string, double> r;
  return r;
}

// Also reports the processor time of the whole process (every thread) per iteration as
// "processor_s": the benchmark's own CPU column counts the calling thread only.
template <class Body>
void measure(benchmark::State& state, const char* name, uint32_t items, Body body) {
  double processor = 0;
  for (auto _ : state) {
    const double cpu0 = bench::process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    if (!body()) state.SkipWithError("operation failed");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    processor += bench::process_cpu_seconds() - cpu0;
    rates()[name] = items / seconds;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * items);
  state.counters["processor_s"] = benchmark::Counter(processor, benchmark::Counter::kAvgIterations);
}

// The whole set with many puts in flight, then a sample of fresh fragments one at a time.
void BM_StorePut(benchmark::State& state) {
  auto& f = fixture();
  measure(state, "put", kCount - kSample, [&] {
    return run_all(kSample, kCount, kInFlight, [&f](uint32_t i) { return f.put(i); });
  });
}
BENCHMARK(BM_StorePut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StorePutOneAtATime(benchmark::State& state) {
  auto& f = fixture();
  measure(state, "put1", kSample, [&] { return run_all(0, kSample, 1, [&f](uint32_t i) { return f.put(i); }); });
}
BENCHMARK(BM_StorePutOneAtATime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreGet(benchmark::State& state) {
  auto& f = fixture();
  measure(state, "get", kCount, [&] {
    return run_all(0, kCount, kInFlight, [&f](uint32_t i) { return f.get(i); });
  });
}
BENCHMARK(BM_StoreGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreGetOneAtATime(benchmark::State& state) {
  auto& f = fixture();
  measure(state, "get1", kSample, [&] { return run_all(0, kSample, 1, [&f](uint32_t i) { return f.get(i); }); });
}
BENCHMARK(BM_StoreGetOneAtATime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::unordered_map<Address, Bytes, AddressHash>& map() {
  static std::unordered_map<Address, Bytes, AddressHash> m;
  return m;
}

void BM_HashMapInsert(benchmark::State& state) {
  auto& f = fixture();
  measure(state, "map_insert", kCount, [&] {
    map().clear();
    for (auto& a : f.addresses) map().emplace(a, f.payload);
    return true;
  });
}
BENCHMARK(BM_HashMapInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashMapFind(benchmark::State& state) {
  auto& f = fixture();
  size_t found = 0;
  measure(state, "map_find", kCount, [&] {
    for (auto& a : f.addresses) {
      auto it = map().find(a);
      if (it != map().end()) found += it->second.size();
    }
    return found == size_t(kCount) * f.payload.size();
  });
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_HashMapFind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = rates();
  auto line = [&](const char* what, const char* store, const char* map) {
    if (!r.count(store) || !r.count(map)) return;
    std::printf("%-34s %12.0f/s  hash map %12.0f/s  ratio store/map %.5f (map %.0fx faster)\n", what, r[store],
                r[map], r[store] / r[map], r[map] / r[store]);
  };
  line("put, 64 in flight", "put", "map_insert");
  line("put, one at a time", "put1", "map_insert");
  line("get, 64 in flight", "get", "map_find");
  line("get, one at a time", "get1", "map_find");
  return 0;
}
