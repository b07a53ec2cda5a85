// A branch's two latest revisions, finding a branch by its text, and the error mappings at
// the seams of those look-ups.
#include <gmock/gmock.h>

#include "brel-revision/branch_latest.h"
#include "find_test_util.h"

namespace branch_latest_test_cases {

namespace {

using namespace find_test;
using ::testing::ElementsAre;

TEST(LoadLatest, ScopeAndFailures) {
  struct Row {
    const char* name;
    bool remote, local;
    bool client;
    bool server_fails;
    bool local_head;
    std::optional<es::Traced<es::StorageError>> load_failure;
    br::LatestPair expect;
    const char* error_frame;
  };
  const Hash server = hash_of(1), local = hash_of(2);
  const std::vector<Row> rows = {
      {"both", true, true, true, false, true, std::nullopt, {local, server}, nullptr},
      {"local only", false, true, true, false, true, std::nullopt, {local, std::nullopt}, nullptr},
      {"remote only", true, false, true, false, true, std::nullopt, {std::nullopt, server}, nullptr},
      {"neither", false, false, true, false, true, std::nullopt, {}, nullptr},
      {"no remote", true, true, false, false, true, std::nullopt, {local, std::nullopt}, nullptr},
      {"server fails", true, true, true, true, true, std::nullopt, {local, std::nullopt}, nullptr},
      {"no local head", true, true, true, false, false, std::nullopt, {std::nullopt, server}, nullptr},
      {"head unreadable", true, true, true, false, true, es::Traced<es::StorageError>::make(es::SlowDown{}), {},
       "loading branch latest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    if (row.client) {
      f.with_client();
      f.client->latest_of[kBranch] = server;
      if (row.server_fails) f.client->failure = es::Traced<es::TransportError>::make(es::Disconnected{});
    }
    if (row.local_head) f.put(br::kHead, local);
    f.records->load_failure = row.load_failure;
    auto pair = run(br::load_latest(f.access(), kBranch, row.remote, row.local));
    if (row.error_frame) {
      ASSERT_FALSE(pair);
      EXPECT_EQ(newest_frame(pair), row.error_frame);
      EXPECT_TRUE(pair.error().inner.is<es::SlowDown>());
      continue;
    }
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ(*pair, row.expect);
    if (f.client && !row.remote) {
      EXPECT_EQ(f.client->latest_calls, 0);
    }
    if (!row.local) {
      EXPECT_EQ(f.records->loads, 0);
    }
  }
}

TEST(LookupBranch, LocalRecordsAndServer) {
  enum class Expect { Local, Server, NotFound, NoRemote };
  struct Row {
    const char* name;
    std::string text;
    br::LookupScope scope;
    bool server;
    Expect expect;
  };
  const std::vector<Row> rows = {
      {"name, local", "main", br::LookupScope::LocalThenRemote, false, Expect::Local},
      {"name in another case", "MAIN", br::LookupScope::LocalThenRemote, false, Expect::Local},
      {"id text", br::id_text(kBranch), br::LookupScope::LocalOnly, false, Expect::Local},
      {"unknown, local only", "other", br::LookupScope::LocalOnly, true, Expect::NotFound},
      {"unknown locally, server knows it", "other", br::LookupScope::LocalThenRemote, true, Expect::Server},
      {"remote only asks the server", "main", br::LookupScope::RemoteOnly, true, Expect::NotFound},
      {"unknown, no remote", "other", br::LookupScope::LocalThenRemote, false, Expect::NoRemote},
      {"unknown everywhere", "ghost", br::LookupScope::LocalThenRemote, true, Expect::NotFound},
  };
  const br::Id other = id_of(0x51);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    ASSERT_TRUE(run(br::store_name_to_id(f.repository(), "main", kBranch)));
    f.put(br::kMetadata, hash_of(0x40));
    f.put(br::kHead, hash_of(0x41));
    if (row.server) f.with_server()->by_name["other"] = br::BranchLookup{other, hash_of(5), hash_of(6), false, false};
    const int asked_before = f.server ? f.server->asked : 0;
    auto found = run(br::lookup_branch(f.repository(), row.text, row.scope));
    switch (row.expect) {
      case Expect::Local:
        ASSERT_TRUE(found) << found.error().to_string();
        EXPECT_EQ(found->id, kBranch);
        EXPECT_EQ(found->metadata, hash_of(0x40));
        EXPECT_EQ(found->latest, hash_of(0x41));
        EXPECT_TRUE(found->local);
        break;
      case Expect::Server:
        ASSERT_TRUE(found) << found.error().to_string();
        EXPECT_EQ(found->id, other);
        EXPECT_EQ(found->metadata, hash_of(6));
        break;
      case Expect::NotFound:
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().to_string(), "branch not found: " + row.text);
        break;
      case Expect::NoRemote:
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().to_string(), "branch not found: " + row.text);
        EXPECT_EQ(newest_frame(found), "remote unavailable for branch lookup");
        break;
    }
    if (row.scope == br::LookupScope::LocalOnly && f.server) {
      EXPECT_EQ(f.server->asked, asked_before);
    }
  }
}

