// The switch's choice between a branch's local head and the server's latest (one table of
// histories), the bound of its history walk, and the adoption of a branch that only the
// server knows, with its missing parents.
#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brel-revision/branch_switch.h"
#include "branch_world_test_util.h"

namespace branch_switch_target_test_cases {

namespace {

using namespace branch_world_test;
namespace fd = brel_revision::find;

const br::Id kRoot = id_of(0x10);
const br::Id kMain = id_of(0x11);
const br::Id kParent = id_of(0x12);
const br::Id kChild = id_of(0x13);

struct Recorder final : br::SwitchEvents {
  std::vector<br::SwitchReport> begins;
  std::vector<br::SwitchReport> ends;
  void begin(const br::SwitchReport& r) override { begins.push_back(r); }
  void end(const br::SwitchReport& r) override { ends.push_back(r); }
};

// s1 <- s2 <- s3 on the server's line; x2 left s1 on the side; m3 merged x2 into s2.
struct Histories : World {
  br::Hash s1, s2, s3, x2, m3;
  Histories() {
    s1 = state(1, {}, {});
    s2 = state(2, s1, {});
    s3 = state(3, s2, {});
    x2 = state(2, s1, {}, 7);
    m3 = state(3, s2, x2);
  }
  // A stored state; `salt` tells apart states that share number and parents.
  br::Hash state(std::uint64_t number, const br::Hash& parent, const br::Hash& other, std::uint64_t salt = 0) {
    auto s = st::State::create();
    s->set_revision_number(number);
    s->set_parent(parent);
    s->set_other_parent(other);
    s->set_metadata_address(hash_of(static_cast<std::uint8_t>(0xE0 + salt)));
    s->mark_modified();
    return run(st::write_all(s, repository()->content)).value();
  }
  std::shared_ptr<fd::Access> history() {
    auto a = std::make_shared<fd::Access>();
    a->repository_id = kRepository;
    a->content = repository()->content;
    a->branches = repository();
    return a;
  }
  br::TargetChoiceRequest request(bool local_only = false) {
    br::TargetChoiceRequest r;
    r.branches = repository();
    r.history = history();
    r.branch = kMain;
    r.name = "main";
    r.local_only = local_only;
    r.creator = "ann";
    return r;
  }
};

}  // namespace

TEST(SwitchTargetChoice, LocalHeadAgainstTheServersLatest) {
  enum class Server { None, Unknown, Latest };
  struct Row {
    const char* name;
    bool local_only;
    Server server;
    br::Hash Histories::*local;
    br::Hash Histories::*remote;  // with Server::Latest
    std::uint64_t limit;
    bool given_s1;
    // The outcome as {latest_local, latest_remote, target} members and the location.
    br::Hash Histories::*latest_local;
    br::Hash Histories::*latest_remote;  // null: zero
    br::Hash Histories::*target;
    br::SwitchLocation location;
  };
  using H = Histories;
  const auto L = br::SwitchLocation::Local;
  const auto R = br::SwitchLocation::Remote;
  const std::uint64_t big = br::kDefaultSwitchSearchLimit;
  const Row rows[] = {
      {"offline: the server is not asked", true, Server::Latest, &H::s2, &H::s3, big, false, &H::s2, nullptr, &H::s2, L},
      {"no remote: local", false, Server::None, &H::s2, nullptr, big, false, &H::s2, nullptr, &H::s2, L},
      {"server does not know the branch", false, Server::Unknown, &H::s2, nullptr, big, false, &H::s2, nullptr, &H::s2,
       L},
      {"equal revisions: remote", false, Server::Latest, &H::s2, &H::s2, big, false, &H::s2, &H::s2, &H::s2, R},
      {"local ahead", false, Server::Latest, &H::s3, &H::s2, big, false, &H::s3, &H::s2, &H::s3, L},
      {"same number, other revision", false, Server::Latest, &H::x2, &H::s2, big, false, &H::x2, &H::s2, &H::x2, L},
      {"coherent", false, Server::Latest, &H::s1, &H::s3, big, false, &H::s3, &H::s3, &H::s3, R},
      {"second parent counts as found", false, Server::Latest, &H::x2, &H::m3, big, false, &H::m3, &H::m3, &H::m3, R},
      {"side chain: divergent", false, Server::Latest, &H::x2, &H::s3, big, false, &H::x2, &H::s3, &H::x2, L},
      {"a given revision is the target", false, Server::Latest, &H::s1, &H::s3, big, true, &H::s3, &H::s3, &H::s1, R},
      // s3, s2, s1: the third visit finds the local head.
      {"walk within the limit", false, Server::Latest, &H::s1, &H::s3, 3, false, &H::s3, &H::s3, &H::s3, R},
      {"walk cut by the limit: local", false, Server::Latest, &H::s1, &H::s3, 2, false, &H::s1, &H::s3, &H::s1, L},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Histories w;
    w.make_branch(kMain, BranchSpec{"main", "feature", "ann", 1, {}, w.*row.local});
    if (row.server != Server::None) w.with_server();
    if (row.server == Server::Latest) w.server->by_id[kMain] = br::BranchLookup{kMain, w.*row.remote, hash_of(9), false};
    auto request = w.request(row.local_only);
    request.search_limit = row.limit;
    if (row.given_s1) request.given = w.s1;
    auto chosen = run(br::choose_switch_target(request));
    ASSERT_TRUE(chosen) << display(chosen);
    EXPECT_FALSE(chosen->begin_sent);
    const br::SwitchOutcome expected{w.*row.latest_local, row.latest_remote ? w.*row.latest_remote : br::Hash{},
                                     w.*row.target, row.location};
    EXPECT_EQ(chosen->outcome, expected);
    if (row.local_only) {
      EXPECT_EQ(w.server->asked, 0);
    }
  }
}

TEST(SwitchTargetChoice, StatesThatCannotBeLoaded) {
  struct Row {
    const char* name;
    bool remote_missing;
    br::SwitchLocation location;
  };
  const Row rows[] = {
      {"remote latest not held: local", true, br::SwitchLocation::Local},
      {"local head not held: remote", false, br::SwitchLocation::Remote},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Histories w;
    const br::Hash missing = hash_of(0x77);
    const br::Hash local = row.remote_missing ? w.s2 : missing;
    const br::Hash remote = row.remote_missing ? missing : w.s2;
    w.make_branch(kMain, BranchSpec{"main", "feature", "ann", 1, {}, local});
    w.with_server()->by_id[kMain] = br::BranchLookup{kMain, remote, hash_of(9), false};
    auto chosen = run(br::choose_switch_target(w.request()));
    ASSERT_TRUE(chosen) << display(chosen);
    EXPECT_EQ(chosen->outcome.location, row.location);
    EXPECT_EQ(chosen->outcome.latest_remote, remote);
    EXPECT_EQ(chosen->outcome.target, row.remote_missing ? local : remote);
  }
}

TEST(SwitchTargetChoice, WithoutALocalHead) {
  struct Row {
    const char* name;
    bool server;
    bool local_only;
    std::string error;
    std::string newest;
  };
  const Row rows[] = {
      {"known nowhere", true, false, "branch not found: main", ""},
      {"offline", true, true, "branch not found: main", ""},
      {"no remote", false, false, "No remote configured", "Failed to load remote branch latest revision"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Histories w;
    w.make_branch(kMain, BranchSpec{"main"});
    if (row.server) w.with_server();
    auto chosen = run(br::choose_switch_target(w.request(row.local_only)));
    ASSERT_FALSE(chosen);
    EXPECT_THAT(display(chosen), testing::StartsWith(row.error));
    EXPECT_EQ(newest_frame(chosen), row.newest);
  }
}

namespace {

// A branch only the server knows: its block in the content store, its record on the server.
void server_branch(Histories& w, const br::Id& id, const std::string& name, std::vector<br::BranchStackEntry> stack,
                   const br::Hash& latest) {
  md::Metadata block;
  ASSERT_TRUE(br::populate_metadata(block, id, name, "feature", "srv", 5, std::move(stack)));
  const br::Hash hash = run(md::write_metadata(w.repository()->content, block)).value();
  w.server->by_id[id] = br::BranchLookup{id, latest, hash, false};
}

}  // namespace

TEST(SwitchTargetChoice, AServerOnlyBranchIsAdoptedWithItsMissingParents) {
  Histories w;
  w.make_branch(kRoot, BranchSpec{"root", "", "ann", 1, {}, w.s1});
  w.with_server();
  server_branch(w, kParent, "parent", {{w.s1, kRoot}}, w.s2);
  server_branch(w, kChild, "child", {{w.s2, kParent}, {w.s1, kRoot}}, w.s3);
  BranchLog log(2, "brel_revision::repository");
  auto recorder = std::make_shared<Recorder>();
  auto request = w.request();
  request.branch = kChild;
  request.name = "child";
  request.events = recorder;
  auto chosen = run(br::choose_switch_target(request));
  ASSERT_TRUE(chosen) << display(chosen);
  EXPECT_TRUE(chosen->begin_sent);
  EXPECT_EQ(chosen->outcome, (br::SwitchOutcome{w.s3, w.s3, w.s3, br::SwitchLocation::Remote}));
  ASSERT_EQ(recorder->begins.size(), 1u);
  EXPECT_EQ(recorder->begins[0].id, kChild);
  // Oldest first, each with its own line; heads at the server's latest.
  const std::vector<std::string> created = {"Created branch parent at revision " + fd::hash_text(w.s2),
                                            "Created branch child at revision " + fd::hash_text(w.s3)};
  std::vector<std::string> lines;
  for (const auto& line : log.take())
    if (line.starts_with("Created branch")) lines.push_back(line);
  EXPECT_EQ(lines, created);
  EXPECT_EQ(run(br::load_branch_head(w.repository(), kParent)).value(), w.s2);
  EXPECT_EQ(run(br::load_branch_head(w.repository(), kChild)).value(), w.s3);
  EXPECT_EQ(w.mapped("child"), kChild);
  EXPECT_EQ(w.mapped("parent"), kParent);
}

TEST(SwitchTargetChoice, AdoptionFailuresAndDryRun) {
  struct Row {
    const char* name;
    bool parent_on_server;
    bool remote;
    bool dry_run;
    std::string newest;  // empty: success
  };
  const Row rows[] = {
      {"no remote for a missing parent", false, false, false, "Branch not found"},
      {"parent unknown to the server", false, true, false, "Branch not found"},
      {"dry run writes nothing", true, true, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Histories w;
    w.make_branch(kRoot, BranchSpec{"root", "", "ann", 1, {}, w.s1});
    w.with_server();
    if (row.parent_on_server) server_branch(w, kParent, "parent", {{w.s1, kRoot}}, w.s2);
    server_branch(w, kChild, "child", {{w.s2, kParent}}, w.s3);
    const br::BranchLookup info = w.server->by_id[kChild];
    if (!row.remote) w.server = nullptr;
    auto adopted = run(br::adopt_remote_branch(w.repository(), info, "ann", row.dry_run));
    if (row.newest.empty()) {
      ASSERT_TRUE(adopted) << display(adopted);
    } else {
      ASSERT_FALSE(adopted);
      EXPECT_EQ(newest_frame(adopted), row.newest);
    }
    // Nothing of either branch was written.
    EXPECT_FALSE(w.record(br::kMetadata, kChild));
    EXPECT_FALSE(w.record(br::kHead, kChild));
    EXPECT_FALSE(w.record(br::kMetadata, kParent));
    EXPECT_FALSE(w.record(br::kHead, kParent));
    EXPECT_EQ(w.mapped("child"), std::nullopt);
  }
}

}  // namespace branch_switch_target_test_cases
