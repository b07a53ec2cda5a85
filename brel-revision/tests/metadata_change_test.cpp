// Publishing a repository metadata block through the server (the blobs it lacks, then the
// compare-and-swap) and loading the current hash (the server's answer, else the local record).
#include "brel-revision/repository/metadata_change.h"

#include <gmock/gmock.h>

#include <optional>
#include <set>
#include <vector>

#include "brel-revision/metadata_key.h"
#include "branch_test_util.h"

namespace metadata_change_test_cases {

namespace {

using namespace branch_test;
namespace rp = brel_revision::repository;
namespace mc = brel_revision::repository::metadata_change;
using testing::ElementsAreArray;

// The server: the repository's metadata hash, the blobs it holds, and the failures a test
// asks for. Records what was uploaded and swapped.
class FakeServer : public mc::MetadataServer {
 public:
  md::Hash current{};
  std::set<md::Address> held;
  std::optional<es::Traced<es::MetadataRecordError>> hash_failure;
  std::optional<es::Traced<es::MetadataRecordError>> query_failure;
  std::optional<es::Traced<es::MetadataRecordError>> upload_failure;
  std::optional<es::Traced<es::MetadataRecordError>> swap_failure;
  int hash_requests = 0;
  int swap_requests = 0;
  std::vector<md::Address> uploaded;

  asio::awaitable<mc::Result<md::Hash>> repository_metadata_hash(br::Id repository) override {
    ++hash_requests;
    EXPECT_EQ(repository, kRepository);
    if (hash_failure) co_return std::unexpected(*hash_failure);
    co_return current;
  }
  asio::awaitable<mc::Result<std::vector<bool>>> missing_blobs(std::vector<md::Address> addresses) override {
    if (query_failure) co_return std::unexpected(*query_failure);
    std::vector<bool> missing;
    for (const auto& a : addresses) missing.push_back(!held.contains(a));
    co_return missing;
  }
  asio::awaitable<mc::Result<void>> upload_blob(md::Address address) override {
    if (upload_failure) co_return std::unexpected(*upload_failure);
    uploaded.push_back(address);
    held.insert(address);
    co_return mc::Result<void>{};
  }
  asio::awaitable<mc::Result<bool>> swap_repository_metadata_hash(br::Id repository, md::Hash expected,
                                                                  md::Hash next) override {
    ++swap_requests;
    EXPECT_EQ(repository, kRepository);
    if (swap_failure) co_return std::unexpected(*swap_failure);
    if (current != expected) co_return false;
    current = next;
    co_return true;
  }
};

es::Traced<es::MetadataRecordError> server_error() {
  return es::Traced<es::MetadataRecordError>::make(es::NotConnected{"service unavailable"});
}

md::Address address_of(std::uint8_t n) {
  md::Address a;
  a.hash = hash_of(n);
  return a;
}

md::Address own_address(const md::Hash& hash) {
  md::Address a;
  a.hash = hash;
  return a;
}

struct World {
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();

