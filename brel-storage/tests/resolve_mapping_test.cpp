// Publishing and removing resolve mappings: which store is written in which order, what
// a failure of either leaves behind, and the warning for content that is not on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brel-base/test_support/log_capture.h"
#include "brel-base/runtime.h"
#include "brel-base/test_support/run.h"
#include "brel-storage/local/mutable_store.h"
#include "brel-storage/resolve_mapping.h"

namespace resolve_mapping_test_cases {

namespace {

namespace es = brel_error_set;
namespace write = brel_storage::write;
using brel_storage::Address;
using brel_storage::Bytes;
using brel_storage::Fragment;
using brel_storage::MutableKey;
using brel_storage::MutablePartition;
using brel_storage::MutableResult;
using brel_storage::MutableValue;
using brel_storage::Partition;
using brel_storage::TransportResult;
using brel_storage::fragment::Hash;
using testing::ElementsAre;
using testing::HasSubstr;

using brel_base::test_support::run;

const Partition kPartition = {5, 4, 3};
const brel_storage::fragment::Context kContext = {0xC0, 0x01};
const Hash kKey = {0x11, 0x22, 0x33, 0x44};
const Address kContent{{0xAB, 0xCD, 0xEF}, kContext};

// The order in which the stores were asked, shared by the two fakes.
using Events = std::shared_ptr<std::vector<std::string>>;

// A map-backed mutable store that records its writes and can refuse them.
class RecordingStore : public brel_storage::MutableStore {
 public:
  explicit RecordingStore(Events events) : events_(std::move(events)) {}
  std::mutex mutex;
  std::map<std::pair<uint32_t, MutableKey>, MutableValue> records;
  bool fail = false;

  std::optional<MutableValue> value(uint32_t kind, const MutableKey& key) {
    std::lock_guard lock(mutex);
    auto it = records.find({kind, key});
    if (it == records.end()) return std::nullopt;
    return it->second;
  }

  asio::awaitable<MutableResult<std::optional<MutableValue>>> load(MutablePartition, MutableKey key,
                                                                   uint32_t kind) override {
    co_return value(kind, key);
  }
  asio::awaitable<MutableResult<void>> store(MutablePartition partition, MutableKey key, MutableValue value,
                                             uint32_t kind) override {
    std::lock_guard lock(mutex);
    events_->push_back(brel_storage::is_zero_value(value) ? "local tombstone" : "local record");
    if (fail) co_return std::unexpected(es::Traced<es::StorageError>::make(es::Maintenance{}));
    EXPECT_EQ(partition, kPartition);
    records[{kind, key}] = value;
    co_return MutableResult<void>{};
  }
  asio::awaitable<MutableResult<MutableValue>> compare_and_swap(MutablePartition, MutableKey, MutableValue,
                                                                MutableValue, uint32_t) override {
    co_return MutableValue{};
  }
  brel_storage::MutableListReceiver list(MutablePartition, uint32_t) override {
    return brel_storage::MutableListReceiver();
  }
  asio::awaitable<MutableResult<void>> flush(bool) override { co_return MutableResult<void>{}; }

 private:
  Events events_;
};

// The server: records its mutable-store writes and resolved puts; each can be refused.
class FakeServer : public brel_storage::RemoteStorage, public brel_storage::RemoteSessionSlot {
 public:
  struct RecordWrite {
    uint32_t kind;
    Hash name, value;
  };
  struct ResolvedPut {
    Hash key;
    Address address;
    Fragment fragment;
    size_t payload;
  };
  explicit FakeServer(Events events) : events_(std::move(events)) {}
  std::vector<RecordWrite> writes;
  std::vector<ResolvedPut> puts;
  std::optional<es::Traced<es::TransportError>> failure;  // answer of every request when set
  std::weak_ptr<FakeServer> self;

  static std::shared_ptr<FakeServer> make(Events events) {
    auto s = std::make_shared<FakeServer>(std::move(events));
    s->self = s;
    return s;
  }

