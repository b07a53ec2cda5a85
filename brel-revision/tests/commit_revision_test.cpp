// The revision commit on a created repository: what it refuses (nothing staged, a branch
// another instance moved, link and layer commits for now), forced commits, the revision
// numbers, and the dirty paths carried over to the next staged state.
#include "brel-revision/commit_revision.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "brel-base/test_support/content.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "brel-revision/state_writer.h"
#include "brel-storage/concurrency.h"
#include "repository_test_util.h"

namespace commit_revision_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace rp = brel_revision::repository;
namespace st = brel_revision::state;
namespace in = brel_revision::instance;
namespace fst = brel_revision::file_stage;
namespace es = brel_error_set;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using F = brel_revision::node::NodeFlags;

struct Events final : cm::RevisionCommitEvents {
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<cm::RevisionReport> reports;
  void begin() override { note("begin"); }
  void end(const cm::CommitCountData&) override { note("end"); }
  void revision(const cm::RevisionReport& r) override {
    note("revision");
    std::lock_guard lock(mutex);
    reports.push_back(r);
  }
  void note(const char* what) {
    std::lock_guard lock(mutex);
    order.emplace_back(what);
  }
};

struct Repo {
  TempDir dir;
  rp::RepositoryRef repository;
  cm::Id branch{};

  Repo() {
    repository = repository_test::create_in_memory(dir.path(), 0xC3, 0xB3);
    branch = run(in::load_current_anchor(instance()))->context;
  }
  brel_revision::immutable::RepositoryRef content() const { return rp::immutable_access(*repository); }
  in::InstanceRepositoryRef instance() const { return rp::instance_access(*repository); }
  void disk(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((dir.path() / path).parent_path());
    write_text(dir.path() / path, text);
  }
  void stage(std::vector<std::string> paths) {
    fst::FileStageRequest request;
    request.repository = repository;
    for (auto& p : paths) request.paths.push_back((dir.path() / p).string());
    request.options.scan = true;
    auto staged = run(fst::stage_files(std::move(request)));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  cm::CommitRequest request(std::string message = "m") {
    cm::CommitRequest r;
    r.message = std::move(message);
    r.repository = repository;
    r.options.identity = "tester";
    r.events = std::make_shared<Events>();
    return r;
  }
  cm::CommitResult<cm::Hash> commit(cm::CommitRequest r) { return run(cm::commit_revision(std::move(r))); }
  cm::Hash current() { return run(in::load_current_anchor(instance()))->hash; }
  std::optional<cm::Hash> staged() { return *run(in::load_staged_anchor(instance())); }
  cm::Hash head() { return *run(brel_revision::branch::load_branch_head(rp::branch_access(*repository), branch)); }
  st::StateRef state(const cm::Hash& h) { return *run(st::State::load(content(), h)); }
};

TEST(CommitRevision, CommitsWhatIsStagedAndMovesTheWorkingCopy) {
  Repo r;
  r.disk("a.txt", "one");
  r.disk("d/b.txt", "two");
  r.stage({"a.txt", "d"});
  auto request = r.request("first");
  auto events = std::static_pointer_cast<Events>(request.events);
  auto committed = r.commit(std::move(request));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(r.current(), *committed);
  EXPECT_EQ(r.head(), *committed);
  EXPECT_EQ(r.staged(), std::nullopt);
  EXPECT_THAT(events->order, testing::ElementsAre("begin", "end", "revision"));
  st::StateRef state = r.state(*committed);
  EXPECT_EQ(state->revision_number(), 1u);
  auto metadata = run(brel_revision::metadata::read_metadata(r.content(), state->metadata_address()));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata->get_text("message"), "first");
  EXPECT_EQ(*metadata->get_text("committed-by"), "tester");
  auto entry = run(st::State::node_entry_at_path(state, r.content(), "d/b.txt"));
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(entry->flags & F::StagedBits, 0);

