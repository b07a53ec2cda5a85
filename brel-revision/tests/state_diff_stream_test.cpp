// The diff stream and collection: flags and their text, move joining, path order, and how
// a consumer learns of a producer that failed or of a receiver that went away.
#include "brel-revision/tests/state_test_util.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "brel-revision/state_diff.h"

namespace state_diff_stream_test_cases {

namespace {

using namespace state_test;
using st::DiffEntry;
using st::DiffFlags;
using st::DiffKind;
using st::DiffSide;
using testing::HasSubstr;
using NF = brel_revision::node::NodeFlags;
using Path = brel_revision::util::path::SharedNodePath;

// ---------------------------------------------------------------------------------------
// Flags

TEST(DiffFlags, FromNodeFlags) {
  struct Case {
    std::uint16_t node_flags;
    std::uint16_t want;
  };
  const Case cases[] = {
      {0, 0},
      {NF::File, 0},
      {NF::Dirty, DiffFlags::Dirty},
      {NF::Staged, DiffFlags::Staged},
      {NF::StagedMerge, 0x002 | DiffFlags::Staged},
      {NF::StagedMergeConflict, 0x006 | DiffFlags::Staged},
      {NF::StagedMergeResolved, 0x00E | DiffFlags::Staged},
      {NF::StagedMergeMine, 0x026 | DiffFlags::Staged},
      {NF::StagedMergeTheirs, 0x046 | DiffFlags::Staged},
      {NF::StagedMergeMine | NF::Dirty, 0x026 | DiffFlags::Staged | DiffFlags::Dirty},
      {NF::StagedDelete, DiffFlags::Staged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_flags);
    EXPECT_EQ(DiffFlags::from_node_flags(c.node_flags).bits, c.want);
  }
  // Neither 0x010 nor ContentChanged ever comes from a node.
  for (std::uint32_t f = 0; f <= 0xFFFF; ++f)
    ASSERT_EQ(DiffFlags::from_node_flags(static_cast<std::uint16_t>(f)).bits & 0x011, 0) << f;
}

TEST(DiffFlags, DebugText) {
  struct Case {
    std::uint16_t bits;
    const char* text;
  };
  const Case cases[] = {
      {0x0000, ""},
      {0x0001, "Modify"},
      {0x0186, "Merge | Conflict | Staged | Dirty"},
      {0x8206, "Merge | Conflict | 0x8200"},
      {0x000E, "Merge | Conflict | ConflictResolved"},
      {0x00A6, "Merge | Conflict | ConflictMine | Staged"},
      {0x0046, "Merge | Conflict | ConflictTheirs"},
      {0x0016, "Merge | Conflict | ConflictAutomerged"},
      {0x0004, "0x4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(DiffFlags{c.bits}.to_string(), c.text);
  }
}

// ---------------------------------------------------------------------------------------
// Move joining and order

DiffSide side(std::string_view path, std::uint8_t hash, std::uint8_t key, std::uint16_t flags = NF::File,
              std::uint16_t mode = 0) {
  DiffSide s;
  s.path = Path::from_text(path);
  s.node = 1;
  s.address.hash.fill(hash);
  s.address.context.fill(key);
  s.flags = flags;
  s.mode = mode;
  return s;
}
DiffEntry added(std::string_view path, std::uint8_t hash, std::uint8_t key, std::uint16_t flags = NF::File,
                std::uint16_t mode = 0) {
  DiffSide none;
  none.path = Path::from_text(path);
  return DiffEntry{none, side(path, hash, key, flags, mode), {}, DiffKind::Added};
}
DiffEntry removed(std::string_view path, std::uint8_t hash, std::uint8_t key, std::uint16_t flags = NF::File,
                  std::uint16_t mode = 0) {
  DiffSide none;
  none.path = Path::from_text(path);
  return DiffEntry{side(path, hash, key, flags, mode), none, {}, DiffKind::Removed};
}

std::string describe(const DiffEntry& e) {
  static constexpr const char* kKinds[] = {"Modified", "Added", "Removed", "Moved"};
  std::string out = std::string(kKinds[static_cast<int>(e.kind)]) + " " + std::string(e.old_side.path.as_str()) +
                    " -> " + std::string(e.new_side.path.as_str());
  if (e.flags.bits != 0) out += " changed";
  return out;
}
std::vector<std::string> describe(const std::vector<DiffEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

TEST(DetectMoves, JoinsAddsAndRemovesByContentKey) {
  struct Case {
    const char* name;
    std::vector<DiffEntry> entries;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"removed, then added",
       {removed("A/x", 1, 9), added("B/x", 1, 9)},
       {"Moved A/x -> B/x"}},
      {"added, then removed: the move stands where the add stood",
       {added("B/x", 1, 9), added("other", 2, 3), removed("A/x", 1, 9)},
       {"Moved A/x -> B/x", "Added other -> other"}},
      {"other content, same key: marked changed",
       {removed("A/x", 1, 9), added("B/x", 2, 9)},
       {"Moved A/x -> B/x changed"}},
      {"bit 0 of the mode differs: marked changed",
       {removed("A/x", 1, 9, NF::File, 0), added("B/x", 1, 9, NF::File, 1)},
       {"Moved A/x -> B/x changed"}},
      {"two removes, one add: the earlier remove joins",
       {removed("first", 1, 9), removed("second", 1, 9), added("new", 1, 9)},
       {"Removed second -> second", "Moved first -> new"}},
      {"links and zero keys never join",
       {removed("l", 1, 9, NF::Link), added("l2", 1, 9, NF::Link), removed("z", 1, 0), added("z2", 1, 0)},
       {"Removed l -> l", "Added l2 -> l2", "Removed z -> z", "Added z2 -> z2"}},
      {"other keys stay apart",
       {removed("a", 1, 1), added("b", 1, 2)},
       {"Removed a -> a", "Added b -> b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiffEntry> entries = c.entries;
    st::detect_moves(entries);
    EXPECT_EQ(describe(entries), c.want);
  }
}

// Many removals and additions, the partners far apart (the removals in the reverse order
// of their additions): every pair joins, still with its earliest unmatched partner, and
// the pairing takes one lookup each, not a search of the list.
TEST(DetectMoves, ManyPairsJoinInLinearTime) {
  constexpr std::size_t kPairs = 80'000;
  auto keyed = [](DiffEntry e, std::size_t i) {
    DiffSide& s = e.kind == DiffKind::Removed ? e.old_side : e.new_side;
    for (std::size_t b = 0; b < 8; ++b) s.address.context[b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
    return e;
  };
  std::vector<DiffEntry> entries;
  entries.reserve(2 * kPairs + 2);
  for (std::size_t i = 0; i < kPairs; ++i) entries.push_back(keyed(added(fmt::format("new/{}", i), 1, 0), i));
  for (std::size_t i = kPairs; i-- > 0;) entries.push_back(keyed(removed(fmt::format("old/{}", i), 1, 0), i));
  // Two more removals of the first key: the earliest unmatched partner still wins.
  entries.push_back(keyed(removed("late/a", 1, 0), 0));
  entries.push_back(keyed(added("late/b", 1, 0), 0));
  const auto start = std::chrono::steady_clock::now();
  st::detect_moves(entries);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(entries.size(), kPairs + 1);
  for (std::size_t i = 0; i < kPairs; ++i) {
    ASSERT_EQ(entries[i].kind, DiffKind::Moved) << i;
    ASSERT_EQ(entries[i].old_side.path.as_str(), fmt::format("old/{}", i));
  }
  EXPECT_EQ(describe(entries.back()), "Moved late/a -> late/b");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 20) << "pairing must stay linear; the quadratic search took minutes here";
}

TEST(SortByPath, BytewiseByTheReportedSide) {
  std::vector<DiffEntry> entries = {added("a0", 1, 1), added("a/b", 1, 2), removed("a", 1, 3), added("B", 1, 4),
                                    added("a/", 1, 5)};
  // A removal sorts by its old path even when the new side names another.
  entries[2].new_side.path = Path::from_text("zzz");
  st::sort_by_path(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.emplace_back(e.path().as_str());
  EXPECT_THAT(order, testing::ElementsAre("B", "a", "a/", "a/b", "a0"));
}

// ---------------------------------------------------------------------------------------
// Streams

asio::awaitable<st::StateResult<void>> send_then(st::DiffSender sender, int count, bool fail) {
  for (int i = 0; i < count; ++i) {
    auto send = sender.send(added(fmt::format("f{}", i), 1, 1));
    BREL_CO_CHECK(co_await std::move(send));
  }
  if (fail) co_return es::fail<es::StateError>(es::Internal::message("producer broke"));
  co_return st::StateResult<void>{};
}

asio::awaitable<st::StateResult<void>> throw_after_one(st::DiffSender sender) {
  auto send = sender.send(added("f", 1, 1));
  BREL_CO_CHECK(co_await std::move(send));
  throw std::runtime_error("boom");
}

TEST(DiffStream, CollectGivesTheListOrTheProducersError) {
  auto ok = run(st::spawn_diff_stream([](st::DiffSender s) { return send_then(std::move(s), 1500, false); }).collect());
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->size(), 1500u);

  // A producer that fails after sending: its error, not the partial list.
  auto failed = run(st::spawn_diff_stream([](st::DiffSender s) { return send_then(std::move(s), 5, true); }).collect());
  ASSERT_FALSE(failed);
  EXPECT_THAT(error_text(failed), HasSubstr("producer broke"));
  auto discarded =
      run(st::spawn_diff_stream([](st::DiffSender s) { return send_then(std::move(s), 5, true); }).discard());
  EXPECT_FALSE(discarded);

  // A producer that ends abnormally.
  auto broken = run(st::spawn_diff_stream([](st::DiffSender s) { return throw_after_one(std::move(s)); }).collect());
  ASSERT_FALSE(broken);
  EXPECT_THAT(error_text(broken), HasSubstr("Diff task failed"));

  auto empty = run(st::DiffStream::empty().collect());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DiffStream, DroppedReceiverEndsABlockedProducer) {
  // The producer fills the channel and waits; dropping the receiver ends it.
  auto [sender, receiver] = st::diff_channel(3);
  auto task = brel_base::runtime::spawn(brel_base::runtime::worker_handle(), send_then(std::move(sender), 10, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(task.is_finished());
  receiver.reset();
  auto ended = task.join_blocking();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_THAT(error_text(*ended), HasSubstr("Diff receiver dropped"));
}

}  // namespace

}  // namespace state_diff_stream_test_cases
