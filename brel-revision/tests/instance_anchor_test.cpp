#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "brel-revision/branch_metadata.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/tests/instance_test_util.h"
#include "brel-storage/hash.h"

namespace instance_anchor_test_cases {
namespace {

using namespace instance_test;
using brel_base::test_support::LogCapture;

constexpr std::string_view kLegacyLine = "Loaded current anchor from legacy file (mutable store keys absent)";
constexpr std::string_view kLegacyStagedLine = "Loaded staged anchor from legacy file (mutable store key absent)";

MutableValue branch_value(const in::Id& branch) {
  MutableValue v{};
  std::copy(branch.begin(), branch.end(), v.begin());
  return v;
}

TEST(AnchorKeys, AreTheHashOfTheFamilyTheNameAndTheLowerCaseHexId) {
  in::Id id;
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  for (std::string_view name : {"anchor-current", "anchor-current-branch", "anchor-staged"}) {
    const std::string joined = "yoz" + std::string(name) + "000102030405060708090a0b0c0d0e0f";
    auto key = in::anchor_key(name, id);
    EXPECT_EQ(key.key, brel_storage::hash::blake3(std::string_view(joined))) << name;
    EXPECT_EQ(key.kind, 0u) << name;
  }
  // Upper-case digits would give another key: the id text is lower case.
  in::Id high{};
  high[0] = 0xAB;
  EXPECT_EQ(in::anchor_key("anchor-current", high).key,
            brel_storage::hash::blake3(std::string_view("yozanchor-currentab000000000000000000000000000000")));
}

TEST(AnchorStore, ValuesRoundTripAndTheBranchRecordEndsInSixteenZeros) {
  Fixture f;
  auto repo = f.repository();
  const in::Id branch = id_of(9);
  ASSERT_TRUE(run(in::store_current_anchor_branch(repo, branch)));
  ASSERT_TRUE(run(in::store_current_anchor(repo, hash_of(3))));
  ASSERT_TRUE(run(in::store_staged_anchor(repo, hash_of(4))));

  EXPECT_EQ(f.records->get(in::anchor_key("anchor-current-branch", f.instance)), branch_value(branch));
  auto current = run(in::load_current_anchor(repo));
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_EQ(current->hash, hash_of(3));
  EXPECT_EQ(current->context, branch);
  auto staged = run(in::load_staged_anchor(repo));
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, hash_of(4));

  // Zeros clear the staged anchor; with no legacy file it then reads as absent.
  ASSERT_TRUE(run(in::store_staged_anchor(repo, in::Hash{})));
  staged = run(in::load_staged_anchor(repo));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);

  // Another instance of the same store has records of its own.
  f.instance = id_of(2);
  auto other = run(in::load_current_anchor(f.repository()));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().to_string().find("anchor branch is missing"), std::string::npos);
}

// Where the current anchor comes from for each combination of records and legacy file.
TEST(LoadCurrentAnchor, RecordsFirstThenTheLegacyFile) {
  const in::Id record_branch = id_of(7);
  const in::Id file_branch = id_of(8);
  struct Case {
    const char* name;
    bool current_record;
    std::optional<MutableValue> branch_record;  // stored as given (zeros: cleared)
    std::optional<std::size_t> file_size;       // legacy "current" file
    bool dot_directory;
    // expected
    std::optional<in::Address> address;
    std::string error;  // text the failure shows
    bool legacy_line;
  };
  const in::Address from_records{hash_of(1), record_branch};
  const in::Address no_hash{in::Hash{}, record_branch};
  const in::Address from_file{hash_of(2), file_branch};
  const std::vector<Case> cases = {
      {"both records, the file is never read", true, branch_value(record_branch), 48, true, from_records, "", false},
      {"branch record alone: zero hash", false, branch_value(record_branch), 48, true, no_hash, "", false},
      {"branch record of zeros counts as absent", true, MutableValue{}, 48, true, from_file, "", true},
      {"current record without branch: the file wins", true, std::nullopt, 48, true, from_file, "", true},
      {"no records, 48-byte file", false, std::nullopt, 48, true, from_file, "", true},
      {"no records, longer file: first 48 bytes", false, std::nullopt, 60, true, from_file, "", true},
      {"no records, 47-byte file", false, std::nullopt, 47, true, std::nullopt, "anchor branch is missing", false},
      {"no records, no file", false, std::nullopt, std::nullopt, true, std::nullopt, "anchor branch is missing",
       false},
      {"no records, no dot directory", false, std::nullopt, std::nullopt, false, std::nullopt,
       "repository context has no dot brel path", false},
      {"records need no dot directory", true, branch_value(record_branch), std::nullopt, false, from_records, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.current_record) f.records->put(in::anchor_key("anchor-current", f.instance), hash_of(1));
    if (c.branch_record) f.records->put(in::anchor_key("anchor-current-branch", f.instance), *c.branch_record);
    if (c.file_size) f.legacy("current", hash_of(2), file_branch, *c.file_size);
    const int stores_before = f.records->stores;
    LogCapture log(2);
    auto got = run(in::load_current_anchor(f.repository(true, c.dot_directory)));
    if (c.address) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.address);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    }
    const auto lines = log.messages(2, "brel_revision::instance");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kLegacyLine)), c.legacy_line ? 1 : 0);
    EXPECT_EQ(f.records->stores, stores_before);  // loading never writes
  }
}

