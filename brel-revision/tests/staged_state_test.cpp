#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brel-revision/instance_states.h"
#include "brel-revision/staged_state.h"
#include "brel-revision/tests/instance_test_util.h"
#include "brel-revision/tests/state_tree_test_util.h"

namespace staged_state_test_cases {
namespace {

using namespace state_test;
using brel_revision::node::NodeFlags;
using brel_revision::util::path::NodePath;
using brel_revision::util::path::SharedNodePath;
namespace flt = brel_revision::filter;

constexpr std::uint16_t kFile = NodeFlags::File;
constexpr std::uint16_t kLink = NodeFlags::Link;

std::vector<std::string> texts(const std::vector<SharedNodePath>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(p.as_str());
  return out;
}

// Writes a tree whose nodes were put straight into its blocks into `repo`; its hash.
st::Hash store_tree(Tree& t, const im::RepositoryRef& repo) {
  for (auto& [index, block] : t.held) {
    {
      auto guard = block->write_lock();
      block->modified = true;
    }
    t.state->track_dirty_block(block, index);
  }
  t.state->mark_modified();
  auto written = run(st::write_all(t.state, repo));
  EXPECT_TRUE(written) << written.error().to_string();
  return written.value_or(st::Hash{});
}

TEST(StagedFileCount, CountsStagedFilesBelowStagedDirectories) {
  Tree t;
  // Root children, chain order: f1, l1, sd, ud, fe.
  t.add(5, 0, "fe", kFile);
  t.add(4, 0, "ud");
  t.add(3, 0, "sd", NodeFlags::Staged);
  t.add(2, 0, "l1", kLink | NodeFlags::StagedModify);
  t.add(1, 0, "f1", kFile | NodeFlags::StagedModify);
  t.add(10, 3, "g1", kFile | NodeFlags::StagedAdd);
  t.add(11, 3, "g2", kFile | NodeFlags::StagedDelete);  // a staged deletion counts too
  t.add(12, 3, "g3", kFile);
  t.add(13, 4, "h1", kFile | NodeFlags::StagedModify);  // below an unstaged directory
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {0, 3}, {3, 2}, {4, 1}, {1, 0}, {12, 0}, {2, 0}, {0xFFFFFFFF, 0},
  };
  for (const auto& [node, expected] : cases) {
    auto count = run(st::staged_file_count(t.state, t.f.repo, node));
    ASSERT_TRUE(count) << node << ": " << count.error().to_string();
    EXPECT_EQ(*count, expected) << node;
  }
}

// A count that cannot read part of the tree must say so, not report fewer files.
TEST(StagedFileCount, AnUnreadableBlockIsAnError) {
  Tree lost(4);
  lost.add(10, 0, "sd", NodeFlags::Staged);
  lost.add(2 * 512, 10, "far", kFile | NodeFlags::StagedModify);
  lost.add(5, 10, "near", kFile | NodeFlags::StagedModify);
  lost.held.erase(2);
  lost.lose_block(2);
  auto count = run(st::staged_file_count(lost.state, lost.f.repo, 0));
  EXPECT_FALSE(count) << "counted " << *count;
}

// One tree holding every kind of dirty node.
struct DirtyTree : Tree {
  DirtyTree() {
    // Root chain: d, c, del, mv, lnk, plink, junk.tmp, st.
    add(15, 0, "st", kFile | NodeFlags::DirtyModify | NodeFlags::StagedModify);
    add(14, 0, "junk.tmp", kFile | NodeFlags::DirtyModify);
    add(13, 0, "plink", kLink | NodeFlags::Dirty);
    add(12, 0, "lnk", kLink | NodeFlags::DirtyModify);
    add(10, 0, "mv", NodeFlags::DirtyMove);
    add(11, 10, "z", kFile | NodeFlags::DirtyModify);
    add(8, 0, "del", NodeFlags::DirtyDelete);
    add(9, 8, "y", kFile | NodeFlags::DirtyModify);
    add(6, 0, "c");
    add(7, 6, "x", kFile | NodeFlags::DirtyModify);  // below a clean directory: never seen
    add(1, 0, "d", NodeFlags::Dirty);                 // no action bit: entered, not listed
    // d's chain: a, s, b.
    add(2, 1, "b", kFile | NodeFlags::DirtyModify);
    add(3, 1, "s", NodeFlags::DirtyAdd);
    add(5, 3, "f", kFile | NodeFlags::DirtyAdd);
    add(4, 1, "a", kFile | NodeFlags::DirtyModify);
  }
};

TEST(ListDirtyPaths, DepthFirstPreOrderWithTheReportAndDescendRules) {
  DirtyTree t;
  flt::FilterRules ignore;
  ignore.add_pattern("*.tmp");
  auto filter = std::make_shared<const flt::Filter>(std::move(ignore), flt::FilterRules{});
  const std::vector<std::string> all = {"d/a", "d/s", "d/s/f", "d/b", "del", "mv", "lnk", "junk.tmp", "st"};
  struct Case {
    const char* name;
    std::uint32_t start;
    std::string start_path;
    bool with_filter;
    st::DirtyListOptions options;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"everything", 0, "", false, {}, all},
      {"skip staged", 0, "", false, {true, false},
       {"d/a", "d/s", "d/s/f", "d/b", "del", "mv", "lnk", "junk.tmp"}},
      {"filter", 0, "", true, {}, {"d/a", "d/s", "d/s/f", "d/b", "del", "mv", "lnk", "st"}},
      {"filter with force", 0, "", true, {false, true}, all},
      {"from a directory", 1, "d", true, {}, {"d/a", "d/s", "d/s/f", "d/b"}},
      {"from a file", 4, "d/a", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SharedNodePath> out;
    NodePath start;
    start.push(c.start_path);
    auto listed = run(st::list_dirty_paths(t.state, t.f.repo, c.with_filter ? filter : nullptr, c.start, start, out,
                                           c.options));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(texts(out), c.expected);
  }
  std::vector<SharedNodePath> out;
  auto invalid = run(st::list_dirty_paths(t.state, t.f.repo, nullptr, 0xFFFFFFFF, NodePath(), out));
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().to_string().find("Invalid node"), std::string::npos);
}

