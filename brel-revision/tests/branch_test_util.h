// Helpers of the branch tests: a map-backed mutable store that counts its calls and can
// refuse them, a server fake, and a repository made of them and an in-memory content store.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "brel-base/test_support/log_capture.h"
#include "brel-revision/branch.h"
#include "brel-storage/tests/read_test_util.h"

namespace branch_test {

namespace es = brel_error_set;
namespace br = brel_revision::branch;
namespace im = brel_revision::immutable;
namespace md = brel_revision::metadata;
using brel_base::test_support::run;
using brel_storage::MutableKey;
using brel_storage::MutablePartition;
using brel_storage::MutableResult;
using brel_storage::MutableValue;

inline const br::Id kRepository = {0x7E, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
inline const br::Id kBranch = {0xB0, 0xA1, 0xC2, 0xD3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x02};

inline br::Hash hash_of(std::uint8_t n) {
  br::Hash h{};
  h[0] = n;
  h[31] = 0x5A;
  return h;
}
inline br::Id id_of(std::uint8_t n) {
  br::Id id{};
  id[0] = n;
  id[15] = 0x3C;
  return id;
}

// A map-backed mutable store: zeros read as absent, the swap is exact. Counts every call,
// keeps the kind each record was written with, and refuses what the test asks it to.
class Records : public brel_storage::MutableStore {
 public:
  struct Stored {
    MutableValue value{};
    std::uint32_t kind = 0;
  };
  std::mutex mutex;
  std::map<std::pair<MutablePartition, MutableKey>, Stored> records;
  int loads = 0, stores = 0, swaps = 0;
  std::set<MutableKey> refuse_store;     // stores of these keys fail with Maintenance
  bool refuse_all_stores = false;
  std::optional<es::Traced<es::StorageError>> load_failure;  // answer of every load when set
  std::optional<es::Traced<es::StorageError>> swap_failure;  // answer of every swap when set

  int calls() {
    std::lock_guard lock(mutex);
    return loads + stores + swaps;
  }
  std::optional<Stored> get(const MutableKey& key) {
    std::lock_guard lock(mutex);
    auto it = records.find({kRepository, key});
    if (it == records.end() || brel_storage::is_zero_value(it->second.value)) return std::nullopt;
    return it->second;
  }
  void put(const br::RecordKey& key, const MutableValue& value) {
    std::lock_guard lock(mutex);
    records[{kRepository, key.key}] = Stored{value, key.kind};
  }

  asio::awaitable<MutableResult<std::optional<MutableValue>>> load(MutablePartition partition, MutableKey key,
                                                                   uint32_t) override {
    std::lock_guard lock(mutex);
    ++loads;
    if (load_failure) co_return std::unexpected(*load_failure);
    auto it = records.find({partition, key});
    if (it == records.end() || brel_storage::is_zero_value(it->second.value)) co_return std::nullopt;
    co_return it->second.value;
  }
  asio::awaitable<MutableResult<void>> store(MutablePartition partition, MutableKey key, MutableValue value,
                                             uint32_t kind) override {
    std::lock_guard lock(mutex);
    ++stores;
    if (refuse_all_stores || refuse_store.contains(key))
      co_return std::unexpected(es::Traced<es::StorageError>::make(es::Maintenance{}));
    records[{partition, key}] = Stored{value, kind};
    co_return MutableResult<void>{};
  }
  asio::awaitable<MutableResult<MutableValue>> compare_and_swap(MutablePartition partition, MutableKey key,
                                                                MutableValue expected, MutableValue new_value,
                                                                uint32_t kind) override {
    std::lock_guard lock(mutex);
    ++swaps;
    if (swap_failure) co_return std::unexpected(*swap_failure);
    auto& slot = records[{partition, key}];
    const MutableValue before = slot.value;
    if (before == expected) slot = Stored{new_value, kind};
    co_return before;
  }
  brel_storage::MutableListReceiver list(MutablePartition, uint32_t) override { return {}; }
  asio::awaitable<MutableResult<void>> flush(bool) override { co_return MutableResult<void>{}; }
};

// The server's branch records, by id and by name.
class Server : public br::BranchRemote {
 public:
  std::mutex mutex;
  std::map<br::Id, br::BranchLookup> by_id;
  std::map<std::string, br::BranchLookup> by_name;
  int asked = 0;

  asio::awaitable<br::Result<br::BranchLookup>> fetch_branch_info(br::Id repository, br::Id branch) override {
    std::lock_guard lock(mutex);
    ++asked;
    EXPECT_EQ(repository, kRepository);
    auto it = by_id.find(branch);
    if (it == by_id.end()) co_return es::fail<es::BranchError>(es::BranchNotFound{br::id_text(branch)});
    co_return it->second;
  }
  asio::awaitable<br::Result<br::BranchLookup>> branch_by_name(br::Id repository, std::string name) override {
    std::lock_guard lock(mutex);
    ++asked;
    EXPECT_EQ(repository, kRepository);
    auto it = by_name.find(name);
    if (it == by_name.end()) co_return es::fail<es::BranchError>(es::NotFound{});
    co_return it->second;
  }
};

struct Fixture {
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::shared_ptr<read_test::MemoryStore> content = std::make_shared<read_test::MemoryStore>();
  std::shared_ptr<Server> server;  // none: the repository has no remote

  br::RepositoryRef repository(bool writable = true) {
    auto store = std::make_shared<im::Repository>(content, im::Partition{4, 4, 4});
    store->retry_sleep = read_test::no_sleep();
    auto r = std::make_shared<br::Repository>();
    r->id = kRepository;
    r->records = records;
    r->writable = writable;
    r->content = store;
    r->remote = server;
    return r;
  }
  std::shared_ptr<Server> with_server() {
    server = std::make_shared<Server>();
    return server;
  }
  // The stored record of the branch, if any.
  std::optional<Records::Stored> record(std::string_view kind_text, const br::Id& branch = kBranch) {
    return records->get(br::record_key(br::kFamily, kind_text, kRepository, branch).key);
  }
  void put(std::string_view kind_text, const MutableValue& value, const br::Id& branch = kBranch) {
    records->put(br::record_key(br::kFamily, kind_text, kRepository, branch), value);
  }
};

// Records the lines of one level and target (debug lines of the branch code unless told)
// while alive.
class BranchLog {
 public:
  explicit BranchLog(std::uint32_t level = 2, std::string target = "brel_revision::branch")
      : level_(level), target_(std::move(target)) {}
  std::vector<std::string> take() const { return capture_.messages(level_, target_); }

 private:
  brel_base::test_support::LogCapture capture_{2};
  std::uint32_t level_;
  std::string target_;
};

template <class T, class E>
std::string newest_frame(const es::Result<T, E>& r) {
  auto* m = r.error().trace.newest_message();
  return m == nullptr ? std::string() : std::string(m->view());
}

// Every message of the trace, oldest first.
template <class T, class E>
std::vector<std::string> frames(const es::Result<T, E>& r) {
  std::vector<std::string> out;
  for (const auto& location : r.error().trace.locations)
    if (location.context) out.emplace_back(location.context.view());
  return out;
}

template <class T, class E>
std::string display(const es::Result<T, E>& r) {
  return r.error().to_string();
}

}  // namespace branch_test
