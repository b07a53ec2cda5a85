// Turning the text a user names a branch by into its id: hexadecimal ids, the name record,
// the server and the id derived from the name, and what each way records for the next time.
#include <gmock/gmock.h>

#include "branch_test_util.h"
#include "brel-storage/hash.h"

namespace branch_resolve_test_cases {

namespace {

using namespace branch_test;

br::Id derived(std::string_view name) {
  const auto digest = brel_storage::hash::blake3(name);
  br::Id id{};
  std::copy_n(digest.begin(), 16, id.begin());
  return id;
}

std::optional<br::Id> mapping(Fixture& f, std::string_view name) {
  auto stored = f.records->get(br::name_key("yoz", "id", name).key);
  if (!stored) return std::nullopt;
  br::Id id{};
  std::copy_n(stored->value.begin(), 16, id.begin());
  return id;
}

TEST(BranchResolve, HexadecimalIdNeedsNoStore) {
  Fixture f;
  f.with_server();
  for (std::string text : {br::id_text(kBranch), std::string("B0A1C2D300000000000000000000EF02")}) {
    SCOPED_TRACE(text);
    auto id = run(br::resolve_branch_id(f.repository(), text));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, kBranch);
  }
  EXPECT_EQ(f.records->calls(), 0);
  EXPECT_EQ(f.server->asked, 0);
}

TEST(BranchResolve, UnknownTextsFailWithTheTextAsGiven) {
  for (std::string text : {std::string(32, '0'), std::string("Nowhere"), std::string("0123456789abcdef0123456789abcdeg")}) {
    SCOPED_TRACE(text);
    Fixture f;
    f.with_server();
    auto id = run(br::resolve_branch_id(f.repository(), text));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code(), es::BranchNotFound::code);
    EXPECT_EQ(id.error().to_string(), "branch not found: " + text);
    EXPECT_EQ(f.records->stores, 0);
  }
}

TEST(BranchResolve, NameRecordOfAnyLetterCase) {
  Fixture f;
  ASSERT_TRUE(run(br::store_name_to_id(f.repository(), "feature", kBranch)));
  const int stores = f.records->stores;
  auto id = run(br::resolve_branch_id(f.repository(), "Feature"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kBranch);
  EXPECT_EQ(f.records->stores, stores);
}

TEST(BranchResolve, ServerAnswerIsRecordedForTheNextTime) {
  Fixture f;
  f.with_server()->by_name["Release"] = br::BranchLookup{kBranch, hash_of(1), hash_of(2), false, false};
  auto id = run(br::resolve_branch_id(f.repository(), "Release"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kBranch);
  EXPECT_EQ(mapping(f, "release"), kBranch);
  EXPECT_EQ(f.record(br::kMetadata)->value, hash_of(2));

  f.server.reset();
  auto again = run(br::resolve_branch_id(f.repository(), "RELEASE"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kBranch);
}

TEST(BranchResolve, ServerAnswerWithTheZeroIdIsNoAnswer) {
  Fixture f;
  f.with_server()->by_name["ghost"] = br::BranchLookup{br::Id{}, hash_of(1), hash_of(2), false, false};
  auto id = run(br::resolve_branch_id(f.repository(), "ghost"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "branch not found: ghost");
  EXPECT_EQ(f.records->stores, 0);
}

TEST(BranchResolve, DerivedIdCountsOnlyWithANonZeroHead) {
  struct Row {
    const char* name;
    std::optional<br::Hash> head;  // none: no head record
    bool metadata;
    bool found;
  };
  const std::vector<Row> rows = {
      {"non-zero head", hash_of(4), false, true},
      {"no head", std::nullopt, false, false},
      {"exists without a head", std::nullopt, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const br::Id id = derived("Topic");
    if (row.head) f.put(br::kHead, *row.head, id);
    if (row.metadata) f.put(br::kMetadata, hash_of(1), id);
    auto resolved = run(br::resolve_branch_id(f.repository(), "Topic"));
    if (!row.found) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().to_string(), "branch not found: Topic");
      EXPECT_FALSE(mapping(f, "topic"));
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(*resolved, id);
    EXPECT_EQ(mapping(f, "topic"), id);
  }
}

TEST(BranchResolve, RemovedMappingAsksTheServerAgain) {
  Fixture f;
  ASSERT_TRUE(run(br::store_name_to_id(f.repository(), "old", kBranch)));
  f.records->put(br::name_key("yoz", "id", "old"), br::Hash{});  // the branch was deleted
  f.with_server()->by_name["old"] = br::BranchLookup{id_of(8), br::Hash{}, hash_of(8), false, false};
  auto id = run(br::resolve_branch_id(f.repository(), "old"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, id_of(8));
  EXPECT_EQ(f.server->asked, 1);
}

TEST(BranchResolve, ReadOnlyRepositoryResolvesWithoutRecording) {
  Fixture f;
  f.with_server()->by_name["main"] = br::BranchLookup{kBranch, br::Hash{}, hash_of(2), false, false};
  auto id = run(br::resolve_branch_id(f.repository(false), "main"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kBranch);
  EXPECT_EQ(f.records->stores, 0);
}

TEST(BranchResolve, StoreFailuresOfTheNameRecordAreDropped) {
  Fixture f;
  f.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
  f.with_server()->by_name["main"] = br::BranchLookup{kBranch, br::Hash{}, hash_of(2), false, false};
  auto id = run(br::resolve_branch_id(f.repository(), "main"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kBranch);
}

TEST(BranchResolveName, RecordLookupOnly) {
  Fixture f;
  ASSERT_TRUE(run(br::store_name_to_id(f.repository(), "Main", kBranch)));
  auto id = run(br::resolve_branch_name(f.repository(), "MAIN"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kBranch);

  auto missing = run(br::resolve_branch_name(f.repository(), "Other"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "branch not found: Other");
  EXPECT_EQ(newest_frame(missing), "Failed to resolve branch name");

  f.records->load_failure = es::Traced<es::StorageError>::make(es::SlowDown{});
  auto failed = run(br::resolve_branch_name(f.repository(), "Main"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().inner.is<es::SlowDown>());
  EXPECT_EQ(newest_frame(failed), "Failed to resolve branch name");
}

TEST(BranchNameMapping, DiffersWhenTheNameLeadsElsewhere) {
  Fixture f;
  md::Metadata m;
  ASSERT_TRUE(br::populate_metadata(m, kBranch, "main", "", "", 0, {}));
  const br::Hash block = *run(md::write_metadata(f.repository()->content, m));
  const br::Id other = id_of(3);
  struct Row {
    const char* name;
    br::Hash hash;
    std::optional<std::string> paired_name;
    br::Id paired;
    std::optional<br::Id> record;  // the name record of "main"
    bool differs;
  };
  const std::vector<Row> rows = {
      {"paired name, same id", block, "main", kBranch, std::nullopt, false},
      {"paired name, other id", block, "main", other, std::nullopt, true},
      {"record names the branch", block, "dev", other, kBranch, false},
      {"record names another", block, std::nullopt, other, other, true},
      {"no record", block, std::nullopt, other, std::nullopt, true},
      {"unreadable block", hash_of(6), "main", other, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    f.records->put(br::name_key("yoz", "id", "main"), br::Hash{});
    if (row.record) {
      ASSERT_TRUE(run(br::store_name_to_id(f.repository(), "main", *row.record)));
    }
    EXPECT_EQ(run(br::name_mapping_differs(f.repository(), row.hash, row.paired_name, row.paired, kBranch)),
              row.differs);
  }
}

}  // namespace

}  // namespace branch_resolve_test_cases
