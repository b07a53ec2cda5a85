// Helpers of the read path tests: an in-memory store, a scripted remote, contents stored
// as leaves and fragment lists, and a log recorder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "brel-base/log.h"
#include "brel-base/runtime.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-storage/compress.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/fragment_list.h"
#include "brel-storage/hash.h"
#include "brel-storage/read.h"

namespace read_test {

namespace es = brel_error_set;
namespace rt = brel_base::runtime;
using brel_storage::Address;
using brel_storage::Bytes;
using brel_storage::Fragment;
using brel_storage::Partition;
using brel_storage::QueryMatch;
using brel_storage::StoreResult;
using brel_storage::TransportResult;

using brel_base::test_support::run;

inline brel_storage::read::RetrySleep no_sleep() {
  return std::make_shared<const brel_base::retry::SleepFn>(
      [](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return true; });
}

inline Bytes pattern(size_t n, uint32_t seed = 1) {
  Bytes b = Bytes::allocate(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Compressible but not constant.
    b.mutable_data()[i] = static_cast<uint8_t>((x >> 16) % 7 + 'a' + (i / 64) % 3);
  }
  return b;
}

inline std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The map-backed immutable store.
class MemoryStore : public brel_storage::ImmutableStore {
 public:
  struct Entry {
    Fragment fragment;
    std::optional<Bytes> payload;
  };
  struct StoreCall {
    Address address;
    Fragment fragment;
    bool overwrite;
  };
  std::mutex mutex;
  std::map<std::pair<Partition, Address>, Entry> entries;
  int slowdowns = 0;  // SlowDown answers of get before it serves (-1: always)
  int gets = 0;
  std::vector<StoreCall> stores;

