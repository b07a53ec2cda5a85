// A host for crash runs (scripts/crash-runs.py): each run of the program makes one step
// on a working tree, and the driver may kill it at any moment. What the library
// acknowledged is printed on standard output as it returns, one line each, flushed at
// once, so that the driver knows what must outlive the kill:
//
//   crash_host create <tree> <files>        a repository with <files> files in 10 folders
//   crash_host stage <tree> <seed>          edits a few files and stages them
//   crash_host commit <tree> <seed>         edits, stages and commits
//   crash_host switch <tree> <branch>       switches (creating the branch if needed)
//   crash_host sync <tree> <revision>       syncs to the revision, then back to the head
//   crash_host time-commit <tree> <files>   times a commit of <files> new files and the
//                                           repository flush after it
//   crash_host probe <tree> <seed>          reports every branch's head and the current
//                                           branch, syncs to the head (when nothing is
//                                           staged), edits, stages and commits, and reports
//                                           the heads again
//
// Lines: "ack stage", "ack commit <revision>", "ack switch <branch>", "ack sync",
// "before|head <branch> <revision>", "current <branch>", "status <call> <code> <message>"
// for a failed call.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "brel.h"

namespace {

namespace fs = std::filesystem;

struct Recorder {
  std::mutex mutex;
  int32_t status = -1000;
  std::string message;
  std::string revision;      // of a commit
  std::string branch_name;   // of a branch info
  std::string branch_latest;
  std::vector<std::pair<std::string, std::string>> branches;  // of a branch list

  static std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", bytes[i]);
      out += b;
    }
    return out;
  }
  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard lock(self->mutex);
    switch (event->kind) {
      case BREL_EVENT_COMPLETE: {
        self->status = event->data.complete.status;
        const auto& d = event->data.complete.detail;
        if (d.message != nullptr) self->message.assign(d.message, d.message_len);
        break;
      }
      case BREL_EVENT_REVISION_COMMIT_REVISION:
        self->revision = hex(event->data.revision_commit_revision.revision, 32);
        break;
      case BREL_EVENT_BRANCH_INFO: {
        const auto& b = event->data.branch_info;
        self->branch_name.assign(b.name.ptr, b.name.len);
        self->branch_latest = hex(b.latest, 32);
        break;
      }
      default:
        break;
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Recorder::record}; }
};

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

bool check(const char* call, int32_t status, const Recorder& r) {
  if (status == 0) return true;
  say(std::string("status ") + call + " " + std::to_string(status) + " " + r.message);
  return false;
}

struct Tree {
  std::string root;
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = BrelText{root.data(), root.size()};
    g.identity = BrelText{"crash", 5};
    g.offline = 1;
    return g;
  }
  fs::path file(int i) const { return fs::path(root) / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"); }
  int files() const {
    int n = 0;
    while (fs::exists(file(n))) ++n;
    return n;
  }
  // Edits a few files (a seeded choice) and gives their paths.
  std::vector<std::string> edit(unsigned seed) const {
    std::mt19937 random(seed);
    const int n = files();
    std::vector<std::string> paths;
    const int count = 1 + static_cast<int>(random() % 20);
    for (int k = 0; k < count && n > 0; ++k) {
      const fs::path p = file(static_cast<int>(random() % n));
      std::ofstream(p, std::ios::binary | std::ios::app) << "edit " << seed << " " << k << "\n";
      paths.push_back(p.string());
    }
    return paths;
  }
  bool stage(const std::vector<std::string>& paths) const {
    std::vector<BrelText> texts;
    for (const auto& p : paths) texts.push_back(BrelText{p.data(), p.size()});
    BrelFileStageArgs args{};
    args.paths = BrelTextArray{texts.data(), texts.size()};
    args.scan = 1;
    BrelGlobals g = globals();
    Recorder r;
    if (!check("stage", brel_file_stage(&g, &args, r.callback()), r)) return false;
    say("ack stage");
    return true;
  }
  // The current branch and its head.
  bool current(std::string& name, std::string& latest) const {
    BrelGlobals g = globals();
    BrelBranchInfoArgs args{};
    Recorder r;
    if (!check("info", brel_branch_info(&g, &args, r.callback()), r)) return false;
    name = r.branch_name;
    latest = r.branch_latest;
    return true;
  }
  bool commit(const char* message) const {
    BrelGlobals g = globals();
    BrelRevisionCommitArgs args{};
    args.message = BrelText{message, std::strlen(message)};
    Recorder r;
    const int32_t status = brel_revision_commit(&g, &args, r.callback());
    if (!check("commit", status, r)) return false;
    // On the working copy's branch, which the driver knows.
    say("ack commit " + r.revision);
    return true;
  }
  bool sync(const std::string& revision) const {
    BrelGlobals g = globals();
    BrelRevisionSyncArgs args{};
    args.revision = BrelText{revision.data(), revision.size()};
    Recorder r;
    return check("sync", brel_revision_sync(&g, &args, r.callback()), r);
  }
  void heads(const char* label) const {
    for (const char* branch : {"main", "side"}) {
      BrelGlobals g = globals();
      BrelBranchInfoArgs args{};
      args.branch = BrelText{branch, std::strlen(branch)};
      Recorder r;
      if (brel_branch_info(&g, &args, r.callback()) == 0) say(std::string(label) + " " + branch + " " + r.branch_latest);
    }
  }
  bool switch_to(const std::string& branch) const {
    BrelGlobals g = globals();
    BrelBranchSwitchArgs args{};
    args.branch = BrelText{branch.data(), branch.size()};
    Recorder r;
    int32_t status = brel_branch_switch(&g, &args, r.callback());
    if (status != 0) {
      BrelBranchCreateArgs create{};
      create.branch = args.branch;
      Recorder c;
      if (!check("branch-create", brel_branch_create(&g, &create, c.callback()), c)) return false;
      Recorder again;
      status = brel_branch_switch(&g, &args, again.callback());
      if (!check("switch", status, again)) return false;
    }
    say("ack switch " + branch);
    return true;
  }
};

