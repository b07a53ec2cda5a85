// Moving the working copy onto a committed revision: branch head, current anchor, staged
// anchor and the report; dry runs; and failures part-way, which must say what had
// already been written and must not be dropped.
#include "brel-revision/commit_anchors.h"

#include <gmock/gmock.h>

#include <set>
#include <string>
#include <vector>

#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/state_writer.h"
#include "repository_test_util.h"

namespace commit_anchors_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace rp = brel_revision::repository;
namespace st = brel_revision::state;
namespace in = brel_revision::instance;
namespace es = brel_error_set;
namespace bs = brel_storage;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using F = brel_revision::node::NodeFlags;

// Passes every call on, refusing the stores of the listed keys.
class RefusingStore final : public bs::MutableStore {
 public:
  RefusingStore(bs::MutableStoreRef inner, std::set<bs::MutableKey> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  asio::awaitable<bs::MutableResult<std::optional<bs::MutableValue>>> load(bs::MutablePartition p, bs::MutableKey k,
                                                                           uint32_t c) override {
    return inner_->load(p, k, c);
  }
  asio::awaitable<bs::MutableResult<void>> store(bs::MutablePartition p, bs::MutableKey k, bs::MutableValue v,
                                                 uint32_t c) override {
    if (refused_.contains(k)) return refuse();
    return inner_->store(p, k, v, c);
  }
  asio::awaitable<bs::MutableResult<bs::MutableValue>> compare_and_swap(bs::MutablePartition p, bs::MutableKey k,
                                                                        bs::MutableValue e, bs::MutableValue n,
                                                                        uint32_t c) override {
    return inner_->compare_and_swap(p, k, e, n, c);
  }
  bs::MutableListReceiver list(bs::MutablePartition p, uint32_t c) override { return inner_->list(p, c); }
  asio::awaitable<bs::MutableResult<void>> flush(bool t) override { return inner_->flush(t); }

 private:
  static asio::awaitable<bs::MutableResult<void>> refuse() {
    co_return std::unexpected(es::Traced<es::StorageError>::from_message("store refused"));
  }
  bs::MutableStoreRef inner_;
  std::set<bs::MutableKey> refused_;
};

struct Events final : cm::RevisionCommitEvents {
  std::vector<cm::RevisionReport> reports;
  void revision(const cm::RevisionReport& r) override { reports.push_back(r); }
};

struct Committed {
  TempDir dir;
  rp::RepositoryRef repository;
  st::StateRef current;
  st::StateRef staged;
  cm::Hash head{};
  cm::Hash revision{};
  cm::Id branch{};
  std::shared_ptr<Events> events = std::make_shared<Events>();

