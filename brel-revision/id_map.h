#pragma once

// IdMap: the concurrent map staging, unstaging and the link code keep of the repositories
// they reach through links. An entry is keyed by a first id, a number and a second id and
// holds the caller's handle and a flag. The map is split into a power-of-two number of
// shards, each a hash table under its own reader-writer lock; an entry lives in the shard
// named by the top bits of its keyed SipHash-1-3 hash, whose keys are random per map.
// Operations on different shards never wait for each other; find, mark and the listings
// visit the shards one after the other, see each as it is when visited and follow no
// particular order.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brel_revision::id_map {

using Id = std::array<std::uint8_t, 16>;

// Keyed SipHash of `bytes` with `C` rounds per message word and `D` finalisation rounds.
template <int C, int D>
std::uint64_t sip_hash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto word = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  };
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < 8; ++i) m |= std::uint64_t{bytes[at + i]} << (8 * i);
    word(m);
  }
  // The last word: the remaining bytes and the length's low byte on top.
  std::uint64_t last = std::uint64_t{static_cast<std::uint8_t>(n)} << 56;
  for (std::size_t i = whole; i < n; ++i) last |= std::uint64_t{bytes[i]} << (8 * (i - whole));
  word(last);
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct Key {
  Id first{};
  std::uint32_t number = 0;
  Id second{};
  friend bool operator==(const Key&, const Key&) = default;
};

// The keyed SipHash-1-3 of a key: the first id as a length-prefixed byte string (16 as
// a little-endian u64, then the bytes), the number (u32), then the second id the same way.
std::uint64_t key_hash(std::uint64_t k0, std::uint64_t k1, const Key& key);

// A power of two above 1 derived from the machine's parallelism.
std::size_t default_shard_count();

// Two random hash keys for a new map.
std::array<std::uint64_t, 2> random_hash_keys();

// A copy of one entry.
template <class Handle>
struct Entry {
  Handle value;
  Id first{};
  Id second{};
  std::uint32_t number = 0;
};

// One link of a caller's chain: the repository's id, the entry's handle, its id and number.
template <class Handle>
struct ChainEntry {
  Id repository{};
  Handle handle;
  Id id{};
  std::uint32_t number = 0;
};

template <class Handle>
class IdMap {
 public:
  // An empty map, shared by its users.
  static std::shared_ptr<IdMap> make() { return std::shared_ptr<IdMap>(new IdMap(default_shard_count())); }

  std::size_t shard_count() const { return shards_.size(); }

  // Inserts the entry, or replaces the value of the entry with the same key; either way
  // its flag is cleared.
  void insert(const Key& key, Handle value) {
    const std::uint64_t hash = key_hash(keys_[0], keys_[1], key);
    Shard& shard = *shards_[hash >> shift_];
    std::unique_lock lock(shard.lock);
    shard.table.insert_or_assign(key, Slot{std::move(value), false});
  }

  // Inserts every entry of the chain keyed (its id, its number, its repository's id) with
  // the next entry's handle as value, the last entry with `last`. An empty chain inserts
  // nothing.
  void insert_chain(std::span<const ChainEntry<Handle>> chain, const Handle& last) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const ChainEntry<Handle>& e = chain[i];
      insert(Key{e.id, e.number, e.repository}, i + 1 < chain.size() ? chain[i + 1].handle : last);
    }
  }

  // Sets the flag of every entry whose first id is `first`.
  void mark(const Id& first) {
    for (const auto& shard : shards_) {
      std::unique_lock lock(shard->lock);
      for (auto& [key, slot] : shard->table) {
        if (key.first == first) slot.flagged = true;
      }
    }
  }

  // A copy of an entry whose first id is `first`.
  std::optional<Entry<Handle>> find(const Id& first) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard->lock);
      for (const auto& [key, slot] : shard->table) {
        if (key.first == first) return copy(key, slot);
      }
    }
    return std::nullopt;
  }

  bool any_flagged() const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard->lock);
      for (const auto& entry : shard->table) {
        if (entry.second.flagged) return true;
      }
    }
    return false;
  }

  std::vector<Entry<Handle>> flagged_entries() const { return list(true); }
  std::vector<Entry<Handle>> entries() const { return list(false); }

 private:
  struct Slot {
    Handle value;
    bool flagged = false;
  };
  struct Hasher {
    std::uint64_t k0;
    std::uint64_t k1;
    std::size_t operator()(const Key& key) const { return static_cast<std::size_t>(key_hash(k0, k1, key)); }
  };
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<Key, Slot, Hasher> table;
    explicit Shard(Hasher hasher) : table(0, hasher) {}
  };

  explicit IdMap(std::size_t shard_count) : keys_(random_hash_keys()) {
    shift_ = 64 - std::countr_zero(shard_count);
    shards_.reserve(shard_count);
    for (std::size_t i = 0; i < shard_count; ++i) {
      shards_.push_back(std::make_unique<Shard>(Hasher{keys_[0], keys_[1]}));
    }
  }

  static Entry<Handle> copy(const Key& key, const Slot& slot) {
    return Entry<Handle>{slot.value, key.first, key.second, key.number};
  }

  std::vector<Entry<Handle>> list(bool flagged_only) const {
    std::vector<Entry<Handle>> out;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard->lock);
      for (const auto& [key, slot] : shard->table) {
        if (!flagged_only || slot.flagged) out.push_back(copy(key, slot));
      }
    }
    return out;
  }

  std::array<std::uint64_t, 2> keys_;
  int shift_ = 63;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace brel_revision::id_map
