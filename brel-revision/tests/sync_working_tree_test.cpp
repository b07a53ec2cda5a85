// The revision sync on a created repository: moving the working tree to a named revision
// and back, the refusals (a staged state, nothing to sync to), the early end, the dry run,
// what the target event reports of the server, and the cases where the local head must
// not be given up (an unreadable head status, a diverged history, a failed history search).
#include "brel-revision/sync.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch_create.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/commit_revision.h"
#include "brel-revision/immutable.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "brel-revision/state_object.h"
#include "find_test_util.h"
#include "repository_test_util.h"

namespace sync_working_tree_test_cases {

namespace {

namespace sy = brel_revision::sync;
namespace cm = brel_revision::commit;
namespace rp = brel_revision::repository;
namespace st = brel_revision::state;
namespace in = brel_revision::instance;
namespace br = brel_revision::branch;
namespace fst = brel_revision::file_stage;
namespace es = brel_error_set;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using sy::Hash;
using sy::Id;
using testing::HasSubstr;

constexpr int kTarget = 178, kFile = 179, kProgress = 180, kRevision = 181;

struct Events final : sy::SyncEvents {
  std::mutex mutex;
  std::vector<int> kinds;
  std::vector<sy::SyncTargetEvent> targets;
  std::vector<sy::SyncRevisionEvent> revisions;
  std::vector<std::tuple<Id, std::vector<Id>, std::vector<std::string>>> others;
  void branch_multiple_instance(const Id& branch, const std::vector<Id>& instances,
                                const std::vector<std::string>& paths) override {
    note(12);
    std::lock_guard lock(mutex);
    others.emplace_back(branch, instances, paths);
  }
  void sync_file(const brel_revision::realize::SyncFileEvent&) override { note(kFile); }
  void sync_progress(const brel_revision::realize::SyncProgressData&) override { note(kProgress); }
  void sync_target(const sy::SyncTargetEvent& e) override {
    note(kTarget);
    std::lock_guard lock(mutex);
    targets.push_back(e);
  }
  void sync_revision(const sy::SyncRevisionEvent& e) override {
    note(kRevision);
    std::lock_guard lock(mutex);
    revisions.push_back(e);
  }
  void note(int kind) {
    std::lock_guard lock(mutex);
    kinds.push_back(kind);
  }
  // The kinds without the realization's (179, 180).
  std::vector<int> own() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (int k : kinds)
      if (k != kFile && k != kProgress) out.push_back(k);
    return out;
  }
};

class FakeConnection final : public rp::Connection {
 public:
  std::string remote_url() const override { return "https://example.test/sync"; }
  std::string identity() const override { return "tester"; }
};

// The server's branch answers: the latest revision of every branch it knows.
class FakeBranches final : public br::BranchRemote {
 public:
  Hash latest{};
  asio::awaitable<br::Result<br::BranchLookup>> fetch_branch_info(Id, Id branch) override {
    br::BranchLookup lookup;
    lookup.id = branch;
    lookup.latest = latest;
    co_return lookup;
  }
  asio::awaitable<br::Result<br::BranchLookup>> branch_by_name(Id, std::string name) override {
    co_return es::fail<es::BranchError>(es::BranchNotFound{std::move(name)});
  }
};

// A mutable store whose loads of the listed keys fail.
class FailingLoads final : public brel_storage::MutableStore {
 public:
  FailingLoads(brel_storage::MutableStoreRef inner, std::set<brel_storage::MutableKey> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}
  asio::awaitable<brel_storage::MutableResult<std::optional<brel_storage::MutableValue>>> load(
      brel_storage::MutablePartition partition, brel_storage::MutableKey key, uint32_t key_class) override {
    if (failing_.contains(key)) co_return es::fail<es::StorageError>(es::Disconnected{});
    co_return co_await inner_->load(partition, key, key_class);
  }
  asio::awaitable<brel_storage::MutableResult<void>> store(brel_storage::MutablePartition partition,
                                                           brel_storage::MutableKey key,
                                                           brel_storage::MutableValue value,
                                                           uint32_t key_class) override {
    co_return co_await inner_->store(partition, key, value, key_class);
  }
  asio::awaitable<brel_storage::MutableResult<brel_storage::MutableValue>> compare_and_swap(
      brel_storage::MutablePartition partition, brel_storage::MutableKey key, brel_storage::MutableValue expected,
      brel_storage::MutableValue new_value, uint32_t key_class) override {
    co_return co_await inner_->compare_and_swap(partition, key, expected, new_value, key_class);
  }
  brel_storage::MutableListReceiver list(brel_storage::MutablePartition partition, uint32_t key_class) override {
    return inner_->list(partition, key_class);
  }
  asio::awaitable<brel_storage::MutableResult<void>> flush(bool through_temp) override {
    co_return co_await inner_->flush(through_temp);
  }

