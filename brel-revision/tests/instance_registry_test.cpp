#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "brel-revision/instance_registry.h"
#include "brel-revision/metadata.h"
#include "brel-revision/tests/instance_test_util.h"
#include "brel-revision/util/time.h"
#include "brel-storage/hash.h"

namespace instance_registry_test_cases {
namespace {

using namespace instance_test;
using brel_base::test_support::LogCapture;
using in::InstanceStatus;

struct Event {
  in::Id instance;
  std::string path;
  std::string branch_name;
  in::Id branch;
  in::Hash revision;
  std::uint8_t stale;
  friend bool operator==(const Event&, const Event&) = default;
};
struct BranchEvent {
  in::Id branch;
  std::vector<in::Id> instances;
  std::vector<std::string> paths;
};

class Sink : public in::InstanceEventSink {
 public:
  std::vector<Event> events;
  std::vector<BranchEvent> branch_events;
  void repository_instance(const in::Id& instance, std::string_view path, std::string_view branch_name,
                           const in::Id& branch, const in::Hash& revision, std::uint8_t stale) override {
    events.push_back({instance, std::string(path), std::string(branch_name), branch, revision, stale});
  }
  void branch_multiple_instance(const in::Id& branch, const std::vector<in::Id>& instances,
                                const std::vector<std::string>& paths) override {
    branch_events.push_back({branch, instances, paths});
  }
};

MutableValue branch_value(const in::Id& branch) {
  MutableValue v{};
  std::copy(branch.begin(), branch.end(), v.begin());
  return v;
}

// A working copy on disk: its folder and, unless told otherwise, a dot directory whose
// "instance" file holds `content`.
struct WorkingCopy {
  std::filesystem::path root;
  static WorkingCopy make(const Fixture& f, std::string_view name, std::optional<std::vector<std::uint8_t>> content,
                          std::string_view dot = ".brel") {
    WorkingCopy w{f.dir.path() / name};
    std::filesystem::create_directories(w.root);
    if (content) Fixture::write_file(w.root / dot / "instance", *content);
    return w;
  }
};
std::vector<std::uint8_t> bytes_of(const in::Id& id) { return {id.begin(), id.end()}; }

struct Registry : Fixture {
  // Registers `id` at `path` as this repository would for another working copy.
  void register_other(const in::Id& id, const std::string& path) {
    auto r = run(in::register_instance(repository(), path, id));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void give_anchors(const in::Id& id, const in::Id& branch, const in::Hash& current) {
    records->put(in::anchor_key("anchor-current-branch", id), branch_value(branch));
    records->put(in::anchor_key("anchor-current", id), current);
    records->put(in::anchor_key("anchor-staged", id), hash_of(0x77));
  }
  bool registered(const in::Id& id) { return records->get(in::registration_key(id)).has_value(); }
  bool has_any_anchor(const in::Id& id) {
    for (auto name : {"anchor-current", "anchor-current-branch", "anchor-staged"})
      if (records->get(in::anchor_key(name, id))) return true;
    return false;
  }
};

TEST(RegisterInstance, WritesAKindSixRecordNamingANewBlock) {
  Registry f;
  const auto before = brel_revision::util::unix_time_millis();
  auto registered = run(in::register_instance(f.repository(), "/tmp//work/./copy", f.instance));
  ASSERT_TRUE(registered) << registered.error().to_string();
  const auto key = in::registration_key(f.instance);
  EXPECT_EQ(key.kind, 6u);
  EXPECT_EQ(key.key, brel_storage::hash::blake3(std::string_view(
                         "yozinstance-metadata" + brel_storage::fragment::to_hex(f.instance))));
  auto value = f.records->get(key);
  ASSERT_TRUE(value);

  auto record = run(in::read_instance_metadata(f.repository(), *value));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->instance, f.instance);
  EXPECT_EQ(record->path, "/tmp/work/copy");
  EXPECT_GE(record->created, before);
  EXPECT_LE(record->created, brel_revision::util::unix_time_millis());

