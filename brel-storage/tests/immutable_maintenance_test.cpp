// Obliteration, copies, eviction, compaction, verification, maintenance runs and the
// upgrade of older stores, on the local immutable store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fmt/core.h>

#include "brel-io/testing/fault_fs.h"
#include "brel-storage/hash.h"
#include "brel-storage/local/fan_out.h"
#include "brel-storage/local/immutable_store.h"
#include "brel-storage/maintenance.h"
#include "local_store_test_util.h"

namespace immutable_maintenance_test_cases {

using namespace brel_storage;
using namespace brel_storage::local;
namespace is = brel_storage::local::immutable_store;
using local_store_test::addr;
using local_store_test::part;
using local_store_test::read_file;
using local_store_test::run;
using local_store_test::TempDir;
using local_store_test::u32s;
using local_store_test::write_file;

namespace {


std::atomic<uint64_t> g_clock{1000};
uint64_t test_clock() { return g_clock.load(); }

std::shared_ptr<LocalImmutableStore> open_store(const std::optional<std::filesystem::path>& base,
                                                 StoreSettings settings = {}) {
  auto r = run(LocalImmutableStore::open(base, settings));
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return nullptr;
  (*r)->set_clock_for_testing(test_clock);
  return *r;
}

void put(LocalImmutableStore& s, Partition p, Address a, const std::string& text, uint32_t flags = 0) {
  Bytes b = Bytes::copy_of(text);
  auto r = run(s.put(p, a, Fragment{flags, uint32_t(b.size()), b.size()}, b, false));
  ASSERT_TRUE(r) << r.error().to_string();
}

std::string get_text(LocalImmutableStore& s, Partition p, Address a) {
  auto r = run(s.get_fragment(p, a));
  if (!r) return "error: " + std::string(r.error().inner.variant_name());
  return std::string(reinterpret_cast<const char*>(r->payload->data()), r->payload->size());
}

is::ImmutableData data_of(LocalImmutableStore& s, Partition p, Address a) {
  auto r = run(s.lookup(p, a));
  EXPECT_TRUE(r);
  return r ? r->data : is::ImmutableData{};
}

std::string list_payload(const std::vector<Address>& subs) {
  std::string out;
  uint64_t offset = 0;
  for (const auto& a : subs) {
    out.append(reinterpret_cast<const char*>(a.hash.data()), 32);
    out.append(reinterpret_cast<const char*>(&offset), 8);
    offset += 100;
  }
  return out;
}

std::filesystem::path pack_path(const std::filesystem::path& base, uint32_t g, uint32_t id) {
  return fan_out::group_dir(base / "immutable", g) / "pack" / std::to_string(id);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Obliteration

TEST(ImmutableObliterate, SameHashEntriesShareThePayloadUntilTheLastOneGoes) {
  TempDir dir;
  auto s = open_store(dir.path());
  Address a = addr(3, 0, 1, 1), b = addr(3, 0, 1, 2);
  put(*s, part(1), a, "shared payload");
  put(*s, part(1), b, "shared payload");
  auto tally = std::make_shared<ObliterationTally>();
  ASSERT_TRUE(run(s->obliterate(part(1), a, tally)));
  EXPECT_EQ(tally->entries_obliterated.load(), 1u);
  EXPECT_EQ(tally->payloads_cleared.load(), 0u);
  EXPECT_EQ(get_text(*s, part(1), b), "shared payload");
  EXPECT_TRUE(run(s->flush(true)));
  auto bytes = read_file(pack_path(dir.path(), 3, 1));
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("shared payload"), std::string::npos);

  ASSERT_TRUE(run(s->obliterate(part(1), b, tally)));
  EXPECT_EQ(tally->entries_obliterated.load(), 2u);
  EXPECT_EQ(tally->payloads_cleared.load(), 1u);
  bytes = read_file(pack_path(dir.path(), 3, 1));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(14, '\0'));
  EXPECT_EQ(data_of(*s, part(1), b), (is::ImmutableData{0x100, 0, 0, 0, 0, 0}));

