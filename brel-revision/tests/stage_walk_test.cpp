// The staging walk and entry staging against a temporary working tree: what a first and a
// second staging record, letter-case differences (Error, Keep, Rename), case clashes, the
// working-tree safety of case renames, vanished nodes, and links.
#include "brel-revision/stage.h"

#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/state_writer.h"

namespace stage_walk_test_cases {

namespace {

using namespace state_test;
namespace sg = brel_revision::stage;
namespace bfs = brel_revision::fs;
namespace stdfs = std::filesystem;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;
using F = node::NodeFlags;

struct RecordedEvents : sg::StageEvents {
  std::mutex mutex;
  std::vector<sg::StageFileEvent> files;
  std::vector<std::string> ignored;
  void file(const sg::StageFileEvent& event) override {
    std::lock_guard lock(mutex);
    files.push_back(event);
  }
  void path_ignore(std::string_view path) override {
    std::lock_guard lock(mutex);
    ignored.emplace_back(path);
  }
};

template <class E>
std::string all_text(const es::Traced<E>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations)
    if (l.context) out += fmt::format(" | {}", l.context.view());
  return out;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Walk {
  TempDir dir;
  Tree t;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<sg::StageShared> shared;

  explicit Walk(sg::CaseChange change = sg::CaseChange::Error) {
    shared = std::make_shared<sg::StageShared>();
    shared->provider = std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{dir.path()});
    shared->working_directory = dir.path();
    shared->options.case_change = change;
    shared->events = events;
  }
  stdfs::path root() const { return dir.path(); }
  void disk(std::string_view path, std::string_view content) {
    stdfs::create_directories((root() / path).parent_path());
    write_text(root() / path, content);
  }
  sg::StageTree tree() { return sg::StageTree{t.f.repo, t.state, nullptr}; }
  sg::StageResult<void> walk() {
    return run(sg::stage_directory(shared, tree(), SharedNodePath::root(), 0, {}, {}));
  }
  std::vector<std::string> file_events(sg::ChangeAction action) {
    std::vector<std::string> out;
    for (const auto& e : events->files)
      if (e.action == action) out.push_back(e.path);
    return out;
  }
  std::uint64_t count(std::size_t word) const { return shared->counters->get(word); }
};

TEST(StageWalk, FirstStagingAddsEverythingAndASecondChangesNothing) {
  Walk w;
  w.disk("a.txt", "one");
  w.disk("d/b.txt", "two");
  w.disk("d/e/c.txt", "three");
  stdfs::create_directories(w.root() / "empty");
  w.disk("x.~breltemp", "leftover");
  ASSERT_TRUE(w.walk());
  EXPECT_THAT(w.file_events(sg::ChangeAction::Add), UnorderedElementsAre("a.txt", "d/b.txt", "d/e/c.txt"));
  EXPECT_EQ(w.count(sg::kFilesAdded), 3u);
  EXPECT_EQ(w.count(sg::kDirectoriesAdded), 3u);
  auto found = run(st::State::resolve_path(w.t.state, w.t.f.repo, "d/e/c.txt"));
  ASSERT_TRUE(found);
  EXPECT_EQ(w.t.flags(static_cast<std::uint32_t>(found->node)), F::File | F::StagedAdd | F::DirtyAdd);
  EXPECT_EQ(w.t.entry(static_cast<std::uint32_t>(found->node)).size, 5u);
  EXPECT_FALSE(run(st::State::resolve_path(w.t.state, w.t.f.repo, "x.~breltemp")));

  // Everything is staged now: a second walk reports and counts nothing.
  Walk again;
  again.t.state = w.t.state;
  again.t.f = w.t.f;
  again.shared->provider = w.shared->provider;
  ASSERT_TRUE(run(sg::stage_directory(again.shared, sg::StageTree{w.t.f.repo, w.t.state, nullptr},
                                      SharedNodePath::root(), 0, {}, {})));
  EXPECT_EQ(again.shared->counters->snapshot().total, 0u);
  EXPECT_TRUE(again.events->files.empty());
}

TEST(StageWalk, VanishedNodesAreStagedDeleted) {
  Walk w;
  w.t.add(1, 0, "kept.txt", F::File);
  w.t.change(1, [](node::Node& n) { n.size = 4; });
  w.t.add(2, 0, "gone.txt", F::File);
  w.t.add(3, 0, "gone-dir");
  w.t.add(4, 3, "inside.txt", F::File);
  w.disk("kept.txt", "same");
  w.t.change(1, [](node::Node& n) { n.flags = F::File | F::StagedAdd; });  // staged: not read again
  ASSERT_TRUE(w.walk());
  EXPECT_EQ(w.t.flags(2) & F::StagedDelete, F::StagedDelete);
  EXPECT_EQ(w.t.flags(4) & F::StagedDelete, F::StagedDelete);
  EXPECT_THAT(w.file_events(sg::ChangeAction::Delete), UnorderedElementsAre("gone.txt", "gone-dir/inside.txt"));
  EXPECT_EQ(w.count(sg::kDirectoriesDeleted), 1u);
}

// A committed file node "README.txt" (unstaged) and the disk spelling "Readme.txt".
struct CaseMismatch : Walk {
  explicit CaseMismatch(sg::CaseChange change) : Walk(change) {
    t.add(1, 0, "README.txt", F::File);
    t.change(1, [](node::Node& n) { n.size = 5; });
    disk("Readme.txt", "hello");
  }
};

TEST(StageWalk, NameCaseMismatch) {
  {
    CaseMismatch w(sg::CaseChange::Error);
    auto walked = w.walk();
    ASSERT_FALSE(walked);
    EXPECT_THAT(all_text(walked.error()), HasSubstr("A name case mismatch was detected"));
    EXPECT_EQ(w.t.flags(1), F::File);
  }
  {
    CaseMismatch w(sg::CaseChange::Rename);
    ASSERT_TRUE(w.walk());
    ASSERT_EQ(w.events->files.size(), 1u);
    EXPECT_EQ(w.events->files[0].action, sg::ChangeAction::Move);
    EXPECT_EQ(w.events->files[0].from_path, "README.txt");
    EXPECT_EQ(w.events->files[0].path, "Readme.txt");
    EXPECT_EQ(*run(st::State::node_name_owned(w.t.state, w.t.f.repo, 1)), "Readme.txt");
    EXPECT_EQ(w.count(sg::kFilesMoved), 1u);
  }
  {
    CaseMismatch w(sg::CaseChange::Keep);
    ASSERT_TRUE(w.walk());
    EXPECT_TRUE(stdfs::exists(w.root() / "README.txt"));
    EXPECT_FALSE(stdfs::exists(w.root() / "Readme.txt"));
    EXPECT_EQ(*run(st::State::node_name_owned(w.t.state, w.t.f.repo, 1)), "README.txt");
  }
}

// Both spellings side by side (a case-sensitive directory): renaming one onto the other
// would replace the other's content. The rename is refused and both files stay.
TEST(StageEntry, CaseRenameNeverReplacesTheOtherSpelling) {
  for (const sg::CaseChange change : {sg::CaseChange::Rename, sg::CaseChange::Keep}) {
    SCOPED_TRACE(static_cast<int>(change));
    CaseMismatch w(change);
    w.disk("README.txt", "other");
    sg::DirectoryEntry entry;
    entry.name = "Readme.txt";
    entry.kind = sg::EntryKind::File;
    entry.size = 5;
    entry.name_hash = brel_storage::name_hash(entry.name);
    auto staged = run(sg::stage_entry(w.shared, w.tree(), entry, sg::NodeLookup::found(1), {}, SharedNodePath::root(), 0));
    ASSERT_FALSE(staged);
    EXPECT_THAT(all_text(staged.error()), HasSubstr("the target exists"));
    EXPECT_EQ(read_file(w.root() / "README.txt"), "other");
    EXPECT_EQ(read_file(w.root() / "Readme.txt"), "hello");
  }
}

// Two files whose names differ only in case cannot map onto the one node of that name:
// one is staged, the other is reported as a case clash, in every case mode.
TEST(StageWalk, CaseClashingFilesAreReportedNotStagedOverEachOther) {
  for (const sg::CaseChange change : {sg::CaseChange::Error, sg::CaseChange::Keep, sg::CaseChange::Rename}) {
    SCOPED_TRACE(static_cast<int>(change));
    Walk w(change);
    w.disk("a", "lower");
    w.disk("A", "upper");
    ASSERT_TRUE(w.walk());
    EXPECT_EQ(w.file_events(sg::ChangeAction::Add).size(), 1u);
    EXPECT_EQ(w.events->ignored.size(), 1u);
    EXPECT_EQ(w.count(sg::kFilesAdded), 1u);
    EXPECT_EQ(read_file(w.root() / "a"), "lower");
    EXPECT_EQ(read_file(w.root() / "A"), "upper");
  }
}

// Rename: Docs and docs are unified into docs (the bytewise greater name). Where the
// unifying rename fails (here Docs/x.txt is a file and docs/x.txt a directory), the
// directory left out is reported, never dropped silently.
TEST(StageWalk, CaseVariantDirectoryThatCannotBeUnifiedIsReported) {
  Walk w(sg::CaseChange::Rename);
  w.disk("Docs/x.txt", "1");
  w.disk("docs/x.txt/two.txt", "2");
  ASSERT_TRUE(w.walk());
  EXPECT_THAT(w.events->ignored, ElementsAre("Docs"));
  EXPECT_THAT(w.file_events(sg::ChangeAction::Add), ElementsAre("docs/x.txt/two.txt"));
  EXPECT_EQ(read_file(w.root() / "Docs/x.txt"), "1");

  // Where it works, one directory holds both and nothing is reported.
  Walk u(sg::CaseChange::Rename);
  u.disk("Docs/one.txt", "1");
  u.disk("docs/two.txt", "2");
  ASSERT_TRUE(u.walk());
  EXPECT_TRUE(u.events->ignored.empty());
  EXPECT_THAT(u.file_events(sg::ChangeAction::Add), UnorderedElementsAre("docs/one.txt", "docs/two.txt"));
}

TEST(StageWalk, UnchangedFilesOfUnstagedNodesAreComparedNotRestaged) {
  Walk w;
  w.disk("same.txt", "abc");
  // A committed node whose size differs: modified without reading.
  w.t.add(1, 0, "same.txt", F::File);
  w.t.change(1, [](node::Node& n) { n.size = 9; });
  ASSERT_TRUE(w.walk());
  EXPECT_THAT(w.file_events(sg::ChangeAction::Keep), ElementsAre("same.txt"));
  EXPECT_EQ(w.t.flags(1), F::File | F::StagedModify | F::DirtyModify);
  EXPECT_EQ(w.t.entry(1).size, 3u);
}

// A link whose linked repository is the one being walked: the walk refuses to go round.
TEST(StageWalk, LinkLeadingBackIntoTheWalkedRepositoryIsRefused) {
  Walk w;
  Tree other;
  other.f = w.t.f;
  other.state = st::State::create();
  ASSERT_TRUE(run(st::State::read_tree_header(other.state, w.t.f.repo)));
  other.add(1, 0, "inner");
  auto hash = w.t.f.write(other.state);
  ASSERT_TRUE(hash) << hash.error().to_string();
  w.t.add(1, 0, "l", F::Link);
  w.t.change(1, [&](node::Node& n) {
    n.address.context = w.t.f.repo->partition();
    n.address.hash = *hash;
    n.child = 0;
  });
  stdfs::create_directories(w.root() / "l/inner");
  auto walked = w.walk();
  ASSERT_FALSE(walked);
  EXPECT_THAT(all_text(walked.error()), HasSubstr("Cyclic link nesting detected"));
}

}  // namespace

}  // namespace stage_walk_test_cases
