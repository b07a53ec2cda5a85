// The pieces of the repository status that decide what a host is told: the file report
// built from a change's bits, the synchronisation state, the head-status read, the path
// reduction, and counting (workers, a single file path, filtered paths).
#include "brel-revision/status.h"

#include "brel-revision/tests/branch_test_util.h"
#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/log_capture.h"

namespace status_test_cases {

namespace {

using namespace state_test;
namespace sts = brel_revision::status;
using brel_revision::util::path::SharedNodePath;
using testing::ElementsAre;
using testing::HasSubstr;
using F = node::NodeFlags;

// ---------------------------------------------------------------------------------------
// File reports

struct ReportCase {
  const char* name;
  std::uint16_t kind;
  std::uint16_t bits;
  std::uint16_t node_flags;
  // action, type, staged, merged, conflict, unresolved, automerged, mine, theirs, dirty
  std::uint32_t action;
  std::uint32_t type;
  std::array<bool, 8> flags;
  bool from_path;
};

TEST(StatusFileReport, FlagsActionsAndTypesFromTheChangeRecord) {
  const ReportCase cases[] = {
      {"staged", 0, 0x80, F::File, 0, 1, {1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"merged", 0, 0x2, F::File, 0, 1, {0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"conflict unresolved", 0, 0x6, F::File, 0, 1, {0, 1, 1, 1, 0, 0, 0, 0}, false},
      {"conflict resolved", 0, 0xE, F::File, 0, 1, {0, 1, 1, 0, 0, 0, 0, 0}, false},
      {"automerged", 0, 0x16, F::File, 0, 1, {0, 1, 1, 1, 1, 0, 0, 0}, false},
      {"mine", 0, 0x26, F::File, 0, 1, {0, 1, 1, 1, 0, 1, 0, 0}, false},
      {"theirs", 0, 0x46, F::File, 0, 1, {0, 1, 1, 1, 0, 0, 1, 0}, false},
      {"dirty", 0, 0x100, F::File, 0, 1, {0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"conflict bit alone is no conflict", 0, 0x4, F::File, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"add of a directory", 1, 0x180, 0, 1, 0, {1, 0, 0, 0, 0, 0, 0, 1}, false},
      {"delete of a link", 2, 0, F::Link, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"file and link: file first", 0, 0, F::File | F::Link, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"move carries fromPath", 3, 0x80, F::File, 3, 1, {1, 0, 0, 0, 0, 0, 0, 0}, true},
      {"copy has no fromPath", 4, 0x80, F::File, 4, 1, {1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"kind 5 reads as modify", 5, 0, F::File, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    const sts::FileReport r = sts::file_report("a/b.txt", 7, c.kind, c.bits, c.node_flags, std::string("old.txt"));
    EXPECT_EQ(r.path, "a/b.txt");
    EXPECT_EQ(r.size, 7u);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.type, c.type);
    const std::array<bool, 8> got = {r.flag_staged,        r.flag_merged,        r.flag_conflict,
                                     r.flag_conflict_unresolved, r.flag_conflict_automerged, r.flag_conflict_mine,
                                     r.flag_conflict_theirs, r.flag_dirty};
    EXPECT_EQ(got, c.flags);
    EXPECT_EQ(r.from_path.has_value(), c.from_path);
    if (c.from_path) {
      EXPECT_EQ(*r.from_path, "old.txt");
    }
  }
}

// A diff entry reports the old side for a delete (path, type, and no size) and the old
// side's path as fromPath for a move.
TEST(StatusFileReport, DiffEntrySides) {
  auto side = [](std::string_view path, std::uint32_t id, std::uint16_t flags) {
    st::DiffSide s;
    s.path = SharedNodePath::from_text(path);
    s.node = id;
    s.flags = flags;
    return s;
  };
  st::DiffEntry removed{side("gone", 3, F::Link), side("gone", node::kNoNode, 0), {0x80}, st::DiffKind::Removed};
  const sts::FileReport r = sts::file_report(removed, 0);
  EXPECT_EQ(r.path, "gone");
  EXPECT_EQ(r.action, 2u);
  EXPECT_EQ(r.type, 2u);
  EXPECT_FALSE(r.from_path);

  st::DiffEntry moved{side("from.txt", 4, F::File), side("to.txt", 4, F::File), {0x80}, st::DiffKind::Moved};
  const sts::FileReport m = sts::file_report(moved, 3);
  EXPECT_EQ(m.path, "to.txt");
  EXPECT_EQ(m.action, 3u);
  ASSERT_TRUE(m.from_path);
  EXPECT_EQ(*m.from_path, "from.txt");
}

TEST(StatusCounters, EachActionHasItsCounter) {
  sts::StatusCounters c;
  for (const std::uint32_t action : {0u, 1u, 1u, 2u, 3u, 4u, 5u}) c.count_action(action);
  const sts::SummaryReport s = c.snapshot();
  EXPECT_EQ(s, (sts::SummaryReport{2, 1, 2, 1, 1, 0, 0}));
}

// ---------------------------------------------------------------------------------------
// Synchronisation state

sts::Hash h(std::uint8_t n) {
  sts::Hash x{};
  x[0] = n;
  return x;
}

TEST(StatusSyncState, AheadFlagsAndNames) {
  using HS = sts::HeadStatus;
  struct Case {
    const char* name;
    sts::AheadInput input;
    const char* state;
  };
  const Case cases[] = {
      {"no remote", {h(1), std::nullopt, 5, std::nullopt, {}, HS::Set}, "synchronized"},
      {"equal heads, any numbers", {h(1), h(1), 5, 9, {}, HS::Set}, "synchronized"},
      {"remote latest not loadable", {h(1), h(2), 5, std::nullopt, {}, HS::Set}, "synchronized"},
      {"set, 5 vs 7", {h(1), h(2), 5, 7, {}, HS::Set}, "divergent"},
      {"not set, 5 vs 7", {h(1), h(2), 5, 7, {}, HS::NotSet}, "remote ahead"},
      {"set, 7 vs 5, remote is last sync", {h(1), h(2), 7, 5, h(2), HS::Set}, "local ahead"},
      {"set, 7 vs 5, remote moved since sync", {h(1), h(2), 7, 5, h(3), HS::Set}, "divergent"},
      {"set, equal numbers, other hashes", {h(1), h(2), 6, 6, h(2), HS::Set}, "divergent"},
      {"not set, 7 vs 5", {h(1), h(2), 7, 5, {}, HS::NotSet}, "synchronized"},
      // An unreadable head status claims no local change.
      {"unknown, 7 vs 5, remote moved", {h(1), h(2), 7, 5, h(3), HS::Unknown}, "synchronized"},
      {"unknown, 5 vs 7", {h(1), h(2), 5, 7, {}, HS::Unknown}, "remote ahead"},
      {"unknown, equal numbers", {h(1), h(2), 6, 6, {}, HS::Unknown}, "synchronized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sts::sync_state_name(sts::decide_ahead(c.input)), c.state);
  }
  EXPECT_EQ(sts::sync_state_name({false, false}), "synchronized");
  EXPECT_EQ(sts::sync_state_name({true, false}), "local ahead");
  EXPECT_EQ(sts::sync_state_name({false, true}), "remote ahead");
  EXPECT_EQ(sts::sync_state_name({true, true}), "divergent");
}

// The head-status mark as read: set, not set, and a read failure, which is unknown (and
// logged), never taken as set.
TEST(StatusSyncState, HeadStatusRead) {
  namespace bt = branch_test;
  {
    bt::Fixture f;
    EXPECT_EQ(run(sts::read_head_status(f.repository(), bt::kBranch)), sts::HeadStatus::NotSet);
    f.put(brel_revision::branch::kHeadStatus, bt::hash_of(4));
    EXPECT_EQ(run(sts::read_head_status(f.repository(), bt::kBranch)), sts::HeadStatus::Set);
  }
  bt::Fixture f;
  f.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
  bt::BranchLog log(2, std::string(sts::kLogTarget));
  const sts::HeadStatus read = run(sts::read_head_status(f.repository(), bt::kBranch));
  EXPECT_EQ(read, sts::HeadStatus::Unknown);
  EXPECT_THAT(log.take(), ElementsAre(HasSubstr("Head status of branch")));
  // Local 7 ahead of remote 5, the remote moved since the last sync: only a head status
  // known to be set may make that divergent.
  EXPECT_EQ(sts::sync_state_name(sts::decide_ahead({h(1), h(2), 7, 5, h(3), read})), "synchronized");
}

// ---------------------------------------------------------------------------------------
// Paths

TEST(StatusPaths, ReducedToTheirRoots) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"none", std::nullopt, {""}},
      {"empty list", std::vector<std::string>{}, {""}},
      {"root among others", std::vector<std::string>{"a", "", "b"}, {""}},
      {"nested", std::vector<std::string>{"a/b", "a"}, {"a"}},
      {"duplicates", std::vector<std::string>{"x", "x"}, {"x"}},
      {"siblings sorted", std::vector<std::string>{"b", "a0", "a/c", "a"}, {"a", "a0", "b"}},
      {"a prefix is no parent", std::vector<std::string>{"ab", "a"}, {"a", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<SharedNodePath>> in;
    if (c.in) {
      in.emplace();
      for (const std::string& p : *c.in) in->push_back(SharedNodePath::from_text(p));
    }
    std::vector<std::string> got;
    for (const SharedNodePath& p : sts::reduce_to_roots(in)) got.emplace_back(p.as_str());
    EXPECT_EQ(got, c.out);
  }
}

// ---------------------------------------------------------------------------------------
// Counting

TEST(StatusCount, WorkerCountIsBounded) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {8, 8}, {128, 128}, {256, 128}};
  for (const auto& [processors, workers] : cases) EXPECT_EQ(sts::count_worker_count(processors), workers);
}

// root/
//   a.txt
//   d/        b.txt, e/ (c.txt, f.txt)
//   l         (a link: one directory)
//   g/        (empty)
struct CountTree {
  Tree t;
  CountTree() {
    t.add(1, 0, "a.txt", F::File);
    t.add(2, 0, "d");
    t.add(3, 2, "b.txt", F::File);
    t.add(4, 2, "e");
    t.add(5, 4, "c.txt", F::File);
    t.add(6, 4, "f.txt", F::File);
    t.add(7, 0, "l", F::Link);
    t.add(8, 0, "g");
  }
  sts::CountOutcome count(std::vector<std::string> texts, std::uint64_t processors = 4,
                          std::shared_ptr<const brel_revision::filter::Filter> filter = nullptr) {
    std::vector<SharedNodePath> paths;
    for (const std::string& p : texts) paths.push_back(SharedNodePath::from_text(p));
    auto counted = run(sts::count_paths(paths, t.state, t.f.repo, filter, processors));
    EXPECT_TRUE(counted) << counted.error().to_string();
    return counted ? *counted : sts::CountOutcome{};
  }
};

TEST(StatusCount, TotalsBelowThePaths) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::uint64_t processors;
    sts::CountReport totals;
    std::uint64_t workers;
  };
  const Case cases[] = {
      {"whole tree", {""}, 4, {4, 4}, 4},
      {"whole tree, machine of 256", {""}, 256, {4, 4}, 128},
      {"one directory counts itself", {"d"}, 2, {2, 3}, 2},
      {"a single file path needs no worker", {"a.txt"}, 8, {0, 1}, 0},
      {"a link counts one directory", {"l"}, 8, {1, 0}, 0},
      {"missing path counts nothing", {"nope"}, 8, {0, 0}, 0},
      {"totals add up over paths", {"a.txt", "d/e"}, 1, {1, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountTree tree;
    const sts::CountOutcome got = tree.count(c.paths, c.processors);
    EXPECT_EQ(got.totals, c.totals);
    EXPECT_EQ(got.workers, c.workers);
  }
}

// A subtree that cannot be read fails the count (no partial totals).
TEST(StatusCount, UnreadableNodeFailsTheCount) {
  Tree t;
  t.add(1, 0, "d");
  t.add(2, 0, "e.txt", F::File);
  t.change(1, [](node::Node& n) { n.child = 600; });  // a block that does not exist
  auto counted = run(sts::count_paths({SharedNodePath::root()}, t.state, t.f.repo, nullptr, 4));
  ASSERT_FALSE(counted);
  EXPECT_THAT(error_text(counted), HasSubstr("iterating revision tree children"));
}

}  // namespace

}  // namespace status_test_cases
