// What a call acknowledged outlives the process that made it. A child process stages (and
// commits) in a working tree and then ends: it shuts the library down and exits, exits
// without shutting down, releases the repository first, or is killed right after the
// call returned. A later process then finds the staged state (or the revision) there.
// Each child is a fresh process (the thread-safe death-test style runs the test again up
// to the child's statement), which finds its working tree through the environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace durability_test_cases {

using host::CallResult;
using host::Scratch;
using host::text;

namespace fs = std::filesystem;

const uint8_t kRepositoryId[16] = {0xD0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kBranchId[16] = {0xD1, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                               0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

constexpr const char* kRootVariable = "BREL_TEST_DURABILITY_ROOT";

// The commit's revision events, with the complete event's status and message.
struct CommitEvents {
  std::mutex mutex;
  std::vector<BrelRevisionCommitRevisionEventData> revisions;
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<CommitEvents*>(context);
    std::lock_guard lock(self->mutex);
    if (event->kind == BREL_EVENT_REVISION_COMMIT_REVISION) self->revisions.push_back(event->data.revision_commit_revision);
    if (event->kind == BREL_EVENT_COMPLETE) {
      self->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) self->message.assign(d.message, d.message_len);
    }
  }
  BrelCallback callback() { return BrelCallback{this, &CommitEvents::record}; }
};

// The directory of the trees: made by the first process, found by its children.
fs::path trees_root() {
  if (const char* given = std::getenv(kRootVariable)) return given;
  const fs::path root = Scratch::get().root / "durability";
  fs::create_directories(root);
  ::setenv(kRootVariable, root.c_str(), 1);
  return root;
}

struct Tree {
  fs::path root;
  std::string root_text;

  explicit Tree(const std::string& name) : root(trees_root() / name), root_text(root.string()) {}
  void create() const {
    host::write_instance_anchor(root, kRepositoryId, kBranchId);
  }
  void write(const std::string& path, const std::string& content) const {
    std::ofstream(root / path, std::ios::binary) << content;
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    return g;
  }
  CallResult stage(const std::string& path) const {
    return host::stage_relative<host::Events>(globals(), root, {path});
  }
  CallResult commit(const std::string& message, CommitEvents& events) const {
    BrelGlobals g = globals();
    BrelRevisionCommitArgs args{};
    args.message = text(message);
    const int32_t status = brel_revision_commit(&g, &args, events.callback());
    return CallResult{status, events.message};
  }
};

enum class Ending { ShutDownThenExit, Exit, ReleaseThenShutDown, Killed };

struct Case {
  const char* name;
  bool commit;  // false: the child only stages
  Ending ending;
};

// The child: stages "a.txt" (and commits it), then ends as the case says. A failed call
// ends it with status 2, which the parent reports.
[[noreturn]] void run_child(const Tree& tree, const Case& c) {
  const CallResult staged = tree.stage("a.txt");
  if (staged.status != 0) {
    std::fprintf(stderr, "stage: %d %s\n", staged.status, staged.message.c_str());
    std::_Exit(2);
  }
  if (c.commit) {
    CommitEvents events;
    const CallResult committed = tree.commit("first", events);
    if (committed.status != 0) {
      std::fprintf(stderr, "commit: %d %s\n", committed.status, committed.message.c_str());
      std::_Exit(2);
    }
  }
  switch (c.ending) {
    case Ending::ShutDownThenExit:
      brel_shutdown();
      std::exit(0);
    case Ending::Exit:
      std::exit(0);
    case Ending::ReleaseThenShutDown: {
      BrelGlobals g = tree.globals();
      BrelRepositoryReleaseArgs args{};
      host::Events events;
      brel_repository_release(&g, &args, events.callback());
      brel_shutdown();
      std::exit(0);
    }
    case Ending::Killed:
      ::raise(SIGKILL);
  }
  std::_Exit(4);
}

class Durability : public ::testing::TestWithParam<Case> {};