TEST(ExpandDirtyPath, DirectoriesBecomeTheirDirtyPathsEverythingElseStays) {
  DirtyTree t;
  t.add(16, 0, "new", NodeFlags::DirtyAdd);  // an empty directory, added
  flt::FilterRules ignore;
  ignore.add_pattern("new");
  auto filter = std::make_shared<const flt::Filter>(std::move(ignore), flt::FilterRules{});
  const std::vector<std::string> below_d = {"d/a", "d/s", "d/s/f", "d/b"};
  std::vector<std::string> everything = {"new"};
  for (const auto& p : below_d) everything.push_back(p);
  for (const char* p : {"del", "mv", "lnk", "junk.tmp", "st"}) everything.emplace_back(p);
  struct Case {
    const char* name;
    std::string requested;
    bool unexpanded;
    bool with_filter;
    bool force;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unexpanded directory", "d", true, false, false, {"d"}},
      {"directory", "d", false, false, false, below_d},
      {"file", "d/a", false, false, false, {"d/a"}},
      {"link", "lnk", false, false, false, {"lnk"}},
      {"nothing there", "no/such", false, false, false, {"no/such"}},
      {"root", "", false, false, false, everything},
      {"added empty directory", "new", false, false, false, {"new"}},
      {"added empty directory, filtered", "new", false, true, false, {}},
      {"added empty directory, filtered, forced", "new", false, true, true, {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st::DirtyExpansion e{t.state, t.f.repo, c.with_filter ? filter : nullptr, {}, c.force};
    auto expanded = run(st::expand_dirty_path(e, SharedNodePath::from_text(c.requested), c.unexpanded));
    ASSERT_TRUE(expanded) << expanded.error().to_string();
    EXPECT_EQ(texts(*expanded), c.expected);
  }

  Tree lost(4);
  lost.add(10, 0, "dd", NodeFlags::Dirty);
  lost.add(2 * 512, 10, "far", kFile | NodeFlags::DirtyModify);
  lost.held.erase(2);
  lost.lose_block(2);
  st::DirtyExpansion e{lost.state, lost.f.repo, nullptr, {}, false};
  auto failed = run(st::expand_dirty_path(e, SharedNodePath::from_text("dd"), false));
  ASSERT_FALSE(failed);
  EXPECT_NE(error_text(failed).find("Failed to collect dirty paths"), std::string::npos);
}

// The anchors of a working copy whose states live in the tree's store, and a marker that
// marks each listed path dirty (modified) and writes the state, as the file operations do.
struct Rebase {
  instance_test::Fixture anchors;
  std::vector<std::vector<std::string>> marked;
  std::function<bool()> fail_marking = [] { return false; };

  st::StagedRebase make(const Tree& t) {
    st::StagedRebase r;
    r.instance = anchors.repository();
    r.content = t.f.repo;
    r.mark_dirty = [this, repo = t.f.repo](std::vector<SharedNodePath> paths,
                                           st::StateRef state) -> asio::awaitable<st::StateResult<st::Hash>> {
      marked.push_back(texts(paths));
      if (fail_marking()) co_return es::fail_message("marking refused");
      for (const auto& path : paths) {
        BREL_CO_TRY(auto ref, co_await st::State::resolve_path(state, repo, path.as_str()));
        BREL_CO_CHECK(co_await st::State::set_dirty_flags(state, repo, static_cast<std::uint32_t>(ref.node),
                                                          NodeFlags::DirtyModify, true));
      }
      co_return co_await st::write_all(state, repo);
    };
    return r;
  }
  std::optional<st::Hash> staged() {
    auto s = run(brel_revision::instance::load_staged_anchor(anchors.repository()));
    EXPECT_TRUE(s);
    return *s;
  }
  void set_staged(const st::Hash& h) { ASSERT_TRUE(run(brel_revision::instance::store_staged_anchor(anchors.repository(), h))); }
};

// A staged state with dirty files d/a and e (and a staged, clean d/b), and the current
// state after it: the same tree with no marks.
struct TwoStates : Tree {
  st::Hash staged{}, current{};
  TwoStates() {
    add(20, 0, "e", kFile | NodeFlags::DirtyModify);
    add(1, 0, "d", NodeFlags::Dirty | NodeFlags::Staged);
    add(2, 1, "b", kFile | NodeFlags::StagedModify);
    add(4, 1, "a", kFile | NodeFlags::DirtyModify);
    staged = store_tree(*this, f.repo);
    Tree plain;
    plain.add(20, 0, "e", kFile);
    plain.add(1, 0, "d");
    plain.add(2, 1, "b", kFile);
    plain.add(4, 1, "a", kFile);
    current = store_tree(plain, f.repo);
  }
};

TEST(RebaseStagedAnchor, TheNewStagedStateCarriesExactlyTheOldDirtyPaths) {
  TwoStates t;
  ASSERT_NE(t.staged, t.current);
  Rebase r;
  r.set_staged(t.staged);
  auto rebased = run(st::rebase_staged_anchor(r.make(t), t.current));
  ASSERT_TRUE(rebased) << rebased.error().to_string();
  ASSERT_EQ(r.marked.size(), 1u);
  auto staged = r.staged();
  ASSERT_TRUE(staged);
  EXPECT_NE(*staged, t.current);
  EXPECT_NE(*staged, t.staged);

  auto state = t.f.load(*staged);
  ASSERT_TRUE(state);
  std::vector<SharedNodePath> out;
  ASSERT_TRUE(run(st::list_dirty_paths(*state, t.f.repo, nullptr, 0, NodePath(), out)));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"d/a", "e"}));
  // Nothing staged came along.
  EXPECT_EQ(*run(st::staged_file_count(*state, t.f.repo, 0)), 0u);
}