  // Registering again replaces the record: one registration.
  ASSERT_TRUE(run(in::register_instance(f.repository(), "/tmp/work/copy", f.instance)));
  auto listed = run(in::list_instances(f.repository()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(RegisterInstance, WithoutWriteAccessFailsAndRecordsNothing) {
  Registry f;
  auto refused = run(in::register_instance(f.repository(false), "/tmp/x", f.instance));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().inner.is<es::WriteRequired>());
  EXPECT_FALSE(f.registered(f.instance));
}

// Opening a working copy registers it and must not cost another working copy at the same
// path its staged changes; an explicit path update retires the others there.
TEST(RegisterInstance, RetiresOthersAtThePathOnlyOnAPathUpdate) {
  Registry f;
  const in::Id old_id = id_of(7);
  f.register_other(old_id, "/tmp/shared/copy");
  f.give_anchors(old_id, id_of(0x42), hash_of(3));

  ASSERT_TRUE(run(in::register_instance(f.repository(), "/tmp/shared//copy", f.instance)));
  EXPECT_TRUE(f.registered(old_id));
  EXPECT_EQ(f.records->get(in::anchor_key("anchor-staged", old_id)), hash_of(0x77));

  LogCapture log(2);
  ASSERT_TRUE(run(in::register_instance(f.repository(), "/tmp/shared/copy", f.instance, in::OthersAtPath::Retire)));
  EXPECT_FALSE(f.registered(old_id));
  EXPECT_FALSE(f.has_any_anchor(old_id));
  EXPECT_TRUE(f.registered(f.instance));
  const auto lines = log.messages(2, "brel_revision::instance");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Retiring instance " + brel_storage::fragment::to_hex(old_id) +
                          " registered at /tmp/shared/copy, superseded by " +
                          brel_storage::fragment::to_hex(f.instance)),
            lines.end());
}

TEST(ReadInstanceMetadata, UnreadableEntriesGiveEmptyFields) {
  struct Case {
    const char* name;
    std::function<void(brel_revision::metadata::Metadata&)> fill;
    in::InstanceRecord expected;
  };
  const in::Id id = id_of(3);
  const std::string hex = brel_storage::fragment::to_hex(id);
  const std::vector<Case> cases = {
      {"complete",
       [&](auto& m) {
         ASSERT_TRUE(m.set_text("instance-id", hex));
         ASSERT_TRUE(m.set_text("path", "/w"));
         ASSERT_TRUE(m.set_u64("created", 99));
       },
       {"/w", id, 99}},
      {"30 hex digits", [&](auto& m) { ASSERT_TRUE(m.set_text("instance-id", hex.substr(0, 30))); }, {"", {}, 0}},
      {"not hex", [&](auto& m) { ASSERT_TRUE(m.set_text("instance-id", "zz" + hex.substr(2))); }, {"", {}, 0}},
      {"upper-case hex",
       [&](auto& m) {
         std::string upper = hex;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         ASSERT_TRUE(m.set_text("instance-id", upper));
       },
       {"", id, 0}},
      {"id and path not text",
       [&](auto& m) {
         ASSERT_TRUE(m.set_binary("instance-id", std::vector<std::uint8_t>(hex.begin(), hex.end())));
         ASSERT_TRUE(m.set_u64("path", 1));
       },
       {"", {}, 0}},
      {"created of four bytes",
       [&](auto& m) { ASSERT_TRUE(m.set_binary("created", std::vector<std::uint8_t>{1, 0, 0, 0})); },
       {"", {}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry f;
    brel_revision::metadata::Metadata block;
    c.fill(block);
    auto hash = run(brel_revision::metadata::write_metadata(f.repository()->content, block));
    ASSERT_TRUE(hash);
    auto record = run(in::read_instance_metadata(f.repository(), *hash));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(*record, c.expected);
  }
  Registry f;
  auto missing = run(in::read_instance_metadata(f.repository(), hash_of(9)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(frames(missing).back(), "failed to deserialize instance metadata");
}

TEST(DefiniteNotFound, OnlyAbsentPathsCount) {
  using brel_base::fs::IoError;
  using brel_base::fs::IoErrorKind;
  const std::vector<std::pair<IoError, bool>> cases = {
      {IoError::os(ENOENT), true},
      {IoError::os(ENOTDIR), true},
      {IoError::os(EACCES), false},
      {IoError::os(EIO), false},
      {IoError::os(ENODEV), false},
      {IoError::with_text(IoErrorKind::NotFound, "gone"), true},
      {IoError::with_text(IoErrorKind::PermissionDenied, "no"), false},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(in::io_error::is_retryable(error), expected) << error.debug();
}

TEST(InstanceStatus, JudgesTheWorkingCopyOnDisk) {
  Registry f;
  const in::Id id = id_of(5);
  struct Case {
    const char* name;
    std::function<std::string()> path;  // makes the working copy, returns its path
    in::Id registered;
    InstanceStatus expected;
  };
  auto copy = [&](std::string_view name, std::optional<std::vector<std::uint8_t>> content,
                  std::string_view dot = ".brel") {
    return [&f, name, content, dot] { return WorkingCopy::make(f, name, content, dot).root.string(); };
  };
  std::vector<std::uint8_t> longer = bytes_of(id);
  longer.push_back(0xFF);
  const std::vector<Case> cases = {
      {"live", copy("live", bytes_of(id)), id, InstanceStatus::Active},
      {"longer instance file", copy("longer", longer), id, InstanceStatus::Active},
      {"live under .yoz", copy("yoz", bytes_of(id), ".yoz"), id, InstanceStatus::Active},
      {"path gone", [&] { return (f.dir.path() / "gone").string(); }, id, InstanceStatus::PathMissing},
      {"path below a file", [&] {
         Fixture::write_file(f.dir.path() / "plain", {1});
         return (f.dir.path() / "plain" / "below").string();
       }, id, InstanceStatus::PathMissing},
      {"no instance file", copy("bare", std::nullopt), id, InstanceStatus::CheckoutMissing},
      {"15-byte instance file", copy("short", std::vector<std::uint8_t>(15, 5)), id,
       InstanceStatus::CheckoutMissing},
      {"another id", copy("other", bytes_of(id_of(6))), id, InstanceStatus::Superseded},
      {"zero id", [&] { return (f.dir.path() / "gone").string(); }, in::Id{}, InstanceStatus::Active},
      {"own id", [&] { return (f.dir.path() / "gone").string(); }, f.instance, InstanceStatus::Active},
      {"empty path", [] { return std::string(); }, id, InstanceStatus::Active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path();
    EXPECT_EQ(run(in::instance_status(f.repository(), in::InstanceRecord{path, c.registered, 0})), c.expected);
  }
}

// Three other working copies, one of each stale kind, and one live.
struct Stale : Registry {
  in::Id live = id_of(10), gone = id_of(11), superseded = id_of(12), bare = id_of(13);
  in::Id branch = id_of(0x42);
  Stale() {
    register_other(live, WorkingCopy::make(*this, "live", bytes_of(live)).root.string());
    register_other(gone, (dir.path() / "gone").string());
    register_other(superseded, WorkingCopy::make(*this, "recloned", bytes_of(id_of(99))).root.string());
    register_other(bare, WorkingCopy::make(*this, "bare", std::nullopt).root.string());
    for (const auto& id : {live, gone, superseded, bare}) give_anchors(id, branch, hash_of(id[0]));
  }
};

// Listing only looks: even a superseded working copy keeps its registration and anchors
// (its staged changes) until a prune.
TEST(CheckInstances, OnlyAPruneRetires) {
  Stale f;
  auto listed = run(in::check_instances(f.repository(), false, true));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->active.size(), 1u);
  EXPECT_EQ(listed->active[0].instance, f.live);
  ASSERT_EQ(listed->reports.size(), 3u);
  for (const auto& id : {f.live, f.gone, f.superseded, f.bare}) {
    EXPECT_TRUE(f.registered(id));
    EXPECT_EQ(f.records->get(in::anchor_key("anchor-staged", id)), hash_of(0x77));
  }
  EXPECT_EQ(f.records->flushes, 0);

  LogCapture log(2);
  auto pruned = run(in::check_instances(f.repository(), true, true));
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  ASSERT_EQ(pruned->reports.size(), 3u);
  for (const auto& report : pruned->reports) {
    EXPECT_TRUE(report.retired);
    ASSERT_TRUE(report.anchors);  // read before the retirement zeroed them
    EXPECT_EQ(report.anchors->branch, f.branch);
    EXPECT_EQ(report.anchors->current, hash_of(report.record.instance[0]));
    EXPECT_FALSE(f.registered(report.record.instance));
    EXPECT_FALSE(f.has_any_anchor(report.record.instance));
  }
  EXPECT_TRUE(f.registered(f.live));
  EXPECT_TRUE(f.has_any_anchor(f.live));
  EXPECT_EQ(f.records->flushes, 1);
  const auto lines = log.messages(2, "brel_revision::instance");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Retiring PathMissing instance " + brel_storage::fragment::to_hex(f.gone) + " registered at " +
                          (f.dir.path() / "gone").string()),
            lines.end());

  // Without write access a prune removes nothing and does not flush.
  Stale g;
  auto read_only = run(in::check_instances(g.repository(false), true, true));
  ASSERT_TRUE(read_only);
  for (const auto& report : read_only->reports) EXPECT_FALSE(report.retired);
  EXPECT_TRUE(g.registered(g.gone));
  EXPECT_EQ(g.records->flushes, 0);
}

TEST(InstanceEvents, ListReportsEveryInstancePruneOnlyTheRetired) {
  Stale f;
  Sink listed;
  ASSERT_TRUE(run(in::list_instance_events(f.repository(), listed)));
  std::map<in::Id, std::uint8_t> stale;
  for (const auto& e : listed.events) {
    stale[e.instance] = e.stale;
    EXPECT_EQ(e.branch, f.branch);
    EXPECT_EQ(e.revision, hash_of(e.instance[0]));
  }
  EXPECT_EQ(listed.events.size(), 4u);
  EXPECT_EQ(stale, (std::map<in::Id, std::uint8_t>{{f.live, 0}, {f.gone, 1}, {f.superseded, 2}, {f.bare, 3}}));
  EXPECT_EQ(listed.events[0].instance, f.live);  // active ones first
  EXPECT_TRUE(f.registered(f.superseded));

  Sink pruned;
  ASSERT_TRUE(run(in::prune_instance_events(f.repository(), pruned)));
  EXPECT_EQ(pruned.events.size(), 3u);
  for (const auto& e : pruned.events) {
    EXPECT_NE(e.instance, f.live);
    EXPECT_EQ(e.revision, hash_of(e.instance[0]));  // as it was before the retirement
  }
  Sink after;
  ASSERT_TRUE(run(in::list_instance_events(f.repository(), after)));
  ASSERT_EQ(after.events.size(), 1u);

  // An empty store: no events, success.
  Registry empty;
  Sink none;
  ASSERT_TRUE(run(in::list_instance_events(empty.repository(), none)));
  EXPECT_TRUE(none.events.empty());
}

TEST(InstanceEvents, CloneCleanUpRetiresAndReportsButNotWithoutWriteAccess) {
  Stale f;
  auto sink = std::make_shared<Sink>();
  run(in::retire_stale_instances(f.repository(false), sink));
  EXPECT_TRUE(sink->events.empty());
  EXPECT_TRUE(f.registered(f.gone));
  run(in::retire_stale_instances(f.repository(), sink));
  EXPECT_EQ(sink->events.size(), 3u);
  EXPECT_FALSE(f.registered(f.gone));
  run(in::retire_stale_instances(f.repository(), nullptr));  // no sink: still no failure
}

TEST(InstanceEvents, OtherInstancesOnTheBranchAreNamedInOneEvent) {
  Registry f;
  const in::Id branch = id_of(0x42);
  const in::Id a = id_of(20), b = id_of(21), c = id_of(22);
  const auto pa = WorkingCopy::make(f, "a", bytes_of(a)).root.string();
  const auto pb = WorkingCopy::make(f, "b", bytes_of(b)).root.string();
  const auto pc = WorkingCopy::make(f, "c", bytes_of(c)).root.string();
  f.register_other(a, pa);
  f.register_other(b, pb);
  f.register_other(c, pc);
  f.register_other(f.instance, WorkingCopy::make(f, "own", bytes_of(f.instance)).root.string());
  f.give_anchors(a, branch, hash_of(1));
  f.give_anchors(b, branch, hash_of(2));
  f.give_anchors(c, id_of(0x43), hash_of(3));
  f.give_anchors(f.instance, branch, hash_of(4));

  Sink sink;
  run(in::report_other_instances_on_branch(f.repository(), sink, branch));
  ASSERT_EQ(sink.branch_events.size(), 1u);
  const auto& e = sink.branch_events[0];
  EXPECT_EQ(e.branch, branch);
  ASSERT_EQ(e.instances.size(), 2u);
  ASSERT_EQ(e.paths.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(e.paths[i], e.instances[i] == a ? pa : pb);

  Sink quiet;
  run(in::report_other_instances_on_branch(f.repository(), quiet, id_of(0x44)));
  EXPECT_TRUE(quiet.branch_events.empty());
}

TEST(RemoveInstance, ZeroesRegistrationAndAnchorsEvenWhenOneStoreFails) {
  Registry f;
  const in::Id id = id_of(30);
  f.register_other(id, "/tmp/r");
  f.give_anchors(id, id_of(1), hash_of(1));
  f.records->refuse_store.insert(in::anchor_key("anchor-current", id).key);
  EXPECT_TRUE(run(in::remove_instance(f.repository(), id)));
  EXPECT_FALSE(f.registered(id));
  EXPECT_TRUE(f.records->get(in::anchor_key("anchor-current", id)));
  EXPECT_FALSE(f.records->get(in::anchor_key("anchor-current-branch", id)));
  EXPECT_FALSE(f.records->get(in::anchor_key("anchor-staged", id)));
  EXPECT_FALSE(run(in::remove_instance(f.repository(false), id)));
}

TEST(ListInstances, FailsWholeOnAnUnreadableRegistration) {
  Registry f;
  f.register_other(id_of(40), "/tmp/one");
  f.records->put(in::registration_key(id_of(41)), hash_of(0xEE));  // names no block
  f.records->put(in::registration_key(id_of(42)), MutableValue{});  // cleared: skipped
  auto listed = run(in::list_instances(f.repository()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(frames(listed).back(), "failed to deserialize instance metadata");
}

}  // namespace
}  // namespace instance_registry_test_cases

namespace instance_registry_test_cases {

TEST(PruneFailures, AFailedRetirementOrFlushIsThePrunesResult) {
  // One stale instance's registration cannot be cleared: the others are still retired and
  // reported, and the prune fails with the store's kind.
  Stale f;
  f.records->refuse_store.insert(in::registration_key(f.gone).key);
  Sink sink;
  auto pruned = run(in::prune_instance_events(f.repository(), sink));
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().code(), 30);  // Maintenance
  ASSERT_NE(pruned.error().trace.newest_message(), nullptr);
  EXPECT_EQ(pruned.error().trace.newest_message()->view(), "failed to retire instance");
  EXPECT_EQ(sink.events.size(), 2u);
  for (const auto& e : sink.events) EXPECT_NE(e.instance, f.gone);
  EXPECT_FALSE(f.registered(f.superseded));
  EXPECT_FALSE(f.registered(f.bare));
  EXPECT_EQ(f.records->flushes, 1);

  // Every retirement works but the flush does not.
  struct FlushRefused : Records {
    asio::awaitable<MutableResult<void>> flush(bool) override {
      co_return std::unexpected(es::Traced<es::StorageError>::make(es::SlowDown{}));
    }
  };
  Stale g;
  auto refusing = std::make_shared<FlushRefused>();
  {
    std::lock_guard lock(g.records->mutex);
    refusing->records = g.records->records;
  }
  g.records = refusing;
  Sink flushed;
  auto result = run(in::prune_instance_events(g.repository(), flushed));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), 31);  // SlowDown
  EXPECT_EQ(flushed.events.size(), 3u);

  // The clone's clean-up still never fails.
  Stale h;
  h.records->refuse_store.insert(in::registration_key(h.gone).key);
  run(in::retire_stale_instances(h.repository(), nullptr));
}

}  // namespace instance_registry_test_cases
