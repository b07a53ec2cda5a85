// Helpers of the instance tests: a map-backed mutable store that lists by kind and can
// refuse loads and stores, an in-memory content store, a dot directory on disk, and the
// repository made of them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brel-base/channel.h"
#include "brel-base/test_support/log_capture.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/instance_anchor.h"
#include "brel-storage/tests/read_test_util.h"

namespace instance_test {

namespace es = brel_error_set;
namespace in = brel_revision::instance;
namespace im = brel_revision::immutable;
using brel_base::test_support::run;
using brel_storage::MutableKey;
using brel_storage::MutablePartition;
using brel_storage::MutableResult;
using brel_storage::MutableValue;

inline const in::Id kRepository = {0x7E, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

inline in::Id id_of(std::uint8_t n) {
  in::Id id{};
  id[0] = n;
  id[15] = 0x3C;
  return id;
}
inline in::Hash hash_of(std::uint8_t n) {
  in::Hash h{};
  h[0] = n;
  h[31] = 0x5A;
  return h;
}

// The mutable store: zeros read as absent; keeps the kind of every record; lists by kind.
class Records : public brel_storage::MutableStore {
 public:
  struct Stored {
    MutableValue value{};
    std::uint32_t kind = 0;
  };
  std::mutex mutex;
  std::map<std::pair<MutablePartition, MutableKey>, Stored> records;
  int loads = 0, stores = 0, flushes = 0;
  bool fail_loads = false;
  bool fail_stores = false;
  std::set<MutableKey> refuse_store;
  std::set<MutableKey> refuse_load;

  std::optional<MutableValue> get(const brel_revision::metadata::MetadataKey& key) {
    std::lock_guard lock(mutex);
    auto it = records.find({kRepository, key.key});
    if (it == records.end() || brel_storage::is_zero_value(it->second.value)) return std::nullopt;
    EXPECT_EQ(it->second.kind, key.kind);
    return it->second.value;
  }
  void put(const brel_revision::metadata::MetadataKey& key, const MutableValue& value) {
    std::lock_guard lock(mutex);
    records[{kRepository, key.key}] = Stored{value, key.kind};
  }
  int calls() {
    std::lock_guard lock(mutex);
    return loads + stores;
  }

  asio::awaitable<MutableResult<std::optional<MutableValue>>> load(MutablePartition partition, MutableKey key,
                                                                   uint32_t) override {
    std::lock_guard lock(mutex);
    ++loads;
    if (fail_loads || refuse_load.contains(key)) co_return std::unexpected(es::Traced<es::StorageError>::make(es::Maintenance{}));
    auto it = records.find({partition, key});
    if (it == records.end() || brel_storage::is_zero_value(it->second.value)) co_return std::nullopt;
    co_return it->second.value;
  }
  asio::awaitable<MutableResult<void>> store(MutablePartition partition, MutableKey key, MutableValue value,
                                             uint32_t kind) override {
    std::lock_guard lock(mutex);
    ++stores;
    if (fail_stores || refuse_store.contains(key))
      co_return std::unexpected(es::Traced<es::StorageError>::make(es::Maintenance{}));
    records[{partition, key}] = Stored{value, kind};
    co_return MutableResult<void>{};
  }
  asio::awaitable<MutableResult<MutableValue>> compare_and_swap(MutablePartition partition, MutableKey key,
                                                                MutableValue expected, MutableValue new_value,
                                                                uint32_t kind) override {
    std::lock_guard lock(mutex);
    auto& slot = records[{partition, key}];
    const MutableValue before = slot.value;
    if (before == expected) slot = Stored{new_value, kind};
    co_return before;
  }
  brel_storage::MutableListReceiver list(MutablePartition partition, uint32_t kind) override {
    auto [sender, receiver] = brel_base::sync::unbounded_channel<brel_storage::MutableListStream::Item>();
    std::lock_guard lock(mutex);
    for (const auto& [where, stored] : records)
      if (where.first == partition && stored.kind == kind) sender.try_send({where.second, stored.value});
    return brel_storage::MutableListReceiver(std::move(receiver));
  }
  asio::awaitable<MutableResult<void>> flush(bool) override {
    std::lock_guard lock(mutex);
    ++flushes;
    co_return MutableResult<void>{};
  }
};

struct Fixture {
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::shared_ptr<read_test::MemoryStore> content = std::make_shared<read_test::MemoryStore>();
  brel_base::test_support::TempDir dir{"brel-instance"};
  in::Id instance = id_of(1);

  // The working copy's dot directory (made on first use).
  std::filesystem::path dot() const {
    auto d = dir.path() / "work" / ".brel";
    std::filesystem::create_directories(d);
    return d;
  }

  in::InstanceRepositoryRef repository(bool writable = true, bool with_dot = true) {
    auto store = std::make_shared<im::Repository>(content, im::Partition{4, 4, 4});
    store->retry_sleep = read_test::no_sleep();
    auto r = std::make_shared<in::InstanceRepository>();
    r->id = kRepository;
    r->instance = instance;
    r->records = records;
    r->content = store;
    r->writable = writable;
    if (with_dot) r->dot_directory = dot();
    return r;
  }

  static void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A legacy anchor file: the hash, then the context, then `extra` bytes.
  void legacy(std::string_view name, const in::Hash& hash, const in::Id& context, std::size_t size = 48) {
    std::vector<std::uint8_t> bytes(hash.begin(), hash.end());
    bytes.insert(bytes.end(), context.begin(), context.end());
    bytes.resize(size, 0xAB);
    write_file(dot() / name, bytes);
  }
};

template <class T, class E>
std::vector<std::string> frames(const es::Result<T, E>& r) {
  std::vector<std::string> out;
  for (const auto& location : r.error().trace.locations)
    if (location.context) out.emplace_back(location.context.view());
  return out;
}

}  // namespace instance_test
