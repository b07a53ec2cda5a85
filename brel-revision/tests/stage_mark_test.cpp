// Marking nodes staged: the flag words a deletion leaves, what a subtree deletion counts
// and reports, and staging one node at a path from a prepared entry.
#include "brel-revision/stage.h"

#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <mutex>
#include <string>
#include <vector>

namespace stage_mark_test_cases {

namespace {

using namespace state_test;
namespace sg = brel_revision::stage;
using brel_revision::util::path::SharedNodePath;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;
using F = node::NodeFlags;

struct RecordedEvents : sg::StageEvents {
  std::mutex mutex;
  std::vector<sg::StageFileEvent> files;
  void file(const sg::StageFileEvent& event) override {
    std::lock_guard lock(mutex);
    files.push_back(event);
  }
};

struct Staging {
  Tree t;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<sg::StageShared> shared = [this] {
    auto s = std::make_shared<sg::StageShared>();
    s->events = events;
    return s;
  }();

  sg::StageResult<void> mark(std::uint32_t id, std::string_view path, std::uint16_t node_flags = 0) {
    return run(sg::mark_staged(*shared, t.f.repo, t.state, SharedNodePath::from_text(path), id, node_flags, nullptr));
  }
  std::uint64_t count(std::size_t word) const { return shared->counters->get(word); }
};

template <class E>
std::string all_text(const es::Traced<E>& e) {
  std::string out = e.to_string();
  for (const auto& l : e.trace.locations)
    if (l.context) out += fmt::format(" | {}", l.context.view());
  return out;
}

TEST(StageMark, FlagWordsOfOneNode) {
  struct Case {
    std::uint16_t old_flags;
    std::uint16_t node_flags;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {0x1, 0, 0x99},     {0x0, 0, 0x98},     {0x2, 0, 0x9A},     {0x59, 0, 0x99},
      {0x31, 0, 0x99},    {0x111, 0, 0x99},   {0x411, 0, 0x499},  {0xC11, 0, 0xC99},
      // The resolved bit is not carried: a resolved conflict deleted is a conflict again.
      {0x1C11, 0, 0xC99},
      // Merge staging: no dirty marking.
      {0x1, F::StagedMerge, 0x491}, {0x9, F::StagedMerge, 0x499},
      // Already staged deleted: left alone.
      {0x91, 0, 0x91},    {0x99, F::StagedMerge, 0x99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("old {:#x} node_flags {:#x}", c.old_flags, c.node_flags));
    Staging s;
    s.t.add(1, 0, "x", c.old_flags);
    ASSERT_TRUE(s.mark(1, "x", c.node_flags));
    EXPECT_EQ(s.t.flags(1), c.expected);
  }
}

TEST(StageMark, DeletingADirectoryCountsAndReportsEveryFileBelowIt) {
  Staging s;
  s.t.add(1, 0, "d");
  s.t.add(2, 1, "f1", F::File);
  s.t.add(3, 1, "f2", F::File);
  s.t.add(4, 1, "sub");
  s.t.add(5, 4, "g", F::File);
  ASSERT_TRUE(s.mark(1, "d"));
  EXPECT_EQ(s.count(sg::kDirectoriesDeleted), 2u);
  EXPECT_EQ(s.count(sg::kFilesDeleted), 3u);
  EXPECT_EQ(s.count(sg::kDirectoriesProcessed), 2u);
  EXPECT_EQ(s.count(sg::kFilesProcessed), 3u);
  const auto d = s.shared->counters->snapshot();
  EXPECT_EQ(d.total, 5u);
  std::vector<std::string> paths;
  for (const auto& e : s.events->files) {
    EXPECT_EQ(e.action, sg::ChangeAction::Delete);
    EXPECT_FALSE(e.from_path);
    paths.push_back(e.path);
  }
  EXPECT_THAT(paths, UnorderedElementsAre("d/f1", "d/f2", "d/sub/g"));
  for (std::uint32_t id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s.t.flags(id) & 0x98, 0x98);
  }
}

TEST(StageMark, WhatIsAlreadyDeletedOrBehindALinkIsNotVisited) {
  Staging s;
  s.t.add(1, 0, "d");
  s.t.add(2, 1, "gone", F::StagedDelete);
  s.t.add(3, 2, "inner", F::File);
  s.t.add(4, 1, "link", F::Link);
  ASSERT_TRUE(s.mark(1, "d"));
  EXPECT_EQ(s.t.flags(3), F::File);  // below a deleted child: untouched
  EXPECT_EQ(s.count(sg::kLinksDeleted), 1u);
  EXPECT_EQ(s.count(sg::kDirectoriesProcessed), 2u);  // d and the link
  EXPECT_EQ(s.count(sg::kFilesDeleted), 0u);
  EXPECT_TRUE(s.events->files.empty());

  // A node already deleted: nothing counted, even with unmarked children.
  Staging again;
  again.t.add(1, 0, "d", F::StagedDelete);
  again.t.add(2, 1, "f", F::File);
  ASSERT_TRUE(again.mark(1, "d"));
  EXPECT_EQ(again.t.flags(2), F::File);
  EXPECT_EQ(again.shared->counters->snapshot().total, 0u);
}

TEST(StageMark, AncestorsAreMarkedUpToTheRoot) {
  Staging s;
  s.t.add(1, 0, "a");
  s.t.add(2, 1, "b");
  s.t.add(3, 2, "f", F::File);
  s.t.add(4, 2, "g", F::File);
  const std::uint16_t root_before = s.t.flags(0);
  ASSERT_TRUE(s.mark(3, "a/b/f"));
  EXPECT_EQ(s.t.flags(1), 0x18);
  EXPECT_EQ(s.t.flags(2), 0x18);
  EXPECT_EQ(s.t.flags(0), root_before);
  // Deleting the root stages everything below and leaves the root's own word.
  ASSERT_TRUE(s.mark(0, ""));
  EXPECT_EQ(s.t.flags(0), root_before);
  EXPECT_EQ(s.t.flags(4), 0x99);
}

TEST(StageMark, StagingANodeFromARecord) {
  Staging s;
  s.t.add(1, 0, "a");
  s.t.add(2, 1, "dir");
  s.t.add(3, 2, "in", F::File);
  s.t.add(4, 1, "keep.txt", F::File);
  const brel_revision::stage::StageTree tree{s.t.f.repo, s.t.state, nullptr};
  auto stage = [&](std::string_view path, node::Node record) {
    return run(sg::stage_path_from_node(*s.shared, record, tree, SharedNodePath::from_text(path), 0, nullptr));
  };

  // A missing parent names the parent, not the path.
  node::Node file{};
  file.flags = F::File;
  auto missing = stage("a/nope/c.txt", file);
  ASSERT_FALSE(missing);
  EXPECT_THAT(all_text(missing.error()), HasSubstr("Invalid path a/nope"));

  // The same kind: updated in place, same id, counted kept.
  node::Node update = file;
  update.size = 77;
  update.flags = F::File | F::StagedModify;
  auto kept = stage("a/keep.txt", update);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->node, 4);
  EXPECT_EQ(s.t.entry(4).size, 77u);
  EXPECT_EQ(s.t.flags(4), F::File | F::StagedModify);
  EXPECT_EQ(s.count(sg::kFilesKept), 1u);

  // A file over a directory: the directory's subtree deleted, a new file added beside it.
  auto replaced = stage("a/dir", file);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_NE(replaced->node, 2);
  EXPECT_EQ(s.t.flags(2) & F::StagedDelete, F::StagedDelete);
  EXPECT_EQ(s.t.flags(3) & F::StagedDelete, F::StagedDelete);
  EXPECT_EQ(s.t.flags(static_cast<std::uint32_t>(replaced->node)), F::File | F::StagedAdd);
  EXPECT_EQ(s.count(sg::kDirectoriesDeleted), 1u);
  EXPECT_EQ(s.count(sg::kFilesDeleted), 1u);
  EXPECT_EQ(s.count(sg::kFilesAdded), 1u);

  // A move record is added without the add bits.
  node::Node moved = file;
  moved.flags = F::File | F::StagedMove;
  auto added = stage("a/new.txt", moved);
  ASSERT_TRUE(added);
  EXPECT_EQ(s.t.flags(static_cast<std::uint32_t>(added->node)), F::File | F::StagedMove);
}

}  // namespace

}  // namespace stage_mark_test_cases
