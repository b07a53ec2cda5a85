// A host commits what it staged in a temporary working tree: the events of the commit in
// their order, the revision they report, a commit with nothing staged, a second commit on
// top of the first, per-link message lists of unequal length, and the statistics event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace revision_commit_test_cases {

using host::CallResult;
using host::Scratch;
using host::stage_relative;
using host::text;
using host::write_instance_anchor;

namespace fs = std::filesystem;

// Everything a call sends, copied while the callback runs.
struct Events {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::vector<BrelRevisionCommitRevisionEventData> revisions;
  std::optional<BrelRevisionCommitCountData> end;
  std::optional<BrelRevisionCommitStatsEventData> stats;
  std::vector<std::string> logs;
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_LOG) {
      self->logs.emplace_back(event->data.log.message.ptr, event->data.log.message.len);
      return;
    }
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_REVISION_COMMIT_REVISION:
        self->revisions.push_back(event->data.revision_commit_revision);
        break;
      case BREL_EVENT_REVISION_COMMIT_END:
        self->end = event->data.revision_commit_end.count;
        break;
      case BREL_EVENT_REVISION_COMMIT_STATS:
        self->stats = event->data.revision_commit_stats;
        break;
      case BREL_EVENT_COMPLETE: {
        self->status = event->data.complete.status;
        const auto& d = event->data.complete.detail;
        if (d.message != nullptr) self->message.assign(d.message, d.message_len);
        break;
      }
      default:
        break;
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Events::record}; }
  long at(uint32_t kind) {
    auto it = std::find(kinds.begin(), kinds.end(), kind);
    return it == kinds.end() ? -1 : it - kinds.begin();
  }
};

const uint8_t kRepositoryId[16] = {0xC0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kBranchId[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                               0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

// A working tree whose ".brel" holds the repository id and a current anchor (on a branch)
// at the empty state.
struct Tree {
  fs::path root;
  std::string root_text;
  std::string identity = "tester";

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "commit" / name;
    write_instance_anchor(root, kRepositoryId, kBranchId);
    root_text = root.string();
  }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.identity = text(identity);
    return g;
  }
  int32_t stage(const std::vector<std::string>& paths) const {
    const CallResult staged = stage_relative<Events>(globals(), root, paths);
    EXPECT_EQ(staged.status, 0) << staged.message;
    return staged.status;
  }
  int32_t commit(const std::string& message, Events& events, BrelGlobals g, const BrelRevisionCommitArgs* given = nullptr) const {
    BrelRevisionCommitArgs args{};
    if (given) args = *given;
    args.message = text(message);
    return brel_revision_commit(&g, &args, events.callback());
  }
};

TEST(RevisionCommit, CreateStageCommitThenCommitAgain) {
  Tree tree("road");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  ASSERT_EQ(tree.stage({"a.txt", "d"}), 0);

  Events first;
  BrelGlobals g = tree.globals();
  g.stats = 1;
  ASSERT_EQ(tree.commit("first", first, g), 0) << first.message;
  {
    std::lock_guard lock(first.mutex);
    EXPECT_EQ(first.at(BREL_EVENT_REVISION_COMMIT_BEGIN), 0);
    EXPECT_LT(first.at(BREL_EVENT_REVISION_COMMIT_BEGIN), first.at(BREL_EVENT_REVISION_COMMIT_END));
    EXPECT_LT(first.at(BREL_EVENT_REVISION_COMMIT_END), first.at(BREL_EVENT_REVISION_COMMIT_REVISION));
    EXPECT_LT(first.at(BREL_EVENT_REVISION_COMMIT_REVISION), first.at(BREL_EVENT_COMPLETE));
    EXPECT_GE(first.at(BREL_EVENT_REVISION_COMMIT_STATS), 0);
    ASSERT_EQ(first.revisions.size(), 1u);
    const auto& r = first.revisions[0];
    EXPECT_EQ(std::memcmp(r.repository, kRepositoryId, 16), 0);
    EXPECT_EQ(std::memcmp(r.branch, kBranchId, 16), 0);
    EXPECT_EQ(r.revision_number, 1u);
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(r.parent, zero, 32), 0);
    EXPECT_NE(std::memcmp(r.revision, zero, 32), 0);
    ASSERT_TRUE(first.end);
    EXPECT_TRUE(first.end->discovery_complete);
    ASSERT_TRUE(first.stats);
  }

  // Nothing is staged any more.
  Events nothing;
  EXPECT_EQ(tree.commit("again", nothing, tree.globals()), 40);
  EXPECT_EQ(nothing.message, "Nothing staged for commit");
  EXPECT_TRUE(nothing.revisions.empty());

  // A change on top: revision 2, whose parent is the first.
  tree.write("a.txt", "changed");
  ASSERT_EQ(tree.stage({"a.txt"}), 0);
  Events second;
  ASSERT_EQ(tree.commit("second", second, tree.globals()), 0) << second.message;
  ASSERT_EQ(second.revisions.size(), 1u);
  EXPECT_EQ(second.revisions[0].revision_number, 2u);
  EXPECT_EQ(std::memcmp(second.revisions[0].parent, first.revisions[0].revision, 32), 0);
}

TEST(RevisionCommit, MessageListsOfUnequalLengthAreIgnoredWithAWarning) {
  BrelLogConfig log{};
  ASSERT_EQ(brel_log_configure(&log), 0);
  Tree tree("lists");
  tree.write("a.txt", "one");
  ASSERT_EQ(tree.stage({"a.txt"}), 0);
  const std::string p1 = "l1", p2 = "l2", p3 = "l3", m1 = "m1", m2 = "m2";
  const BrelText paths[] = {text(p1), text(p2), text(p3)};
  const BrelText messages[] = {text(m1), text(m2)};
  BrelRevisionCommitArgs args{};
  args.link_paths = BrelTextArray{paths, 3};
  args.link_messages = BrelTextArray{messages, 2};
  Events events;
  ASSERT_EQ(tree.commit("lists", events, tree.globals(), &args), 0) << events.message;
  EXPECT_EQ(events.revisions.size(), 1u);
  EXPECT_NE(std::find(events.logs.begin(), events.logs.end(),
                      "link_paths length (3) does not match link_messages length (2), ignoring per-link messages"),
            events.logs.end());
}

}  // namespace revision_commit_test_cases