  // Again: no change, no failure; an address never stored is not found.
  ASSERT_TRUE(run(s->obliterate(part(1), b, tally)));
  EXPECT_EQ(tally->entries_obliterated.load(), 2u);
  auto missing = run(s->obliterate(part(1), addr(3, 0, 99), tally));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().inner.is<brel_error_set::AddressNotFound>());
}

TEST(ImmutableObliterate, FragmentListTakesItsSubFragmentsButNotOnesAnotherListStillNeeds) {
  auto s = open_store(std::nullopt);
  Address s1 = addr(1, 0, 1), s2 = addr(2, 0, 2), s3 = addr(4, 0, 3);
  put(*s, part(1), s1, "one");
  put(*s, part(1), s2, "two");
  put(*s, part(1), s3, "three");
  Address list = addr(9, 0, 10);
  put(*s, part(1), list, list_payload({s1, s2, s3}), fragment::FRAGMENT_LIST);
  // Another live list of the same partition and context lists s3.
  Address other = addr(9, 0, 11);
  put(*s, part(1), other, list_payload({s3}), fragment::FRAGMENT_LIST);

  auto tally = std::make_shared<ObliterationTally>();
  ASSERT_TRUE(run(s->obliterate(part(1), list, tally)));
  EXPECT_EQ(tally->entries_obliterated.load(), 3u);  // s1, s2 and the list
  EXPECT_EQ(tally->payloads_cleared.load(), 3u);
  EXPECT_EQ(get_text(*s, part(1), s1), "error: AddressNotFound");
  EXPECT_EQ(get_text(*s, part(1), s3), "three");

  // Once the other list goes, s3 goes with it.
  ASSERT_TRUE(run(s->obliterate(part(1), other, tally)));
  EXPECT_EQ(get_text(*s, part(1), s3), "error: AddressNotFound");
  EXPECT_EQ(tally->entries_obliterated.load(), 5u);
}

TEST(ImmutableObliterate, ObliteratedEntryStaysAbsentWhenItsHashIsStoredAgainElsewhere) {
  auto s = open_store(std::nullopt);
  Address a = addr(5, 0, 1);
  put(*s, part(1), a, "payload");
  put(*s, part(2), a, "payload");
  ASSERT_TRUE(run(s->obliterate(part(1), a, std::make_shared<ObliterationTally>())));
  // A forced put under the other partition moves every live entry of the hash.
  Bytes b = Bytes::copy_of(std::string("payload"));
  ASSERT_TRUE(run(s->put(part(2), a, Fragment{0, 7, 7}, b, true)));
  EXPECT_TRUE(data_of(*s, part(1), a).obliterated());
  EXPECT_EQ(get_text(*s, part(2), a), "payload");
  auto strict = run(s->lookup(part(1), a));
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->match, uint32_t(MatchFull));
}

// ---------------------------------------------------------------------------------------
// Copies

TEST(ImmutableCopy, TargetSharesTheSourcePayload) {
  StoreSettings strict;
  strict.strict_match = 1;
  auto s = open_store(std::nullopt, strict);
  Address src = addr(7, 0, 1, 1);
  put(*s, part(1), src, "copied bytes");
  fragment::Context ctx{};
  ctx[0] = 42;
  ASSERT_TRUE(run(s->copy(part(1), src, part(2), ctx, true)));
  Address target{src.hash, ctx};
  EXPECT_EQ(get_text(*s, part(2), target), "copied bytes");
  auto sd = data_of(*s, part(1), src), td = data_of(*s, part(2), target);
  EXPECT_EQ(td.pack_file, sd.pack_file);
  EXPECT_EQ(td.pack_offset, sd.pack_offset);
  EXPECT_EQ(td.flags, is::kFlagPayloadPresent | is::kFlagEvictable);

  // An all-zero source context takes the entry of the partition that has a payload.
  Address zero = addr(7, 0, 1, 0);
  ASSERT_TRUE(run(s->copy(part(1), zero, part(3), ctx, false)));
  EXPECT_EQ(get_text(*s, part(3), target), "copied bytes");

  ASSERT_TRUE(run(s->obliterate(part(1), src, std::make_shared<ObliterationTally>())));
  auto gone = run(s->copy(part(1), src, part(4), ctx, false));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().inner.is<brel_error_set::AddressNotFound>());
}