TEST(LookupBranch, AFailingServerKeepsItsKind) {
  HistoryFixture f;
  struct Failing : Server {
    asio::awaitable<br::Result<br::BranchLookup>> branch_by_name(br::Id, std::string) override {
      co_return es::fail<es::BranchError>(es::SlowDown{});
    }
  };
  f.server = std::make_shared<Failing>();
  auto found = run(br::lookup_branch(f.repository(), "x", br::LookupScope::RemoteOnly));
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().inner.is<es::SlowDown>());
  EXPECT_EQ(newest_frame(found), "Failed to get information from remote");
}

// Each mapper: the not-found kinds become the caller's not-found with a fresh trace,
// Internal stays Internal, anything else keeps its kind and gains both frames.
TEST(BranchErrorMapping, Mappers) {
  using TE = es::Traced<es::TransportError>;
  struct Row {
    const char* name;
    std::function<std::string(TE)> map;  // the mapped error's display, code and frames
    TE input;
    std::string expect;
  };
  auto describe = [](auto mapped) {
    std::string frames;
    for (const auto& l : mapped.trace.locations) frames += std::string(" [") + std::string(l.context.view()) + "]";
    return std::to_string(mapped.code()) + " " + mapped.to_string() + " |" + frames;
  };
  const br::Id id = kBranch;
  auto store_load = [&](TE e) { return describe(br::map_store_load_error(std::move(e), id)); };
  auto name_resolve = [&](TE e) { return describe(br::map_name_resolve_error(std::move(e), "feature")); };
  auto remote_info = [&](TE e) { return describe(br::map_remote_info_error(std::move(e), id)); };
  const std::string id_hex = br::id_text(kBranch);
  const std::vector<Row> rows = {
      {"store: disconnected", store_load, TE::make(es::Disconnected{}), "87 branch not found: " + id_hex + " | []"},
      {"store: address not found", store_load, TE::make(es::AddressNotFound{}),
       "87 branch not found: " + id_hex + " | []"},
      {"store: slow down", store_load, TE::make(es::SlowDown{}),
       "2 " + TE::make(es::SlowDown{}).to_string() +
           " | [] [Failed to load data from mutable store] [Failed to load data from mutable store]"},
      {"name: disconnected", name_resolve, TE::make(es::Disconnected{}), "87 branch not found: feature | []"},
      {"name: not found is not replaced", name_resolve, TE::make(es::NotFound{}),
       "79 Not found | [] [Failed to resolve branch name] [Failed to resolve branch name]"},
      {"remote: not found", remote_info, TE::make(es::NotFound{}), "87 branch not found: " + id_hex + " | []"},
      {"remote: internal keeps its text", remote_info, TE::from_message("server broke"),
       "-1 Failed to get information from remote: server broke | [] [Failed to get information from remote]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = row.map(row.input.clone());
    if (row.expect.rfind("2 ", 0) == 0) {
      // SlowDown's code is whatever the kind says; compare the rest.
      EXPECT_EQ(got.substr(got.find(' ')), row.expect.substr(row.expect.find(' ')));
      EXPECT_EQ(std::to_string(row.input.code()), got.substr(0, got.find(' ')));
    } else {
      EXPECT_EQ(got, row.expect);
    }
  }

  using BE = es::Traced<es::BranchError>;
  auto lookup = br::map_lookup_error(BE::make(es::BranchNotFound{"ghost"}), "ghost@3");
  EXPECT_EQ(lookup.to_string(), "revision not found: ghost@3");
  EXPECT_EQ(lookup.trace.locations.size(), 1u);
  auto other = br::map_lookup_error(BE::make(es::Maintenance{}), "x@1");
  EXPECT_TRUE(other.inner.is<es::Maintenance>());
  std::vector<std::string> frames;
  for (const auto& l : other.trace.locations)
    if (l.context) frames.emplace_back(l.context.view());
  EXPECT_THAT(frames, ElementsAre("Invalid branch specifier", "resolving branch for revision"));
}

}  // namespace

}  // namespace branch_latest_test_cases