TEST(LoadStagedAnchor, RecordThenLegacyFileAbsentIsNotAnError) {
  struct Case {
    const char* name;
    std::optional<MutableValue> record;
    std::optional<std::pair<in::Hash, std::size_t>> file;
    bool dot_directory;
    std::optional<in::Hash> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"record", hash_of(5), std::pair{hash_of(6), std::size_t{48}}, true, hash_of(5), ""},
      {"zero record, file", MutableValue{}, std::pair{hash_of(6), std::size_t{48}}, true, hash_of(6), ""},
      {"file of zeros", std::nullopt, std::pair{in::Hash{}, std::size_t{48}}, true, std::nullopt, ""},
      {"short file", std::nullopt, std::pair{hash_of(6), std::size_t{40}}, true, std::nullopt, ""},
      {"no file", std::nullopt, std::nullopt, true, std::nullopt, ""},
      {"no dot directory", std::nullopt, std::nullopt, false, std::nullopt,
       "repository context has no dot brel path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.record) f.records->put(in::anchor_key("anchor-staged", f.instance), *c.record);
    if (c.file) f.legacy("staged", c.file->first, id_of(0xCC), c.file->second);
    LogCapture log(2);
    auto got = run(in::load_staged_anchor(f.repository(true, c.dot_directory)));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos);
      EXPECT_TRUE(got.error().inner.is<es::InvalidArguments>());
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
    const bool from_file = c.expected && (!c.record || brel_storage::is_zero_value(*c.record));
    EXPECT_EQ(log.messages(2, "brel_revision::instance").size(), from_file ? 1u : 0u);
    if (from_file) {
      EXPECT_EQ(log.messages(2, "brel_revision::instance")[0], kLegacyStagedLine);
    }
  }
}

// A store that cannot answer must not send the working copy back to a stale legacy file.
TEST(AnchorLoads, AFailedRecordLoadIsReportedNotReplacedByTheLegacyFile) {
  Fixture f;
  f.legacy("current", hash_of(2), id_of(8));
  f.legacy("staged", hash_of(3), id_of(8));
  f.records->fail_loads = true;
  auto repo = f.repository();

  auto current = run(in::load_current_anchor(repo));
  ASSERT_FALSE(current) << "read the legacy file instead";
  EXPECT_EQ(frames(current), std::vector<std::string>{"failed to load current anchor"});

  auto staged = run(in::load_staged_anchor(repo));
  ASSERT_FALSE(staged) << "read the legacy file instead";
  EXPECT_EQ(frames(staged), std::vector<std::string>{"failed to load staged anchor"});
}

TEST(AnchorStores, NeedWriteAccessAndCarryTheirContext) {
  using Store = std::function<in::AnchorResult<void>(const in::InstanceRepositoryRef&)>;
  const std::vector<std::pair<std::string, Store>> stores = {
      {"failed to store current anchor", [](auto r) { return run(in::store_current_anchor(r, hash_of(1))); }},
      {"failed to store current anchor branch",
       [](auto r) { return run(in::store_current_anchor_branch(r, id_of(1))); }},
      {"failed to store staged anchor", [](auto r) { return run(in::store_staged_anchor(r, hash_of(1))); }},
  };
  for (const auto& [message, store] : stores) {
    SCOPED_TRACE(message);
    Fixture f;
    auto refused = store(f.repository(false));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().inner.is<es::WriteRequired>());
    EXPECT_EQ(f.records->calls(), 0);

    f.records->fail_stores = true;
    auto failed = store(f.repository());
    ASSERT_FALSE(failed);
    EXPECT_EQ(frames(failed), std::vector<std::string>{message});
  }
}

