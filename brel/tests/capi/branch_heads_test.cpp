// A commit moves the head of the branch the instance stands on and no other: after a
// branch is created and switched to, and after a switch back, each in one open instance
// and with the repository released between calls (so the open's completion of an
// interrupted commit runs before each of them).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace branch_heads_test_cases {

using host::CallResult;
using host::Scratch;
using host::stage_relative;
using host::text;

namespace fs = std::filesystem;

struct HeadEvents {
  std::mutex mutex;
  std::vector<uint8_t> committed;
  std::map<std::string, std::vector<uint8_t>> latest;  // branch name -> local latest
  std::string current;                                 // the list's current branch
  int32_t status = -1000;
  std::string message;

  static std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }
  static void record(const BrelEvent* event, void* context) {
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<HeadEvents*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_REVISION_COMMIT_REVISION)
      self->committed = bytes(event->data.revision_commit_revision.revision, 32);
    if (event->kind == BREL_EVENT_BRANCH_LIST_ENTRY) {
      const auto& e = event->data.branch_list_entry;
      const std::string name(e.name.ptr, e.name.len);
      self->latest[name] = bytes(e.latest, 32);
      if (e.is_current != 0) self->current = name;
    }
    if (event->kind == BREL_EVENT_BRANCH_INFO) {
      const auto& e = event->data.branch_info;
      self->latest[std::string(e.name.ptr, e.name.len)] = bytes(e.latest, 32);
    }
    if (event->kind == BREL_EVENT_COMPLETE) {
      self->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) self->message.assign(d.message, d.message_len);
    }
  }
  BrelCallback callback() { return BrelCallback{this, &HeadEvents::record}; }
};

std::string hex_of(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

struct Tree {
  fs::path root;
  std::string root_text;
  bool release_between = false;

  Tree(const std::string& name, bool release) : root(Scratch::get().root / "heads" / name), release_between(release) {
    fs::create_directories(root);
    root_text = root.string();
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.identity = text(kIdentity);
    g.offline = 1;
    return g;
  }
  // With release_between, the next call opens the repository anew.
  void after_call() const {
    if (!release_between) return;
    BrelGlobals g = globals();
    BrelRepositoryReleaseArgs args{};
    HeadEvents events;
    EXPECT_EQ(brel_repository_release(&g, &args, events.callback()), 0) << events.message;
  }
  void create() const {
    BrelRepositoryCreateArgs args{};
    HeadEvents events;
    const BrelGlobals g = globals();
    EXPECT_EQ(brel_repository_create(&g, &args, events.callback()), 0) << events.message;
    after_call();
  }
  std::vector<uint8_t> commit(const std::string& path, const std::string& content) const {
    std::ofstream(root / path, std::ios::binary) << content;
    const CallResult staged = stage_relative<HeadEvents>(globals(), root, {path});
    EXPECT_EQ(staged.status, 0) << staged.message;
    after_call();
    BrelRevisionCommitArgs args{};
    const std::string message = "change " + path;
    args.message = text(message);
    const BrelGlobals g = globals();
    HeadEvents events;
    EXPECT_EQ(brel_revision_commit(&g, &args, events.callback()), 0) << events.message;
    after_call();
    return events.committed;
  }
  void branch_create(const std::string& name) const {
    BrelBranchCreateArgs args{};
    args.branch = text(name);
    const BrelGlobals g = globals();
    HeadEvents events;
    EXPECT_EQ(brel_branch_create(&g, &args, events.callback()), 0) << events.message;
    after_call();
  }
  void switch_to(const std::string& name) const {
    BrelBranchSwitchArgs args{};
    args.branch = text(name);
    const BrelGlobals g = globals();
    HeadEvents events;
    EXPECT_EQ(brel_branch_switch(&g, &args, events.callback()), 0) << events.message;
    after_call();
  }
  // Each branch's local latest as the list reports it, and the current branch's name.
  std::map<std::string, std::vector<uint8_t>> heads(std::string& current) const {
    BrelBranchListArgs args{};
    const BrelGlobals g = globals();
    HeadEvents events;
    EXPECT_EQ(brel_branch_list(&g, &args, events.callback()), 0) << events.message;
    after_call();
    current = events.current;
    return events.latest;
  }
  std::vector<uint8_t> info_latest(const std::string& name) const {
    BrelBranchInfoArgs args{};
    args.branch = text(name);
    const BrelGlobals g = globals();
    HeadEvents events;
    EXPECT_EQ(brel_branch_info(&g, &args, events.callback()), 0) << events.message;
    after_call();
    return events.latest[name];
  }
  // Both reports agree on each branch's head, and the list names `current` as current.
  void expect_heads(const std::string& current, const std::vector<uint8_t>& main_head,
                    const std::vector<uint8_t>& side_head) const {
    std::string listed_current;
    auto listed = heads(listed_current);
    EXPECT_EQ(listed_current, current);
    EXPECT_EQ(hex_of(listed["main"]), hex_of(main_head));
    EXPECT_EQ(hex_of(listed["side"]), hex_of(side_head));
    EXPECT_EQ(hex_of(info_latest("main")), hex_of(main_head));
    EXPECT_EQ(hex_of(info_latest("side")), hex_of(side_head));
  }

  static inline const std::string kIdentity = "tester";
};

TEST(BranchHeads, CommitMovesOnlyTheCurrentBranch) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "released between calls" : "one open instance");
    const Tree tree(release ? "released" : "open", release);
    tree.create();
    const std::vector<uint8_t> one = tree.commit("a.txt", "one");
    ASSERT_EQ(one.size(), 32u);

    tree.branch_create("side");
    tree.switch_to("side");
    tree.expect_heads("side", one, one);
    const std::vector<uint8_t> two = tree.commit("a.txt", "two on side");
    ASSERT_EQ(two.size(), 32u);
    tree.expect_heads("side", one, two);

    tree.switch_to("main");
    tree.expect_heads("main", one, two);
    const std::vector<uint8_t> three = tree.commit("b.txt", "three on main");
    ASSERT_EQ(three.size(), 32u);
    tree.expect_heads("main", three, two);

    tree.switch_to("side");
    tree.expect_heads("side", three, two);
  }
}

}  // namespace branch_heads_test_cases