// ---------------------------------------------------------------------------------------
// Eviction by capacity

TEST(ImmutableEvict, OldestEntriesOfAnOverfullBucketGo) {
  struct Case {
    const char* name;
    uint8_t evictable_only;
    std::vector<uint64_t> times;
    std::vector<uint32_t> flags;
    std::vector<bool> survives;
  };
  // Target 732 at 70 % gives a budget of 2 entries for a group of one bucket.
  const Case cases[] = {
      {"two over budget", 0, {100, 200, 300, 400}, {0, 0, 0, 0}, {false, false, true, true}},
      {"shared oldest time", 0, {100, 100, 300}, {0, 0, 0}, {false, false, true}},
      {"only evictable counted", 1, {100, 200, 300, 400}, {0, is::kFlagEvictable, is::kFlagEvictable, is::kFlagEvictable},
       {true, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSettings settings;
    settings.evictable_only = c.evictable_only;
    auto s = open_store(std::nullopt, settings);
    for (uint32_t i = 0; i < c.times.size(); ++i) {
      g_clock = c.times[i];
      put(*s, part(1), addr(6, 0, i), "x" + std::to_string(i), c.flags[i]);
    }
    g_clock = 5000;
    uint64_t removed = run(s->evict(732, false, nullptr));
    uint64_t expected = 0;
    for (uint32_t i = 0; i < c.times.size(); ++i) {
      bool here = get_text(*s, part(1), addr(6, 0, i)) == "x" + std::to_string(i);
      EXPECT_EQ(here, c.survives[i]) << i;
      expected += c.survives[i] ? 0 : 1;
    }
    EXPECT_EQ(removed, expected);
  }
}

TEST(ImmutableEvict, PausedMaintenanceRemovesNothing) {
  auto s = open_store(std::nullopt);
  for (uint32_t i = 0; i < 4; ++i) put(*s, part(1), addr(6, 0, i), "x", is::kFlagEvictable);
  run(s->pause_maintenance(true));
  EXPECT_EQ(run(s->evict(0, false, nullptr)), 0u);
  EXPECT_EQ(run(s->entry_count()), 4u);
}

// ---------------------------------------------------------------------------------------
// Compaction

TEST(ImmutableCompact, WindowsAdvanceTheResumeFileAndACorruptOneStartsFresh) {
  TempDir dir;
  auto s = open_store(dir.path());
  put(*s, part(1), addr(0, 0, 1), "payload");
  const auto file = dir.path() / "immutable" / "compact";
  auto step = run(s->compact(1, std::nullopt, false, nullptr));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::optional<uint64_t>(8));
  EXPECT_EQ(read_file(file), (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run(s->compaction_resume_point()), std::optional<uint64_t>(8));

  // A resumed call continues from the file's group without measuring the store.
  step = run(s->compact(1u << 30, 8, false, nullptr));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::optional<uint64_t>(16));
  EXPECT_EQ(read_file(file), (std::vector<uint8_t>{16, 0, 0, 0, 0, 0, 0, 0}));

  write_file(file, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(run(s->compaction_resume_point()), std::nullopt);
  // Fresh and below the limit: nothing runs and the file stays.
  step = run(s->compact(1u << 30, std::nullopt, false, nullptr));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::nullopt);

  // The last window removes the file.
  step = run(s->compact(1, 248, false, nullptr));
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(get_text(*s, part(1), addr(0, 0, 1)), "payload");
}

TEST(ImmutableCompact, EvictablePayloadsAreDroppedAndTheRestMovedUnderTheLimit) {
  TempDir dir;
  StoreSettings settings;
  settings.compaction_groups_per_step = 256;
  auto s = open_store(dir.path(), settings);
  const std::string big(1000, 'k');
  for (uint32_t i = 0; i < 10; ++i) {
    g_clock = 100 + i;
    put(*s, part(1), addr(0, 0, i), big + std::to_string(i));
    put(*s, part(1), addr(0, 0, 100 + i), std::string(1000, 'e'), is::kFlagEvictable);
  }
  ASSERT_TRUE(run(s->flush(false)));
  const uint64_t before = run(s->total_pack_size());
  ASSERT_GT(before, 20000u);
  auto step = run(s->compact(15000, std::nullopt, false, nullptr));
  ASSERT_TRUE(step) << step.error().to_string();
  EXPECT_EQ(*step, std::nullopt);
  EXPECT_LT(run(s->total_pack_size()), 15000u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(get_text(*s, part(1), addr(0, 0, i)), big + std::to_string(i));
    EXPECT_EQ(get_text(*s, part(1), addr(0, 0, 100 + i)), "error: PayloadNotFound");
  }
  // The moved locations are on disk: a reopened store reads them.
  s.reset();
  auto again = open_store(dir.path());
  EXPECT_EQ(get_text(*again, part(1), addr(0, 0, 3)), big + "3");
}

TEST(ImmutableCompact, PayloadThatCannotBeReadForAPassingCauseIsKept) {
  TempDir dir;
  StoreSettings settings;
  settings.evictable_only = 1;
  auto faults = std::make_shared<brel_io::testing::FaultFs>();
  settings.file_system = faults;
  auto s = open_store(dir.path(), settings);
  for (uint32_t i = 0; i < 4; ++i) put(*s, part(1), addr(0, 0, i), std::string(500, char('a' + i)));
  ASSERT_TRUE(run(s->flush(false)));
  auto& packstore = *s->group(0).packstore;
  packstore.set_backoff_for_testing({0, 0, 0, 0, 0.0f});
  // Every read of pack file 1 is interrupted.
  faults->set_hook([](brel_io::testing::FsCall call, const std::filesystem::path& p) -> std::optional<brel_io::IoError> {
    if (call == brel_io::testing::FsCall::Read && p.filename() == "1" && p.parent_path().filename() == "pack")
      return brel_io::IoError::with_text(brel_io::ErrorKind::Interrupted, "interrupted");
    return std::nullopt;
  });
  auto step = run(s->compact(1, std::nullopt, false, nullptr));
  ASSERT_TRUE(step);
  faults->set_hook({});
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(get_text(*s, part(1), addr(0, 0, i)), std::string(500, char('a' + i)));
  EXPECT_EQ(std::filesystem::file_size(pack_path(dir.path(), 0, 1)), 2000u);

  // The next run moves them (through pack file 2 and back into the emptied pack file 1).
  struct Reclaimed : EvictionProgress {
    std::atomic<bool> started{false};
    void compaction_started(uint64_t) override { started = true; }
  };
  auto progress = std::make_shared<Reclaimed>();
  step = run(s->compact(1, std::nullopt, false, progress));
  ASSERT_TRUE(step);
  EXPECT_TRUE(progress->started);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(get_text(*s, part(1), addr(0, 0, i)), std::string(500, char('a' + i)));
}

// Pack files missing below the others are not created again, so a group's pack ids can
// have gaps: compaction walks the pack files that exist, not the ids up to the first gap.
TEST(ImmutableCompact, PackFilesAfterAGapAreCompacted) {
  TempDir dir;
  StoreSettings settings;
  settings.evictable_only = 1;
  {
    auto s = open_store(dir.path(), settings);
    for (uint32_t i = 0; i < 4; ++i) put(*s, part(1), addr(0, 0, i), std::string(500, char('a' + i)));
    for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(run(s->obliterate(part(1), addr(0, 0, i), std::make_shared<ObliterationTally>())));
    ASSERT_TRUE(run(s->flush(false)));
  }
  // The group's payloads move from pack file 1 to pack file 3, with no 1 or 2 left.
  std::filesystem::rename(pack_path(dir.path(), 0, 1), pack_path(dir.path(), 0, 3));
  const auto bucket = fan_out::bucket_path(dir.path() / "immutable", 0, 0);
  auto bytes = read_file(bucket);
  const size_t n = (bytes.size() - 16) / 100;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* pack_file = bytes.data() + 16 + 4 * n + 96 * i + 84;
    if (pack_file[0] == 1) pack_file[0] = 3;
  }
  write_file(bucket, bytes);

  auto s = open_store(dir.path(), settings);
  ASSERT_EQ(data_of(*s, part(1), addr(0, 0, 2)).pack_file, 3u);
  // A group target of 1,500 bytes: the 2,000 bytes of pack file 3 are over it, the 1,000
  // bytes still referred to are not.
  auto step = run(s->compact(548572, 0, false, nullptr));
  ASSERT_TRUE(step) << step.error().to_string();
  EXPECT_EQ(std::filesystem::file_size(pack_path(dir.path(), 0, 3)), 0u);
  for (uint32_t i = 2; i < 4; ++i) {
    EXPECT_EQ(data_of(*s, part(1), addr(0, 0, i)).pack_file, 4u);
    EXPECT_EQ(get_text(*s, part(1), addr(0, 0, i)), std::string(500, char('a' + i)));
  }
  s.reset();
  auto again = open_store(dir.path(), settings);
  for (uint32_t i = 2; i < 4; ++i) EXPECT_EQ(get_text(*again, part(1), addr(0, 0, i)), std::string(500, char('a' + i)));
}

