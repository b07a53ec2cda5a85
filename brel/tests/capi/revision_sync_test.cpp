// A host syncs a temporary working tree between two revisions it committed: the events of
// a sync in their order and what they carry, the early end when the target is the current
// revision, the refusal while something is staged, a dry run that moves nothing, and a
// branch with nothing to sync to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "brel.h"
#include "host.h"

namespace revision_sync_test_cases {

using host::CallResult;
using host::Scratch;
using host::stage_relative;
using host::staged_status;
using host::text;
using host::write_instance_anchor;

namespace fs = std::filesystem;

// Everything a call sends, copied while the callback runs.
struct Events {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::vector<BrelRevisionSyncTargetEventData> targets;
  std::vector<std::string> remotes;
  std::vector<std::string> branch_names;
  std::vector<BrelRevisionSyncRevisionEventData> revisions;
  std::vector<std::string> files;
  std::vector<uint8_t> commit_revision;
  // Status file reports: path, staged, dirty.
  std::vector<std::tuple<std::string, bool, bool>> status_files;
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_REVISION_SYNC_TARGET: {
        const auto& d = event->data.revision_sync_target;
        self->targets.push_back(d);
        self->remotes.emplace_back(d.remote.ptr ? std::string(d.remote.ptr, d.remote.len) : std::string());
        self->branch_names.emplace_back(d.branch_name.ptr ? std::string(d.branch_name.ptr, d.branch_name.len)
                                                          : std::string());
        break;
      }
      case BREL_EVENT_REVISION_SYNC_FILE: {
        const auto& d = event->data.revision_sync_file;
        self->files.emplace_back(d.path.ptr, d.path.len);
        break;
      }
      case BREL_EVENT_REVISION_SYNC_REVISION:
        self->revisions.push_back(event->data.revision_sync_revision);
        break;
      case BREL_EVENT_REVISION_COMMIT_REVISION: {
        const auto& r = event->data.revision_commit_revision.revision;
        self->commit_revision.assign(r, r + 32);
        break;
      }
      case BREL_EVENT_REPOSITORY_STATUS_FILE: {
        const auto& f = event->data.repository_status_file;
        self->status_files.emplace_back(std::string(f.path.ptr, f.path.len), f.flag_staged != 0, f.flag_dirty != 0);
        break;
      }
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
  // The kinds without the realization's file and progress events and the end event.
  std::vector<uint32_t> own() {
    std::lock_guard lock(mutex);
    std::vector<uint32_t> out;
    for (uint32_t k : kinds)
      if (k != BREL_EVENT_REVISION_SYNC_FILE && k != BREL_EVENT_REVISION_SYNC_PROGRESS && k != BREL_EVENT_END)
        out.push_back(k);
    return out;
  }
};

const uint8_t kRepositoryId[16] = {0xC7, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kBranchId[16] = {0xB7, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                               0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

std::string hex(const uint8_t* bytes, std::size_t n) {
  std::ostringstream out;
  for (std::size_t i = 0; i < n; ++i) {
    const char* digits = "0123456789abcdef";
    out << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
  }
  return out.str();
}

// A working tree whose ".brel" holds the repository id and a current anchor (on a branch)
// at the empty state.
struct Tree {
  fs::path root;
  std::string root_text;
  std::string identity = "tester";

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "sync" / name;
    write_instance_anchor(root, kRepositoryId, kBranchId);
    root_text = root.string();
  }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(root / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& path) const { return fs::exists(root / path); }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.identity = text(identity);
    return g;
  }
  void stage(const std::vector<std::string>& paths) const {
    const CallResult staged = stage_relative<Events>(globals(), root, paths);
    EXPECT_EQ(staged.status, 0) << staged.message;
  }
  // Writes, stages and commits; the new revision as 32 bytes.
  std::vector<uint8_t> commit(const std::vector<std::pair<std::string, std::string>>& files) const {
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
      write(path, content);
      paths.push_back(path);
    }
    stage(paths);
    BrelRevisionCommitArgs args{};
    const std::string message = "m";
    args.message = text(message);
    const BrelGlobals g = globals();
    Events events;
    EXPECT_EQ(brel_revision_commit(&g, &args, events.callback()), 0) << events.message;
    return events.commit_revision;
  }
  // The staged state's staged and dirty nodes, as a status call reports them.
  std::vector<std::tuple<std::string, bool, bool>> status() const {
    std::vector<std::tuple<std::string, bool, bool>> files;
    const CallResult listed = staged_status<Events>(globals(), files);
    EXPECT_EQ(listed.status, 0) << listed.message;
    return files;
  }
  int32_t sync(Events& events, const std::string& revision = "", BrelGlobals g = {}, bool reset = false) const {
    if (g.repository_path.ptr == nullptr) g = globals();
    BrelRevisionSyncArgs args{};
    args.revision = text(revision);
    args.reset = reset ? 1 : 0;
    return brel_revision_sync(&g, &args, events.callback());
  }
};

