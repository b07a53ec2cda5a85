// The branch switch on a created repository: there and back between two branches (working
// tree, anchors, events), and the refusals, each of which leaves the working tree, the
// branch heads and the anchors as they were; a dry run changes nothing either.
#include "brel-revision/branch_switch.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch.h"
#include "brel-revision/branch_create.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/commit_revision.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "repository_test_util.h"

namespace branch_switch_test_cases {

namespace {

namespace br = brel_revision::branch;
namespace cm = brel_revision::commit;
namespace rp = brel_revision::repository;
namespace in = brel_revision::instance;
namespace fst = brel_revision::file_stage;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

struct Recorder final : br::SwitchEvents {
  std::vector<br::SwitchReport> begins;
  std::vector<br::SwitchReport> ends;
  void begin(const br::SwitchReport& r) override { begins.push_back(r); }
  void end(const br::SwitchReport& r) override { ends.push_back(r); }
};

// main at revision one ("a.txt" = "one"), then "feature" made from it at revision two
// ("a.txt" = "two", "b.txt" added); the instance stands on feature.
struct Road {
  TempDir dir;
  rp::RepositoryRef repository;
  br::Id main{};
  br::Id feature{};
  br::Hash one{};
  br::Hash two{};

  Road() {
    repository = repository_test::create_in_memory(dir.path(), 0xC4, 0xB4);
    main = anchor().context;
    disk("a.txt", "one");
    one = commit({"a.txt"});
    br::CreateRequest create;
    create.repository = branches();
    create.instance = instance();
    create.name = "feature";
    create.creator = "tester";
    auto made = run(br::create(std::move(create)));
    EXPECT_TRUE(made) << made.error().to_string();
    feature = *made;
    disk("a.txt", "two");
    disk("b.txt", "new");
    two = commit({"a.txt", "b.txt"});
  }
  in::InstanceRepositoryRef instance() const { return rp::instance_access(*repository); }
  br::RepositoryRef branches() const { return rp::branch_access(*repository); }
  in::Address anchor() { return run(in::load_current_anchor(instance())).value(); }
  br::Hash head(const br::Id& id) { return run(br::load_branch_head(branches(), id)).value(); }
  void disk(const std::string& path, const std::string& text) { write_text(dir.path() / path, text); }
  std::string on_disk(const std::string& path) {
    if (!std::filesystem::exists(dir.path() / path)) return "<none>";
    return read_text(dir.path() / path);
  }
  void stage(std::vector<std::string> paths) {
    fst::FileStageRequest request;
    request.repository = repository;
    for (auto& p : paths) request.paths.push_back((dir.path() / p).string());
    request.options.scan = true;
    auto staged = run(fst::stage_files(std::move(request)));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  br::Hash commit(std::vector<std::string> paths) {
    stage(std::move(paths));
    cm::CommitRequest r;
    r.message = "m";
    r.repository = repository;
    r.options.identity = "tester";
    auto committed = run(cm::commit_revision(std::move(r)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : br::Hash{};
  }
  br::SwitchResult<br::SwitchReport> switch_to(std::string branch, std::shared_ptr<Recorder> events = nullptr,
                                               std::optional<std::string> revision = std::nullopt,
                                               br::SwitchOptions options = {}) {
    br::SwitchRequest request;
    request.repository = repository;
    request.branch = std::move(branch);
    request.revision = std::move(revision);
    request.options = std::move(options);
    request.events = std::move(events);
    return run(br::switch_branch(std::move(request)));
  }
};

}  // namespace

TEST(BranchSwitch, ThereAndBack) {
  Road r;
  ASSERT_EQ(r.anchor().context, r.feature);
  auto events = std::make_shared<Recorder>();
  auto switched = r.switch_to(br::id_text(r.main), events);
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(r.on_disk("a.txt"), "one");
  EXPECT_EQ(r.on_disk("b.txt"), "<none>");
  EXPECT_EQ(r.anchor().context, r.main);
  EXPECT_EQ(r.anchor().hash, r.one);
  EXPECT_EQ(r.head(r.main), r.one);
  const br::SwitchOutcome expected{r.one, br::Hash{}, r.one, br::SwitchLocation::Local};
  ASSERT_EQ(events->begins.size(), 1u);
  ASSERT_EQ(events->ends.size(), 1u);
  EXPECT_EQ(events->begins[0].outcome, expected);
  EXPECT_EQ(events->ends[0].outcome, expected);
  EXPECT_EQ(events->begins[0].name, "main");
  EXPECT_EQ(events->ends[0].id, r.main);

  // By name, and in any letter case.
  switched = r.switch_to("FEATURE");
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(switched->name, "feature");
  EXPECT_EQ(r.on_disk("a.txt"), "two");
  EXPECT_EQ(r.on_disk("b.txt"), "new");
  EXPECT_EQ(r.anchor().context, r.feature);
  EXPECT_EQ(r.anchor().hash, r.two);
}

TEST(BranchSwitch, GivenRevisions) {
  struct Row {
    const char* name;
    bool to_main;
    br::Hash Road::*revision;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"a revision of the branch", false, &Road::two, ""},
      {"the branch point of the branch", false, &Road::one, ""},
      {"a revision of another branch", true, &Road::two, "Given revision is not on the target branch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Road r;
    const std::string text = brel_revision::find::hash_text(r.*row.revision);
    auto switched = r.switch_to(row.to_main ? "main" : "feature", nullptr, text);
    if (row.error.empty()) {
      ASSERT_TRUE(switched) << switched.error().to_string();
      EXPECT_EQ(r.anchor().hash, r.*row.revision);
      EXPECT_EQ(switched->outcome.target, r.*row.revision);
    } else {
      ASSERT_FALSE(switched);
      EXPECT_THAT(switched.error().to_string(), testing::HasSubstr(row.error));
    }
  }
}

// Every refusal, and a dry run, leaves the working tree, both heads and the anchors alone.
TEST(BranchSwitch, RefusalsAndDryRunWriteNothing) {
  enum class Setup { None, Staged, NameTaken };
  struct Row {
    const char* name;
    Setup setup;
    bool dry_run;
    std::string error;  // empty: success
  };
  const Row rows[] = {
      {"staged change", Setup::Staged, false, "invalid arguments: Unable to switch branch when there is a staged state"},
      {"name held by another branch", Setup::NameTaken, false, "Given branch's name is already used by another branch"},
      {"dry run", Setup::None, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Road r;
    if (row.setup == Setup::Staged) {
      r.disk("c.txt", "staged");
      r.stage({"c.txt"});
    }
    if (row.setup == Setup::NameTaken) {
      ASSERT_TRUE(run(br::store_name_to_id(r.branches(), "main", r.feature)));
    }
    const auto anchor = r.anchor();
    const auto staged = run(in::load_staged_anchor(r.instance())).value();
    const br::Hash main_head = r.head(r.main);
    const br::Hash feature_head = r.head(r.feature);
    auto events = std::make_shared<Recorder>();
    br::SwitchOptions options;
    options.dry_run = row.dry_run;
    auto switched = r.switch_to(br::id_text(r.main), events, std::nullopt, options);
    if (row.error.empty()) {
      ASSERT_TRUE(switched) << switched.error().to_string();
      EXPECT_EQ(events->begins.size(), 1u);
      EXPECT_EQ(events->ends.size(), 1u);
    } else {
      ASSERT_FALSE(switched);
      EXPECT_THAT(switched.error().to_string(), testing::HasSubstr(row.error));
      EXPECT_TRUE(events->ends.empty());
    }
    EXPECT_EQ(r.on_disk("a.txt"), "two");
    EXPECT_EQ(r.on_disk("b.txt"), "new");
    EXPECT_EQ(r.anchor(), anchor);
    EXPECT_EQ(run(in::load_staged_anchor(r.instance())).value(), staged);
    EXPECT_EQ(r.head(r.main), main_head);
    EXPECT_EQ(r.head(r.feature), feature_head);
  }
}

TEST(BranchSwitch, ForceTakesAHeldNameOver) {
  Road r;
  ASSERT_TRUE(run(br::store_name_to_id(r.branches(), "main", r.feature)));
  br::SwitchOptions options;
  options.force = true;
  auto switched = r.switch_to(br::id_text(r.main), nullptr, std::nullopt, options);
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(run(br::resolve_branch_name(r.branches(), "main")).value(), r.main);
}

// Another working instance on the target branch is told of once: by the switch, after it
// stored the branch head; the sync it runs does not report it a second time.
TEST(BranchSwitch, OtherInstancesOnTheTargetAreReportedOnce) {
  struct SyncCount final : brel_revision::sync::SyncEvents {
    int reports = 0;
    void branch_multiple_instance(const br::Id&, const std::vector<br::Id>&, const std::vector<std::string>&) override {
      ++reports;
    }
  };
  struct SinkCount final : in::InstanceEventSink {
    int reports = 0;
    std::vector<std::string> paths;
    void repository_instance(const br::Id&, std::string_view, std::string_view, const br::Id&, const br::Hash&,
                             std::uint8_t) override {}
    void branch_multiple_instance(const br::Id&, const std::vector<br::Id>&,
                                  const std::vector<std::string>& p) override {
      ++reports;
      paths = p;
    }
  };
  Road r;
  const br::Id other{0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // A live working copy: its dot directory names the instance.
  TempDir copy;
  std::filesystem::create_directories(copy.path() / ".brel");
  write_text(copy.path() / ".brel" / "instance", std::string(other.begin(), other.end()));
  ASSERT_TRUE(run(in::register_instance(r.instance(), copy.path().string(), other)));
  auto elsewhere = std::make_shared<in::InstanceRepository>(*r.instance());
  elsewhere->instance = other;
  ASSERT_TRUE(run(in::store_current_anchor_branch(elsewhere, r.main)));

  auto sync_events = std::make_shared<SyncCount>();
  auto sink = std::make_shared<SinkCount>();
  br::SwitchRequest request;
  request.repository = r.repository;
  request.branch = br::id_text(r.main);
  request.sync_events = sync_events;
  request.instance_events = sink;
  auto switched = run(br::switch_branch(std::move(request)));
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(r.on_disk("a.txt"), "one");
  EXPECT_EQ(sync_events->reports + sink->reports, 1);
  EXPECT_EQ(sink->paths.size(), 1u);
}

}  // namespace branch_switch_test_cases