// ---------------------------------------------------------------------------------------
// Verification and healing

TEST(ImmutableVerify, HealRemovesEntriesOfABadPayloadOnly) {
  TempDir dir;
  auto s = open_store(dir.path());
  auto real = [](const std::string& text) {
    Bytes b = Bytes::copy_of(text);
    Address a;
    a.hash = hash::blake3(b.span());
    return a;
  };
  Address good = real("good payload"), bad = real("bad payload!");
  put(*s, part(1), good, "good payload");
  put(*s, part(1), bad, "bad payload!");
  ASSERT_TRUE(run(s->flush(true)));
  auto d = data_of(*s, part(1), bad);
  {
    std::fstream f(pack_path(dir.path(), bad.hash[0], d.pack_file), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(d.pack_offset);
    f.put('X');
  }
  ASSERT_TRUE(run(s->verify(false)));
  EXPECT_EQ(run(s->entry_count()), 2u);
  ASSERT_TRUE(run(s->verify(true)));
  EXPECT_EQ(get_text(*s, part(1), bad), "error: AddressNotFound");
  EXPECT_EQ(get_text(*s, part(1), good), "good payload");
  s.reset();
  auto again = open_store(dir.path());
  EXPECT_EQ(get_text(*again, part(1), bad), "error: AddressNotFound");
  EXPECT_EQ(get_text(*again, part(1), good), "good payload");
}

// An entry whose content size was damaged while its payload stayed whole passes the hash
// check, but every read refuses it: healing removes it like an entry of a bad payload.
TEST(ImmutableVerify, HealRemovesAnEntryWhoseContentSizeWasDamaged) {
  TempDir dir;
  auto s = open_store(dir.path());
  Address a;
  a.hash = hash::blake3(Bytes::copy_of("whole payload").span());
  put(*s, part(1), a, "whole payload");
  auto& group = s->group(a.hash[0]);
  for (uint32_t b = 0; b < 256; ++b)
    if (auto* slot = group.existing_slot(b))
      for (auto& e : slot->bucket.entries)
        if (e.hash == a.hash) e.data.size_content = 5;
  ASSERT_TRUE(run(s->verify(true)));
  EXPECT_EQ(run(s->entry_count()), 0u);
}

// Entries whose payload size was damaged (4 GiB, or past the end of the pack file) are
// refused before anything is read or made room for: verification finds them invalid and
// compaction drops their locations, while the good payload is read once.
TEST(ImmutableVerify, DamagedPayloadSizesAreRefusedBeforeReading) {
  auto real = [](const std::string& text) {
    Address a;
    a.hash = hash::blake3(Bytes::copy_of(text).span());
    return a;
  };
  const Address good = real("good payload"), huge = real("huge payload"), past = real("past the end");
  ASSERT_NE(good.hash[0], huge.hash[0]);
  ASSERT_NE(good.hash[0], past.hash[0]);
  struct Case {
    const char* name;
    bool compact;
  } cases[] = {{"verification", false}, {"compaction", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreSettings settings;
    settings.evictable_only = 1;              // compaction moves every payload, evicts none
    settings.compaction_groups_per_step = 256;  // and takes every group in one step
    auto faults = std::make_shared<brel_io::testing::FaultFs>();
    settings.file_system = faults;
    auto s = open_store(dir.path(), settings);
    for (const auto* text : {"good payload", "huge payload", "past the end"}) put(*s, part(1), real(text), text);
    ASSERT_TRUE(run(s->flush(true)));
    for (const auto& [a, size] : {std::pair{huge, 0xFFFFFFFFu}, std::pair{past, 100000u}}) {
      auto& group = s->group(a.hash[0]);
      for (uint32_t b = 0; b < 256; ++b)
        if (auto* slot = group.existing_slot(b))
          for (auto& e : slot->bucket.entries)
            if (e.hash == a.hash) e.data.size_payload = size;
    }
    // Reads of the damaged entries' pack files (the good payload lives in another group).
    std::atomic<int> reads{0};
    std::set<std::string> damaged_groups;
    for (const auto& a : {huge, past}) damaged_groups.insert(fmt::format("{:02x}", a.hash[0]));
    faults->set_hook([&](brel_io::testing::FsCall call, const std::filesystem::path& p) -> std::optional<brel_io::IoError> {
      if (call == brel_io::testing::FsCall::Read && p.parent_path().filename() == "pack" &&
          damaged_groups.count(p.parent_path().parent_path().filename().string()) != 0)
        ++reads;
      return std::nullopt;
    });
    if (c.compact)
      ASSERT_TRUE(run(s->compact(1, std::nullopt, false, nullptr)));
    else
      ASSERT_TRUE(run(s->verify(true)));
    EXPECT_EQ(reads.load(), 0);
    faults->set_hook({});
    // Verification with healing removes the damaged entries; compaction keeps them without
    // a payload.
    const std::string gone = c.compact ? "error: PayloadNotFound" : "error: AddressNotFound";
    EXPECT_EQ(get_text(*s, part(1), huge), gone);
    EXPECT_EQ(get_text(*s, part(1), past), gone);
    EXPECT_EQ(get_text(*s, part(1), good), "good payload");
  }
}

// ---------------------------------------------------------------------------------------
// Maintenance runs

TEST(ImmutableMaintenance, LoadingPastTheCapacityStartsOneEviction) {
  TempDir dir;
  {
    auto s = open_store(dir.path());
    for (uint32_t i = 0; i < 6; ++i) put(*s, part(1), addr(0x20, 0, i), "v", is::kFlagEvictable);
    ASSERT_TRUE(run(s->flush(true)));
  }
  auto s = open_store(dir.path());
  s->set_maintenance_limits(0, 2, false);
  ASSERT_TRUE(run(s->load_all()));
  EXPECT_TRUE(s->maintenance()->eviction_requested());
  EXPECT_FALSE(s->maintenance()->compaction_requested());
  // The run evicts to the capacity of 2: budget 0 per bucket, so every evictable entry goes.
  for (int i = 0; i < 500 && run(s->entry_count()) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(run(s->entry_count()), 0u);
}

TEST(ImmutableMaintenance, EvictorAndCompactorEndWithTheStore) {
  asio::thread_pool threads(2);
  auto s = open_store(std::nullopt);
  std::shared_ptr<ImmutableStore> store = s;
  maintenance::Settings settings;
  settings.max_capacity = 10;
  settings.max_size = 10;
  settings.eviction_delay = std::chrono::milliseconds(1);
  settings.compaction_delay = std::chrono::milliseconds(1);
  auto evictor = asio::co_spawn(threads, maintenance::run_evictor(store, 10, std::chrono::milliseconds(1)),
                                asio::use_future);
  auto compactor = asio::co_spawn(threads, maintenance::run_compactor(store, 10, std::chrono::milliseconds(1)),
                                  asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.reset();
  s.reset();
  EXPECT_EQ(evictor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(compactor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// ---------------------------------------------------------------------------------------
// Upgrade of older stores

TEST(ImmutableUpgrade, OldLayoutStoreMovesItsPayloadsIntoTheGroups) {
  TempDir dir;
  const auto root = dir.path() / "immutable";
  // The store-wide pack file and one version 2 bucket of a flat group (256 buckets).
  const std::string first = "first payload", second = "second";
  std::vector<uint8_t> pack(first.begin(), first.end());
  pack.insert(pack.end(), second.begin(), second.end());
  write_file(root / "pack" / "1", pack);
  struct Old {
    Address a;
    uint32_t offset, size;
  };
  Old olds[] = {{addr(0x11, 0, 1), 0, uint32_t(first.size())},
                {addr(0x11, 0, 2), uint32_t(first.size()), uint32_t(second.size())}};
  std::vector<uint8_t> bucket = u32s({2, 0, 2, 0});
  auto index = u32s({0, 1});
  bucket.insert(bucket.end(), index.begin(), index.end());
  for (const auto& o : olds) {
    std::vector<uint8_t> e(88, 0);
    std::memcpy(e.data(), o.a.hash.data(), 32);
    std::memcpy(e.data() + 32, o.a.context.data(), 16);
    e[48] = 1;  // partition
    uint32_t words[2] = {0, o.size};
    std::memcpy(e.data() + 64, words, 8);
    uint64_t content = o.size;
    std::memcpy(e.data() + 72, &content, 8);
    uint32_t loc[2] = {o.offset, 1};
    std::memcpy(e.data() + 80, loc, 8);
    bucket.insert(bucket.end(), e.begin(), e.end());
  }
  bucket.resize(16 + 96 * 2, 0);
  write_file(fan_out::bucket_path(root, 0x11, 0), bucket);

  auto s = open_store(dir.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(root / "pack"));
  EXPECT_EQ(get_text(*s, part(1), olds[0].a), first);
  EXPECT_EQ(get_text(*s, part(1), olds[1].a), second);
  auto header = read_file(fan_out::bucket_path(root, 0x11, 0));
  ASSERT_GE(header.size(), 4u);
  EXPECT_GE(header[0], 4);
  s.reset();
  auto again = open_store(dir.path());
  EXPECT_EQ(get_text(*again, part(1), olds[1].a), second);
}

// ---------------------------------------------------------------------------------------
// Everything at once

TEST(ImmutableStress, PutsGetsEvictionAndCompactionOnEightThreads) {
  TempDir dir;
  StoreSettings settings;
  settings.evictable_only = 0;
  settings.compaction_groups_per_step = 16;
  auto s = open_store(dir.path(), settings);
  asio::thread_pool threads(8);
  auto text_of = [](uint32_t i) { return fmt::format("payload {} {}", i, std::string(i % 200, 'z')); };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0}, served{0};
  constexpr uint32_t kWorkers = 6, kPerWorker = 300;
  std::vector<std::future<void>> done;
  for (uint32_t w = 0; w < kWorkers; ++w) {
    done.push_back(asio::co_spawn(
        threads,
        [&, w]() -> asio::awaitable<void> {
          for (uint32_t k = 0; k < kPerWorker; ++k) {
            uint32_t i = w * kPerWorker + k;
            Bytes b = Bytes::copy_of(text_of(i));
            Address a = addr(uint8_t(i % 4), uint8_t(i), i);
            (void)co_await s->put(part(1), a, Fragment{0, uint32_t(b.size()), b.size()}, b, false);
            uint32_t j = w * kPerWorker + (k * 7919u) % (k + 1);
            auto got = co_await s->get_fragment(part(1), addr(uint8_t(j % 4), uint8_t(j), j));
            if (got) {
              ++served;
              std::string text(reinterpret_cast<const char*>(got->payload->data()), got->payload->size());
              if (text != text_of(j)) ++wrong;
            }
          }
        },
        asio::use_future));
  }
  done.push_back(asio::co_spawn(
      threads,
      [&]() -> asio::awaitable<void> {
        while (!stop) (void)co_await s->evict(20000, false, nullptr);
      },
      asio::use_future));
  done.push_back(asio::co_spawn(
      threads,
      [&]() -> asio::awaitable<void> {
        std::optional<uint64_t> resume;
        while (!stop) {
          auto r = co_await s->compact(20000, resume, false, nullptr);
          resume = r ? *r : std::nullopt;
        }
      },
      asio::use_future));
  for (uint32_t w = 0; w < kWorkers; ++w) done[w].get();
  stop = true;
  for (size_t k = kWorkers; k < done.size(); ++k) done[k].get();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(served.load(), 0u);
}

}  // namespace immutable_maintenance_test_cases