// create → stage → commit twice → sync back to the first revision → sync to the latest.
TEST(RevisionSync, ToAnOlderRevisionAndBack) {
  Tree tree("road");
  const auto first = tree.commit({{"a.txt", "one"}});
  const auto second = tree.commit({{"a.txt", "two"}, {"d/b.txt", "bee"}});
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(second.size(), 32u);

  Events back;
  ASSERT_EQ(tree.sync(back, hex(first.data(), 32)), 0) << back.message;
  EXPECT_EQ(tree.read("a.txt"), "one");
  EXPECT_FALSE(tree.exists("d/b.txt"));
  EXPECT_EQ(back.own(), (std::vector<uint32_t>{BREL_EVENT_REVISION_SYNC_TARGET, BREL_EVENT_REVISION_SYNC_REVISION,
                                                BREL_EVENT_COMPLETE}));
  EXPECT_NE(std::find(back.files.begin(), back.files.end(), "a.txt"), back.files.end());
  ASSERT_EQ(back.targets.size(), 1u);
  const BrelRevisionSyncTargetEventData& t = back.targets[0];
  EXPECT_EQ(back.remotes[0], "");
  EXPECT_EQ(std::memcmp(t.repository, kRepositoryId, 16), 0);
  EXPECT_EQ(std::memcmp(t.branch, kBranchId, 16), 0);
  EXPECT_EQ(std::memcmp(t.source_revision, second.data(), 32), 0);
  EXPECT_EQ(t.source_revision_number, 2u);
  EXPECT_EQ(std::memcmp(t.target_revision, first.data(), 32), 0);
  EXPECT_EQ(t.target_revision_number, 1u);
  EXPECT_EQ(t.local, 1);
  EXPECT_EQ(t.remote_available, 0);
  EXPECT_EQ(t.remote_authorized, 0);
  ASSERT_EQ(back.revisions.size(), 1u);
  EXPECT_EQ(std::memcmp(back.revisions[0].branch, kBranchId, 16), 0);
  EXPECT_EQ(std::memcmp(back.revisions[0].revision, first.data(), 32), 0);
  EXPECT_EQ(back.revisions[0].revision_number, 1u);
  EXPECT_EQ(back.revisions[0].flag_merge, 0);
  EXPECT_EQ(back.revisions[0].flag_conflict, 0);

  Events forward;
  ASSERT_EQ(tree.sync(forward), 0) << forward.message;
  EXPECT_EQ(tree.read("a.txt"), "two");
  EXPECT_EQ(tree.read("d/b.txt"), "bee");
  ASSERT_EQ(forward.revisions.size(), 1u);
  EXPECT_EQ(std::memcmp(forward.revisions[0].revision, second.data(), 32), 0);

  // Already there: the target event, then nothing more.
  Events again;
  ASSERT_EQ(tree.sync(again), 0) << again.message;
  EXPECT_EQ(again.own(), (std::vector<uint32_t>{BREL_EVENT_REVISION_SYNC_TARGET, BREL_EVENT_COMPLETE}));
  ASSERT_EQ(again.targets.size(), 1u);
  EXPECT_EQ(std::memcmp(again.targets[0].source_revision, again.targets[0].target_revision, 32), 0);
}

