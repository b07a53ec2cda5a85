// A branch's head: loading it with its fallbacks, moving it by compare-and-swap, and the
// status, history and last-synchronisation records that follow a move.
#include <gmock/gmock.h>

#include "branch_test_util.h"

namespace branch_head_test_cases {

namespace {

using namespace branch_test;

// The history of the branch, newest first, by following the chain from its record.
std::vector<br::HeadHistoryEntry> history(Fixture& f) {
  std::vector<br::HeadHistoryEntry> out;
  auto record = f.record(br::kHeadHistory);
  br::Hash at = record ? record->value : br::Hash{};
  while (!br::is_zero(at) && out.size() < 100) {
    im::Address address;
    address.hash = at;
    auto bytes = run(im::read_record(f.repository()->content, address, im::ReadOptions::standard(), 64));
    EXPECT_TRUE(bytes);
    if (!bytes) break;
    br::HeadHistoryEntry entry;
    std::memcpy(entry.revision.data(), bytes->data(), 32);
    std::memcpy(entry.previous.data(), bytes->data() + 32, 32);
    out.push_back(entry);
    at = entry.previous;
  }
  return out;
}

TEST(BranchHead, LoadFallsBackToTheMetadataRecordAndTheServer) {
  struct Row {
    const char* name;
    bool head_record;
    bool local_metadata;
    bool server_metadata;  // the server knows the branch with a non-zero metadata hash
    bool server_zero;      // the server knows it with a zero metadata hash
    bool found;
    br::Hash head;
  };
  const std::vector<Row> rows = {
      {"head record", true, false, false, false, true, hash_of(7)},
      {"metadata but no head", false, true, false, false, true, br::Hash{}},
      {"server knows the metadata", false, false, true, false, true, br::Hash{}},
      {"server has no metadata hash", false, false, false, true, false, br::Hash{}},
      {"known nowhere", false, false, false, false, false, br::Hash{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.head_record) f.put(br::kHead, row.head);
    if (row.local_metadata) f.put(br::kMetadata, hash_of(3));
    if (row.server_metadata || row.server_zero) {
      f.with_server()->by_id[kBranch] =
          br::BranchLookup{kBranch, br::Hash{}, row.server_metadata ? hash_of(4) : br::Hash{}, false, false};
    }
    auto head = run(br::load_branch_head(f.repository(), kBranch));
    if (!row.found) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().to_string(), "branch not found: " + br::id_text(kBranch));
      continue;
    }
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(*head, row.head);
    // Nothing is written on the way.
    EXPECT_EQ(f.records->stores + f.records->swaps, 0);
  }
}

TEST(BranchHead, ZeroIdHasTheZeroHeadWithoutAStoreCall) {
  Fixture f;
  auto head = run(br::load_branch_head(f.repository(), br::Id{}));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, br::Hash{});
  EXPECT_EQ(f.records->calls(), 0);
}

TEST(BranchHead, OtherLoadFailuresPassWithoutTheFallback) {
  Fixture f;
  f.with_server()->by_id[kBranch] = br::BranchLookup{kBranch, br::Hash{}, hash_of(4), false, false};
  f.records->load_failure = es::Traced<es::StorageError>::make(es::SlowDown{});
  auto head = run(br::load_branch_head(f.repository(), kBranch));
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().inner.is<es::SlowDown>());
  EXPECT_EQ(f.server->asked, 0);
}

TEST(BranchHead, StaleExpectedHeadFailsAndWritesNothing) {
  Fixture f;
  ASSERT_TRUE(run(br::store_branch_head(f.repository(), kBranch, br::Hash{}, hash_of(1), false)));
  const auto status = f.record(br::kHeadStatus);
  const auto record = f.record(br::kHeadHistory);
  const std::size_t blocks = f.content->store_count();

  // Another instance moved the head to 1; this one believes it is at 3.
  BranchLog log;
  auto stale = run(br::store_branch_head(f.repository(), kBranch, hash_of(3), hash_of(2), true));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), 41);
  EXPECT_EQ(stale.error().to_string(),
            "Branch has been advanced by another instance, sync and re-stage to commit");
  EXPECT_EQ(f.record(br::kHead)->value, hash_of(1));
  EXPECT_EQ(f.record(br::kHeadStatus)->value, status->value);
  EXPECT_EQ(f.record(br::kHeadHistory)->value, record->value);
  EXPECT_EQ(f.content->store_count(), blocks);
  const auto hex = [](const br::Hash& h) { return brel_storage::fragment::to_hex(h); };
  EXPECT_THAT(log.take(), testing::Contains("Branch " + br::id_text(kBranch) + " advanced to " + hex(hash_of(1)) +
                                            " while storing latest " + hex(hash_of(2)) + " (expected " +
                                            hex(hash_of(3)) + ")"));
}

TEST(BranchHead, SwapFailureIsReturnedWithItsStep) {
  Fixture f;
  f.records->swap_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
  auto stored = run(br::store_branch_head(f.repository(), kBranch, br::Hash{}, hash_of(1), false));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().inner.is<es::Maintenance>());
  EXPECT_EQ(newest_frame(stored), "Failed to compare-and-swap mutable store");
  EXPECT_FALSE(f.record(br::kHeadStatus));
}

