// Listing the local branches: the entries of the first pass, the archived pass, and what
// is left out (and said so) when a branch's records cannot be read.
#include <gmock/gmock.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "brel-revision/branch_list.h"
#include "branch_world_test_util.h"

namespace branch_list_test_cases {

namespace {

using namespace branch_world_test;
using testing::ElementsAre;
using testing::HasSubstr;

const br::Id kRoot = id_of(0x10);
const br::Id kMain = id_of(0x11);
const br::Id kTopic = id_of(0x12);

class Recorder : public br::ListEvents {
 public:
  std::mutex mutex;
  std::vector<std::string> sequence;  // "begin 0", "entry", "end 0 3"
  std::vector<br::ListEntry> entries;

  void begin(std::uint32_t location) override {
    std::lock_guard lock(mutex);
    sequence.push_back("begin " + std::to_string(location));
  }
  void entry(const br::ListEntry& entry) override {
    std::lock_guard lock(mutex);
    sequence.push_back("entry");
    entries.push_back(entry);
  }
  void end(std::uint32_t location, std::uint64_t count) override {
    std::lock_guard lock(mutex);
    sequence.push_back("end " + std::to_string(location) + " " + std::to_string(count));
  }
  const br::ListEntry* find(const br::Id& id, bool archived = false) {
    for (const auto& e : entries)
      if (e.id == id && e.archived == archived) return &e;
    return nullptr;
  }
};

struct Listed : World {
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  Listed() {
    make_branch(kRoot, BranchSpec{"root", "", "ann", 1, {}, hash_of(0x31)});
    make_branch(kMain, BranchSpec{"main", "feature", "bob", 2, {{hash_of(0x31), kRoot}}, hash_of(0x32)});
    make_branch(kTopic, BranchSpec{"topic", "feature", "cy", 3, {{hash_of(0x32), kMain}, {hash_of(0x31), kRoot}}});
    stand_on(kMain, hash_of(0x32));
  }
  br::Result<void> list(bool archived) {
    return run(br::list_local(repository(), instance(), archived, events));
  }
  // A branch whose block lacks `drop`.
  void make_partial(const br::Id& id, const std::string& name, std::string_view drop) {
    md::Metadata block;
    ASSERT_TRUE(br::populate_metadata(block, id, name, "c", "dee", 4, {{hash_of(0x31), kRoot}}));
    block.remove(drop);
    ASSERT_TRUE(run(br::store_branch_metadata(repository(), id, block)));
    ASSERT_TRUE(run(br::store_name_to_id(repository(), name, id)));
  }
};

TEST(BranchList, EveryBranchOnceWithTheCurrentOneMarked) {
  Listed w;
  auto r = w.list(false);
  ASSERT_TRUE(r) << display(r);
  EXPECT_THAT(w.events->sequence, ElementsAre("begin 0", "entry", "entry", "entry", "end 0 3"));
  const auto current = std::count_if(w.events->entries.begin(), w.events->entries.end(),
                                     [](const br::ListEntry& e) { return e.is_current; });
  EXPECT_EQ(current, 1);

  const br::ListEntry* main = w.events->find(kMain);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_current);
  EXPECT_EQ(main->location, 0u);
  EXPECT_EQ(main->name, "main");
  EXPECT_EQ(main->category, "feature");
  EXPECT_EQ(main->creator, "bob");
  EXPECT_EQ(main->created, 2u);
  EXPECT_EQ(main->latest, hash_of(0x32));
  EXPECT_FALSE(main->archived);

  const br::ListEntry* topic = w.events->find(kTopic);
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->latest, br::Hash{});  // no head
  const std::vector<br::BranchStackEntry> stack{{hash_of(0x32), kMain}, {hash_of(0x31), kRoot}};
  EXPECT_EQ(topic->stack, stack);
  EXPECT_EQ(w.events->find(kRoot)->category, "");
}

TEST(BranchList, UnreadableBranchesAreLeftOutAndLoggedAsWarnings) {
  struct Case {
    const char* name;
    std::string_view drop;
    bool listed;
  };
  const Case cases[] = {
      {"no creator", "creator", false},
      {"no name", "name", false},
      {"no category", "category", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listed w;
    const br::Id partial = id_of(0x40);
    w.make_partial(partial, "partial", c.drop);
    BranchLog warnings(4);
    auto r = w.list(false);
    ASSERT_TRUE(r) << display(r);
    EXPECT_EQ(w.events->find(partial) != nullptr, c.listed);
    EXPECT_EQ(w.events->sequence.back(), c.listed ? "end 0 4" : "end 0 3");
    const auto logged = warnings.take();
    if (c.listed) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_THAT(logged[0], HasSubstr(br::id_text(partial)));
      EXPECT_THAT(logged[0], HasSubstr("left out of the list"));
    }
  }
}

TEST(BranchList, ArchivedPassReportsOnlyBranchesWhoseNameIsGone) {
  Listed w;
  const br::Id gone = id_of(0x41);
  w.make_branch(gone, BranchSpec{"gone", "feature", "eve", 5, {{hash_of(0x31), kRoot}}, hash_of(0x33)});
  w.records->put(br::name_key(br::kFamily, br::kNameToId, "gone"), MutableValue{});
  // A metadata record whose block has no "id" is passed over.
  md::Metadata anonymous;
  ASSERT_TRUE(anonymous.set_text("name", "anonymous"));
  ASSERT_TRUE(run(br::store_branch_metadata(w.repository(), id_of(0x42), anonymous)));

  auto r = w.list(true);
  ASSERT_TRUE(r) << display(r);
  EXPECT_THAT(w.events->sequence,
              ElementsAre("begin 0", "entry", "entry", "entry", "end 0 3", "begin 0", "entry", "end 0 1"));
  const br::ListEntry* archived = w.events->find(gone, true);
  ASSERT_NE(archived, nullptr);
  EXPECT_EQ(archived->latest, br::Hash{});
  EXPECT_FALSE(archived->is_current);
  EXPECT_EQ(archived->name, "gone");
  EXPECT_EQ(w.events->find(gone, false), nullptr);
}

TEST(BranchList, UnreadableAnchorFailsAfterTheBegin) {
  Listed w;
  w.records->put(br::RecordKey{in::anchor_key(in::kAnchorCurrentBranch, kInstance).key, 0}, MutableValue{});
  auto r = w.list(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(newest_frame(r), "Failed to deserialize current revision anchor");
  EXPECT_THAT(w.events->sequence, ElementsAre("begin 0"));
}

}  // namespace

}  // namespace branch_list_test_cases
