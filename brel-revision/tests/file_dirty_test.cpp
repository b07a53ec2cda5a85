// Dirty marking: one path against a small tree and a temporary working tree (modified,
// added, walked directories, deletions, reverted additions, excluded prefixes, the filter,
// links), the marking of a whole state with its write, and the marker that carries dirty
// marks through a commit.
#include "brel-revision/file_dirty.h"

#include <gmock/gmock.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/commit_revision.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/write_token.h"
#include "brel-revision/stage_files.h"
#include "brel-revision/tests/state_tree_test_util.h"
#include "repository_test_util.h"

namespace file_dirty_test_cases {
namespace {

using namespace state_test;
namespace dirty = brel_revision::dirty;
namespace flt = brel_revision::filter;
namespace rp = brel_revision::repository;
namespace in = brel_revision::instance;
namespace cm = brel_revision::commit;
namespace fst = brel_revision::file_stage;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::node::NodeFlags;
using brel_revision::util::path::SharedNodePath;

constexpr std::uint16_t kFile = NodeFlags::File;

void put_file(const std::filesystem::path& root, const std::string& path, const std::string& text = "x") {
  std::filesystem::create_directories((root / path).parent_path());
  write_text(root / path, text);
}

// The flags of the node at the path; none when the state holds no such node.
std::optional<std::uint16_t> flags_at(const st::StateRef& state, const im::RepositoryRef& repo,
                                      const std::string& path) {
  auto found = run(st::State::resolve_path(state, repo, path));
  if (!found || found->is_none()) return std::nullopt;
  auto entry = run(st::State::node(state, repo, static_cast<std::uint32_t>(found->node)));
  if (!entry) return std::nullopt;
  return entry->flags;
}

// Marks each path the way a whole-state marking does, one after another.
brel_error_set::Result<void, brel_error_set::DirtyError> mark_all(const dirty::DirtyContextRef& context,
                                                                  const std::vector<std::string>& paths) {
  for (const std::string& text : paths) {
    const SharedNodePath path = SharedNodePath::from_text(text);
    const dirty::NodeIds ids =
        run(dirty::resolve_node_ids(context->repository, context->current, context->staged, text));
    std::string parent(path.parent_str().value_or(std::string_view()));
    auto marked = run(dirty::mark_path(context, path, path, ids, parent, 0, dirty::DiskStatus::unexamined()));
    if (!marked) return marked;
  }
  return {};
}

// The tree every case starts from (one state is both the current and the staged state):
//   a/ f.txt    gone.txt    old/ a, b/ c    lay/ f.txt
// and on disk a/f.txt and lay/f.txt.
void base_tree(Tree& t) {
  t.add(1, 0, "a");
  t.add(2, 1, "f.txt", kFile);
  t.add(3, 0, "gone.txt", kFile);
  t.add(4, 0, "old");
  t.add(5, 4, "a", kFile);
  t.add(6, 4, "b");
  t.add(7, 6, "c", kFile);
  t.add(9, 0, "lay");
  t.add(10, 9, "f.txt", kFile);
}

TEST(MarkPath, MarksWhatTheWorkingTreeHolds) {
  struct Expect {
    std::string path;
    std::optional<std::uint16_t> flags;  // none: no node
  };
  struct Case {
    const char* name;
    std::function<void(Tree&)> extra_nodes;
    std::vector<std::string> extra_files;
    std::vector<std::string> marks;
    std::vector<std::string> excluded;
    std::vector<std::string> ignore;
    std::vector<Expect> expect;
    std::array<std::uint64_t, 3> counts;  // modified, added, deleted
  };
  const auto none = [](Tree&) {};
  const std::vector<Case> cases = {
      {"modified file", none, {}, {"a/f.txt"}, {}, {},
       {{"a/f.txt", kFile | NodeFlags::DirtyModify}, {"a", NodeFlags::Dirty}, {"gone.txt", kFile}},
       {1, 0, 0}},
      {"added file in new directories", none, {"n/m/new.txt"}, {"n/m/new.txt"}, {}, {},
       {{"n", NodeFlags::Dirty}, {"n/m", NodeFlags::Dirty}, {"n/m/new.txt", kFile | NodeFlags::DirtyAdd}},
       {0, 1, 0}},
      {"added directory walked, filtered entry left out", none, {"d2/x.txt", "d2/sub/y.txt", "d2/junk.tmp"},
       {"d2"}, {}, {"*.tmp"},
       {{"d2", NodeFlags::DirtyAdd},
        {"d2/x.txt", kFile | NodeFlags::DirtyAdd},
        {"d2/sub", NodeFlags::DirtyAdd},
        {"d2/sub/y.txt", kFile | NodeFlags::DirtyAdd},
        {"d2/junk.tmp", std::nullopt}},
       {0, 4, 0}},
      {"existing directory walked: modified, added, gone", [](Tree& t) { t.add(11, 1, "g.txt", kFile); },
       {"a/new.txt"}, {"a"}, {}, {},
       {{"a/f.txt", kFile | NodeFlags::DirtyModify},
        {"a/new.txt", kFile | NodeFlags::DirtyAdd},
        {"a/g.txt", kFile | NodeFlags::DirtyDelete},
        {"a", NodeFlags::Dirty}},
       {1, 1, 1}},
      {"deleted file", none, {}, {"gone.txt"}, {}, {}, {{"gone.txt", kFile | NodeFlags::DirtyDelete}}, {0, 0, 1}},
      {"deleted directory: its subtree marked once", none, {}, {"old", "old"}, {}, {},
       {{"old", NodeFlags::DirtyDelete},
        {"old/a", kFile | NodeFlags::DirtyDelete},
        {"old/b", NodeFlags::DirtyDelete},
        {"old/b/c", kFile | NodeFlags::DirtyDelete}},
       {0, 0, 4}},
      {"deleted directory: a filtered child keeps its flags", none, {}, {"old"}, {}, {"c"},
       {{"old", NodeFlags::DirtyDelete},
        {"old/a", kFile | NodeFlags::DirtyDelete},
        {"old/b", NodeFlags::DirtyDelete},
        {"old/b/c", kFile}},
       {0, 0, 3}},
      {"reverted local addition discarded",
       [](Tree& t) {
         t.add(8, 1, "tmp.txt", kFile | NodeFlags::DirtyAdd);
         t.set_flags(1, NodeFlags::Dirty);
       },
       {}, {"a/tmp.txt"}, {}, {},
       {{"a/tmp.txt", std::nullopt}, {"a", 0}, {"a/f.txt", kFile}},
       {0, 0, 1}},
      {"local addition still there: nothing", [](Tree& t) { t.add(8, 1, "tmp.txt", kFile | NodeFlags::DirtyAdd); },
       {"a/tmp.txt"}, {"a/tmp.txt"}, {}, {},
       {{"a/tmp.txt", kFile | NodeFlags::DirtyAdd}},
       {0, 0, 0}},
      {"excluded prefix, whole components only", none, {"layx.txt"}, {"lay/f.txt", "lay", "layx.txt"}, {"lay"}, {},
       {{"lay/f.txt", kFile}, {"lay", 0}, {"layx.txt", kFile | NodeFlags::DirtyAdd}},
       {0, 1, 0}},
      {"nothing on disk, nothing in the state", none, {}, {"nowhere/x.txt"}, {}, {},
       {{"nowhere", std::nullopt}},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    base_tree(t);
    c.extra_nodes(t);
    TempDir disk;
    put_file(disk.path(), "a/f.txt");
    put_file(disk.path(), "lay/f.txt");
    for (const std::string& f : c.extra_files) put_file(disk.path(), f);
    auto context = std::make_shared<dirty::DirtyContext>();
    context->repository = t.f.repo;
    context->current = t.state;
    context->staged = t.state;
    context->working_root = disk.path();
    if (!c.excluded.empty()) context->excluded_prefixes = std::make_shared<const std::vector<std::string>>(c.excluded);
    if (!c.ignore.empty()) {
      flt::FilterRules ignore;
      for (const std::string& pattern : c.ignore) ignore.add_pattern(pattern);
      context->filter = std::make_shared<const flt::Filter>(std::move(ignore), flt::FilterRules{});
    }
    auto marked = mark_all(context, c.marks);
    ASSERT_TRUE(marked) << marked.error().to_string();
    for (const Expect& e : c.expect) EXPECT_EQ(flags_at(t.state, t.f.repo, e.path), e.flags) << e.path;
    const dirty::DirtyCounts& n = *context->counts;
    EXPECT_EQ((std::array<std::uint64_t, 3>{n.modified.load(), n.added.load(), n.deleted.load()}), c.counts);
  }
}

// A link in the working tree counts as a file and is never entered, whatever it points at.
TEST(MarkPath, ALinkIsAFileAndNeverEntered) {
  Tree t;
  base_tree(t);
  TempDir disk;
  TempDir outside;
  put_file(outside.path(), "inner.txt");
  put_file(outside.path(), "deeper/more.txt");
  std::filesystem::create_directory_symlink(outside.path(), disk.path() / "ln");
  std::filesystem::create_directories(disk.path() / "walked");
  std::filesystem::create_directory_symlink(outside.path(), disk.path() / "walked" / "inner-link");
  auto context = std::make_shared<dirty::DirtyContext>();
  context->repository = t.f.repo;
  context->current = t.state;
  context->staged = t.state;
  context->working_root = disk.path();
  auto marked = mark_all(context, {"ln", "ln/inner.txt", "ln/deeper", "walked"});
  ASSERT_TRUE(marked) << marked.error().to_string();
  EXPECT_EQ(flags_at(t.state, t.f.repo, "ln"), kFile | NodeFlags::DirtyAdd);
  EXPECT_EQ(flags_at(t.state, t.f.repo, "walked"), NodeFlags::DirtyAdd);
  EXPECT_EQ(flags_at(t.state, t.f.repo, "walked/inner-link"), kFile | NodeFlags::DirtyAdd);
  EXPECT_EQ(flags_at(t.state, t.f.repo, "walked/inner-link/inner.txt"), std::nullopt);
  EXPECT_EQ(context->counts->added.load(), 3u);
}

// A created repository on disk (in-memory stores) with write access.
struct Repo {
  TempDir dir;
  rp::RepositoryRef repository;

  Repo() {
    repository = repository_test::create_in_memory(dir.path(), 0xD1, 0xB1);
  }
  im::RepositoryRef content() const { return rp::immutable_access(*repository); }
  in::InstanceRepositoryRef instance() const { return rp::instance_access(*repository); }
  void disk(const std::string& path, const std::string& text) { put_file(dir.path(), path, text); }
  void stage(std::vector<std::string> paths) {
    fst::FileStageRequest request;
    request.repository = repository;
    for (auto& p : paths) request.paths.push_back((dir.path() / p).string());
    request.options.scan = true;
    auto staged = run(fst::stage_files(std::move(request)));
    ASSERT_TRUE(staged) << staged.error().to_string();
  }
  st::Hash commit() {
    cm::CommitRequest request;
    request.message = "m";
    request.repository = repository;
    request.options.identity = "tester";
    request.mark_dirty = dirty::state_marker(repository, false);
    auto committed = run(cm::commit_revision(std::move(request)));
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed.value_or(st::Hash{});
  }
  st::Hash current() { return run(in::load_current_anchor(instance()))->hash; }
  std::optional<st::Hash> staged() { return *run(in::load_staged_anchor(instance())); }
  st::StateRef state(const st::Hash& h) { return *run(st::State::load(content(), h)); }
};

// The whole-state marking writes only when something was marked, and then as a staged
// state of the current revision; the filter keeps a path out unless forced.
TEST(MarkStateDirty, WritesAStagedStateOfTheCurrentRevisionWhenSomethingWasMarked) {
  Repo r;
  r.disk("a.txt", "one");
  r.stage({"a.txt"});
  const st::Hash first = r.commit();
  r.disk("new.txt", "new");
  r.disk("skip.tmp", "skipped");
  flt::FilterRules ignore;
  ignore.add_pattern("*.tmp");
  auto filtered = std::make_shared<rp::Repository>(*r.repository);
  filtered->filter = std::make_shared<flt::Filter>(std::move(ignore), flt::FilterRules{});

  const auto paths = [](std::vector<std::string> texts) {
    std::vector<SharedNodePath> out;
    for (const auto& t : texts) out.push_back(SharedNodePath::from_text(t));
    return out;
  };
  {
    SCOPED_TRACE("nothing to mark");
    st::StateRef current = r.state(first);
    auto marked = run(dirty::mark_state_dirty({filtered, current, current, paths({"a.txt-gone", "skip.tmp"}), nullptr,
                                               false}));
    ASSERT_TRUE(marked) << marked.error().to_string();
    EXPECT_EQ(*marked, first);
  }
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "filtered");
    st::StateRef current = r.state(first);
    auto marked =
        run(dirty::mark_state_dirty({filtered, current, current, paths({"new.txt", "skip.tmp"}), nullptr, force}));
    ASSERT_TRUE(marked) << marked.error().to_string();
    ASSERT_NE(*marked, first);
    st::StateRef written = r.state(*marked);
    EXPECT_EQ(written->revision_number(), 0u);
    EXPECT_EQ(written->parent(), first);
    EXPECT_EQ(flags_at(written, r.content(), "new.txt"), kFile | NodeFlags::DirtyAdd);
    EXPECT_EQ(flags_at(written, r.content(), "skip.tmp"),
              force ? std::optional<std::uint16_t>(kFile | NodeFlags::DirtyAdd) : std::nullopt);
  }
}

// A commit of one file keeps the dirty mark of another file that was not committed, in
// a staged state on top of the new revision.
TEST(StateMarker, ACommitKeepsTheDirtyMarksOfFilesNotCommitted) {
  Repo r;
  r.disk("a.txt", "one");
  r.disk("b.txt", "one");
  r.stage({"a.txt", "b.txt"});
  r.commit();
  r.disk("a.txt", "two");
  r.disk("b.txt", "two");
  r.stage({"a.txt"});
  // b.txt changed too, marked dirty but not staged.
  const st::Hash staged_before = *r.staged();
  auto marker = dirty::state_marker(r.repository, false);
  auto marked = run(marker({SharedNodePath::from_text("b.txt")}, r.state(staged_before)));
  ASSERT_TRUE(marked) << marked.error().to_string();
  ASSERT_TRUE(run(in::store_staged_anchor(r.instance(), *marked)));
  EXPECT_EQ(r.state(*marked)->parent(), r.current());

  const st::Hash second = r.commit();
  ASSERT_EQ(r.current(), second);
  const std::optional<st::Hash> staged = r.staged();
  ASSERT_TRUE(staged && *staged != st::Hash{});
  st::StateRef after = r.state(*staged);
  EXPECT_EQ(after->parent(), second);
  EXPECT_EQ(after->revision_number(), 0u);
  const std::optional<std::uint16_t> b = flags_at(after, r.content(), "b.txt");
  ASSERT_TRUE(b);
  EXPECT_TRUE(brel_revision::node::has_all(*b, NodeFlags::DirtyModify)) << *b;
  EXPECT_EQ(*b & NodeFlags::Staged, 0);
  const std::optional<std::uint16_t> a = flags_at(after, r.content(), "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a & NodeFlags::DirtyBits, 0) << *a;
}

// The staged rebase of a sync or switch: the dirty mark of a modified file that was never
// staged follows the instance onto another revision, in a staged state of that revision.
TEST(StateMarker, TheStagedRebaseCarriesAnUnstagedDirtyMark) {
  Repo r;
  r.disk("a.txt", "one");
  r.disk("b.txt", "kept");
  r.stage({"a.txt", "b.txt"});
  const st::Hash first = r.commit();
  r.disk("a.txt", "two");
  r.stage({"a.txt"});
  const st::Hash second = r.commit();
  r.disk("b.txt", "edited");
  auto marker = dirty::state_marker(r.repository, false);
  auto marked = run(marker({SharedNodePath::from_text("b.txt")}, r.state(second)));
  ASSERT_TRUE(marked) << marked.error().to_string();
  ASSERT_TRUE(run(in::store_staged_anchor(r.instance(), *marked)));

  st::StagedRebase rebase{r.instance(), r.content(), r.repository->filter, marker, false};
  auto rebased = run(st::rebase_staged_anchor(rebase, first));
  ASSERT_TRUE(rebased) << rebased.error().to_string();
  const std::optional<st::Hash> staged = r.staged();
  ASSERT_TRUE(staged && *staged != st::Hash{} && *staged != *marked);
  st::StateRef after = r.state(*staged);
  EXPECT_EQ(after->parent(), first);
  EXPECT_EQ(after->revision_number(), 0u);
  EXPECT_EQ(flags_at(after, r.content(), "b.txt"), kFile | NodeFlags::DirtyModify);
  EXPECT_EQ(flags_at(after, r.content(), "a.txt"), kFile);
}

}  // namespace
}  // namespace file_dirty_test_cases