  asio::awaitable<TransportResult<void>> mutable_store(uint32_t session, uint32_t kind, Hash name,
                                                       Hash value) override {
    EXPECT_EQ(session, 3u);
    events_->push_back("server record");
    writes.push_back({kind, name, value});
    if (failure) co_return std::unexpected(*failure);
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> put_resolved(uint32_t, Hash key, Address address, Fragment fragment,
                                                      Bytes payload) override {
    events_->push_back("server resolved put");
    puts.push_back({key, address, fragment, payload.size()});
    if (failure) co_return std::unexpected(*failure);
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> copy(uint32_t, Partition, Address, brel_storage::fragment::Context) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<void>> put(uint32_t, Address, Fragment, Bytes) override {
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<brel_storage::RemoteSession>> acquire_pending() override {
    co_return brel_storage::RemoteSession{self.lock(), 3};
  }
  asio::awaitable<bool> ensure_live(Partition) override { co_return true; }

 private:
  Events events_;
};

using brel_base::test_support::LogCapture;
constexpr std::string_view kWriteTarget = "brel_storage::write";

write::WriteResult written(bool durable, bool published_remote) {
  write::WriteResult w;
  w.address = kContent;
  w.size = 1234;
  w.payload_local = true;
  w.durable = durable;
  w.published_remote = published_remote;
  return w;
}

struct Fixture {
  Events events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingStore> local = std::make_shared<RecordingStore>(events);
  std::shared_ptr<FakeServer> server = FakeServer::make(events);
};

TEST(PublishResolveMapping, ServerStepByWhatTheContentWriteReports) {
  const std::string warning = "Key 1122334400000000000000000000000000000000000000000000000000000000"
                              " not published remotely: content " +
                              brel_storage::fragment::to_string(kContent) + " is not stored remotely";
  struct Case {
    const char* name;
    bool with_remote, durable, published_remote;
    std::vector<std::string> order;
    bool warned;
  } cases[] = {
      {"no remote", false, true, false, {"local record"}, false},
      {"durable content", true, true, false, {"server record", "local record"}, false},
      {"published with the upload", true, true, true, {"local record"}, false},
      {"content not on the server", true, false, false, {"local record"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LogCapture log(1);
    const auto w = written(c.durable, c.published_remote);
    auto r = run(write::publish_resolve_mapping(kKey, kPartition, f.local,
                                                c.with_remote ? f.server : nullptr, w));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->address, w.address);
    EXPECT_EQ(r->size, w.size);
    EXPECT_EQ(r->durable, w.durable);
    EXPECT_EQ(r->published_remote, w.published_remote);
    EXPECT_EQ(*f.events, c.order);
    EXPECT_EQ(f.local->value(write::kResolveMappingKind, kKey), std::optional<MutableValue>(kContent.hash));
    for (const auto& s : f.server->writes) {
      EXPECT_EQ(s.kind, 7u);
      EXPECT_EQ(s.name, kKey);
      EXPECT_EQ(s.value, kContent.hash);
    }
    if (c.warned) {
      EXPECT_THAT(log.messages(4, kWriteTarget), ElementsAre(warning));
    } else {
      EXPECT_TRUE(log.messages(4, kWriteTarget).empty());
    }
  }

  // A host that logs only errors does not get the warning.
  Fixture f;
  LogCapture errors_only(5);
  ASSERT_TRUE(run(write::publish_resolve_mapping(kKey, kPartition, f.local, f.server, written(false, false))));
  EXPECT_TRUE(errors_only.messages(4, kWriteTarget).empty());
}

TEST(PublishResolveMapping, FailedServerWriteLeavesNoLocalRecord) {
  struct Case {
    es::Traced<es::TransportError> failure;
    bool address_not_found;
  } cases[] = {
      {es::Traced<es::TransportError>::make(es::NotFound{}), true},
      {es::Traced<es::TransportError>::make(es::Disconnected{}), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server->failure = c.failure;
    auto r = run(write::publish_resolve_mapping(kKey, kPartition, f.local, f.server, written(true, false)));
    ASSERT_FALSE(r);
    if (c.address_not_found) {
      const auto* missing = r.error().inner.get_if<es::AddressNotFound>();
      ASSERT_NE(missing, nullptr);
      EXPECT_EQ(missing->address, brel_storage::raw_address(kContent));
    } else {
      EXPECT_TRUE(r.error().inner.is<es::Disconnected>());
    }
    EXPECT_THAT(*f.events, ElementsAre("server record"));
    EXPECT_FALSE(f.local->value(write::kResolveMappingKind, kKey));
  }
}

TEST(ResolveMapping, LocalFailureIsInternalWithTheStoreErrorAsCause) {
  struct Case {
    bool remove;
    const char* message;
    std::vector<std::string> order;
  } cases[] = {
      {false, "failed to publish local resolve mapping", {"server record", "local record"}},
      // The server is not asked once the local tombstone could not be written.
      {true, "failed to remove local resolve mapping", {"local tombstone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    f.local->fail = true;
    auto r = c.remove ? run(write::remove_resolve_mapping(kKey, kPartition, kContext, f.local, f.server))
                      : run(write::publish_resolve_mapping(kKey, kPartition, f.local, f.server, written(true, false)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), -1);  // Internal
    ASSERT_EQ(r.error().trace.locations.size(), 1u);
    EXPECT_EQ(r.error().trace.locations[0].context.view(), c.message);
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_THAT(r.error().source()->to_string(), HasSubstr("aintenance"));
    EXPECT_EQ(*f.events, c.order);
  }
}

TEST(RemoveResolveMapping, LocalTombstoneFirstThenTheServer) {
  struct Case {
    bool with_remote;
    bool server_fails;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.with_remote << c.server_fails);
    Fixture f;
    f.local->records[{write::kResolveMappingKind, kKey}] = kContent.hash;
    if (c.server_fails) f.server->failure = es::Traced<es::TransportError>::make(es::Maintenance{});
    auto r = run(write::remove_resolve_mapping(kKey, kPartition, kContext, f.local,
                                               c.with_remote ? f.server : nullptr));
    // The key stops resolving locally whatever the server answers.
    EXPECT_EQ(f.local->value(write::kResolveMappingKind, kKey), std::optional<MutableValue>(MutableValue{}));
    if (c.with_remote) {
      EXPECT_THAT(*f.events, ElementsAre("local tombstone", "server resolved put"));
      ASSERT_EQ(f.server->puts.size(), 1u);
      const auto& put = f.server->puts[0];
      EXPECT_EQ(put.key, kKey);
      EXPECT_EQ(put.address, (Address{Hash{}, kContext}));
      EXPECT_EQ(put.fragment, Fragment{});
      EXPECT_EQ(put.payload, 0u);
    } else {
      EXPECT_THAT(*f.events, ElementsAre("local tombstone"));
    }
    if (c.server_fails) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().inner.is<es::NotConnected>());  // a transport failure the set does not keep
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->address, (Address{Hash{}, kContext}));
    EXPECT_EQ(r->size, 0u);
    EXPECT_TRUE(r->payload_local);
    EXPECT_EQ(r->durable, c.with_remote);
    EXPECT_FALSE(r->deduplicated);
    EXPECT_FALSE(r->published_remote);
  }
}

// With the local mutable store: a published key loads as the content's hash, a removed one
// as absent.
TEST(ResolveMapping, LocalMutableStoreRoundTrip) {
  auto opened = run(brel_storage::local::LocalMutableStore::open_shared(std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  brel_storage::MutableStoreRef store = *opened;
  ASSERT_TRUE(run(write::publish_resolve_mapping(kKey, kPartition, store, nullptr, written(false, false))));
  auto loaded = run(store->load(kPartition, kKey, write::kResolveMappingKind));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional<MutableValue>(kContent.hash));

  ASSERT_TRUE(run(write::remove_resolve_mapping(kKey, kPartition, kContext, store, nullptr)));
  auto removed = run(store->load(kPartition, kKey, write::kResolveMappingKind));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

}  // namespace

}  // namespace resolve_mapping_test_cases
