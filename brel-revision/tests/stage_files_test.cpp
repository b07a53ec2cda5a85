// The file-stage run and the stage move on a created repository: progress reports, the
// staged anchor, dry runs, the shared ancestors of the targets, and moves that keep the
// node.
#include "brel-revision/stage_files.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/instance_states.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "repository_test_util.h"

namespace stage_files_test_cases {

namespace {

namespace rp = brel_revision::repository;
namespace sg = brel_revision::stage;
namespace fst = brel_revision::file_stage;
namespace st = brel_revision::state;
namespace stdfs = std::filesystem;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using testing::ElementsAre;
using F = brel_revision::node::NodeFlags;

struct Recorded : sg::StageEvents {
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<sg::StageCountData> progress_counts;
  std::optional<sg::StageCountData> end_count;
  std::vector<sg::Hash> revisions;
  void begin(std::uint64_t) override { note("begin"); }
  void file(const sg::StageFileEvent&) override { note("file"); }
  void progress(const sg::StageCountData& c) override {
    std::lock_guard lock(mutex);
    order.emplace_back("progress");
    progress_counts.push_back(c);
  }
  void end(const sg::StageCountData& c) override {
    std::lock_guard lock(mutex);
    order.emplace_back("end");
    end_count = c;
  }
  void revision(const sg::Id&, const sg::Hash& r) override {
    std::lock_guard lock(mutex);
    order.emplace_back("revision");
    revisions.push_back(r);
  }
  void note(const char* what) {
    std::lock_guard lock(mutex);
    order.emplace_back(what);
  }
};

struct Repo {
  TempDir dir;
  rp::RepositoryRef repository;

