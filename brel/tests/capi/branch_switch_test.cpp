// A host switches between two branches of a repository it created: the begin and end
// events with their records, a switch back by name, and the calls that change nothing (a
// staged change, a revision of another branch, a dry run).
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

namespace branch_switch_test_cases {

using host::CallResult;
using host::Scratch;
using host::stage_relative;
using host::staged_status;
using host::text;

namespace fs = std::filesystem;

struct SwitchRecord {
  uint32_t kind = 0;
  std::vector<uint8_t> id;
  std::string name;
  std::vector<uint8_t> latest_local;
  std::vector<uint8_t> latest_remote;
  std::vector<uint8_t> revision;
  uint32_t location = 99;
};

struct Events {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  std::vector<SwitchRecord> switches;
  std::vector<uint8_t> committed;  // the revision of the last commit
  // Status file reports: path, staged, dirty.
  std::vector<std::tuple<std::string, bool, bool>> status_files;
  int32_t status = -1000;
  std::string message;
  std::vector<std::string> trace;  // the messages of the failure's trace, oldest first

  static std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }
  static void record(const BrelEvent* event, void* context) {
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    if (event->kind == BREL_EVENT_BRANCH_SWITCH_BEGIN || event->kind == BREL_EVENT_BRANCH_SWITCH_END) {
      const BrelBranchSwitchData& d = event->kind == BREL_EVENT_BRANCH_SWITCH_BEGIN
                                          ? event->data.branch_switch_begin.branch
                                          : event->data.branch_switch_end.branch;
      self->switches.push_back(SwitchRecord{event->kind, bytes(d.id, 16), std::string(d.name.ptr, d.name.len),
                                            bytes(d.latest_local, 32), bytes(d.latest_remote, 32),
                                            bytes(d.revision, 32), d.location});
    }
    if (event->kind == BREL_EVENT_REVISION_COMMIT_REVISION)
      self->committed = bytes(event->data.revision_commit_revision.revision, 32);
    if (event->kind == BREL_EVENT_REPOSITORY_STATUS_FILE) {
      const auto& f = event->data.repository_status_file;
      self->status_files.emplace_back(std::string(f.path.ptr, f.path.len), f.flag_staged != 0, f.flag_dirty != 0);
    }
    if (event->kind == BREL_EVENT_COMPLETE) {
      self->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) self->message.assign(d.message, d.message_len);
      for (uint64_t i = 0; i < d.trace_locations_len; ++i) {
        const BrelTraceLocation& l = d.trace_locations[i];
        if (l.context != nullptr) self->trace.emplace_back(l.context, l.context_len);
      }
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Events::record}; }
};