  Committed() {
    repository = repository_test::create_in_memory(dir.path(), 0xA4, 0xB4);
    auto anchor = run(in::load_current_anchor(instance()));
    EXPECT_TRUE(anchor);
    branch = anchor->context;
    auto loaded = run(st::State::load(content(), anchor->hash));
    EXPECT_TRUE(loaded);
    current = *loaded;
    head = *run(brel_revision::branch::load_branch_head(rp::branch_access(*repository), branch));
    // The committed revision: a state on top of the current one.
    staged = st::State::create();
    EXPECT_TRUE(run(st::State::read_tree_header(staged, content())));
    staged->set_parent(current->address());
    staged->set_revision_number(5);
    revision = *run(st::write_all(staged, content()));
  }
  bs::MutableKey key(std::string_view name) const { return in::anchor_key(name, repository->instance_id).key; }
  void refuse(std::set<bs::MutableKey> keys) {
    auto copy = std::make_shared<rp::Repository>(*repository);
    copy->mutable_store = std::make_shared<RefusingStore>(copy->mutable_store, std::move(keys));
    repository = copy;
  }
  brel_revision::immutable::RepositoryRef content() const { return rp::immutable_access(*repository); }
  in::InstanceRepositoryRef instance() const { return rp::instance_access(*repository); }
  cm::CommitResult<void> move(bool dry_run = false) {
    return run(cm::update_anchors_after_commit({repository, current, staged, head, revision, branch, dry_run, events}));
  }
  cm::Hash current_anchor() { return run(in::load_current_anchor(instance()))->hash; }
  std::optional<cm::Hash> staged_anchor() { return *run(in::load_staged_anchor(instance())); }
  cm::Hash branch_head() { return *run(brel_revision::branch::load_branch_head(rp::branch_access(*repository), branch)); }
};

TEST(AnchorsAfterCommit, MovesHeadAndAnchorsAndReports) {
  Committed c;
  ASSERT_TRUE(run(in::store_staged_anchor(c.instance(), c.revision)));
  const cm::Hash before = c.current->address();
  auto moved = c.move();
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(c.branch_head(), c.revision);
  EXPECT_EQ(c.current_anchor(), c.revision);
  EXPECT_EQ(c.staged_anchor(), std::nullopt);
  ASSERT_EQ(c.events->reports.size(), 1u);
  const cm::RevisionReport& r = c.events->reports[0];
  EXPECT_EQ(r.repository, c.repository->repository_id);
  EXPECT_EQ(r.branch, c.branch);
  EXPECT_EQ(r.revision, c.revision);
  EXPECT_EQ(r.revision_number, 5u);
  EXPECT_EQ(r.parent, before);
  EXPECT_EQ(r.parent_other, cm::Hash{});
}

TEST(AnchorsAfterCommit, ADryRunStoresNothingAndStillReports) {
  Committed c;
  const cm::Hash head = c.branch_head();
  const cm::Hash current = c.current_anchor();
  ASSERT_TRUE(c.move(true));
  EXPECT_EQ(c.branch_head(), head);
  EXPECT_EQ(c.current_anchor(), current);
  ASSERT_EQ(c.events->reports.size(), 1u);
  EXPECT_EQ(c.events->reports[0].revision, c.revision);
}

TEST(AnchorsAfterCommit, DirtyNodesGoOnInANewStagedState) {
  Committed c;
  brel_revision::node::Node entry{};
  entry.flags = F::File | F::DirtyModify;
  ASSERT_TRUE(run(st::State::add_child(c.staged, c.content(), 0, "edited", entry)));
  ASSERT_TRUE(c.move());
  auto staged = c.staged_anchor();
  ASSERT_TRUE(staged);
  EXPECT_NE(*staged, c.revision);
  auto state = run(st::State::load(c.content(), *staged));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->parent(), c.revision);
  EXPECT_EQ((*state)->revision_number(), 0u);
  EXPECT_EQ((*state)->metadata_address(), cm::Hash{});
  // The report names the committed revision, not the new staged state.
  ASSERT_EQ(c.events->reports.size(), 1u);
  EXPECT_EQ(c.events->reports[0].revision_number, 5u);
}

// The three records are not written atomically: a failure says how far they got, and a
// staged anchor that cannot be cleared is a failure too (it would be taken for staged
// work on the old revision).
TEST(AnchorsAfterCommit, FailuresPartWaySayWhatWasWritten) {
  struct Case {
    const char* name;
    bool stale_head;
    std::vector<std::string_view> refused;
    std::vector<std::string> texts;
    bool head_moved;
    bool current_moved;
  };
  const Case cases[] = {
      {"the branch moved meanwhile", true, {}, {"Failed to store current branch latest"}, false, false},
      {"the current anchor is refused",
       false,
       {in::kAnchorCurrent},
       {"Failed to serialize current revision anchor", "partly stored: branch head moved, current anchor not moved"},
       true,
       false},
      {"the staged anchor cannot be cleared",
       false,
       {in::kAnchorStaged},
       {"Failed to clear staged anchor", "partly stored: branch head and current anchor moved, staged anchor not renewed"},
       true,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Committed c;
    const cm::Hash head = c.branch_head();
    const cm::Hash current = c.current_anchor();
    if (k.stale_head) c.head[0] ^= 0xFF;
    std::set<bs::MutableKey> keys;
    for (auto name : k.refused) keys.insert(c.key(name));
    c.refuse(keys);
    auto moved = c.move();
    ASSERT_FALSE(moved);
    for (const auto& text : k.texts) EXPECT_THAT(moved.error().debug_string(), testing::HasSubstr(text));
    EXPECT_EQ(c.branch_head(), k.head_moved ? c.revision : head);
    EXPECT_EQ(c.current_anchor(), k.current_moved ? c.revision : current);
    EXPECT_TRUE(c.events->reports.empty());
  }
}

}  // namespace

}  // namespace commit_anchors_test_cases
