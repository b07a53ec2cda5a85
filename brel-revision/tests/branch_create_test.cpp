// Branch creation: new ids, the parent rules, giving an id its records, and the create
// operation that moves the working instance onto a new branch, with and without force.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "brel-revision/branch_create.h"
#include "branch_world_test_util.h"

namespace branch_create_test_cases {

namespace {

using namespace branch_world_test;
using testing::ElementsAre;

const br::Id kMain = id_of(0x11);
const br::Id kRoot = id_of(0x10);

bool is_version_seven(const br::Id& id) { return (id[6] >> 4) == 7 && (id[8] >> 6) == 2; }

// A repository whose instance stands on "main" (parent "root") at a committed revision.
struct Committed : World {
  br::Hash revision{};
  br::Hash main_point = hash_of(0x21);
  Committed() {
    make_branch(kRoot, BranchSpec{"root"});
    make_branch(kMain, BranchSpec{"main", "feature", "ann", 1000, {{main_point, kRoot}}, hash_of(0x22)});
    revision = write_state(4);
    stand_on(kMain, revision);
  }
  br::CreateRequest request(std::string name, std::string id_text = {}) {
    br::CreateRequest r;
    r.repository = repository();
    r.instance = instance();
    r.name = std::move(name);
    r.category = "topic";
    r.id_text = std::move(id_text);
    r.creator = "bob";
    r.on_created = [this](const br::CreatedBranch& c) { created.push_back(c); };
    return r;
  }
  std::vector<br::CreatedBranch> created;
};

// Records the server deletes it is asked for, failing them when told.
class DeleteServer : public br::BranchDeleteRemote {
 public:
  std::vector<br::Id> asked;
  bool fail = false;
  asio::awaitable<br::Result<void>> delete_branch(br::Id repository, br::Id branch) override {
    EXPECT_EQ(repository, kRepository);
    asked.push_back(branch);
    if (fail) co_return es::fail<es::BranchError>(es::Disconnected{});
    co_return br::Result<void>{};
  }
};

TEST(BranchId, NewIdsAreTimeOrderedAndIncrease) {
  br::Id previous = br::new_branch_id();
  ASSERT_TRUE(is_version_seven(previous));
  for (int i = 0; i < 5000; ++i) {
    const br::Id next = br::new_branch_id();
    ASSERT_TRUE(is_version_seven(next));
    ASSERT_LT(std::memcmp(previous.data(), next.data(), previous.size()), 0) << "at " << i;
    previous = next;
  }
}

TEST(BranchId, OnlyThirtyTwoHexDigitsNameAnId) {
  const br::Id given = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0, 0, 0, 0, 0, 0, 0xFE, 0xDC};
  struct Case {
    const char* text;
    bool used;
  };
  const Case cases[] = {
      {"ABCDEF0123456789000000000000FEDC", true},
      {"abcdef0123456789000000000000fedc", true},
      {"abcdef0123456789000000000000fed", false},
      {"abcdef0123456789000000000000fedc0", false},
      {"abcdef01-2345-6789-0000-00000000fedc", false},
      {"abcdef0123456789000000000000fedg", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const br::Id id = br::branch_id_from_text(c.text);
    if (c.used) {
      EXPECT_EQ(id, given);
    } else {
      EXPECT_TRUE(is_version_seven(id));
    }
  }
}

TEST(BranchParent, RefusedParentsFailWithTheReasonLogged) {
  const br::Id kNew = id_of(0x50);
  struct Case {
    const char* name;
    br::Id parent;
    const char* category;  // of the parent; null: the parent has no records at all
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"zero parent", br::Id{}, "feature", {"Branch cannot have zero parent"}, {}},
      {"itself", kNew, "feature", {"Branch cannot have itself as parent"}, {}},
      {"personal parent", id_of(0x51), "personal", {"Branch cannot have a personal branch as parent"}, {}},
      {"parent without records",
       id_of(0x51),
       nullptr,
       {},
       {"Could not get branch metadata to check for branch category, parent does not exist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.category != nullptr) w.make_branch(id_of(0x51), BranchSpec{"p", c.category});
    BranchLog errors(5), warnings(4);
    auto r = run(br::validate_parent(w.repository(), kNew, {{hash_of(1), c.parent}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().inner.is<es::Internal>());
    EXPECT_EQ(display(r), "Invalid parent");
    EXPECT_EQ(errors.take(), c.errors);
    EXPECT_EQ(warnings.take(), c.warnings);
  }
}

TEST(BranchParent, AcceptedParents) {
  struct Case {
    const char* name;
    const char* category;
    std::vector<br::BranchStackEntry> stack;
  };
  const Case cases[] = {
      {"no stack", "personal", {}},
      {"other letter case", "Personal", {{hash_of(1), id_of(0x51)}}},
      {"trailing blank", "personal ", {{hash_of(1), id_of(0x51)}}},
      {"ordinary category", "feature", {{hash_of(1), id_of(0x51)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.make_branch(id_of(0x51), BranchSpec{"p", c.category});
    auto r = run(br::validate_parent(w.repository(), id_of(0x50), c.stack));
    EXPECT_TRUE(r) << display(r);
  }
}

TEST(CreateBranch, HeadAlreadyPresentFailsBeforeAnythingIsWritten) {
  World w;
  w.make_branch(kRoot, BranchSpec{"root"});
  const br::Id id = id_of(0x60);
  w.put(br::kHead, hash_of(0x61), id);
  br::CreateBranchRequest request{w.repository(), id, "late", "", "ann", 5, {{hash_of(0x62), kRoot}}, false, {}};
  auto r = run(br::create_branch(request));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().inner.is<es::BranchAdvanced>()) << display(r);
  EXPECT_FALSE(w.record(br::kMetadata, id));
  EXPECT_FALSE(w.mapped("late"));
  EXPECT_EQ(w.record(br::kHead, id)->value, hash_of(0x61));
}

TEST(CreateBranch, DeletedBranchIsRestoredWithoutHeadOrEvent) {
  World w;
  w.make_branch(kRoot, BranchSpec{"root"});
  const br::Id id = id_of(0x70);
  w.make_branch(id, BranchSpec{"gone", "feature", "ann", 7, {{hash_of(0x71), kRoot}}, hash_of(0x72)});
  // Deleted: the name no longer leads to it; its metadata and head stay.
  w.records->put(br::name_key(br::kFamily, br::kNameToId, "gone"), MutableValue{});
  const auto metadata_before = w.record(br::kMetadata, id)->value;
  int events = 0;
  BranchLog info(3);
  br::CreateBranchRequest request{w.repository(), id, "gone", "x", "bob", 9, {{hash_of(0x99), kRoot}}, false,
                                  [&](const br::CreatedBranch&) { ++events; }};
  auto r = run(br::create_branch(request));
  ASSERT_TRUE(r) << display(r);
  EXPECT_THAT(info.take(), ElementsAre("Restoring deleted branch 'gone' (" + br::id_text(id) + ")"));
  EXPECT_EQ(w.mapped("gone"), id);
  EXPECT_EQ(w.record(br::kMetadata, id)->value, metadata_before);
  EXPECT_EQ(w.record(br::kHead, id)->value, hash_of(0x72));
  EXPECT_EQ(events, 0);
}

TEST(CreateOperation, NewBranchAtTheCurrentRevisionBecomesCurrent) {
  Committed w;
  auto r = run(br::create(w.request("feature")));
  ASSERT_TRUE(r) << display(r);
  const br::Id id = *r;
  EXPECT_TRUE(is_version_seven(id));

  auto block = run(br::fetch_branch_metadata(w.repository(), id)).value();
  const std::vector<br::BranchStackEntry> expected{{w.revision, kMain}, {w.main_point, kRoot}};
  EXPECT_EQ(br::read_stack(block), expected);
  EXPECT_EQ(br::read_name(block).value(), "feature");
  EXPECT_EQ(br::read_category(block).value(), "topic");
  EXPECT_EQ(br::read_creator(block).value(), "bob");
  EXPECT_EQ(w.mapped("feature"), id);
  EXPECT_EQ(run(br::load_branch_head(w.repository(), id)).value(), w.revision);

  ASSERT_EQ(w.created.size(), 1u);
  EXPECT_EQ(w.created[0].name, "feature");
  EXPECT_EQ(w.created[0].latest, w.revision);
  EXPECT_FALSE(w.created[0].is_commit);

  EXPECT_EQ(w.anchor().context, id);
  EXPECT_EQ(w.anchor().hash, w.revision);
  EXPECT_EQ(run(in::load_staged_anchor(w.instance())).value(), std::nullopt);
}

TEST(CreateOperation, StagedStateStaysStaged) {
  Committed w;
  const br::Hash staged = w.write_state(5);
  ASSERT_TRUE(run(in::store_staged_anchor(w.instance(), staged)));
  ASSERT_TRUE(run(br::create(w.request("feature"))));
  EXPECT_EQ(run(in::load_staged_anchor(w.instance())).value(), staged);
  EXPECT_EQ(w.anchor().hash, w.revision);
}

TEST(CreateOperation, IdTextIsUsedAsGivenAndIdsIncrease) {
  Committed w;
  const std::string text = "00112233445566778899AABBCCDDEEFF";
  auto given = run(br::create(w.request("a", text)));
  ASSERT_TRUE(given) << display(given);
  EXPECT_EQ(br::id_text(*given), "00112233445566778899aabbccddeeff");

  auto first = run(br::create(w.request("b")));
  auto second = run(br::create(w.request("c")));
  ASSERT_TRUE(first && second);
  EXPECT_LT(std::memcmp(first->data(), second->data(), first->size()), 0);
}

TEST(CreateOperation, NothingCommittedWritesNothing) {
  World w;
  w.make_branch(kMain, BranchSpec{"main"});
  w.stand_on(kMain, br::Hash{});
  const int stores = w.records->stores;
  br::CreateRequest request{w.repository(), w.instance(), "feature", "", "", "bob", false, nullptr, nullptr};
  auto r = run(br::create(request));
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r), "Unable to create a branch without a previous revision, commit something first");
  EXPECT_TRUE(r.error().inner.is<es::Internal>());
  EXPECT_EQ(w.records->stores, stores);
}

TEST(CreateOperation, TakenNameInAnyCaseIsRefusedWithoutForce) {
  Committed w;
  auto r = run(br::create(w.request("MAIN")));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().inner.is<es::BranchAlreadyExists>());
  EXPECT_EQ(display(r), "Branch MAIN already exists, use switch instead");
  EXPECT_EQ(r.error().code(), 57);
  EXPECT_EQ(w.anchor().context, kMain);
  EXPECT_EQ(w.mapped("main"), kMain);
  EXPECT_TRUE(w.created.empty());
}

TEST(CreateOperation, ForceRecreateStopsWhenADeleteIsRefusedOrFails) {
  struct Case {
    const char* name;
    bool dup_is_current;
    bool protect;
    bool root;           // the holder has no parent
    bool server_fails;
    bool recreated;
    std::vector<std::string> frames;  // newest last
    bool server_asked;
  };
  const Case cases[] = {
      {"current branch", true, false, false, false, false, {"deleting existing branch for force-recreate"}, false},
      {"protected branch", false, true, false, false, false, {"deleting existing branch for force-recreate"}, false},
      {"branch without parent", false, false, true, false, false, {"deleting existing branch for force-recreate"},
       false},
      {"server delete fails", false, false, false, true, false,
       {"deleting existing branch on remote for force-recreate"}, true},
      {"deletes succeed", false, false, false, false, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Committed w;
    const br::Id dup = id_of(0x80);
    BranchSpec spec{"dup", "feature", "ann", 3, {}, hash_of(0x81), c.protect};
    if (!c.root) spec.stack = {{hash_of(0x82), kMain}};
    w.make_branch(dup, spec);
    if (c.dup_is_current) w.stand_on(dup, w.revision);
    auto server = std::make_shared<DeleteServer>();
    server->fail = c.server_fails;
    auto request = w.request("dup");
    request.force = true;
    request.remote_delete = server;
    auto r = run(br::create(request));
    EXPECT_EQ(!server->asked.empty(), c.server_asked);
    if (c.recreated) {
      ASSERT_TRUE(r) << display(r);
      EXPECT_NE(*r, dup);
      EXPECT_EQ(w.mapped("dup"), *r);
      EXPECT_THAT(server->asked, ElementsAre(dup));
      EXPECT_EQ(w.anchor().context, *r);
      continue;
    }
    ASSERT_FALSE(r);
    const auto all = frames(r);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), c.frames.back());
    // A refused local delete keeps the old branch's name.
    if (!c.server_asked) {
      EXPECT_EQ(w.mapped("dup"), dup);
    }
    EXPECT_TRUE(w.created.empty());
  }
}

}  // namespace

}  // namespace branch_create_test_cases
