// Describing one branch: which branch an empty text names, which metadata block is used
// when the local records and the server both know the branch, and the failures.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "brel-revision/branch_info.h"
#include "branch_world_test_util.h"

namespace branch_info_test_cases {

namespace {

using namespace branch_world_test;
using testing::ElementsAre;

const br::Id kRoot = id_of(0x10);
const br::Id kMain = id_of(0x11);

struct Described : World {
  Described() {
    make_branch(kRoot, BranchSpec{"root", "", "ann", 1, {}, hash_of(0x31)});
    make_branch(kMain, BranchSpec{"main", "feature", "bob", 20, {{hash_of(0x31), kRoot}}, hash_of(0x32)});
    stand_on(kMain, hash_of(0x32));
  }
  br::Result<br::BranchDescription> describe(std::string text, br::LookupScope scope = br::LookupScope::LocalThenRemote) {
    return run(br::describe_branch(br::InfoRequest{repository(), instance(), std::move(text), scope}));
  }
  // A block only the server knows, for kMain, named `name` and made at `created`.
  void server_block(const std::string& name, std::uint64_t created) {
    md::Metadata block;
    ASSERT_TRUE(br::populate_metadata(block, kMain, name, "remote", "srv", created, {}));
    const br::Hash hash = run(md::write_metadata(repository()->content, block)).value();
    with_server();
    server->by_id[kMain] = br::BranchLookup{kMain, hash_of(0x39), hash, false, true};
  }
};

TEST(BranchInfo, EmptyTextDescribesTheCurrentBranch) {
  Described w;
  auto r = w.describe("");
  ASSERT_TRUE(r) << display(r);
  EXPECT_EQ(r->id, kMain);
  EXPECT_EQ(r->name, "main");
  EXPECT_EQ(r->category, "feature");
  EXPECT_EQ(r->creator, "bob");
  EXPECT_EQ(r->created, 20u);
  EXPECT_EQ(r->latest, hash_of(0x32));
  EXPECT_EQ(r->latest_remote, br::Hash{});
  EXPECT_EQ(r->parent, kRoot);
  EXPECT_EQ(r->branch_point, hash_of(0x31));
  EXPECT_EQ(r->stack, (std::vector<br::BranchStackEntry>{{hash_of(0x31), kRoot}}));
  EXPECT_FALSE(r->archived);
}

TEST(BranchInfo, BlockWithoutNameShowsTheIdText) {
  Described w;
  md::Metadata block;
  ASSERT_TRUE(br::populate_metadata(block, id_of(0x44), "x", "", "bob", 1, {}));
  block.remove("name");
  ASSERT_TRUE(run(br::store_branch_metadata(w.repository(), id_of(0x44), block)));
  auto r = w.describe(br::id_text(id_of(0x44)));
  ASSERT_TRUE(r) << display(r);
  EXPECT_EQ(r->name, br::id_text(id_of(0x44)));
  EXPECT_EQ(r->name.size(), 32u);
}

TEST(BranchInfo, LocalAndServerBlocksChosenByCreationTime) {
  struct Case {
    const char* name;
    std::uint64_t server_created;
    br::LookupScope mode;
    const char* shown;
    const char* log;
    bool remote_latest;
  };
  const Case cases[] = {
      {"equal created: local", 20, br::LookupScope::LocalThenRemote, "main", "Using local branch metadata for info", true},
      {"older on the server: local", 5, br::LookupScope::LocalThenRemote, "main", "Using local branch metadata for info",
       true},
      {"newer on the server: remote", 21, br::LookupScope::LocalThenRemote, "renamed", "Using remote branch metadata for info",
       true},
      {"local only: no server asked", 99, br::LookupScope::LocalOnly, "main", "Using local branch metadata for info",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Described w;
    w.server_block("renamed", c.server_created);
    BranchLog log(2, "brel_revision::branch::info");
    auto r = w.describe("main", c.mode);
    ASSERT_TRUE(r) << display(r);
    EXPECT_EQ(r->name, c.shown);
    EXPECT_THAT(log.take(), ElementsAre(c.log));
    EXPECT_EQ(r->latest, hash_of(0x32));
    EXPECT_EQ(r->latest_remote, c.remote_latest ? hash_of(0x39) : br::Hash{});
    EXPECT_EQ(w.server->asked > 0, c.mode != br::LookupScope::LocalOnly);
  }
}

TEST(BranchInfo, Failures) {
  struct Case {
    const char* name;
    std::string text;
    bool unreadable_server_block;
    std::string newest;
  };
  const Case cases[] = {
      {"unknown name", "nobody", false, "Nothing known about branch"},
      {"server block unreadable", "main", true, "Failed to load branch metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Described w;
    if (c.unreadable_server_block) {
      w.with_server();
      w.server->by_id[kMain] = br::BranchLookup{kMain, hash_of(0x39), hash_of(0x77), false, false};
    }
    auto r = w.describe(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(newest_frame(r), c.newest);
  }
}

}  // namespace

}  // namespace branch_info_test_cases
