// The diff of two states: what each kind of change reports, the filter, links, and nodes
// that cannot be read.
#include "brel-revision/tests/state_tree_test_util.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "brel-revision/filter.h"
#include "brel-revision/state_diff.h"

namespace state_diff_test_cases {

namespace {

using namespace state_test;
using st::DiffEntry;
using st::DiffFlags;
using st::DiffKind;
using testing::HasSubstr;
using NF = node::NodeFlags;
using util_path = brel_revision::util::path::SharedNodePath;

// The filter's reports of excluded paths, while a test listens.
struct ExcludeLog {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& paths() {
    static std::vector<std::string> p;
    return p;
  }
  ExcludeLog() {
    paths().clear();
    brel_revision::filter::set_exclude_reporter([](brel_revision::filter::FilterReason, std::string_view path) {
      std::lock_guard lock(mutex());
      paths().emplace_back(path);
    });
  }
  ~ExcludeLog() { brel_revision::filter::set_exclude_reporter(nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex());
    return paths();
  }
};

brel_storage::fragment::Address content(std::uint8_t hash, std::uint8_t key) {
  brel_storage::fragment::Address a;
  a.hash.fill(hash);
  a.context.fill(key);
  return a;
}

// A file `name` under `parent` with content address (hash, key) and extra flags.
void file(Tree& t, std::uint32_t id, std::uint32_t parent, std::string_view name, std::uint8_t hash,
          std::uint8_t key, std::uint16_t flags = 0) {
  t.add(id, parent, name, static_cast<std::uint16_t>(NF::File | flags));
  t.change(id, [&](node::Node& n) { n.address = content(hash, key); });
}

st::DiffSettingsRef settings_with(std::shared_ptr<const brel_revision::filter::Filter> filter = {},
                                  st::LinkAccessCheck access = {}) {
  auto s = std::make_shared<st::DiffSettings>();
  s->filter = std::move(filter);
  s->options = brel_revision::filter::kBothLists;
  s->link_access = std::move(access);
  return s;
}

st::StatePair pair_of(Tree& old_tree, Tree& new_tree) {
  return st::StatePair{old_tree.f.repo, old_tree.state, new_tree.f.repo, new_tree.state};
}

st::StateResult<std::vector<DiffEntry>> collect(Tree& old_tree, Tree& new_tree,
                                                st::DiffSettingsRef settings = settings_with(),
                                                std::optional<std::string> path = {}) {
  std::optional<util_path> at;
  if (path) at = util_path::from_text(*path);
  return run(st::collect_diff(pair_of(old_tree, new_tree), at, std::move(settings)));
}

// One entry as text: kind, the reported path (with the old path of a move), the flags.
std::string describe(const DiffEntry& e) {
  static constexpr const char* kKinds[] = {"Modified", "Added", "Removed", "Moved"};
  std::string out = std::string(kKinds[static_cast<int>(e.kind)]) + " " + std::string(e.path().as_str());
  if (e.kind == DiffKind::Moved && e.old_side.path != e.new_side.path)
    out += " from " + std::string(e.old_side.path.as_str());
  if (e.flags.bits != 0) out += fmt::format(" flags 0x{:x}", e.flags.bits);
  return out;
}
std::vector<std::string> describe(const std::vector<DiffEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

// ---------------------------------------------------------------------------------------
// What the diff reports

TEST(StateDiff, EveryKindOfChangeBetweenTwoStates) {
  Tree old_tree;
  Tree new_tree;
  // Unchanged file: nothing.
  file(old_tree, 1, 0, "same.txt", 1, 1);
  file(new_tree, 1, 0, "same.txt", 1, 1);
  // Content changed; mode changed only.
  file(old_tree, 2, 0, "edit.txt", 2, 2);
  file(new_tree, 2, 0, "edit.txt", 3, 2);
  file(old_tree, 3, 0, "mode.txt", 4, 4);
  file(new_tree, 3, 0, "mode.txt", 4, 4);
  new_tree.change(3, [](node::Node& n) { n.mode = 1; });
  // A directory with its file removed.
  old_tree.add(4, 0, "gone");
  file(old_tree, 5, 4, "inner.txt", 5, 5);
  // A file moved into a new directory (same content key): one move after collection.
  file(old_tree, 6, 0, "m.txt", 6, 6);
  new_tree.add(6, 0, "moved");
  file(new_tree, 7, 6, "m.txt", 6, 6);
  // A change of letter case only.
  file(old_tree, 8, 0, "Case.txt", 8, 8);
  file(new_tree, 8, 0, "case.txt", 8, 8);
  // A file replaced by a directory holding a file.
  file(old_tree, 9, 0, "t", 9, 0);
  new_tree.add(9, 0, "t");
  file(new_tree, 10, 9, "x", 10, 10);
  // Unchanged content with merge marks on the new side.
  file(old_tree, 11, 0, "merged.txt", 11, 11);
  file(new_tree, 11, 0, "merged.txt", 11, 11, NF::StagedMergeMine | NF::Dirty);
  // Staged as deleted, still present in the new tree.
  file(old_tree, 12, 0, "deleted.txt", 12, 12);
  file(new_tree, 12, 0, "deleted.txt", 12, 12, NF::StagedDelete);
  // A directory staged as deleted: one removal with the new node's marks, then the old
  // directory's contents.
  old_tree.add(15, 0, "tomb");
  file(old_tree, 16, 15, "in.txt", 16, 16);
  new_tree.add(15, 0, "tomb", NF::StagedDelete);
  // Moved within the new state (same id, StagedMove, same key): reported at its new place.
  file(old_tree, 13, 0, "from.txt", 13, 13);
  old_tree.add(14, 0, "sub");
  new_tree.add(14, 0, "sub", NF::Staged);
  file(new_tree, 13, 14, "to.txt", 13, 13, NF::StagedMove);

  const auto got = collect(old_tree, new_tree);
  ASSERT_TRUE(got) << error_text(got);
  EXPECT_THAT(describe(*got), testing::ElementsAre(
                                  "Moved case.txt from Case.txt",         //
                                  "Removed deleted.txt flags 0x80",       //
                                  "Modified edit.txt flags 0x1",          //
                                  "Removed gone",                         //
                                  "Removed gone/inner.txt",               //
                                  "Modified merged.txt flags 0x1a6",      //
                                  "Modified mode.txt flags 0x1",          //
                                  "Added moved",                          //
                                  "Moved moved/m.txt from m.txt",         //
                                  "Moved sub/to.txt from from.txt flags 0x80",  //
                                  "Removed t",                            //
                                  "Added t",                              //
                                  "Added t/x",                            //
                                  "Removed tomb flags 0x80",              //
                                  "Removed tomb/in.txt"));
  // The type change: the file goes before the directory comes.
  const auto removed_t = std::find_if(got->begin(), got->end(),
                                      [](const DiffEntry& e) { return e.path().as_str() == "t"; });
  ASSERT_NE(removed_t, got->end());
  EXPECT_EQ(removed_t->kind, DiffKind::Removed);
  EXPECT_TRUE(removed_t->old_side.is_file());
  EXPECT_FALSE(removed_t->new_side.is_file());
}

TEST(StateDiff, UnchangedDirectoriesAreNotEntered) {
  // Equal directory addresses without marks: the subtree is never read, so a block of it
  // that cannot be read does not matter.
  Tree old_tree(3);
  Tree new_tree(3);
  for (Tree* t : {&old_tree, &new_tree}) {
    t->add(10, 0, "dir");
    t->change(10, [](node::Node& n) { n.address = content(7, 7); });
    file(*t, 2 * 512, 10, "deep.txt", 1, 1);
    t->held.erase(2);
    t->lose_block(2);
  }
  auto got = collect(old_tree, new_tree);
  ASSERT_TRUE(got) << error_text(got);
  EXPECT_TRUE(got->empty());

  // A mark on the new side makes the walk enter it, and the unreadable block fails it.
  new_tree.change(10, [](node::Node& n) { n.flags |= NF::Dirty; });
  got = collect(old_tree, new_tree);
  EXPECT_FALSE(got);
}

// ---------------------------------------------------------------------------------------
// Filter

TEST(StateDiff, ExcludedPathsAreReportedAndNotCompared) {
  brel_revision::filter::FilterRules view;
  view.add_pattern("secret");
  auto filter = std::make_shared<brel_revision::filter::Filter>(brel_revision::filter::FilterRules{}, view);
  Tree old_tree;
  Tree new_tree;
  file(new_tree, 1, 0, "secret", 1, 1);
  file(new_tree, 2, 0, "open", 2, 2);
  new_tree.add(3, 0, "dir");
  file(new_tree, 4, 3, "secret", 3, 3);
  {
    ExcludeLog log;
    const auto got = collect(old_tree, new_tree, settings_with(filter));
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_THAT(describe(*got), testing::ElementsAre("Added dir", "Added open"));
    EXPECT_THAT(log.taken(), testing::UnorderedElementsAre("secret", "dir/secret"));
  }
  {
    // An excluded start path: one report, an empty stream that has ended.
    ExcludeLog log;
    st::PathDiffRequest request{pair_of(old_tree, new_tree), util_path::from_text("secret"), settings_with(filter)};
    auto stream = run(st::start_path_diff(request));
    ASSERT_TRUE(stream) << error_text(stream);
    auto entries = run(std::move(*stream).collect());
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    EXPECT_THAT(log.taken(), testing::ElementsAre("secret"));
    // Forced, the filter lists are cleared and the path is compared.
    request.force = true;
    auto forced = run(st::start_path_diff(request));
    ASSERT_TRUE(forced);
    entries = run(std::move(*forced).collect());
    ASSERT_TRUE(entries) << error_text(entries);
    EXPECT_THAT(describe(*entries), testing::ElementsAre("Added secret"));
  }
}

// ---------------------------------------------------------------------------------------
// Paths

TEST(StateDiff, PathScopedComparison) {
  Tree old_tree;
  Tree new_tree;
  old_tree.add(1, 0, "a");
  file(old_tree, 2, 1, "f", 1, 1);
  new_tree.add(1, 0, "a");
  file(new_tree, 2, 1, "f", 2, 1);
  file(new_tree, 3, 1, "g", 3, 3);
  file(new_tree, 4, 0, "outside", 4, 4);
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a", {"Modified a/f flags 0x1", "Added a/g"}},
      {"a/f", {"Modified a/f flags 0x1"}},
      {"a/g", {"Added a/g"}},  // absent on the old side
      {"nowhere", {}},         // absent on both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = collect(old_tree, new_tree, settings_with(), c.path);
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(describe(*got), c.want);
  }
}

// ---------------------------------------------------------------------------------------
// Nodes that cannot be read fail the diff

TEST(StateDiff, UnreadableNodesFailInsteadOfLookingAbsent) {
  // The old side's "a/f" lives in a block that cannot be read: the path lookup fails, and
  // the diff must not report the new side's "a/f" as added.
  Tree old_tree(3);
  Tree new_tree;
  old_tree.add(1, 0, "a");
  file(old_tree, 2 * 512, 1, "f", 1, 1);
  old_tree.held.erase(2);
  old_tree.lose_block(2);
  new_tree.add(1, 0, "a");
  file(new_tree, 2, 1, "f", 1, 1);
  EXPECT_FALSE(collect(old_tree, new_tree, settings_with(), "a/f"));

  // A one-sided entry whose node cannot be read is an error, not a silent success.
  auto [sender, receiver] = st::diff_channel();
  const auto old_side = st::DiffSide::absent(old_tree.f.repo, old_tree.state, util_path::from_text("a/f"));
  auto unreadable = old_side;
  unreadable.node = 2 * 512;
  const auto sent = run(st::send_diff_entry(unreadable, old_side, {}, sender, 0, settings_with(), DiffKind::Removed));
  EXPECT_FALSE(sent);
}

// ---------------------------------------------------------------------------------------
// Links

TEST(StateDiff, LinksAreDescendedOnlyWhenAllowedAndNotTooDeep) {
  Tree old_tree;
  Tree new_tree;
  old_tree.add(1, 0, "lib", NF::Link);
  old_tree.change(1, [](node::Node& n) { n.address = content(1, 0x42); });
  new_tree.add(1, 0, "lib", NF::Link);
  new_tree.change(1, [](node::Node& n) { n.address = content(2, 0x42); });

  // No access check, or one that refuses: the link is reported, nothing is loaded.
  for (st::LinkAccessCheck access : {st::LinkAccessCheck{}, st::LinkAccessCheck([](const st::LinkId&) { return false; })}) {
    const auto got = collect(old_tree, new_tree, settings_with({}, access));
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_THAT(describe(*got), testing::ElementsAre("Modified lib flags 0x1"));
  }
  // Allowed: the linked state is loaded (and here it is not stored).
  const auto allowed = collect(old_tree, new_tree, settings_with({}, [](const st::LinkId& id) { return id[0] == 0x42; }));
  ASSERT_FALSE(allowed);
  EXPECT_THAT(error_text(allowed), HasSubstr("Link error"));

  // At the nesting limit a further link is not followed.
  auto [sender, receiver] = st::diff_channel();
  st::DiffRequest deep{st::DiffSide::absent(old_tree.f.repo, old_tree.state, util_path::root()),
                       st::DiffSide::absent(new_tree.f.repo, new_tree.state, util_path::root()),
                       sender,
                       util_path::root(),
                       util_path::root(),
                       {},
                       {},
                       settings_with({}, [](const st::LinkId&) { return true; }),
                       st::kMaxLinkLevels};
  deep.old_side.node = 0;
  deep.new_side.node = 0;
  const auto capped = run(st::diff(deep));
  ASSERT_FALSE(capped);
  EXPECT_THAT(error_text(capped), HasSubstr("Maximum link nesting depth exceeded"));
}

}  // namespace

}  // namespace state_diff_test_cases