  r.disk("a.txt", "changed");
  r.stage({"a.txt"});
  auto second = r.commit(r.request("second"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(r.state(*second)->revision_number(), 2u);
  EXPECT_EQ(r.state(*second)->parent(), *committed);
}

TEST(CommitRevision, RefusesWhatItCannotCommit) {
  struct Case {
    const char* name;
    bool stage;
    bool move_head;
    bool link;
    bool layer;
    bool force;
    bool commits;
  };
  const Case cases[] = {
      {"nothing staged", false, false, false, false, false, false},
      {"another instance moved the branch", true, true, false, false, false, false},
      {"forced over a moved branch", true, true, false, false, true, true},
      {"a link", true, false, true, false, false, false},
      {"a layer", true, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    r.disk("a.txt", "one");
    if (c.stage) r.stage({"a.txt"});
    const cm::Hash before = r.current();
    cm::Hash other{};
    other[0] = 0x0E;
    if (c.move_head) {
      ASSERT_TRUE(run(brel_revision::branch::store_branch_head(rp::branch_access(*r.repository), r.branch, r.head(),
                                                               other, false)));
    }
    auto request = r.request();
    if (c.link) request.link = "lnk";
    if (c.layer) request.layer = "lyr";
    request.options.force = c.force;
    auto events = std::static_pointer_cast<Events>(request.events);
    auto committed = r.commit(std::move(request));
    if (c.commits) {
      ASSERT_TRUE(committed) << committed.error().to_string();
      EXPECT_EQ(r.head(), *committed);
      continue;
    }
    ASSERT_FALSE(committed);
    const auto& inner = committed.error().inner;
    if (!c.stage) {
      EXPECT_TRUE(inner.is<es::NothingStaged>()) << committed.error().to_string();
    }
    if (c.move_head) {
      EXPECT_TRUE(inner.is<es::BranchAdvanced>()) << committed.error().to_string();
    }
    if (c.link || c.layer) {
      EXPECT_TRUE(inner.is<es::NotSupported>()) << committed.error().to_string();
    }
    EXPECT_EQ(r.current(), before);
    EXPECT_TRUE(events->reports.empty());
  }
}

TEST(CommitRevision, ForcedWithNothingStagedKeepsTheCurrentRevision) {
  Repo r;
  const cm::Hash before = r.current();
  auto request = r.request();
  request.options.force = true;
  auto events = std::static_pointer_cast<Events>(request.events);
  auto committed = r.commit(std::move(request));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(*committed, before);
  EXPECT_TRUE(events->reports.empty());
}

TEST(CommitRevision, DirtyPathsGoOnToTheNextStagedState) {
  Repo r;
  r.disk("a.txt", "one");
  r.stage({"a.txt"});
  // c.txt appeared in the working copy after staging: an unstaged dirty addition.
  st::StateRef staged = r.state(*r.staged());
  brel_revision::node::Node entry{};
  entry.flags = F::File;
  auto added = run(st::State::add_child(staged, r.content(), 0, "c.txt", entry));
  ASSERT_TRUE(added) << added.error().to_string();
  ASSERT_TRUE(run(st::State::set_dirty_flags(staged, r.content(), *added, F::DirtyAdd, true)));
  auto rewritten = run(st::write_all(staged, r.content()));
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(run(in::store_staged_anchor(r.instance(), *rewritten)));

  std::vector<std::string> marked;
  cm::Hash base{};
  cm::Hash marked_state{};
  auto request = r.request();
  auto content = r.content();
  request.mark_dirty = [&marked, &base, &marked_state, content](
                           std::vector<SharedNodePath> paths,
                           st::StateRef state) -> asio::awaitable<st::StateResult<st::Hash>> {
    for (const auto& p : paths) marked.emplace_back(p.as_str());
    base = state->address();
    auto found = co_await st::State::resolve_path(state, content, "a.txt");
    if (!found) co_return std::unexpected(std::move(found).error());
    auto set = co_await st::State::set_dirty_flags(state, content, static_cast<std::uint32_t>(found->node),
                                                   F::DirtyModify, true);
    if (!set) co_return std::unexpected(std::move(set).error());
    auto written = co_await st::write_all(state, content);
    if (written) marked_state = *written;
    co_return written;
  };
  auto committed = r.commit(std::move(request));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_THAT(marked, testing::ElementsAre("c.txt"));
  EXPECT_EQ(base, *committed);  // marked on top of the new revision
  EXPECT_EQ(r.staged(), marked_state);
  // The unstaged addition did not go into the revision.
  auto gone = run(st::State::resolve_path(r.state(*committed), r.content(), "c.txt"));
  EXPECT_TRUE(!gone || gone->is_none());
}

// A tree several times the content store's memory budget is staged and committed: every
// large file's chunker needs a buffer beyond the first while all of them run at once, and
// none may wait for budget the others hold. The budget is made small by holding most of it.
TEST(CommitRevision, CommitsATreeSeveralTimesTheMemoryBudget) {
  namespace cc = brel_storage::concurrency;
  constexpr std::size_t kLeftPermits = 8 * 1024;  // 8 MiB
  constexpr int kFiles = 32;
  constexpr std::size_t kFileBytes = 2 * 1024 * 1024 + 4097;
  Repo r;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const auto bytes = brel_base::test_support::random_bytes(kFileBytes, static_cast<std::uint32_t>(i + 1));
    const std::string path = "big/f" + std::to_string(i) + ".bin";
    std::filesystem::create_directories((r.dir.path() / path).parent_path());
    std::ofstream(r.dir.path() / path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    paths.push_back(path);
  }
  auto held = cc::global_budget()->try_acquire_now(cc::kBudgetPermits - kLeftPermits);
  ASSERT_TRUE(held) << "the budget is in use";

  auto working = std::async(std::launch::async, [&r, paths] {
    r.stage(paths);
    return r.commit(r.request("big"));
  });
  if (working.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the commit did not end: its file writes wait for each other's budget";
    std::_Exit(1);  // the waiting tasks can never end
  }
  auto committed = working.get();
  held.reset();
  ASSERT_TRUE(committed) << committed.error().to_string();
  auto entry = run(st::State::node_entry_at_path(r.state(*committed), r.content(), "big/f31.bin"));
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(entry->size, kFileBytes);
}

}  // namespace

}  // namespace commit_revision_test_cases