TEST(RebaseStagedAnchor, NothingToCarryLeavesNoStagedState) {
  Rebase r;
  {
    SCOPED_TRACE("staged anchor equal to the new state: nothing happens");
    TwoStates t;
    r.set_staged(t.current);
    ASSERT_TRUE(run(st::rebase_staged_anchor(r.make(t), t.current)));
    EXPECT_EQ(r.staged(), t.current);
    EXPECT_TRUE(r.marked.empty());
  }
  {
    SCOPED_TRACE("no staged anchor");
    TwoStates t;
    r.set_staged(st::Hash{});
    ASSERT_TRUE(run(st::rebase_staged_anchor(r.make(t), t.current)));
    EXPECT_FALSE(r.staged());
  }
  {
    SCOPED_TRACE("old staged state without dirty nodes");
    TwoStates t;
    Tree clean;
    clean.add(1, 0, "d", NodeFlags::Staged);
    clean.add(2, 1, "b", kFile | NodeFlags::StagedModify);
    const st::Hash old = store_tree(clean, t.f.repo);
    r.set_staged(old);
    ASSERT_TRUE(run(st::rebase_staged_anchor(r.make(t), t.current)));
    EXPECT_FALSE(r.staged());
    EXPECT_TRUE(r.marked.empty());
  }
}

