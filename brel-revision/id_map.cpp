#include "brel-revision/id_map.h"

#include <algorithm>
#include <random>
#include <thread>

namespace brel_revision::id_map {

std::uint64_t key_hash(std::uint64_t k0, std::uint64_t k1, const Key& key) {
  std::array<std::uint8_t, 8 + 16 + 4 + 8 + 16> bytes{};
  std::size_t at = 0;
  auto put_le = [&](std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put_id = [&](const Id& id) {
    put_le(id.size(), 8);
    std::copy(id.begin(), id.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += id.size();
  };
  put_id(key.first);
  put_le(key.number, 4);
  put_id(key.second);
  return sip_hash<1, 3>(k0, k1, bytes);
}

std::size_t default_shard_count() {
  const std::size_t parallelism = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::bit_ceil(std::max<std::size_t>(2, parallelism * 4));
}

std::array<std::uint64_t, 2> random_hash_keys() {
  std::random_device device;
  auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
  return {draw(), draw()};
}

}  // namespace brel_revision::id_map
