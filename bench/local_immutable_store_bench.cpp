// Puts and gets of small fragments in the local immutable store, against an in-memory
// hash map doing the same lookups. Compare items_per_second of the pairs:
//   BM_StorePut / BM_HashMapInsert and BM_StoreGet / BM_HashMapFind.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "brel-storage/local/immutable_store.h"

using namespace brel_storage;
using namespace brel_storage::local;

namespace {

constexpr uint32_t kCount = 1000000;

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

template <class T>
T block(asio::awaitable<T> task) {
  static asio::thread_pool threads(4);
  return asio::co_spawn(threads, std::move(task), asio::use_future).get();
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
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StorePut(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    bool ok = block([&]() -> asio::awaitable<bool> {
      Partition p{};
      Fragment h{0, uint32_t(f.payload.size()), f.payload.size()};
      for (auto& a : f.addresses)
        if (!co_await f.store->put(p, a, h, f.payload, false)) co_return false;
      co_return true;
    }());
    if (!ok) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}
BENCHMARK(BM_StorePut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreGet(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    bool ok = block([&]() -> asio::awaitable<bool> {
      Partition p{};
      for (auto& a : f.addresses)
        if (!co_await f.store->get_fragment(p, a)) co_return false;
      co_return true;
    }());
    if (!ok) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}
BENCHMARK(BM_StoreGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::unordered_map<Address, Bytes, AddressHash>& map() {
  static std::unordered_map<Address, Bytes, AddressHash> m;
  return m;
}

void BM_HashMapInsert(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    map().clear();
    for (auto& a : f.addresses) map().emplace(a, f.payload);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}
BENCHMARK(BM_HashMapInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashMapFind(benchmark::State& state) {
  auto& f = fixture();
  size_t found = 0;
  for (auto _ : state)
    for (auto& a : f.addresses) found += map().count(a);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}
BENCHMARK(BM_HashMapFind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