TEST(LoadAnchorInfo, ReadsAnyInstanceAndNeverFails) {
  Fixture f;
  const in::Id other = id_of(5);
  const in::Id branch = id_of(0x42);
  // The branch's metadata block, found through its record.
  auto branches = std::make_shared<brel_revision::branch::Repository>();
  auto repo = f.repository();
  branches->id = kRepository;
  branches->records = f.records;
  branches->content = repo->content;
  brel_revision::metadata::Metadata block;
  ASSERT_TRUE(brel_revision::branch::populate_metadata(block, branch, "release", "", "ada", 1, {}));
  ASSERT_TRUE(run(brel_revision::branch::store_branch_metadata(branches, branch, block)));

  const in::Id other_instance_key_id = other;
  f.records->put(in::anchor_key("anchor-current-branch", other_instance_key_id), branch_value(branch));
  f.records->put(in::anchor_key("anchor-current", other_instance_key_id), hash_of(6));

  auto info = run(in::load_anchor_info(repo, other));
  EXPECT_EQ(info, (in::InstanceAnchorInfo{"release", branch, hash_of(6)}));

  // Our own instance has no records; a failing store gives the same empty answer.
  EXPECT_EQ(run(in::load_anchor_info(repo, f.instance)), in::InstanceAnchorInfo{});
  f.records->fail_loads = true;
  EXPECT_EQ(run(in::load_anchor_info(repo, other)), in::InstanceAnchorInfo{});
}

TEST(MigrateLegacyAnchors, MovesBothFilesAfterTheFlushAndOnlyOnce) {
  Fixture f;
  f.legacy("current", hash_of(2), id_of(8));
  f.legacy("staged", hash_of(3), id_of(0xCC));
  auto repo = f.repository();
  bool files_there_at_flush = false;
  int flushes = 0;
  in::FlushStores flush = [&]() -> asio::awaitable<in::AnchorResult<void>> {
    ++flushes;
    files_there_at_flush = std::filesystem::exists(f.dot() / "current") && std::filesystem::exists(f.dot() / "staged");
    co_return in::AnchorResult<void>{};
  };
  LogCapture log(2);
  auto migrated = run(in::migrate_legacy_anchors(repo, flush));
  ASSERT_TRUE(migrated) << migrated.error().to_string();
  EXPECT_TRUE(migrated->current && migrated->staged);
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(files_there_at_flush);
  EXPECT_FALSE(std::filesystem::exists(f.dot() / "current"));
  EXPECT_FALSE(std::filesystem::exists(f.dot() / "staged"));
  EXPECT_EQ(f.records->get(in::anchor_key("anchor-current", f.instance)), hash_of(2));
  EXPECT_EQ(f.records->get(in::anchor_key("anchor-current-branch", f.instance)), branch_value(id_of(8)));
  EXPECT_EQ(f.records->get(in::anchor_key("anchor-staged", f.instance)), hash_of(3));
  EXPECT_EQ(log.messages(2, "brel_revision::repository"),
            (std::vector<std::string>{"Migrated file-based current anchor to mutable store",
                                      "Migrated file-based staged anchor to mutable store"}));

  auto again = run(in::migrate_legacy_anchors(repo, flush));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->current || again->staged);
  EXPECT_EQ(flushes, 1);
}

TEST(MigrateLegacyAnchors, FailuresOfTheStagedFileAreWarningsOfTheCurrentOneFailures) {
  {
    SCOPED_TRACE("unreadable staged file");
    Fixture f;
    f.legacy("current", hash_of(2), id_of(8));
    f.legacy("staged", hash_of(3), id_of(8), 20);
    LogCapture log(4);
    auto migrated = run(in::migrate_legacy_anchors(f.repository(), {}));
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    EXPECT_TRUE(migrated->current);
    EXPECT_FALSE(migrated->staged);
    EXPECT_FALSE(std::filesystem::exists(f.dot() / "current"));
    EXPECT_TRUE(std::filesystem::exists(f.dot() / "staged"));
    const auto warnings = log.messages(4, "brel_revision::repository");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to read file-based staged anchor for migration: "));
  }
  {
    SCOPED_TRACE("short current file");
    Fixture f;
    f.legacy("current", hash_of(2), id_of(8), 47);
    auto migrated = run(in::migrate_legacy_anchors(f.repository(), {}));
    ASSERT_FALSE(migrated);
    EXPECT_EQ(frames(migrated).back(), "Failed to deserialize repository anchor");
    EXPECT_TRUE(std::filesystem::exists(f.dot() / "current"));
  }
  {
    SCOPED_TRACE("read-only repository");
    Fixture f;
    f.legacy("current", hash_of(2), id_of(8));
    auto migrated = run(in::migrate_legacy_anchors(f.repository(false), {}));
    ASSERT_FALSE(migrated);
    EXPECT_EQ(frames(migrated).back(), "Failed to serialize repository anchor");
    EXPECT_TRUE(std::filesystem::exists(f.dot() / "current"));
  }
  {
    SCOPED_TRACE("failed flush keeps the files");
    Fixture f;
    f.legacy("current", hash_of(2), id_of(8));
    in::FlushStores flush = []() -> asio::awaitable<in::AnchorResult<void>> {
      co_return es::fail_message("flush refused");
    };
    auto migrated = run(in::migrate_legacy_anchors(f.repository(), flush));
    ASSERT_FALSE(migrated);
    EXPECT_TRUE(std::filesystem::exists(f.dot() / "current"));
  }
}

}  // namespace
}  // namespace instance_anchor_test_cases
