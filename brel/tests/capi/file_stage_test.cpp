// A host stages a temporary working tree: the events of a staging call in their order, what
// a second staging of the unchanged tree sends, letter-case differences, and the stage move.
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

namespace file_stage_test_cases {

using host::Scratch;
using host::text;

namespace fs = std::filesystem;

struct FileEvent {
  std::optional<std::string> from;
  std::string path;
  uint32_t action = 0;
};

// Everything a staging call sends, copied while the callback runs.
struct StageEvents {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  uint64_t path_count = 0;
  std::vector<std::string> ignored;
  std::vector<FileEvent> files;
  std::optional<BrelFileStageCountData> end;
  std::vector<BrelFileStageCountData> progress;
  std::vector<std::vector<uint8_t>> revisions;  // repository id, then the revision
  int32_t status = -1000;
  std::string message;

  static void record(const BrelEvent* event, void* context) {
    // Log records may come in between (another test may have turned them on).
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<StageEvents*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_FILE_STAGE_BEGIN:
        self->path_count = event->data.file_stage_begin.path_count;
        break;
      case BREL_EVENT_PATH_IGNORE:
        self->ignored.emplace_back(event->data.path_ignore.path.ptr, event->data.path_ignore.path.len);
        break;
      case BREL_EVENT_FILE_STAGE_FILE: {
        const auto& f = event->data.file_stage_file;
        FileEvent e;
        if (f.from_path.ptr != nullptr) e.from = std::string(f.from_path.ptr, f.from_path.len);
        e.path.assign(f.path.ptr, f.path.len);
        e.action = f.action;
        self->files.push_back(e);
        break;
      }
      case BREL_EVENT_FILE_STAGE_PROGRESS:
        self->progress.push_back(event->data.file_stage_progress.count);
        break;
      case BREL_EVENT_FILE_STAGE_END:
        self->end = event->data.file_stage_end.count;
        break;
      case BREL_EVENT_FILE_STAGE_REVISION: {
        const auto& r = event->data.file_stage_revision;
        std::vector<uint8_t> bytes(r.repository, r.repository + 16);
        bytes.insert(bytes.end(), r.revision, r.revision + 32);
        self->revisions.push_back(bytes);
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
  BrelCallback callback() { return BrelCallback{this, &StageEvents::record}; }
};

const uint8_t kRepositoryId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A working tree whose ".brel" holds the repository id and a current anchor (on a branch)
// at the empty state, so the staged state starts empty.
struct Tree {
  fs::path root;
  std::string root_text;

  explicit Tree(const std::string& name) {
    root = Scratch::get().root / "stage" / name;
    fs::create_directories(root / ".brel");
    std::ofstream(root / ".brel" / "id", std::ios::binary).write(reinterpret_cast<const char*>(kRepositoryId), 16);
    // The legacy anchor file: the empty state's zero hash, then the branch id.
    char current[48] = {};
    for (int i = 32; i < 48; ++i) current[i] = static_cast<char>(0xB0 + i - 32);
    std::ofstream(root / ".brel" / "current", std::ios::binary).write(current, sizeof current);
    root_text = root.string();
  }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  std::string abs(const std::string& path) const { return (root / path).string(); }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    return g;
  }
};

int32_t stage(const Tree& tree, const std::vector<std::string>& paths, uint32_t case_change, StageEvents& events) {
  std::vector<BrelText> texts;
  for (const std::string& p : paths) texts.push_back(text(p));
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{texts.data(), texts.size()};
  args.case_change = case_change;
  args.scan = 1;
  const BrelGlobals g = tree.globals();
  return brel_file_stage(&g, &args, events.callback());
}

int32_t stage_move(const Tree& tree, const std::string& from, const std::string& to, StageEvents& events) {
  BrelFileStageMoveArgs args{};
  args.from_path = text(from);
  args.to_path = text(to);
  const BrelGlobals g = tree.globals();
  return brel_file_stage_move(&g, &args, events.callback());
}

std::vector<std::string> paths_of(const std::vector<FileEvent>& files, uint32_t action) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.action == action) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileStage, EventsOfAStagingCallAndOfASecondOneOverTheUnchangedTree) {
  Tree tree("events");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  tree.write("d/e/c.txt", "three");
  const std::vector<std::string> paths = {tree.abs("a.txt"), tree.abs("d"), "/outside/of/the/tree"};

  StageEvents first;
  ASSERT_EQ(stage(tree, paths, 0, first), 0) << first.message;
  std::lock_guard lock(first.mutex);
  ASSERT_FALSE(first.kinds.empty());
  EXPECT_EQ(first.kinds.front(), uint32_t{BREL_EVENT_FILE_STAGE_BEGIN});
  EXPECT_EQ(first.path_count, 3u);
  EXPECT_EQ(first.ignored, std::vector<std::string>{"/outside/of/the/tree"});
  EXPECT_EQ(paths_of(first.files, 1), (std::vector<std::string>{"a.txt", "d/b.txt", "d/e/c.txt"}));
  ASSERT_TRUE(first.end);
  EXPECT_EQ(first.end->file_add_count, 3u);
  EXPECT_EQ(first.end->directory_add_count, 2u);
  EXPECT_EQ(first.end->total_count, 5u);
  ASSERT_EQ(first.revisions.size(), 1u);
  EXPECT_EQ(std::memcmp(first.revisions[0].data(), kRepositoryId, 16), 0);
  // begin, ignore, files, (progress), end, revision, complete, end.
  const auto at = [&](uint32_t kind) {
    return std::find(first.kinds.begin(), first.kinds.end(), kind) - first.kinds.begin();
  };
  EXPECT_LT(at(BREL_EVENT_PATH_IGNORE), at(BREL_EVENT_FILE_STAGE_FILE));
  EXPECT_LT(at(BREL_EVENT_FILE_STAGE_FILE), at(BREL_EVENT_FILE_STAGE_END));
  EXPECT_LT(at(BREL_EVENT_FILE_STAGE_END), at(BREL_EVENT_FILE_STAGE_REVISION));
  EXPECT_LT(at(BREL_EVENT_FILE_STAGE_REVISION), at(BREL_EVENT_COMPLETE));

  // The staged anchor was stored: staging the same unchanged paths again finds everything
  // staged, counts nothing and writes nothing.
  StageEvents second;
  ASSERT_EQ(stage(tree, paths, 0, second), 0) << second.message;
  std::lock_guard lock2(second.mutex);
  ASSERT_TRUE(second.end);
  EXPECT_EQ(second.end->total_count, 0u);
  EXPECT_TRUE(second.files.empty());
  EXPECT_TRUE(second.revisions.empty());
}

