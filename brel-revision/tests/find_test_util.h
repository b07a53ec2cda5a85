// Helpers of the history-walk tests: revision states written straight into the in-memory
// content store (or kept for the server only), a fake revision service, and the access
// the walks take.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "branch_test_util.h"
#include "brel-revision/find.h"
#include "brel-revision/state_record.h"
#include "brel-storage/hash.h"

namespace find_test {

using namespace branch_test;
namespace fd = brel_revision::find;
namespace st = brel_revision::state;
using Hash = br::Hash;

// The stored form of a revision state with this number and parent.
inline std::vector<std::uint8_t> record_bytes(std::uint64_t number, const Hash& parent, std::uint8_t salt = 0) {
  st::StateRecord record;
  record.set_u32(st::StateRecord::kOffMagic, st::kStateMagic);
  record.set_u32(st::StateRecord::kOffVersion, st::kStateVersion);
  record.set_revision_number(number);
  record.set_hash_at(st::StateRecord::kOffParent, parent);
  record.bytes[224] = salt;  // reserved bytes: tell apart two lines with equal numbers
  return std::vector<std::uint8_t>(record.bytes.begin(), record.bytes.end());
}

inline Hash hash_of_bytes(const std::vector<std::uint8_t>& bytes) {
  const auto digest = brel_storage::hash::blake3(std::span<const std::uint8_t>(bytes));
  Hash h;
  std::memcpy(h.data(), digest.data(), h.size());
  return h;
}

inline std::string short_name(const Hash& h) { return fd::hash_text(h).substr(0, 8); }

// The server's revision service: every revision it knows, the branches' latest, and what
// the test makes it answer or refuse.
class FakeClient : public fd::RevisionClient {
 public:
  std::mutex mutex;
  std::map<Hash, fd::RevisionItem> known;
  std::map<br::Id, Hash> latest_of;
  std::size_t batch_size = 1000;
  std::optional<es::Traced<es::TransportError>> failure;  // answer of every call when set
  std::map<Hash, std::vector<std::uint8_t>> tampered;     // state sent instead of the real one
  int latest_calls = 0, number_calls = 0, list_calls = 0;

  void add(const Hash& hash, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex);
    fd::RevisionItem item;
    item.signature = hash;
    item.state = bytes;
    item.number = st::detail::load_le<std::uint64_t>(bytes.data() + st::StateRecord::kOffRevision);
    known[hash] = item;
  }

  asio::awaitable<fd::TransportResult<Hash>> latest(br::Id repository, br::Id branch) override {
    std::lock_guard lock(mutex);
    ++latest_calls;
    EXPECT_EQ(repository, kRepository);
    if (failure) co_return std::unexpected(failure->clone());
    auto it = latest_of.find(branch);
    co_return it == latest_of.end() ? Hash{} : it->second;
  }
  asio::awaitable<fd::TransportResult<std::vector<fd::RevisionItem>>> revisions_from_number(
      br::Id, br::Id branch, std::uint64_t number) override {
    std::vector<fd::RevisionItem> out;
    {
      std::lock_guard lock(mutex);
      ++number_calls;
      if (failure) co_return std::unexpected(failure->clone());
      auto it = latest_of.find(branch);
      Hash at = it == latest_of.end() ? Hash{} : it->second;
      while (!st::is_zero(at) && known.contains(at) && known[at].number >= number) {
        out.insert(out.begin(), sent(at));
        at = parent_of(at);
      }
    }
    co_return out;
  }
  asio::awaitable<fd::TransportResult<fd::RevisionBatch>> revision_list(br::Id, Hash start) override {
    std::lock_guard lock(mutex);
    ++list_calls;
    if (failure) co_return std::unexpected(failure->clone());
    fd::RevisionBatch batch;
    Hash at = start;
    while (!st::is_zero(at) && known.contains(at) && batch.items.size() < batch_size) {
      batch.items.push_back(sent(at));
      at = parent_of(at);
    }
    batch.continue_from = at;
    co_return batch;
  }

 private:
  fd::RevisionItem sent(const Hash& h) {
    fd::RevisionItem item = known[h];
    if (auto it = tampered.find(h); it != tampered.end()) item.state = it->second;
    return item;
  }
  Hash parent_of(const Hash& h) {
    return st::detail::load_hash(known[h].state.data() + st::StateRecord::kOffParent);
  }
};

// A repository of branch records, an in-memory content store and, when asked, the fake
// revision service.
struct HistoryFixture : Fixture {
  std::shared_ptr<FakeClient> client;

  std::shared_ptr<FakeClient> with_client() {
    client = std::make_shared<FakeClient>();
    return client;
  }
  fd::AccessRef access() {
    auto a = std::make_shared<fd::Access>();
    auto branches = repository();
    a->repository_id = kRepository;
    a->content = branches->content;
    a->branches = branches;
    a->client = client;
    return a;
  }

  // A revision stored locally (and known to the server when there is one and `pushed`).
  Hash commit(std::uint64_t number, const Hash& parent, std::uint8_t salt = 0, bool pushed = true) {
    auto bytes = record_bytes(number, parent, salt);
    auto content = repository()->content;
    auto written = run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                               brel_storage::Bytes::copy_of(bytes), {}));
    EXPECT_TRUE(written);
    const Hash hash = hash_of_bytes(bytes);
    if (written) {
      EXPECT_EQ(written->address.hash, hash);
    }
    if (client && pushed) client->add(hash, bytes);
    return hash;
  }
  // A revision only the server holds.
  Hash remote_commit(std::uint64_t number, const Hash& parent, std::uint8_t salt = 0) {
    auto bytes = record_bytes(number, parent, salt);
    const Hash hash = hash_of_bytes(bytes);
    client->add(hash, bytes);
    return hash;
  }
  // Where a revision of `line` lives.
  enum class Where { Pushed, Unpushed, ServerOnly };
  // `count` revisions on top of `base` (numbers go on from `first`), newest last.
  std::vector<Hash> line(const Hash& base, std::uint64_t first, std::size_t count, Where where = Where::Pushed,
                         std::uint8_t salt = 0) {
    std::vector<Hash> out;
    Hash parent = base;
    for (std::size_t i = 0; i < count; ++i) {
      parent = where == Where::ServerOnly ? remote_commit(first + i, parent, salt)
                                          : commit(first + i, parent, salt, where == Where::Pushed);
      out.push_back(parent);
    }
    return out;
  }
  bool held(const Hash& h) { return run(fd::state_present(repository()->content, h)); }
};

}  // namespace find_test