// Staged nodes stop the sync before any event. With reset the staged state follows the
// working copy: the staged nodes are dropped, the dirty marks (staging leaves a staged file
// marked dirty too) are carried into the new staged state.
TEST(RevisionSync, StagedStateStopsTheSyncUnlessReset) {
  Tree tree("staged");
  const auto first = tree.commit({{"a.txt", "one"}});
  tree.commit({{"a.txt", "two"}});
  tree.write("new.txt", "staged");
  tree.stage({"new.txt"});
  using File = std::tuple<std::string, bool, bool>;
  ASSERT_EQ(tree.status(), (std::vector<File>{{"new.txt", true, true}}));

  Events refused;
  EXPECT_EQ(tree.sync(refused, hex(first.data(), 32)), 3);
  EXPECT_EQ(refused.message, "invalid arguments: Unable to sync when there is a staged state");
  EXPECT_EQ(refused.own(), (std::vector<uint32_t>{BREL_EVENT_COMPLETE}));
  EXPECT_EQ(tree.read("a.txt"), "two");

  Events reset;
  EXPECT_EQ(tree.sync(reset, hex(first.data(), 32), tree.globals(), true), 0) << reset.message;
  EXPECT_EQ(tree.read("a.txt"), "one");
  EXPECT_EQ(tree.read("new.txt"), "staged");
  EXPECT_EQ(tree.status(), (std::vector<File>{{"new.txt", false, true}}));
}

// A dry run reports where it would go and moves nothing: a plain sync afterwards finds the
// working copy still at the latest revision.
TEST(RevisionSync, DryRunMovesNothing) {
  Tree tree("dry");
  const auto first = tree.commit({{"a.txt", "one"}});
  const auto second = tree.commit({{"a.txt", "two"}, {"d/b.txt", "bee"}});
  BrelGlobals g = tree.globals();
  g.dry_run = 1;
  Events dry;
  ASSERT_EQ(tree.sync(dry, hex(first.data(), 32), g), 0) << dry.message;
  EXPECT_EQ(dry.own(), (std::vector<uint32_t>{BREL_EVENT_REVISION_SYNC_TARGET, BREL_EVENT_REVISION_SYNC_REVISION,
                                               BREL_EVENT_COMPLETE}));
  ASSERT_EQ(dry.revisions.size(), 1u);
  EXPECT_EQ(std::memcmp(dry.revisions[0].revision, first.data(), 32), 0);
  EXPECT_EQ(tree.read("a.txt"), "two");
  EXPECT_EQ(tree.read("d/b.txt"), "bee");

  Events after;
  ASSERT_EQ(tree.sync(after), 0) << after.message;
  EXPECT_EQ(after.own(), (std::vector<uint32_t>{BREL_EVENT_REVISION_SYNC_TARGET, BREL_EVENT_COMPLETE}));
  ASSERT_EQ(after.targets.size(), 1u);
  EXPECT_EQ(std::memcmp(after.targets[0].source_revision, second.data(), 32), 0);
}

// A branch without a revision and without a server: NoRemote.
TEST(RevisionSync, NothingToSyncToIsNoRemote) {
  Tree tree("empty");
  Events events;
  EXPECT_EQ(tree.sync(events), 111);
  EXPECT_EQ(events.message, "No remote configured");
  EXPECT_EQ(events.own(), (std::vector<uint32_t>{BREL_EVENT_COMPLETE}));
}

}  // namespace revision_sync_test_cases