TEST(FileStage, NameCaseMismatch) {
  Tree tree("case");
  tree.write("a.txt", "one");
  {
    StageEvents events;
    ASSERT_EQ(stage(tree, {tree.abs("a.txt")}, 0, events), 0) << events.message;
  }
  fs::rename(tree.root / "a.txt", tree.root / "A.txt");

  // case_change 7 is Error.
  StageEvents refused;
  EXPECT_NE(stage(tree, {tree.abs("A.txt")}, 7, refused), 0);
  EXPECT_NE(refused.message.find("A name case mismatch was detected"), std::string::npos) << refused.message;

  StageEvents renamed;
  ASSERT_EQ(stage(tree, {tree.abs("A.txt")}, 2, renamed), 0) << renamed.message;
  std::lock_guard lock(renamed.mutex);
  ASSERT_EQ(renamed.files.size(), 1u);
  EXPECT_EQ(renamed.files[0].action, 3u);
  EXPECT_EQ(renamed.files[0].from, "a.txt");
  EXPECT_EQ(renamed.files[0].path, "A.txt");
  ASSERT_TRUE(renamed.end);
  EXPECT_EQ(renamed.end->file_move_count, 1u);
}

TEST(FileStage, StageMove) {
  Tree tree("move");
  tree.write("a.txt", "one");
  tree.write("d/b.txt", "two");
  {
    StageEvents events;
    ASSERT_EQ(stage(tree, {tree.abs("a.txt"), tree.abs("d")}, 0, events), 0) << events.message;
  }
  StageEvents itself;
  EXPECT_NE(stage_move(tree, tree.abs("a.txt"), tree.abs("a.txt"), itself), 0);
  EXPECT_NE(itself.message.find("Cannot move a path to itself"), std::string::npos) << itself.message;
  EXPECT_EQ(itself.kinds.front(), uint32_t{BREL_EVENT_FILE_STAGE_BEGIN});

  fs::rename(tree.root / "a.txt", tree.root / "A.txt");
  StageEvents cased;
  ASSERT_EQ(stage_move(tree, tree.abs("a.txt"), tree.abs("A.txt"), cased), 0) << cased.message;

  fs::rename(tree.root / "d/b.txt", tree.root / "z.txt");
  StageEvents moved;
  ASSERT_EQ(stage_move(tree, tree.abs("d/b.txt"), tree.abs("z.txt"), moved), 0) << moved.message;
  std::lock_guard lock(moved.mutex);
  ASSERT_TRUE(moved.end);
  // A node staged as added stays added: it is counted as added, not moved.
  EXPECT_EQ(moved.end->file_add_count, 1u);
  EXPECT_EQ(moved.revisions.size(), 1u);
}

}  // namespace file_stage_test_cases
