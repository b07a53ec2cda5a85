// Branch records: how keys and record kinds are formed, the generic load and store with
// their failures, the name record, branch name validity and stack values.
#include <gmock/gmock.h>

#include "branch_test_util.h"
#include "brel-storage/hash.h"

namespace branch_record_test_cases {

namespace {

using namespace branch_test;
using testing::HasSubstr;

const std::string kRepositoryHex = "7e570000000000000000000000000001";
const std::string kBranchHex = "b0a1c2d300000000000000000000ef02";

TEST(BranchRecordKey, HashesFamilyKindAndLowerCaseHexIds) {
  ASSERT_EQ(br::id_text(kRepository), kRepositoryHex);
  ASSERT_EQ(br::id_text(kBranch), kBranchHex);
  const br::RecordKey key = br::record_key("yoz", "branch-head", kRepository, kBranch);
  EXPECT_EQ(key.key, brel_storage::hash::blake3("yozbranch-head" + kRepositoryHex + kBranchHex));
  EXPECT_NE(key.key, brel_storage::hash::blake3("yozbranch-head7E570000000000000000000000000001B0A1C2D300000000000000000000EF02"));
  // Repository and branch are not interchangeable.
  EXPECT_NE(key, br::record_key("yoz", "branch-head", kBranch, kRepository));
}

TEST(BranchRecordKey, KindFollowsTheKindTextExactly) {
  struct Row {
    std::string_view text;
    std::uint32_t kind;
  };
  for (const Row& row : {Row{"branch-metadata", 1}, Row{"id", 2}, Row{"branch-head", 3}, Row{"branch-head-status", 0},
                         Row{"branch-head-history", 0}, Row{"branch-last-sync", 0}, Row{"Branch-Head", 0},
                         Row{"branch-head ", 0}, Row{"", 0}}) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(br::record_key("yoz", row.text, kRepository, kBranch).kind, row.kind);
    EXPECT_EQ(br::name_key("yoz", row.text, "main").kind, row.kind);
  }
}

TEST(BranchRecordKey, NameKeyIgnoresLetterCaseWithTheFullMapping) {
  const br::RecordKey main = br::name_key("yoz", "id", "main");
  EXPECT_EQ(main.key, brel_storage::hash::blake3("yozidmain"));
  EXPECT_EQ(main.kind, 2u);
  EXPECT_EQ(br::name_key("yoz", "id", "Main"), main);
  EXPECT_EQ(br::name_key("yoz", "id", "MAIN"), main);
  EXPECT_NE(br::name_key("yoz", "id", "mainline"), main);
  // Beyond ASCII, with the capital sigma that ends a word becoming the final small sigma.
  EXPECT_EQ(br::name_key("yoz", "id", "ΟΔΟΣ").key, brel_storage::hash::blake3("yozidοδος"));
  EXPECT_EQ(br::name_key("yoz", "id", "ÄRGER").key, brel_storage::hash::blake3("yozidärger"));
}

TEST(BranchRecords, StoreThenLoadUsesTheRepositoryPartitionAndTheKindOfTheText) {
  Fixture f;
  for (std::string text : {br::kHead, br::kHeadStatus, br::kHeadHistory, br::kMetadata, br::kLastSync}) {
    SCOPED_TRACE(std::string(text));
    const br::Hash value = hash_of(static_cast<std::uint8_t>(text.size()));
    ASSERT_TRUE(run(br::store_branch_record(f.repository(), text, kBranch, value)));
    auto stored = f.record(text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, br::record_kind_of(text));
    auto loaded = run(br::load_branch_record(f.repository(), text, kBranch));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, value);
  }
  // Another branch of the same repository sees none of them.
  auto other = run(br::load_branch_record(f.repository(), br::kHead, id_of(9)));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().inner.is<es::BranchNotFound>());
}

TEST(BranchRecords, LoadFailuresAndTheirKinds) {
  struct Row {
    const char* name;
    std::optional<es::Traced<es::StorageError>> failure;  // none: the record is missing
    std::int32_t code;
    std::string message;
    std::string frame;
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt, es::BranchNotFound::code, "branch not found: " + kBranchHex, ""},
      {"store reports it missing", es::Traced<es::StorageError>::make(es::AddressNotFound{}),
       es::BranchNotFound::code, "branch not found: " + kBranchHex, ""},
      {"store refuses", es::Traced<es::StorageError>::make(es::SlowDown{}), es::SlowDown::code,
       "Store overloaded, slow down", "Failed to load data from mutable store"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.records->load_failure = row.failure;
    auto loaded = run(br::load_branch_record(f.repository(), br::kLastSync, kBranch));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), row.code);
    EXPECT_EQ(loaded.error().to_string(), row.message);
    EXPECT_EQ(newest_frame(loaded), row.frame);
  }
}