  rp::MetadataRecordAccess access() const { return rp::MetadataRecordAccess{kRepository, records, true, {}}; }
  md::MetadataKey key() const { return md::MetadataKey::repository_metadata(kRepository); }
  void put_local(const md::Hash& hash) { records->put(br::RecordKey{key().key, key().kind}, hash); }
  std::optional<md::Hash> local() {
    auto stored = records->get(key().key);
    if (!stored) return std::nullopt;
    return md::Hash(stored->value);
  }
};

// The error's text and the messages of its context frames.
std::string text_of(const auto& result) {
  if (result) return "success";
  std::string out = result.error().to_string();
  for (const auto& location : result.error().trace.locations)
    if (location.context) out += " / " + std::string(location.context.view());
  return out;
}

TEST(MetadataPublish, UploadsWhatIsMissingThenSwaps) {
  const md::Hash old_hash = hash_of(1);
  const md::Hash new_hash = hash_of(2);
  const md::Address picture = address_of(7);
  const md::Address manual = address_of(8);
  md::Metadata block;
  ASSERT_TRUE(block.set_text("name", "repo"));
  ASSERT_TRUE(block.set_address("picture", picture));
  ASSERT_TRUE(block.set_address("manual", manual));

  enum class Fail { None, Query, Upload, Swap, LocalStore };
  struct Case {
    const char* name;
    std::vector<md::Address> held;
    bool moved_on;  // another client swapped first
    Fail fail;
    std::vector<md::Address> uploads;
    const char* error;  // in the error text; null: success
  };
  const Case cases[] = {
      {"the server holds every blob", {own_address(new_hash), picture, manual}, false, Fail::None, {}, nullptr},
      {"the block and one referenced blob missing", {manual}, false, Fail::None, {own_address(new_hash), picture},
       nullptr},
      {"a lost swap", {}, true, Fail::None, {own_address(new_hash), picture, manual},
       "repository metadata was modified concurrently"},
      {"the existence query fails", {}, false, Fail::Query, {}, "querying server for metadata blob existence"},
      {"an upload fails", {}, false, Fail::Upload, {}, "uploading metadata blob to server"},
      {"the swap request fails", {own_address(new_hash), picture, manual}, false, Fail::Swap, {},
       "repository metadata CAS"},
      {"the local record cannot be stored after the swap", {own_address(new_hash), picture, manual}, false,
       Fail::LocalStore, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.put_local(old_hash);
    w.server->current = c.moved_on ? hash_of(3) : old_hash;
    w.server->held.insert(c.held.begin(), c.held.end());
    if (c.fail == Fail::Query) w.server->query_failure = server_error();
    if (c.fail == Fail::Upload) w.server->upload_failure = server_error();
    if (c.fail == Fail::Swap) w.server->swap_failure = server_error();
    if (c.fail == Fail::LocalStore) w.records->refuse_all_stores = true;
    const md::Hash server_before = w.server->current;

    auto r = run(mc::publish(w.access(), w.server, block, old_hash, new_hash));

    EXPECT_THAT(w.server->uploaded, ElementsAreArray(c.uploads));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << text_of(r);
      EXPECT_EQ(w.server->current, new_hash);
      if (c.fail != Fail::LocalStore) {
        EXPECT_EQ(w.local(), new_hash);
      }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(text_of(r).find(c.error), std::string::npos) << text_of(r);
    EXPECT_EQ(w.server->current, server_before);
    EXPECT_EQ(w.local(), old_hash);
    const bool swap_reached = c.moved_on || c.fail == Fail::Swap;
    EXPECT_EQ(w.server->swap_requests, swap_reached ? 1 : 0);
  }
}

TEST(MetadataPublish, WithoutAServerNothingChanges) {
  World w;
  w.put_local(hash_of(1));
  auto r = run(mc::publish(w.access(), nullptr, md::Metadata{}, hash_of(1), hash_of(2)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().inner.is<es::NoRemote>()) << text_of(r);
  EXPECT_NE(text_of(r).find("remote connection required"), std::string::npos) << text_of(r);
  EXPECT_EQ(w.local(), hash_of(1));
}

TEST(MetadataLoadHash, ServerFirstThenTheLocalRecord) {
  enum class Server { Answers, NotFound, Unreachable, None };
  struct Case {
    const char* name;
    Server server;
    bool local_only;
    std::optional<md::Hash> local;
    md::Hash expected;
    bool asks_server;
    std::optional<md::Hash> local_after;
  };
  const Case cases[] = {
      {"the server's answer wins and is recorded", Server::Answers, false, hash_of(1), hash_of(9), true, hash_of(9)},
      {"the server does not know the repository", Server::NotFound, false, hash_of(1), hash_of(1), true, hash_of(1)},
      {"the server cannot be reached", Server::Unreachable, false, hash_of(1), hash_of(1), true, hash_of(1)},
      {"no server", Server::None, false, hash_of(1), hash_of(1), false, hash_of(1)},
      {"local only", Server::Answers, true, hash_of(1), hash_of(1), false, hash_of(1)},
      {"no local record", Server::Unreachable, false, std::nullopt, md::Hash{}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.local) w.put_local(*c.local);
    w.server->current = hash_of(9);
    if (c.server == Server::NotFound) w.server->hash_failure = es::Traced<es::MetadataRecordError>::make(es::NotFound{});
    if (c.server == Server::Unreachable) w.server->hash_failure = server_error();
    const mc::MetadataServerRef server = c.server == Server::None ? nullptr : w.server;

    auto r = run(mc::load_hash(w.access(), server, c.local_only));

    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(w.server->hash_requests, c.asks_server ? 1 : 0);
    EXPECT_EQ(w.local(), c.local_after);
  }
}

TEST(MetadataLoadHash, UnreadableLocalRecordIsReported) {
  World w;
  w.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
  w.server->hash_failure = server_error();
  auto r = run(mc::load_hash(w.access(), w.server, false));
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r).find("loading repository metadata hash"), std::string::npos) << text_of(r);
}

}  // namespace

}  // namespace metadata_change_test_cases