// Each case is a test of its own: the child runs its test up to the child's statement.
TEST_P(Durability, AcknowledgedWorkOutlivesTheProcess) {
  const Case& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Tree tree(c.name);
  // Only the first process prepares the tree.
  if (!fs::exists(tree.root)) {
    tree.create();
    tree.write("a.txt", "one");
  }
  if (c.ending == Ending::Killed) {
    EXPECT_EXIT(run_child(tree, c), ::testing::KilledBySignal(SIGKILL), "");
  } else {
    EXPECT_EXIT(run_child(tree, c), ::testing::ExitedWithCode(0), "");
  }

  // This process has not opened the tree: what it finds is what the child left on disk.
  CommitEvents events;
  if (c.commit) {
    // A change on top of the child's revision makes revision 2.
    tree.write("b.txt", "two");
    const CallResult staged = tree.stage("b.txt");
    ASSERT_EQ(staged.status, 0) << staged.message;
    const CallResult committed = tree.commit("second", events);
    ASSERT_EQ(committed.status, 0) << committed.message;
    ASSERT_EQ(events.revisions.size(), 1u);
    EXPECT_EQ(events.revisions[0].revision_number, 2u);
  } else {
    // The child's staged state is there to commit.
    const CallResult committed = tree.commit("first", events);
    ASSERT_EQ(committed.status, 0) << committed.message;
    ASSERT_EQ(events.revisions.size(), 1u);
    EXPECT_EQ(events.revisions[0].revision_number, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, Durability,
                         ::testing::Values(Case{"stage_shutdown_exit", false, Ending::ShutDownThenExit},
                                           Case{"stage_exit", false, Ending::Exit},
                                           Case{"stage_killed", false, Ending::Killed},
                                           Case{"commit_shutdown_exit", true, Ending::ShutDownThenExit},
                                           Case{"commit_exit", true, Ending::Exit},
                                           Case{"commit_release_shutdown_exit", true, Ending::ReleaseThenShutDown},
                                           Case{"commit_killed", true, Ending::Killed}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A damaged bucket of the mutable store is set aside and the bucket starts over empty;
// the call that came upon it tells its host, naming the store, the bucket and how many
// records were set aside, and the copy stays beside the bucket.
TEST(DamagedRecords, BucketRepairIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Tree tree("damaged_bucket");
  if (!fs::exists(tree.root)) {
    tree.create();
    tree.write("a.txt", "one");
  }
  EXPECT_EXIT(
      {
        if (tree.stage("a.txt").status != 0) std::_Exit(2);
        CommitEvents events;
        if (tree.commit("first", events).status != 0) std::_Exit(2);
        brel_shutdown();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Every bucket file's record count no longer fits its size.
  std::vector<fs::path> buckets;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root / ".brel" / "mutable" / "index")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("index_") && name.find('.') == std::string::npos)
      buckets.push_back(entry.path());
  }
  ASSERT_FALSE(buckets.empty());
  for (const fs::path& bucket : buckets) {
    std::fstream file(bucket, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8);
    const char count[4] = {'\x7f', '\x7f', '\x7f', '\x7f'};
    file.write(count, 4);
  }

  EXPECT_EXIT(
      {
        BrelLogConfig log{};
        brel_log_configure(&log);
        BrelGlobals g = tree.globals();
        BrelRepositoryStatusArgs args{};
        host::Events events;
        brel_repository_status(&g, &args, events.callback());
        bool reported = false;
        for (const std::string& line : events.logs) {
          if (line.find("repaired: bucket ") != std::string::npos && line.find(" records set aside in ") != std::string::npos &&
              line.find(".brel") != std::string::npos) {
            std::fprintf(stderr, "%s\n", line.c_str());
            reported = true;
          }
        }
        if (!reported)
          for (const std::string& line : events.logs) std::fprintf(stderr, "log: %s\n", line.c_str());
        std::_Exit(reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "records set aside");

  // The damaged files are kept beside their buckets.
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root / ".brel" / "mutable" / "index"))
    kept = kept || entry.path().filename().string().ends_with(".corrupt");
  EXPECT_TRUE(kept);
}

}  // namespace durability_test_cases