// A failure while carrying the marks over must leave the old staged state in place: the
// anchor moves only once the new staged state is written.
TEST(RebaseStagedAnchor, AFailureLeavesTheOldStagedAnchor) {
  {
    SCOPED_TRACE("marking fails");
    TwoStates t;
    Rebase r;
    r.fail_marking = [] { return true; };
    r.set_staged(t.staged);
    auto rebased = run(st::rebase_staged_anchor(r.make(t), t.current));
    ASSERT_FALSE(rebased);
    EXPECT_NE(error_text(rebased).find("Failed to apply dirty paths during staged rebase"), std::string::npos);
    EXPECT_EQ(r.staged(), t.staged);
  }
  {
    SCOPED_TRACE("the new current state cannot be loaded");
    TwoStates t;
    Rebase r;
    r.set_staged(t.staged);
    auto rebased = run(st::rebase_staged_anchor(r.make(t), hash_of(0xEE)));
    ASSERT_FALSE(rebased);
    EXPECT_EQ(r.staged(), t.staged);
  }
  {
    SCOPED_TRACE("the final store fails");
    TwoStates t;
    Rebase r;
    r.set_staged(t.staged);
    r.anchors.records->fail_stores = true;
    auto rebased = run(st::rebase_staged_anchor(r.make(t), t.current));
    ASSERT_FALSE(rebased);
    EXPECT_NE(error_text(rebased).find("Failed to serialize staged anchor"), std::string::npos);
    r.anchors.records->fail_stores = false;
    EXPECT_EQ(r.staged(), t.staged);
  }
}

TEST(LoadAnchorStates, StagedStateOnlyWhenItDiffersFromTheCurrentOne) {
  namespace in = brel_revision::instance;
  const in::Id branch = instance_test::id_of(0x42);
  struct Case {
    const char* name;
    std::function<void(Rebase&, const TwoStates&)> setup;
    bool staged;         // a staged state of its own is expected
    std::string error;   // else the call fails with this text
  };
  const auto staged_key = in::anchor_key("anchor-staged", instance_test::id_of(1)).key;
  const std::vector<Case> cases = {
      {"no staged anchor", [](Rebase&, const TwoStates&) {}, false, ""},
      {"staged equal to current", [](Rebase& r, const TwoStates& t) { r.set_staged(t.current); }, false, ""},
      {"staged of zeros", [](Rebase& r, const TwoStates&) { r.set_staged(st::Hash{}); }, false, ""},
      {"staged differs", [](Rebase& r, const TwoStates& t) { r.set_staged(t.staged); }, true, ""},
      {"staged anchor unreadable",
       [&](Rebase& r, const TwoStates& t) {
         r.set_staged(t.staged);
         r.anchors.records->refuse_load.insert(staged_key);
       },
       false, "failed to load staged anchor"},
      {"staged state unreadable", [](Rebase& r, const TwoStates&) { r.set_staged(hash_of(0xEE)); }, false,
       "state data address not found"},
      {"current anchor unreadable",
       [](Rebase& r, const TwoStates&) { r.anchors.records->fail_loads = true; }, false,
       "Failed to deserialize anchor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStates t;
    Rebase r;
    auto repo = r.anchors.repository();
    ASSERT_TRUE(run(in::store_current_anchor(repo, t.current)));
    ASSERT_TRUE(run(in::store_current_anchor_branch(repo, branch)));
    c.setup(r, t);
    auto states = run(in::load_anchor_states(repo, t.f.repo));
    if (!c.error.empty()) {
      ASSERT_FALSE(states);
      EXPECT_NE(error_text(states).find(c.error), std::string::npos) << error_text(states);
      continue;
    }
    ASSERT_TRUE(states) << error_text(states);
    EXPECT_EQ(states->branch, branch);
    ASSERT_TRUE(states->current);
    EXPECT_EQ(states->current->address(), t.current);
    EXPECT_EQ(states->staged != nullptr, c.staged);
    if (c.staged) {
      EXPECT_EQ(states->staged->address(), t.staged);
    }
  }
}

}  // namespace
}  // namespace staged_state_test_cases