TEST(BranchRecords, ZerosRemoveARecord) {
  Fixture f;
  ASSERT_TRUE(run(br::store_branch_record(f.repository(), br::kMetadata, kBranch, hash_of(1))));
  EXPECT_TRUE(run(br::has_branch_metadata(f.repository(), kBranch)));
  ASSERT_TRUE(run(br::store_branch_record(f.repository(), br::kMetadata, kBranch, br::Hash{})));
  EXPECT_FALSE(run(br::has_branch_metadata(f.repository(), kBranch)));
  auto loaded = run(br::load_branch_record(f.repository(), br::kMetadata, kBranch));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().inner.is<es::BranchNotFound>());
}

TEST(BranchRecords, HasMetadataAnswersFalseOnAnyFailure) {
  Fixture f;
  f.put(br::kMetadata, hash_of(1));
  f.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
  EXPECT_FALSE(run(br::has_branch_metadata(f.repository(), kBranch)));
}

TEST(BranchRecords, ReadOnlyRepositoryRefusesEveryWriteBeforeTheStore) {
  struct Row {
    const char* name;
    std::function<asio::awaitable<br::Result<void>>(br::RepositoryRef)> write;
  };
  const std::vector<Row> rows = {
      {"record", [](br::RepositoryRef r) { return br::store_branch_record(r, br::kLastSync, kBranch, hash_of(1)); }},
      {"name", [](br::RepositoryRef r) { return br::store_name_to_id(r, "main", kBranch); }},
      {"metadata hash", [](br::RepositoryRef r) { return br::store_branch_metadata_hash(r, kBranch, hash_of(1)); }},
      {"head", [](br::RepositoryRef r) { return br::store_branch_head(r, kBranch, br::Hash{}, hash_of(1), false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto written = run(row.write(f.repository(false)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), 19);
    EXPECT_EQ(written.error().to_string(), "Operation requires write access");
    EXPECT_EQ(f.records->calls(), 0);
  }
}

TEST(BranchRecords, StoreFailuresCarryTheirStep) {
  Fixture f;
  f.records->refuse_all_stores = true;
  auto record = run(br::store_branch_record(f.repository(), br::kMetadata, kBranch, hash_of(1)));
  ASSERT_FALSE(record);
  EXPECT_TRUE(record.error().inner.is<es::Maintenance>());
  EXPECT_EQ(newest_frame(record), "Failed to store data in mutable store");
  auto name = run(br::store_name_to_id(f.repository(), "main", kBranch));
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().inner.is<es::Maintenance>());
  EXPECT_EQ(newest_frame(name), "Failed to store name-to-id mapping");
}

TEST(BranchRecords, NameRecordHoldsTheIdThenZerosUnderTheLowerCaseName) {
  Fixture f;
  ASSERT_TRUE(run(br::store_name_to_id(f.repository(), "Feature/X", kBranch)));
  auto stored = f.records->get(br::name_key("yoz", "id", "feature/x").key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, 2u);
  br::Hash expected{};
  std::copy(kBranch.begin(), kBranch.end(), expected.begin());
  EXPECT_EQ(stored->value, expected);
}

TEST(BranchNames, Validity) {
  struct Row {
    std::string name;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"", false},
      {"m", true},
      {std::string(1000, 'x'), true},
      {std::string(1001, 'x'), false},
      {std::string(32, '0'), true},
      {std::string(31, '0') + "1", false},
      {"B0A1C2D300000000000000000000EF02", false},
      {kBranchHex, false},
      {std::string(31, '0') + "g", true},
      {std::string(33, '1'), true},
      {std::string(31, '1'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 40) + " (" + std::to_string(row.name.size()) + " bytes)");
    EXPECT_EQ(br::is_valid_branch_name(row.name), row.valid);
  }
}

TEST(BranchStack, SplitsWholeEntriesAndIgnoresTheRest) {
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const auto entries = br::split_stack_entries(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].branch_point[0], 0);
  EXPECT_EQ(entries[0].parent[0], 32);
  EXPECT_EQ(entries[1].branch_point[0], 48);
  EXPECT_EQ(entries[1].parent[15], 95);
  EXPECT_TRUE(br::split_stack_entries(std::span(bytes).first(47)).empty());
  EXPECT_EQ(br::split_stack_entries(std::span(bytes).first(48)).size(), 1u);
}

}  // namespace

}  // namespace branch_record_test_cases