  asio::awaitable<StoreResult<brel_storage::StoredFragment>> get(Partition p, Address a) override {
    std::lock_guard lock(mutex);
    ++gets;
    if (slowdowns != 0) {
      if (slowdowns > 0) --slowdowns;
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::SlowDown{}));
    }
    auto it = entries.find({p, a});
    if (it == entries.end()) {
      co_return std::unexpected(
          es::Traced<es::StoreClientError>::make(es::AddressNotFound{brel_storage::raw_address(a)}));
    }
    co_return brel_storage::StoredFragment{it->second.fragment, it->second.payload};
  }
  asio::awaitable<StoreResult<GetInto>> get_into(Partition p, Address a, std::span<uint8_t> dest) override {
    std::optional<Entry> e;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find({p, a});
      if (it != entries.end()) e = it->second;
    }
    if (!e || !e->payload || e->fragment.is_list()) {
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
    }
    std::span<const uint8_t> content = e->payload->span();
    std::optional<brel_storage::compress::Decompressed> d;
    if (e->fragment.is_compressed()) {
      auto r = brel_storage::compress::decompress_fragment(e->fragment, content);
      if (!r) co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
      d = std::move(*r);
      content = d->content.span();
    }
    if (dest.size() < content.size()) {
      co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::Oversized{"destination too small"}));
    }
    std::copy(content.begin(), content.end(), dest.begin());
    co_return GetInto{e->fragment, content.size()};
  }
  asio::awaitable<StoreResult<brel_storage::StoredMetadata>> metadata(Partition, Address) override {
    co_return std::unexpected(es::Traced<es::StoreClientError>::make(es::NotFound{}));
  }
  asio::awaitable<StoreResult<void>> resolve(Partition, std::span<const Address>, std::span<QueryMatch>) override {
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<void>> store(Partition p, Address a, Fragment f, std::optional<Bytes> payload,
                                           bool overwrite) override {
    std::lock_guard lock(mutex);
    stores.push_back({a, f, overwrite});
    auto& e = entries[{p, a}];
    e.fragment = f;
    if (payload) e.payload = std::move(payload);
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<void>> flush(bool) override { co_return StoreResult<void>{}; }

  void put(const Partition& p, const Address& a, Fragment f, Bytes payload) {
    std::lock_guard lock(mutex);
    entries[{p, a}] = Entry{f, std::move(payload)};
  }
  void erase(const Partition& p, const Address& a) {
    std::lock_guard lock(mutex);
    entries.erase({p, a});
  }
  std::optional<Entry> find(const Partition& p, const Address& a) {
    std::lock_guard lock(mutex);
    auto it = entries.find({p, a});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  size_t store_count() {
    std::lock_guard lock(mutex);
    return stores.size();
  }
};

// A remote that serves from its own MemoryStore, can fail each request by a script and
// answers heal requests.
class FakeRemote : public brel_storage::RemoteStorage, public brel_storage::RemoteSessionSlot {
 public:
  std::mutex mutex;
  std::shared_ptr<MemoryStore> data = std::make_shared<MemoryStore>();
  Partition partition{};
  std::function<std::optional<es::Traced<es::TransportError>>()> fail;  // per get
  int gets = 0, variant_gets = 0, verifies = 0, invalidations = 0, resolves = 0;
  std::function<uint32_t(const Address&)> on_verify;  // status; default not healed
  std::map<Address, Address> resolve_map;             // key → address
  std::weak_ptr<FakeRemote> self;

  static std::shared_ptr<FakeRemote> make() {
    auto r = std::make_shared<FakeRemote>();
    r->self = r;
    return r;
  }

  asio::awaitable<TransportResult<void>> copy(uint32_t, Partition, Address, brel_storage::fragment::Context) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> put(uint32_t, Address, Fragment, Bytes) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> put_resolved(uint32_t, brel_storage::fragment::Hash, Address, Fragment,
                                                      Bytes) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<brel_storage::RemoteFragment>> serve(Address a) {
    {
      std::lock_guard lock(mutex);
      ++gets;
      if (fail) {
        if (auto e = fail()) co_return std::unexpected(std::move(*e));
      }
    }
    auto e = data->find(partition, a);
    if (!e || !e->payload) co_return std::unexpected(es::Traced<es::TransportError>::make(es::NotFound{}));
    co_return brel_storage::RemoteFragment{e->fragment, *e->payload};
  }
  asio::awaitable<TransportResult<brel_storage::RemoteFragment>> get(uint32_t, Address a) override {
    return serve(a);
  }
  asio::awaitable<TransportResult<brel_storage::RemoteFragment>> get_variant(uint32_t, Address a) override {
    {
      std::lock_guard lock(mutex);
      ++variant_gets;
    }
    return serve(a);
  }
  asio::awaitable<TransportResult<uint32_t>> verify(uint32_t, Address a, bool) override {
    std::lock_guard lock(mutex);
    ++verifies;
    co_return on_verify ? on_verify(a) : 0u;
  }
  asio::awaitable<TransportResult<brel_storage::RemoteResolved>> get_resolved(uint32_t, Address key) override {
    Address target;
    {
      std::lock_guard lock(mutex);
      ++resolves;
      auto it = resolve_map.find(key);
      if (it == resolve_map.end()) co_return std::unexpected(es::Traced<es::TransportError>::make(es::NotFound{}));
      target = it->second;
    }
    auto e = data->find(partition, target);
    if (!e || !e->payload) co_return std::unexpected(es::Traced<es::TransportError>::make(es::NotFound{}));
    co_return brel_storage::RemoteResolved{target, e->fragment, *e->payload};
  }
  asio::awaitable<TransportResult<brel_storage::RemoteSession>> acquire_pending() override {
    co_return brel_storage::RemoteSession{self.lock(), 7};
  }
  asio::awaitable<bool> ensure_live(Partition) override { co_return true; }
  void invalidate_cached() override {
    std::lock_guard lock(mutex);
    ++invalidations;
  }
};

// A leaf fragment of the content, compressed with zstd when asked and it pays.
struct StoredLeaf {
  Address address;
  Fragment fragment;
  Bytes payload;
};
inline StoredLeaf make_leaf(std::span<const uint8_t> content, brel_storage::fragment::Context ctx, bool compress) {
  StoredLeaf leaf;
  leaf.address.hash = brel_storage::hash::blake3(content);
  leaf.address.context = ctx;
  leaf.fragment = Fragment{0, static_cast<uint32_t>(content.size()), content.size()};
  leaf.payload = Bytes::copy_of(content);
  if (compress) {
    auto c = brel_storage::compress::compress_with_mode(
        leaf.fragment, content, static_cast<uint32_t>(brel_storage::compress::CompressionMode::Zstd));
    if (c) {
      if (auto* done = std::get_if<brel_storage::compress::Compressed>(&*c)) {
        leaf.fragment = done->fragment;
        leaf.payload = done->payload;
      }
    }
  }
  return leaf;
}

// A fragment list over (hash, offset) entries covering `content_size` bytes.
inline StoredLeaf make_list(const std::vector<std::pair<brel_storage::fragment::Hash, uint64_t>>& entries,
                            uint64_t content_size, brel_storage::fragment::Context ctx) {
  Bytes payload = Bytes::allocate(entries.size() * brel_storage::fragment_list::ENTRY_SIZE);
  std::span<uint8_t> out(payload.mutable_data(), payload.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    brel_storage::fragment_list::write_entry(out, i, entries[i].first, entries[i].second);
  }
  StoredLeaf list;
  list.address.hash = brel_storage::hash::blake3(payload.span());
  list.address.context = ctx;
  list.fragment = Fragment{brel_storage::fragment::FRAGMENT_LIST, static_cast<uint32_t>(payload.size()), content_size};
  list.payload = payload;
  return list;
}

// Stores content as a tree: leaves cut at `cuts` (chunk starts after 0), grouped into
// lists of at most `fanout` entries per level until one list remains.
struct Tree {
  Address root;
  std::vector<StoredLeaf> leaves;
  std::vector<StoredLeaf> lists;
};
inline Tree store_tree(MemoryStore& store, const Partition& p, const Bytes& content, std::vector<uint64_t> cuts,
                       size_t fanout = 6553, bool compress = false, brel_storage::fragment::Context ctx = {}) {
  Tree t;
  cuts.insert(cuts.begin(), 0);
  struct Node {
    brel_storage::fragment::Hash hash;
    uint64_t offset;
    uint64_t size;
  };
  std::vector<Node> level;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const uint64_t s = cuts[i], e = i + 1 < cuts.size() ? cuts[i + 1] : content.size();
    auto leaf = make_leaf(content.span().subspan(s, e - s), ctx, compress);
    store.put(p, leaf.address, leaf.fragment, leaf.payload);
    level.push_back({leaf.address.hash, s, e - s});
    t.leaves.push_back(leaf);
  }
  do {
    std::vector<Node> up;
    for (size_t i = 0; i < level.size(); i += fanout) {
      std::vector<std::pair<brel_storage::fragment::Hash, uint64_t>> entries;
      uint64_t size = 0;
      for (size_t j = i; j < std::min(level.size(), i + fanout); ++j) {
        entries.emplace_back(level[j].hash, level[j].offset);
        size += level[j].size;
      }
      auto list = make_list(entries, size, ctx);
      store.put(p, list.address, list.fragment, list.payload);
      up.push_back({list.address.hash, level[i].offset, size});
      t.lists.push_back(list);
    }
    level = std::move(up);
  } while (level.size() > 1);
  t.root = Address{level[0].hash, ctx};
  return t;
}

inline std::vector<uint64_t> even_cuts(uint64_t size, uint64_t chunk) {
  std::vector<uint64_t> cuts;
  for (uint64_t c = chunk; c < size; c += chunk) cuts.push_back(c);
  return cuts;
}

inline brel_storage::read::ReadRequest request_for(std::shared_ptr<MemoryStore> store, Address a,
                                                   std::shared_ptr<FakeRemote> remote = nullptr) {
  brel_storage::read::ReadRequest r;
  r.options = brel_storage::read::ReadOptions::standard();
  r.store = std::move(store);
  r.address = a;
  r.remote = std::move(remote);
  r.retry_sleep = no_sleep();
  return r;
}

// Records the log lines of the read path while alive.
class LogRecorder {
 public:
  struct Line {
    uint32_t level;
    std::string message;
  };
  std::vector<Line> take() {
    std::vector<Line> out;
    for (auto& r : capture_.records()) {
      if (r.target == "brel_storage::read") out.push_back({r.level, r.message});
    }
    return out;
  }
  size_t count(uint32_t level, std::string_view needle) {
    size_t n = 0;
    for (auto& l : take()) n += (l.level == level && l.message.find(needle) != std::string::npos);
    return n;
  }

 private:
  brel_base::test_support::LogCapture capture_{1};
};

using brel_base::test_support::read_file;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
inline std::vector<std::string> dir_names(const std::filesystem::path& d) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace read_test