TEST(BranchHead, StatusFollowsWhereTheHeadCameFrom) {
  struct Step {
    br::Hash latest;
    bool synced;
    bool unconfirmed;  // what the status reads afterwards
  };
  Fixture f;
  EXPECT_FALSE(*run(br::load_branch_head_status(f.repository(), kBranch)));
  br::Hash head{};
  for (const Step& step : {Step{hash_of(1), false, true}, Step{hash_of(2), true, false}, Step{hash_of(3), false, true},
                           Step{hash_of(3), true, false}}) {
    ASSERT_TRUE(run(br::store_branch_head(f.repository(), kBranch, head, step.latest, step.synced)));
    head = step.latest;
    EXPECT_EQ(f.record(br::kHead)->kind, 3u);
    auto status = run(br::load_branch_head_status(f.repository(), kBranch));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, step.unconfirmed);
  }
  EXPECT_FALSE(*run(br::load_branch_head_status(f.repository(), br::Id{})));
}

TEST(BranchHead, HistoryGetsOneEntryPerNewNonZeroHead) {
  Fixture f;
  const auto repo = f.repository();
  ASSERT_TRUE(run(br::store_branch_head(repo, kBranch, br::Hash{}, hash_of(1), false)));
  ASSERT_TRUE(run(br::store_branch_head(repo, kBranch, hash_of(1), hash_of(1), false)));  // same head again
  ASSERT_TRUE(run(br::store_branch_head(repo, kBranch, hash_of(1), hash_of(2), true)));
  ASSERT_TRUE(run(br::store_branch_head(repo, kBranch, hash_of(2), br::Hash{}, false)));  // empty head
  EXPECT_FALSE(f.record(br::kHead));

  const auto entries = history(f);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].revision, hash_of(2));
  EXPECT_EQ(entries[1].revision, hash_of(1));
  EXPECT_EQ(entries[1].previous, br::Hash{});
  EXPECT_EQ(f.record(br::kHeadHistory)->kind, 0u);
  EXPECT_EQ(run(br::newest_history_entry(repo, kBranch)), entries[0]);
  // Each entry is 64 bytes at its hash with a zero context.
  for (const auto& call : f.content->stores) EXPECT_EQ(call.address.context, im::Context{});
}

TEST(BranchHead, UnreadableNewestEntryStillChainsToIt) {
  Fixture f;
  f.put(br::kHeadHistory, hash_of(9));  // names a block the content store does not hold
  ASSERT_TRUE(run(br::store_branch_head(f.repository(), kBranch, br::Hash{}, hash_of(1), false)));
  const br::HeadHistoryEntry newest = run(br::newest_history_entry(f.repository(), kBranch));
  EXPECT_EQ(newest.revision, hash_of(1));
  EXPECT_EQ(newest.previous, hash_of(9));
}

// The status record is what a push or synchronisation reads to learn whether the branch
// holds revisions the server has not confirmed; a head store that could not write it must
// say so instead of leaving the previous status in place.
TEST(BranchHead, StatusWriteFailureIsReported) {
  Fixture f;
  ASSERT_TRUE(run(br::store_branch_head(f.repository(), kBranch, br::Hash{}, hash_of(1), false)));
  f.records->refuse_store.insert(br::record_key("yoz", br::kHeadStatus, kRepository, kBranch).key);

  auto stored = run(br::store_branch_head(f.repository(), kBranch, hash_of(1), hash_of(2), true));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().inner.is<es::Maintenance>());
  EXPECT_EQ(newest_frame(stored), "Failed to store data in mutable store");
  // The head did move, and its history is still kept.
  EXPECT_EQ(f.record(br::kHead)->value, hash_of(2));
  EXPECT_EQ(history(f).front().revision, hash_of(2));
}

TEST(BranchHead, HistoryRecordFailureIsReported) {
  Fixture f;
  f.records->refuse_store.insert(br::record_key("yoz", br::kHeadHistory, kRepository, kBranch).key);
  auto stored = run(br::store_branch_head(f.repository(), kBranch, br::Hash{}, hash_of(1), false));
  ASSERT_FALSE(stored);
  EXPECT_EQ(newest_frame(stored), "Failed to store data in mutable store");
  EXPECT_EQ(f.record(br::kHead)->value, hash_of(1));
  EXPECT_EQ(f.record(br::kHeadStatus)->value, hash_of(1));
}

TEST(BranchHead, LastSyncIsStoredAndItsFailuresDropped) {
  Fixture f;
  run(br::store_last_sync(f.repository(), kBranch, hash_of(5)));
  EXPECT_EQ(f.record(br::kLastSync)->value, hash_of(5));
  EXPECT_EQ(f.record(br::kLastSync)->kind, 0u);

  Fixture read_only;
  run(br::store_last_sync(read_only.repository(false), kBranch, hash_of(5)));
  EXPECT_FALSE(read_only.record(br::kLastSync));

  Fixture refusing;
  refusing.records->refuse_all_stores = true;
  run(br::store_last_sync(refusing.repository(), kBranch, hash_of(5)));
  EXPECT_FALSE(refusing.record(br::kLastSync));
}

TEST(BranchHead, StatusLoadPassesOtherFailures) {
  Fixture f;
  f.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
  auto status = run(br::load_branch_head_status(f.repository(), kBranch));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().inner.is<es::Maintenance>());
}

}  // namespace

}  // namespace branch_head_test_cases
