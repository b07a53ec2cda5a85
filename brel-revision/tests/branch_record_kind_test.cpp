// Sorting mutable-store records into the record kinds of the branch and repository layer:
// records naming a stored block by what the block holds, the others by the local records
// their value maps to.
#include <gmock/gmock.h>

#include <functional>

#include "brel-revision/branch_record_kind.h"
#include "brel-revision/metadata_key.h"
#include "brel-revision/state_object.h"
#include "brel-revision/state_writer.h"
#include "branch_test_util.h"

namespace branch_record_kind_test_cases {

namespace {

using namespace branch_test;
using br::RecordKind;
using testing::ElementsAre;
using testing::IsEmpty;
namespace st = brel_revision::state;

constexpr const char* kStoreTarget = "brel_revision::store::mutable";
const brel_storage::MutableKey kScanned = [] {
  brel_storage::MutableKey k{};
  k[0] = 0xAB;
  k[31] = 0xCD;
  return k;
}();

RecordKind kind_of(const br::MutableScanEntry& entry) { return static_cast<RecordKind>(entry.kind); }

md::Hash store_block(Fixture& f, const std::function<void(md::Metadata&)>& fill) {
  md::Metadata block;
  fill(block);
  return run(md::write_metadata(f.repository()->content, block)).value();
}

TEST(RecordKindOfStoredBlock, WhatTheBlockHoldsDecides) {
  struct Case {
    const char* name;
    std::function<md::Hash(Fixture&)> value;
    RecordKind kind;
  };
  auto block = [](std::function<void(md::Metadata&)> fill) {
    return std::function<md::Hash(Fixture&)>([fill](Fixture& f) { return store_block(f, fill); });
  };
  const Case cases[] = {
      {"one-byte protect", block([](md::Metadata& m) { (void)m.set_bool("protect", true); }),
       RecordKind::BranchMetadata},
      {"stack of any length", block([](md::Metadata& m) { (void)m.set_binary("stack", std::vector<std::uint8_t>(5)); }),
       RecordKind::BranchMetadata},
      {"branch and repository keys",
       block([](md::Metadata& m) {
         (void)m.set_id("default-branch", id_of(1));
         (void)m.set_text("category", "personal");
       }),
       RecordKind::BranchMetadata},
      {"only description", block([](md::Metadata& m) { (void)m.set_text("description", ""); }),
       RecordKind::RepositoryMetadata},
      {"only default branch", block([](md::Metadata& m) { (void)m.set_id("default-branch", id_of(1)); }),
       RecordKind::RepositoryMetadata},
      {"keys of the wrong form",
       block([](md::Metadata& m) {
         (void)m.set_binary("parent", std::vector<std::uint8_t>(15));
         (void)m.set_binary("category", std::vector<std::uint8_t>{0xFF});
         (void)m.set_binary("default-branch", std::vector<std::uint8_t>(17));
       }),
       RecordKind::Untyped},
      {"revision state",
       [](Fixture& f) {
         auto state = st::State::create();
         state->set_revision_number(3);
         state->mark_modified();
         return run(st::write_all(state, f.repository()->content)).value();
       },
       RecordKind::BranchLatestPointer},
      {"nothing stored", [](Fixture&) { return hash_of(0x44); }, RecordKind::Untyped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    br::MutableScanEntry entry{kScanned, c.value(f), 0xEE};
    BranchLog log(2, kStoreTarget);
    run(br::classify_immutable_record(f.repository(), entry));
    EXPECT_EQ(kind_of(entry), c.kind);
    EXPECT_EQ(log.take().size(), 1u);
  }
}

TEST(RecordKindOfPlainValue, NameRecordsAreToldByTheLocalRecordsOfTheirId) {
  const br::Id id = id_of(0x21);
  auto id_value = [](const br::Id& i) {
    br::Value v{};
    std::copy(i.begin(), i.end(), v.begin());
    return v;
  };
  const auto repository_key = md::MetadataKey::make("yoz", "repository-metadata", id);
  struct Case {
    const char* name;
    br::Value value;
    bool branch_record;      // a "branch-metadata" record of the id exists
    bool repository_record;  // a "repository-metadata" record of the id exists
    RecordKind kind;
  };
  br::Value long_value = id_value(id);
  long_value[20] = 1;
  br::Value short_value{};
  short_value[0] = 7;
  short_value[7] = 7;
  const Case cases[] = {
      {"branch name record", id_value(id), true, true, RecordKind::BranchNameToId},
      {"repository name record", id_value(id), false, true, RecordKind::RepositoryNameToId},
      {"id without records", id_value(id), false, false, RecordKind::Untyped},
      {"more than an id", long_value, true, true, RecordKind::Untyped},
      {"only the first eight bytes", short_value, true, true, RecordKind::Untyped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.branch_record) f.put(br::kMetadata, hash_of(1), id);
    if (c.repository_record) f.records->put(br::RecordKey{repository_key.key, repository_key.kind}, hash_of(2));
    br::MutableScanEntry entry{kScanned, c.value, 0xEE};
    run(br::classify_plain_record(f.repository(), entry));
    EXPECT_EQ(kind_of(entry), c.kind);
  }
}

TEST(RecordKindOfPlainValue, DebugRecords) {
  const br::Id id = id_of(0x21);
  br::Value value{};
  std::copy(id.begin(), id.end(), value.begin());
  const std::string key = brel_storage::fragment::to_hex(kScanned);
  const std::string id_hex = br::id_text(id);
  {
    Fixture f;
    f.put(br::kMetadata, hash_of(1), id);
    BranchLog log(2, kStoreTarget);
    br::MutableScanEntry entry{kScanned, value, 0};
    run(br::classify_plain_record(f.repository(), entry));
    EXPECT_THAT(log.take(), ElementsAre("Lookup branch metadata for " + id_hex,
                                        "Mutable key " + key + " found to be branch name -> ID: " + id_hex));
  }
  {
    Fixture f;
    BranchLog log(2, kStoreTarget);
    br::MutableScanEntry entry{kScanned, br::Value{1, 2, 3}, 0};
    run(br::classify_plain_record(f.repository(), entry));
    EXPECT_THAT(log.take(), IsEmpty());
    EXPECT_EQ(f.records->loads, 0);
  }
}

TEST(LocalValue, ZerosReadAsMissingAndNameTheKey) {
  Fixture f;
  const br::RecordKey key = br::record_key(br::kFamily, br::kMetadata, kRepository, kBranch);
  auto missing = run(br::load_local_value(f.repository(), key));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().inner.is<es::NotFound>());
  EXPECT_EQ(newest_frame(missing), "mutable key " + brel_storage::fragment::to_hex(key.key));

  f.records->records[{kRepository, key.key}] = Records::Stored{br::Value{}, key.kind};
  EXPECT_FALSE(run(br::load_local_value(f.repository(), key)));

  f.put(br::kMetadata, hash_of(3));
  auto found = run(br::load_local_value(f.repository(), key));
  ASSERT_TRUE(found) << display(found);
  EXPECT_EQ(*found, hash_of(3));
}

}  // namespace

}  // namespace branch_record_kind_test_cases