int run(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string step = argv[1];
  Tree tree{fs::absolute(argv[2]).string()};
  const std::string arg = argv[3];
  if (step == "create") {
    fs::create_directories(tree.root);
    const int n = std::atoi(arg.c_str());
    for (int i = 0; i < n; ++i) {
      fs::create_directories(tree.file(i).parent_path());
      std::ofstream(tree.file(i), std::ios::binary) << "file " << i << "\n" << std::string(static_cast<size_t>(i % 97) * 40, 'x');
    }
    BrelGlobals g = tree.globals();
    BrelRepositoryCreateArgs args{};
    Recorder r;
    if (!check("create", brel_repository_create(&g, &args, r.callback()), r)) return 1;
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back(tree.file(i).string());
    if (!tree.stage(all) || !tree.commit("initial")) return 1;
    return 0;
  }
  if (step == "time-commit") {
    // A new repository of <arg> files, all staged; then the commit call and a repository
    // flush after it, each timed (milliseconds).
    const int n = std::atoi(arg.c_str());
    fs::create_directories(tree.root);
    BrelGlobals g = tree.globals();
    BrelRepositoryCreateArgs create{};
    Recorder c;
    if (!check("create", brel_repository_create(&g, &create, c.callback()), c)) return 1;
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) {
      fs::create_directories(tree.file(i).parent_path());
      std::ofstream(tree.file(i), std::ios::binary) << "file " << i << "\n";
      all.push_back(tree.file(i).string());
    }
    if (!tree.stage(all)) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    if (!tree.commit("timed")) return 1;
    const auto t1 = std::chrono::steady_clock::now();
    BrelRepositoryFlushArgs flush{};
    Recorder f;
    brel_repository_flush(&g, &flush, f.callback());
    const auto t2 = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    say("timing files " + std::to_string(n) + " commit_ms " + std::to_string(ms(t1 - t0)) + " flush_after_ms " +
        std::to_string(ms(t2 - t1)));
    return 0;
  }
  const unsigned seed = static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10));
  if (step == "stage") return tree.stage(tree.edit(seed)) ? 0 : 1;
  if (step == "commit") return tree.stage(tree.edit(seed)) && tree.commit("crash run") ? 0 : 1;
  if (step == "switch") return tree.switch_to(arg) ? 0 : 1;
  if (step == "sync") {
    std::string name, latest;
    if (!tree.current(name, latest)) return 1;
    if (!tree.sync(arg)) return 1;
    if (!tree.sync(latest)) return 1;
    say("ack sync");
    return 0;
  }
  if (step == "probe") {
    // Every branch's head as this process finds it, before anything moves them.
    tree.heads("before");
    std::string name, latest;
    if (!tree.current(name, latest)) return 1;
    say("current " + name);
    // A sync the driver killed may have left the working copy on an older revision.
    (void)tree.sync(latest);
    if (!tree.stage(tree.edit(seed)) || !tree.commit("probe")) return 1;
    tree.heads("head");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  brel_shutdown();
  return status;
}