std::string hex(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// A created repository: "main" at revision one (a.txt = "one"), then "feature" made from
// it at revision two (a.txt = "two", b.txt added); the instance stands on feature.
struct Road {
  fs::path root;
  std::string root_text;
  std::string identity = "tester";
  std::vector<uint8_t> one;
  std::vector<uint8_t> two;

  explicit Road(const std::string& name) {
    root = Scratch::get().root / "switch" / name;
    fs::create_directories(root);
    root_text = root.string();
    BrelRepositoryCreateArgs create{};
    Events created;
    const BrelGlobals g = globals();
    EXPECT_EQ(brel_repository_create(&g, &create, created.callback()), 0) << created.message;
    write("a.txt", "one");
    one = commit({"a.txt"});
    BrelBranchCreateArgs branch{};
    const std::string feature = "feature";
    branch.branch = text(feature);
    Events made;
    EXPECT_EQ(brel_branch_create(&g, &branch, made.callback()), 0) << made.message;
    write("a.txt", "two");
    write("b.txt", "new");
    two = commit({"a.txt", "b.txt"});
  }
  BrelGlobals globals() const {
    BrelGlobals g{};
    g.repository_path = text(root_text);
    g.identity = text(identity);
    g.offline = 1;
    return g;
  }
  void write(const std::string& path, const std::string& content) const {
    std::ofstream(root / path, std::ios::binary) << content;
  }
  std::string read(const std::string& path) const {
    if (!fs::exists(root / path)) return "<none>";
    std::ifstream in(root / path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void stage(const std::vector<std::string>& paths) const {
    const CallResult staged = stage_relative<Events>(globals(), root, paths);
    EXPECT_EQ(staged.status, 0) << staged.message;
  }
  std::vector<uint8_t> commit(const std::vector<std::string>& paths) const {
    stage(paths);
    BrelRevisionCommitArgs args{};
    const std::string message = "m";
    args.message = text(message);
    const BrelGlobals g = globals();
    Events events;
    EXPECT_EQ(brel_revision_commit(&g, &args, events.callback()), 0) << events.message;
    return events.committed;
  }
  // The staged state's staged and dirty nodes, as a status call reports them.
  std::vector<std::tuple<std::string, bool, bool>> status() const {
    std::vector<std::tuple<std::string, bool, bool>> files;
    const CallResult listed = staged_status<Events>(globals(), files);
    EXPECT_EQ(listed.status, 0) << listed.message;
    return files;
  }
  int32_t switch_to(const std::string& branch, Events& events, const std::string& revision = "",
                    bool dry_run = false, bool reset = false) const {
    BrelBranchSwitchArgs args{};
    args.branch = text(branch);
    args.revision = text(revision);
    args.reset = reset ? 1 : 0;
    BrelGlobals g = globals();
    g.dry_run = dry_run ? 1 : 0;
    return brel_branch_switch(&g, &args, events.callback());
  }
};

TEST(BranchSwitch, ToMainAndBackByName) {
  Road road("road");
  ASSERT_EQ(road.read("a.txt"), "two");
  Events events;
  ASSERT_EQ(road.switch_to("main", events), 0) << events.message;
  EXPECT_EQ(road.read("a.txt"), "one");
  EXPECT_EQ(road.read("b.txt"), "<none>");
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.switches.size(), 2u);
    EXPECT_EQ(events.switches[0].kind, BREL_EVENT_BRANCH_SWITCH_BEGIN);
    EXPECT_EQ(events.switches[1].kind, BREL_EVENT_BRANCH_SWITCH_END);
    for (const SwitchRecord& r : events.switches) {
      EXPECT_EQ(r.name, "main");
      EXPECT_EQ(hex(r.latest_local), hex(road.one));
      EXPECT_EQ(hex(r.latest_remote), std::string(64, '0'));
      EXPECT_EQ(hex(r.revision), hex(road.one));
      EXPECT_EQ(r.location, 0u);
    }
    EXPECT_EQ(events.switches[0].id, events.switches[1].id);
  }

  Events back;
  ASSERT_EQ(road.switch_to("feature", back), 0) << back.message;
  EXPECT_EQ(road.read("a.txt"), "two");
  EXPECT_EQ(road.read("b.txt"), "new");
}

// Each call leaves the working tree as it was. The staged state is checked after the target
// is known (begin sent, no end); the dry run sends both events.
TEST(BranchSwitch, CallsThatChangeNothing) {
  struct Case {
    const char* name;
    bool stage_first;
    bool revision_two;
    bool dry_run;
    int32_t status;
    std::string message;
    size_t switch_events;
  };
  const Case cases[] = {
      {"staged change", true, false, false, 3, "invalid arguments: Unable to switch branch when there is a staged state", 1},
      {"revision of another branch", false, true, false, -1, "Given revision is not on the target branch", 0},
      {"dry run", false, false, true, 0, "", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road("unchanged-" + std::to_string(n++));
    if (c.stage_first) {
      road.write("c.txt", "staged");
      road.stage({"c.txt"});
    }
    Events events;
    EXPECT_EQ(road.switch_to("main", events, c.revision_two ? hex(road.two) : "", c.dry_run), c.status)
        << events.message;
    EXPECT_EQ(events.message, c.message);
    EXPECT_EQ(road.read("a.txt"), "two");
    EXPECT_EQ(road.read("b.txt"), "new");
    {
      std::lock_guard lock(events.mutex);
      EXPECT_EQ(events.switches.size(), c.switch_events);
    }
    // The instance is still on feature at revision two: a switch to it has nothing to do
    // in the working tree, and a commit still goes on top of revision two.
    road.write("a.txt", "three");
    Events commit;
    const auto three = road.commit({"a.txt"});
    EXPECT_FALSE(three.empty());
    Events again;
    ASSERT_EQ(road.switch_to("main", again), 0) << again.message;
    EXPECT_EQ(road.read("a.txt"), "one");
  }
}

// With reset a staged state does not stop the switch: its staged nodes are dropped and its
// dirty marks (staging leaves a staged file marked dirty too) follow the working copy into
// the new staged state.
TEST(BranchSwitch, ResetCarriesTheDirtyMarksAlong) {
  Road road("reset");
  road.write("c.txt", "staged");
  road.stage({"c.txt"});
  using File = std::tuple<std::string, bool, bool>;
  ASSERT_EQ(road.status(), (std::vector<File>{{"c.txt", true, true}}));

  Events events;
  ASSERT_EQ(road.switch_to("main", events, "", false, true), 0) << events.message;
  EXPECT_EQ(road.read("a.txt"), "one");
  EXPECT_EQ(road.read("b.txt"), "<none>");
  EXPECT_EQ(road.read("c.txt"), "staged");
  EXPECT_EQ(road.status(), (std::vector<File>{{"c.txt", false, true}}));
}

// A staged anchor naming a state that cannot be read is never taken for "nothing staged",
// with or without reset: the switch fails before it writes anything (the legacy anchor
// file is how a working copy can come to name such a state).
TEST(BranchSwitch, AnUnreadableStagedStateStopsTheSwitch) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "plain");
    Road road(reset ? "unreadable-staged-reset" : "unreadable-staged");
    const std::string missing(48, '\xAB');  // a state address nothing is stored under, and a context
    std::ofstream(road.root / ".brel" / "staged", std::ios::binary) << missing;
    Events events;
    EXPECT_NE(road.switch_to("main", events, "", false, reset), 0);
    EXPECT_NE(std::find(events.trace.begin(), events.trace.end(), "Failed to deserialize staged state"),
              events.trace.end())
        << events.message;
    EXPECT_EQ(road.read("a.txt"), "two");
    EXPECT_EQ(road.read("b.txt"), "new");
    std::lock_guard lock(events.mutex);
    for (const SwitchRecord& r : events.switches) EXPECT_NE(r.kind, BREL_EVENT_BRANCH_SWITCH_END);
  }
}

}  // namespace branch_switch_test_cases