  Repo() {
    repository = repository_test::create_in_memory(dir.path(), 0x53, 0xB0);
  }
  void disk(const std::string& path, const std::string& content) {
    stdfs::create_directories((dir.path() / path).parent_path());
    write_text(dir.path() / path, content);
  }
  sg::StageResult<sg::Hash> stage(std::vector<std::string> paths, const std::shared_ptr<Recorded>& events,
                                  bool dry_run = false, std::chrono::milliseconds interval = std::chrono::milliseconds(500)) {
    fst::FileStageRequest request;
    request.repository = repository;
    for (auto& p : paths) request.paths.push_back((dir.path() / p).string());
    request.options.scan = true;
    request.events = events;
    request.dry_run = dry_run;
    request.progress_interval = interval;
    return run(fst::stage_files(std::move(request)));
  }
  std::optional<sg::Hash> staged_anchor() {
    auto loaded = run(brel_revision::instance::load_staged_anchor(rp::instance_access(*repository)));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }
  st::StateRef staged_state() {
    auto states = run(brel_revision::instance::load_anchor_states(rp::instance_access(*repository),
                                                                  rp::immutable_access(*repository)));
    EXPECT_TRUE(states);
    return states->staged ? states->staged : states->current;
  }
  std::uint32_t node_of(const std::string& path) {
    auto found = run(st::State::resolve_path(staged_state(), rp::immutable_access(*repository), path));
    EXPECT_TRUE(found) << path;
    return found ? static_cast<std::uint32_t>(found->node) : 0xFFFFFFFF;
  }
};

TEST(StageFiles, SharedAncestorsOfTheTargets) {
  auto paths = [](std::vector<std::string> texts) {
    std::vector<SharedNodePath> out;
    for (const auto& t : texts) out.push_back(SharedNodePath::from_text(t));
    return out;
  };
  EXPECT_THAT(fst::shared_directories(paths({"a/b/c.txt", "a/b/d.txt", "a/e.txt"})),
              ElementsAre(fst::SharedDirectory{"a", 1}, fst::SharedDirectory{"a/b", 2}));
  EXPECT_TRUE(fst::shared_directories(paths({"a.txt"})).empty());
  EXPECT_TRUE(fst::shared_directories(paths({"a/x.txt", "b/y.txt"})).empty());
  // A target that is itself a directory of another's path is never its own ancestor.
  EXPECT_THAT(fst::shared_directories(paths({"a/b", "a/b2"})), ElementsAre(fst::SharedDirectory{"a", 1}));
}

TEST(StageFiles, StagingStoresTheAnchorAndAnUnchangedTreeWritesNothing) {
  Repo r;
  r.disk("a.txt", "one");
  r.disk("d/b.txt", "two");
  auto events = std::make_shared<Recorded>();
  auto staged = r.stage({"a.txt", "d"}, events);
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_EQ(events->revisions.size(), 1u);
  EXPECT_EQ(r.staged_anchor(), *staged);
  EXPECT_EQ(events->order.front(), "begin");
  EXPECT_EQ(events->order.back(), "revision");
  ASSERT_TRUE(events->end_count);
  EXPECT_EQ(events->end_count->total, 3u);

  auto again = std::make_shared<Recorded>();
  auto restaged = r.stage({"a.txt", "d"}, again);
  ASSERT_TRUE(restaged);
  EXPECT_EQ(*restaged, *staged);
  EXPECT_EQ(again->end_count->total, 0u);
  EXPECT_TRUE(again->revisions.empty());
}

TEST(StageFiles, DryRunWritesTheStateButLeavesTheAnchor) {
  Repo r;
  r.disk("a.txt", "one");
  auto events = std::make_shared<Recorded>();
  auto staged = r.stage({"a.txt"}, events, true);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(events->revisions.size(), 1u);
  EXPECT_FALSE(r.staged_anchor());
}

TEST(StageFiles, ProgressCountsNeverGoBack) {
  Repo r;
  for (int i = 0; i < 400; ++i) r.disk(fmt::format("d{}/f{}.txt", i % 20, i), "x");
  auto events = std::make_shared<Recorded>();
  auto staged = r.stage({""}, events, false, std::chrono::milliseconds(1));
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_FALSE(events->progress_counts.empty());
  std::uint64_t last = 0;
  for (const auto& c : events->progress_counts) {
    EXPECT_EQ(c.total, c.directory_modify + c.directory_add + c.directory_delete + c.directory_move +
                           c.file_modify + c.file_add + c.file_delete + c.file_move);
    EXPECT_GE(c.total, last);
    last = c.total;
  }
  EXPECT_EQ(events->end_count->file_add, 400u);
  // Progress comes between begin and end.
  const auto end_at = std::find(events->order.begin(), events->order.end(), "end");
  EXPECT_EQ(std::find(end_at, events->order.end(), "progress"), events->order.end());
}

TEST(StageMove, TheNodeKeepsItsIdAndItsAddedState) {
  Repo r;
  r.disk("a.txt", "one");
  r.disk("sub/keep.txt", "two");
  ASSERT_TRUE(r.stage({""}, std::make_shared<Recorded>()));
  const std::uint32_t id = r.node_of("a.txt");

  auto move = [&](std::string from, std::string to) {
    fst::StageMoveRequest request;
    request.repository = r.repository;
    request.from_path = (r.dir.path() / from).string();
    request.to_path = (r.dir.path() / to).string();
    request.events = std::make_shared<Recorded>();
    return run(fst::stage_move(std::move(request)));
  };
  auto itself = move("a.txt", "a.txt");
  ASSERT_FALSE(itself);
  EXPECT_THAT(itself.error().to_string(), testing::HasSubstr("Cannot move a path to itself"));

  stdfs::rename(r.dir.path() / "a.txt", r.dir.path() / "sub/b.txt");
  auto moved = move("a.txt", "sub/b.txt");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(r.node_of("sub/b.txt"), id);
  auto entry = run(st::State::node(r.staged_state(), rp::immutable_access(*r.repository), id));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->flags & F::StagedBits, F::StagedAdd);
  EXPECT_FALSE(run(st::State::resolve_path(r.staged_state(), rp::immutable_access(*r.repository), "a.txt")));

  // Only the letter case changes: allowed, the node is renamed in place.
  stdfs::rename(r.dir.path() / "sub/b.txt", r.dir.path() / "sub/B.txt");
  auto cased = move("sub/b.txt", "sub/B.txt");
  ASSERT_TRUE(cased) << cased.error().to_string();
  EXPECT_EQ(*run(st::State::node_name_owned(r.staged_state(), rp::immutable_access(*r.repository), id)), "B.txt");
}

}  // namespace

}  // namespace stage_files_test_cases
