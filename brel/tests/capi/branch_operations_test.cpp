// A host calls the branch create, list and info operations on a working tree that has
// nothing committed yet: what each sends and how each fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace branch_operations_test_cases {

using host::Scratch;
using host::text;

namespace fs = std::filesystem;

struct BranchEvents {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::vector<uint32_t> locations;  // of the begin and end events
  std::vector<uint64_t> counts;     // of the end events
  int32_t status = -1000;
  std::string message;
  std::string newest_context;

  static void record(const BrelEvent* event, void* context) {
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<BranchEvents*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    if (event->kind == BREL_EVENT_BRANCH_LIST_BEGIN) self->locations.push_back(event->data.branch_list_begin.location);
    if (event->kind == BREL_EVENT_BRANCH_LIST_END) {
      self->locations.push_back(event->data.branch_list_end.location);
      self->counts.push_back(event->data.branch_list_end.count);
    }
    if (event->kind == BREL_EVENT_COMPLETE) {
      self->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) self->message.assign(d.message, d.message_len);
      for (uint64_t i = 0; i < d.trace_locations_len; ++i)
        if (d.trace_locations[i].context != nullptr)
          self->newest_context.assign(d.trace_locations[i].context, d.trace_locations[i].context_len);
    }
  }
  BrelCallback callback() { return BrelCallback{this, &BranchEvents::record}; }
};

const uint8_t kRepositoryId[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A working tree whose instance stands on a branch at the empty state: nothing committed.
struct Tree {
  fs::path root;
  std::string root_text;
  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "branch" / name;
    fs::create_directories(root / ".brel");
    std::ofstream(root / ".brel" / "id", std::ios::binary).write(reinterpret_cast<const char*>(kRepositoryId), 16);
    char current[48] = {};
    for (int i = 32; i < 48; ++i) current[i] = static_cast<char>(0xC0 + i - 32);
    std::ofstream(root / ".brel" / "current", std::ios::binary).write(current, sizeof current);
    root_text = root.string();
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    return g;
  }
};

TEST(BranchOperations, CreateWithNothingCommittedFails) {
  Tree tree("create");
  BranchEvents events;
  const std::string name = "feature";
  BrelBranchCreateArgs args{};
  args.branch = text(name);
  const BrelGlobals g = tree.globals();
  EXPECT_EQ(brel_branch_create(&g, &args, events.callback()), -1);
  EXPECT_EQ(events.message, "Unable to create a branch without a previous revision, commit something first");
  for (uint32_t kind : events.kinds) EXPECT_NE(kind, BREL_EVENT_BRANCH_CREATE);
}

TEST(BranchOperations, ListOfARepositoryWithoutBranchesIsAnEmptyLocalPass) {
  Tree tree("list");
  BranchEvents events;
  BrelBranchListArgs args{};
  const BrelGlobals g = tree.globals();
  ASSERT_EQ(brel_branch_list(&g, &args, events.callback()), 0) << events.message;
  std::vector<uint32_t> branch_kinds;
  for (uint32_t kind : events.kinds)
    if (kind == BREL_EVENT_BRANCH_LIST_BEGIN || kind == BREL_EVENT_BRANCH_LIST_ENTRY || kind == BREL_EVENT_BRANCH_LIST_END)
      branch_kinds.push_back(kind);
  EXPECT_EQ(branch_kinds, (std::vector<uint32_t>{BREL_EVENT_BRANCH_LIST_BEGIN, BREL_EVENT_BRANCH_LIST_END}));
  EXPECT_EQ(events.locations, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(events.counts, (std::vector<uint64_t>{0}));
}

TEST(BranchOperations, InfoOfAnUnknownBranchSendsNoInfo) {
  Tree tree("info");
  BranchEvents events;
  const std::string name = "nobody";
  BrelBranchInfoArgs args{};
  args.branch = text(name);
  const BrelGlobals g = tree.globals();
  EXPECT_NE(brel_branch_info(&g, &args, events.callback()), 0);
  EXPECT_EQ(events.newest_context, "Nothing known about branch");
  for (uint32_t kind : events.kinds) EXPECT_NE(kind, BREL_EVENT_BRANCH_INFO);
}

}  // namespace branch_operations_test_cases
