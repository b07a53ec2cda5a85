// Helpers of the mutable store tests: running a task on the worker runtime, keys and
// values built from small numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/test_support/run.h"
#include "brel-storage/local/mutable_store.h"
#include "local_store_test_util.h"

namespace mutable_store_test {

using brel_storage::MutableKey;
using brel_storage::MutablePartition;
using brel_storage::MutableValue;
using brel_storage::local::LocalMutableStore;

using brel_base::test_support::run;

// A key in group `group` whose byte 1 is `byte1`; `n` fills bytes 3 to 10.
inline MutableKey key(uint8_t group, uint8_t byte1, uint64_t n) {
  MutableKey k{};
  k[0] = group;
  k[1] = byte1;
  for (int i = 0; i < 8; ++i) k[3 + i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

inline MutableValue value(uint64_t n) {
  MutableValue v{};
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(n >> (8 * i));
  v[31] = 0xA5;  // never zero
  return v;
}

inline MutablePartition partition(uint8_t n) {
  MutablePartition p{};
  p[0] = n;
  p[15] = 0x11;
  return p;
}

inline std::shared_ptr<LocalMutableStore> open_store(std::optional<std::filesystem::path> root,
                                                     brel_storage::local::MutableStoreSettings settings = {}) {
  auto opened = run(LocalMutableStore::open(std::move(root), settings));
  if (!opened) throw std::runtime_error(opened.error().to_string());
  return *opened;
}

// Every pair a listing yields.
inline std::vector<std::pair<MutableKey, MutableValue>> drain(brel_storage::MutableListReceiver receiver) {
  return run([](brel_storage::MutableListReceiver rx) -> asio::awaitable<std::vector<std::pair<MutableKey, MutableValue>>> {
    std::vector<std::pair<MutableKey, MutableValue>> out;
    while (auto item = co_await rx.next()) out.push_back(*item);
    co_return out;
  }(std::move(receiver)));
}

}  // namespace mutable_store_test