 private:
  brel_storage::MutableStoreRef inner_;
  std::set<brel_storage::MutableKey> failing_;
};

struct Repo {
  TempDir dir;
  rp::RepositoryRef repository;
  Id branch{};
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<FakeBranches> server;  // set by connect()

  Repo() {
    repository = repository_test::create_in_memory(dir.path(), 0xC5, 0xB5);
    branch = run(in::load_current_anchor(instance()))->context;
  }
  brel_revision::immutable::RepositoryRef content() const { return rp::immutable_access(*repository); }
  in::InstanceRepositoryRef instance() const { return rp::instance_access(*repository); }
  br::RepositoryRef branches() const { return rp::branch_access(*repository); }

  void disk(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((dir.path() / path).parent_path());
    write_text(dir.path() / path, text);
  }
  bool exists(const std::string& path) { return std::filesystem::exists(dir.path() / path); }
  std::string text(const std::string& path) { return read_text(dir.path() / path); }
  void stage(std::vector<std::string> paths) {
    fst::FileStageRequest request;
    request.repository = repository;
    for (auto& p : paths) request.paths.push_back((dir.path() / p).string());
    request.options.scan = true;
    auto staged = run(fst::stage_files(std::move(request)));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  // Writes, stages and commits the files; the new revision.
  Hash commit(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    for (const auto& [path, text] : files) {
      disk(path, text);
      paths.push_back(path);
    }
    stage(paths);
    cm::CommitRequest r;
    r.message = "m";
    r.repository = repository;
    r.options.identity = "tester";
    auto committed = run(cm::commit_revision(std::move(r)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : Hash{};
  }
  // A revision state straight into the content store: no tree, this number and parent.
  Hash bare_revision(std::uint64_t number, const Hash& parent, std::uint8_t salt) {
    auto bytes = find_test::record_bytes(number, parent, salt);
    auto store = content();
    auto written = run(brel_revision::immutable::write_content(st::item_write_options(*store, true, true), store,
                                                               brel_storage::Bytes::copy_of(bytes), {}));
    EXPECT_TRUE(written);
    return find_test::hash_of_bytes(bytes);
  }
  // The repository reaches a server that reports `latest` for every branch.
  void connect(const Hash& latest) {
    server = std::make_shared<FakeBranches>();
    server->latest = latest;
    repository = rp::with_remote_state(repository, repository->filter,
                                       rp::ConnectionOutcome(std::make_shared<FakeConnection>()));
  }

  Hash current() { return run(in::load_current_anchor(instance()))->hash; }
  Hash head() { return *run(br::load_branch_head(branches(), branch)); }
  std::optional<Hash> staged() { return *run(in::load_staged_anchor(instance())); }

  sy::SyncRequest request(std::optional<Hash> revision = std::nullopt) {
    sy::SyncRequest r;
    if (revision) r.revision = brel_revision::find::hash_text(*revision);
    r.repository = repository;
    r.events = events;
    r.branch_remote = server;
    return r;
  }
  sy::SyncResult<sy::SyncOutcome> sync(sy::SyncRequest r) { return run(sy::sync_working_tree(std::move(r))); }
};

// Two revisions: a.txt "one"; then a.txt "two" and b.txt added.
struct TwoRevisions : Repo {
  Hash first = commit({{"a.txt", "one"}});
  Hash second = commit({{"a.txt", "two"}, {"d/b.txt", "bee"}});
};

std::string all_text(const es::Traced<es::SyncError>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations) {
    if (l.context) out += fmt::format(" | {}", l.context.view());
  }
  return out;
}

// To an older revision by its hash, then back to the branch's latest: the working tree,
// the current anchor and the events follow; the branch head stays where it is.
TEST(SyncWorkingTree, MovesToANamedRevisionAndBackToTheLatest) {
  TwoRevisions r;
  auto back = r.sync(r.request(r.first));
  ASSERT_TRUE(back) << all_text(back.error());
  EXPECT_EQ(*back, (sy::SyncOutcome{r.first, r.branch, true}));
  EXPECT_EQ(r.text("a.txt"), "one");
  EXPECT_FALSE(r.exists("d/b.txt"));
  EXPECT_EQ(r.current(), r.first);
  EXPECT_EQ(r.head(), r.second);
  EXPECT_THAT(r.events->own(), testing::ElementsAre(kTarget, kRevision));
  EXPECT_THAT(r.events->kinds, testing::Contains(kFile));
  ASSERT_EQ(r.events->targets.size(), 1u);
  const sy::SyncTargetEvent& target = r.events->targets[0];
  EXPECT_EQ(target.repository, r.repository->repository_id);
  EXPECT_EQ(target.branch, r.branch);
  EXPECT_EQ(target.source_revision, r.second);
  EXPECT_EQ(target.source_revision_number, 2u);
  EXPECT_EQ(target.target_revision, r.first);
  EXPECT_EQ(target.target_revision_number, 1u);
  EXPECT_FALSE(target.is_latest);
  EXPECT_TRUE(target.local);
  EXPECT_FALSE(target.remote_available);
  EXPECT_EQ(target.remote, "");
  EXPECT_EQ(r.events->revisions, (std::vector<sy::SyncRevisionEvent>{{r.branch, r.first, 1, false, false}}));

  auto forward = r.sync(r.request());
  ASSERT_TRUE(forward) << all_text(forward.error());
  EXPECT_EQ(r.text("a.txt"), "two");
  EXPECT_EQ(r.text("d/b.txt"), "bee");
  EXPECT_EQ(r.current(), r.second);
  EXPECT_EQ(r.head(), r.second);
  ASSERT_EQ(r.events->targets.size(), 2u);
  EXPECT_TRUE(r.events->targets[1].is_latest);
  EXPECT_EQ(r.events->revisions.back(), (sy::SyncRevisionEvent{r.branch, r.second, 2, false, false}));
}

// A staged state stops the sync before anything is reported or written, unless the call
// allows it (reset) or forces; then its dirty marks are handed to the marker for the new
// revision. Without a marker they could not follow, and nothing is written either.
TEST(SyncWorkingTree, StagedStateStopsTheSyncUnlessAllowed) {
  struct Case {
    const char* name;
    bool allow_staged;
    bool force;
    bool marker;
    int code;  // 0 success, else the refusal's error code
    const char* text;
  };
  const Case cases[] = {
      {"plain", false, false, true, 3, "invalid arguments: Unable to sync when there is a staged state"},
      {"allow staged", true, false, true, 0, ""},
      {"force", false, true, true, 0, ""},
      {"allow staged without a marker", true, false, false, 9,
       "Operation not supported: moving a staged state with dirty paths to another revision"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TwoRevisions r;
    r.disk("new.txt", "staged");
    r.stage({"new.txt"});
    const auto staged = r.staged();
    ASSERT_TRUE(staged.has_value());
    auto request = r.request(r.first);
    request.allow_staged = k.allow_staged;
    request.options.force = k.force;
    std::vector<std::string> marked;
    Hash marked_on{};
    if (k.marker) {
      request.mark_dirty = [&marked, &marked_on](std::vector<brel_revision::util::path::SharedNodePath> paths,
                                                 st::StateRef state) -> asio::awaitable<st::StateResult<Hash>> {
        for (const auto& p : paths) marked.emplace_back(p.as_str());
        marked_on = state->address();
        co_return state->address();
      };
    }
    auto done = r.sync(std::move(request));
    if (k.code == 0) {
      ASSERT_TRUE(done) << all_text(done.error());
      EXPECT_EQ(r.current(), r.first);
      EXPECT_THAT(marked, testing::ElementsAre("new.txt"));
      EXPECT_EQ(marked_on, r.first);
      EXPECT_EQ(r.staged(), std::nullopt);  // the marker added nothing to the new revision
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), k.code);
    EXPECT_EQ(done.error().to_string(), k.text);
    EXPECT_THAT(r.events->kinds, testing::IsEmpty());
    EXPECT_EQ(r.current(), r.second);
    EXPECT_EQ(r.staged(), staged);
    EXPECT_EQ(r.text("a.txt"), "two");
  }
}

// A staged state that cannot follow the instance onto the target (its dirty marks fail to
// be applied) stops the sync before anything moves: the working tree and both anchors stay.
TEST(SyncWorkingTree, AFailedStagedRebaseLeavesBothAnchors) {
  TwoRevisions r;
  r.disk("new.txt", "staged");
  r.stage({"new.txt"});
  const auto staged = r.staged();
  ASSERT_TRUE(staged.has_value());
  auto request = r.request(r.first);
  request.allow_staged = true;
  request.mark_dirty = [](std::vector<brel_revision::util::path::SharedNodePath>,
                          st::StateRef) -> asio::awaitable<st::StateResult<Hash>> {
    co_return es::fail_message("marker broke");
  };
  auto done = r.sync(std::move(request));
  ASSERT_FALSE(done);
  EXPECT_THAT(all_text(done.error()), HasSubstr("Failed to rebase staged anchor"));
  EXPECT_EQ(r.current(), r.second);
  EXPECT_EQ(r.staged(), staged);
  EXPECT_EQ(r.text("a.txt"), "two");
  EXPECT_EQ(r.text("d/b.txt"), "bee");
}

// A staged anchor that cannot be read is not "nothing staged": the sync stops.
TEST(SyncWorkingTree, UnreadableStagedAnchorStopsTheSync) {
  TwoRevisions r;
  // Without its dot directory the handle cannot fall back to the older anchor files, so
  // the absent staged record cannot be read.
  auto copy = std::make_shared<rp::Repository>(*r.repository);
  copy->context.reset();
  r.repository = copy;
  auto done = r.sync(r.request(r.first));
  ASSERT_FALSE(done);
  EXPECT_THAT(all_text(done.error()), HasSubstr("Failed to deserialize staged state"));
  EXPECT_THAT(r.events->kinds, testing::IsEmpty());
  EXPECT_EQ(r.current(), r.second);
}

// Neither a local head nor a server latest: NoRemote, and nothing is reported.
TEST(SyncWorkingTree, NothingToSyncToIsNoRemote) {
  Repo r;
  auto done = r.sync(r.request());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().inner.is<es::NoRemote>()) << all_text(done.error());
  EXPECT_THAT(r.events->kinds, testing::IsEmpty());
}

// A target equal to the current revision ends after the target event, unless the call
// allows a staged state (reset) or forces: then the target is realized again.
TEST(SyncWorkingTree, TargetEqualToCurrentEndsEarlyUnlessResetOrForced) {
  struct Case {
    const char* name;
    bool allow_staged;
    bool force;
  };
  for (const Case& k : {Case{"plain", false, false}, Case{"reset", true, false}, Case{"force", false, true}}) {
    SCOPED_TRACE(k.name);
    TwoRevisions r;
    r.disk("a.txt", "edited");  // the states do not differ: nothing to write either way
    auto request = r.request();
    request.allow_staged = k.allow_staged;
    request.options.force = k.force;
    auto done = r.sync(std::move(request));
    ASSERT_TRUE(done) << all_text(done.error());
    const bool again = k.allow_staged || k.force;
    EXPECT_EQ(done->applied, again);
    const std::vector<int> expected = again ? std::vector<int>{kTarget, kRevision} : std::vector<int>{kTarget};
    EXPECT_EQ(r.events->own(), expected);
    EXPECT_EQ(r.text("a.txt"), "edited");
    EXPECT_EQ(r.current(), r.second);
  }
}

// A dry run reports the target and the revision but writes nothing: no file, no anchor,
// no branch head.
TEST(SyncWorkingTree, DryRunWritesNothing) {
  TwoRevisions r;
  auto request = r.request(r.first);
  request.options.dry_run = true;
  auto done = r.sync(std::move(request));
  ASSERT_TRUE(done) << all_text(done.error());
  EXPECT_THAT(r.events->own(), testing::ElementsAre(kTarget, kRevision));
  EXPECT_EQ(r.events->revisions.back().revision, r.first);
  EXPECT_EQ(r.text("a.txt"), "two");
  EXPECT_EQ(r.text("d/b.txt"), "bee");
  EXPECT_EQ(r.current(), r.second);
  EXPECT_EQ(r.head(), r.second);
}

// What the target event tells of the server, and where the sync goes with it: a server
// ahead of a confirmed head is followed and the head advanced; a server that cannot be
// reached leaves the local head as the target.
TEST(SyncWorkingTree, FollowsTheServerOrTheLocalHead) {
  struct Case {
    const char* name;
    bool connected;  // else the connection attempt failed
    bool remote_available, remote_authorized, local;
    std::string remote;
  };
  const Case cases[] = {
      {"server ahead", true, true, true, false, "https://example.test/sync"},
      {"connection failed", false, true, false, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TwoRevisions r;
    // The working copy at the first revision, the server's record of it confirmed.
    ASSERT_TRUE(r.sync(r.request(r.first)));
    ASSERT_TRUE(run(br::store_branch_head(r.branches(), r.branch, r.second, r.first, true)));
    if (k.connected) {
      r.connect(r.second);
    } else {
      r.repository = rp::with_remote_state(r.repository, r.repository->filter,
                                           rp::ConnectionOutcome(es::fail<es::TransportError>(es::Disconnected{})));
    }
    auto done = r.sync(r.request());
    ASSERT_TRUE(done) << all_text(done.error());
    const sy::SyncTargetEvent& target = r.events->targets.back();
    EXPECT_EQ(target.remote, k.remote);
    EXPECT_EQ(target.remote_available, k.remote_available);
    EXPECT_EQ(target.remote_authorized, k.remote_authorized);
    EXPECT_EQ(target.local, k.local);
    EXPECT_TRUE(target.is_latest);
    const Hash expected = k.connected ? r.second : r.first;
    EXPECT_EQ(r.current(), expected);
    EXPECT_EQ(r.head(), expected);
    EXPECT_EQ(r.text("a.txt"), k.connected ? "two" : "one");
    EXPECT_FALSE(run(br::load_branch_head_status(r.branches(), r.branch)).value());
  }
}

// The head status cannot be read: the unpushed local head is kept, although the server
// reports an older latest.
TEST(SyncWorkingTree, UnreadableHeadStatusKeepsTheLocalHead) {
  TwoRevisions r;
  r.connect(r.first);
  auto copy = std::make_shared<rp::Repository>(*r.repository);
  copy->mutable_store = std::make_shared<FailingLoads>(
      r.repository->mutable_store,
      std::set<brel_storage::MutableKey>{
          br::record_key(br::kFamily, br::kHeadStatus, r.repository->repository_id, r.branch).key});
  r.repository = copy;
  auto done = r.sync(r.request());
  ASSERT_TRUE(done) << all_text(done.error());
  EXPECT_EQ(r.head(), r.second);
  EXPECT_EQ(r.current(), r.second);
  EXPECT_EQ(r.text("a.txt"), "two");
  ASSERT_EQ(r.events->targets.size(), 1u);
  EXPECT_EQ(r.events->targets[0].target_revision, r.second);
  EXPECT_TRUE(r.events->targets[0].local);
}

// Unpushed local commits and a server that moved on: only a history that really lacks
// the current revision counts as diverged (Divergent until the merge exists); a search
// that fails is reported as its own failure. Nothing is written either way.
TEST(SyncWorkingTree, DivergedOrUnsearchableHistoryWritesNothing) {
  struct Case {
    const char* name;
    bool parent_held;  // the server's latest continues from the first revision
    bool divergent;
    const char* context;
  };
  const Case cases[] = {
      {"diverged", true, true, "Synchronizing with local changes failed to merge with remote revision"},
      {"search failed", false, false, "Failed to search the target's history for the current revision"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TwoRevisions r;
    Hash missing{};
    missing.fill(0x42);
    const Hash theirs = k.parent_held ? r.bare_revision(2, r.first, 9) : r.bare_revision(5, missing, 9);
    r.connect(theirs);
    auto done = r.sync(r.request());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().inner.is<es::Divergent>(), k.divergent) << all_text(done.error());
    EXPECT_THAT(all_text(done.error()), HasSubstr(k.context));
    EXPECT_THAT(r.events->own(), testing::ElementsAre(kTarget));
    EXPECT_FALSE(r.events->targets[0].local);
    EXPECT_EQ(r.head(), r.second);
    EXPECT_EQ(r.current(), r.second);
    EXPECT_EQ(r.text("a.txt"), "two");
  }
}

// A named revision that records another branch moves the instance onto that branch and
// tells of the other working instances already on it (never of itself); the target event
// still names the branch the instance was on.
TEST(SyncWorkingTree, NamedRevisionOfAnotherBranchMovesTheInstanceOntoIt) {
  TwoRevisions r;
  const Id main_branch = r.branch;
  const Id other{0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_TRUE(run(in::register_instance(r.instance(), "/elsewhere/copy", other)));
  auto elsewhere = std::make_shared<in::InstanceRepository>(*r.instance());
  elsewhere->instance = other;
  ASSERT_TRUE(run(in::store_current_anchor_branch(elsewhere, main_branch)));

  br::CreateRequest create;
  create.repository = r.branches();
  create.instance = r.instance();
  create.name = "feature";
  create.creator = "tester";
  auto feature = run(br::create(std::move(create)));
  ASSERT_TRUE(feature) << feature.error().to_string();
  r.branch = *feature;
  const Hash third = r.commit({{"a.txt", "three"}});
  ASSERT_EQ(r.current(), third);

  auto done = r.sync(r.request(r.first));
  ASSERT_TRUE(done) << all_text(done.error());
  EXPECT_EQ(done->branch, main_branch);
  const auto anchor = run(in::load_current_anchor(r.instance()));
  EXPECT_EQ(anchor->hash, r.first);
  EXPECT_EQ(anchor->context, main_branch);
  EXPECT_EQ(r.text("a.txt"), "one");
  EXPECT_EQ(r.events->targets.at(0).branch, *feature);
  EXPECT_EQ(r.events->revisions.at(0).branch, main_branch);
  ASSERT_EQ(r.events->others.size(), 1u);
  EXPECT_EQ(r.events->others[0],
            std::make_tuple(main_branch, std::vector<Id>{other}, std::vector<std::string>{"/elsewhere/copy"}));
  EXPECT_THAT(r.events->own(), testing::ElementsAre(kTarget, 12, kRevision));
}

}  // namespace
}  // namespace sync_working_tree_test_cases
