// Test doubles of the content store's writes: a map-backed immutable store and a scripted
// remote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "brel-storage/immutable_store.h"
#include "brel-storage/in_flight_uploads.h"
#include "brel-storage/remote.h"

namespace write_test {

// Runs of `run` bytes alternate between random bytes and repetitive text, like a mix of
// binary and source files.
inline std::vector<uint8_t> mixed_bytes(size_t n, uint32_t seed, size_t run = 100000) {
  std::vector<uint8_t> out(n);
  std::mt19937 gen(seed);
  for (size_t i = 0; i < n; ++i) {
    out[i] = (i / run) % 2 == 0 ? static_cast<uint8_t>(gen()) : static_cast<uint8_t>('a' + i % 13);
  }
  return out;
}

namespace es = brel_error_set;
using brel_storage::Address;
using brel_storage::Bytes;
using brel_storage::Fragment;
using brel_storage::Partition;
using brel_storage::QueryMatch;
using brel_storage::StoreResult;
using brel_storage::TransportResult;

// The map-backed test double of the immutable store.
class MemoryStore : public brel_storage::ImmutableStore {
 public:
  struct Entry {
    Fragment fragment;
    std::optional<Bytes> payload;
  };
  std::mutex mutex;
  std::map<std::pair<Partition, Address>, Entry> entries;
  std::optional<QueryMatch> forced_match;  // answer of resolve when set
  bool resolve_fails = false;
  int store_slowdowns = 0;   // SlowDown answers before stores succeed (-1: always)
  int store_failures = 0;    // NotFound answers before stores succeed
  int stores = 0;
  std::optional<Bytes> served_payload;  // a get serves this instead of the stored payload
  std::function<bool(const Fragment&)> refuse;  // stores of fragments it accepts fail

  asio::awaitable<StoreResult<brel_storage::StoredFragment>> get(Partition p, Address a) override {
    std::lock_guard lock(mutex);
    auto it = entries.find({p, a});
    if (it == entries.end()) {
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
    }
    brel_storage::StoredFragment out{it->second.fragment, it->second.payload};
    if (served_payload) out.payload = served_payload;
    co_return out;
  }
  asio::awaitable<StoreResult<GetInto>> get_into(Partition, Address, std::span<uint8_t>) override {
    co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
  }
  asio::awaitable<StoreResult<brel_storage::StoredMetadata>> metadata(Partition, Address) override {
    co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
  }
  asio::awaitable<StoreResult<void>> resolve(Partition p, std::span<const Address> addresses,
                                             std::span<QueryMatch> results) override {
    std::lock_guard lock(mutex);
    if (resolve_fails) {
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::Disconnected{}));
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (forced_match) {
        results[i] = *forced_match;
        continue;
      }
      auto it = entries.find({p, addresses[i]});
      if (it == entries.end()) continue;
      results[i].match_kind = brel_storage::MatchFull;
      results[i].partition = p;
      results[i].context = addresses[i].context;
      results[i].has_payload = it->second.payload.has_value();
      results[i].durable = (it->second.fragment.flags & 0x40000) != 0;
    }
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<void>> store(Partition p, Address a, Fragment f,
                                           std::optional<Bytes> payload, bool) override {
    std::lock_guard lock(mutex);
    if (store_slowdowns != 0) {
      if (store_slowdowns > 0) --store_slowdowns;
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::SlowDown{}));
    }
    if (store_failures > 0) {
      --store_failures;
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
    }
    if (refuse && refuse(f)) {
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
    }
    ++stores;
    auto& e = entries[{p, a}];
    e.fragment = f;
    if (payload) e.payload = std::move(payload);
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<void>> flush(bool) override { co_return StoreResult<void>{}; }

  std::optional<Entry> find(Partition p, Address a) {
    std::lock_guard lock(mutex);
    auto it = entries.find({p, a});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// A scripted remote: counts calls; uploads can be held back, slowed down or refused.
class FakeRemote : public brel_storage::RemoteStorage, public brel_storage::RemoteSessionSlot {
 public:
  std::mutex mutex;
  int puts = 0, put_resolveds = 0, copies = 0;
  int put_slowdowns = 0;  // -1: always
  bool put_fails = false;
  bool copy_fails = false;
  bool live = true;
  std::optional<brel_storage::CompletionToken> gate;  // uploads wait for it when set
  std::weak_ptr<FakeRemote> self;

  asio::awaitable<TransportResult<void>> copy(uint32_t, Partition, Address, brel_storage::fragment::Context) override {
    std::lock_guard lock(mutex);
    ++copies;
    if (copy_fails) co_return std::unexpected(es::Traced<es::TransportError>::make(es::Maintenance{}));
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> upload(bool resolved) {
    if (gate) co_await gate->wait();
    std::lock_guard lock(mutex);
    if (put_slowdowns != 0) {
      if (put_slowdowns > 0) --put_slowdowns;
      ++(resolved ? put_resolveds : puts);
      co_return std::unexpected(es::Traced<es::TransportError>::make(es::SlowDown{}));
    }
    ++(resolved ? put_resolveds : puts);
    if (put_fails) co_return std::unexpected(es::Traced<es::TransportError>::make(es::Disconnected{}));
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> put(uint32_t, Address, Fragment, Bytes) override {
    return upload(false);
  }
  asio::awaitable<TransportResult<void>> put_resolved(uint32_t, brel_storage::fragment::Hash, Address,
                                                      Fragment, Bytes) override {
    return upload(true);
  }
  asio::awaitable<TransportResult<brel_storage::RemoteSession>> acquire_pending() override {
    co_return brel_storage::RemoteSession{self.lock(), 7};
  }
  asio::awaitable<bool> ensure_live(Partition) override { co_return live; }

  static std::shared_ptr<FakeRemote> make() {
    auto r = std::make_shared<FakeRemote>();
    r->self = r;
    return r;
  }
};

}  // namespace write_test
