#include "brel-storage/in_flight_uploads.h"

#include <array>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include <xxhash.h>

namespace brel_storage {

namespace {

struct KeyHash {
  size_t operator()(const InFlightKey& key) const {
    // The address hash is already uniform; mix in the rest cheaply.
    uint8_t bytes[64];
    std::memcpy(bytes, key.partition.data(), 16);
    std::memcpy(bytes + 16, key.address.hash.data(), 32);
    std::memcpy(bytes + 48, key.address.context.data(), 16);
    return static_cast<size_t>(XXH3_64bits(bytes, sizeof bytes));
  }
};

constexpr size_t kShards = 64;

struct Shard {
  std::shared_mutex mutex;
  std::unordered_map<InFlightKey, CompletionToken, KeyHash> entries;
};

struct Table {
  std::array<Shard, kShards> shards;
  Shard& shard_for(const InFlightKey& key, size_t& hash) {
    hash = KeyHash{}(key);
    return shards[(hash >> 58) % kShards];
  }
};

// Made by the first enter and never freed; release and lookup do not make it.
std::atomic<Table*> g_table{nullptr};

Table& table() {
  static Table* t = [] {
    auto* made = new Table();
    g_table.store(made, std::memory_order_release);
    return made;
  }();
  return *t;
}

Table* existing_table() { return g_table.load(std::memory_order_acquire); }

}  // namespace

InFlightUploads::Entered InFlightUploads::enter(const InFlightKey& key) {
  size_t hash = 0;
  Shard& shard = table().shard_for(key, hash);
  std::unique_lock lock(shard.mutex);
  auto [it, inserted] = shard.entries.try_emplace(key);
  return Entered{it->second, inserted};
}

void InFlightUploads::release(const InFlightKey& key) {
  Table* t = existing_table();
  if (t == nullptr) return;
  size_t hash = 0;
  Shard& shard = t->shard_for(key, hash);
  std::optional<CompletionToken> token;
  {
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return;
    token = std::move(it->second);
    shard.entries.erase(it);
  }
  token->fire();
}

std::optional<CompletionToken> InFlightUploads::lookup(const InFlightKey& key) {
  Table* t = existing_table();
  if (t == nullptr) return std::nullopt;
  size_t hash = 0;
  Shard& shard = t->shard_for(key, hash);
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace brel_storage
