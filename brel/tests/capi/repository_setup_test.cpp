// A host creates repositories and asks about them: creation offline and its refusals, the
// local repository information, configuration values, the repository metadata operations
// (which need a server to publish) and the working instances.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace repository_setup_test_cases {

using host::Scratch;
using host::text;

namespace fs = std::filesystem;

// What the calls of this file send, copied while the callback runs.
struct Recorded {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  int32_t status = -1000;
  std::string message;
  std::vector<std::string> trace_messages;
  std::optional<BrelRepositoryCreateEventData> created;
  std::string created_name, created_path;
  std::optional<BrelRepositoryDataEventData> data;
  std::string data_remote_url, data_name, data_branch_name, data_creator, data_description;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::pair<std::string, uint32_t>> metadata;
  struct Instance {
    uint8_t id[16];
    std::string path;
    uint8_t stale;
  };
  std::vector<Instance> instances;

  static std::string str(BrelText t) { return t.ptr == nullptr ? std::string() : std::string(t.ptr, t.len); }
  static void record(const BrelEvent* event, void* context) {
    if (event->kind == BREL_EVENT_LOG) return;
    auto* self = static_cast<Recorded*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case BREL_EVENT_REPOSITORY_CREATE:
        self->created = event->data.repository_create;
        self->created_name = str(event->data.repository_create.name);
        self->created_path = str(event->data.repository_create.path);
        EXPECT_EQ(event->data.repository_create.name.ptr[event->data.repository_create.name.len], '\0');
        break;
      case BREL_EVENT_REPOSITORY_DATA: {
        const auto& d = event->data.repository_data;
        self->data = d;
        self->data_remote_url = str(d.remote_url);
        self->data_name = str(d.name);
        self->data_branch_name = str(d.default_branch_name);
        self->data_creator = str(d.creator);
        self->data_description = str(d.description);
        break;
      }
      case BREL_EVENT_REPOSITORY_CONFIG_GET:
        self->config.emplace_back(str(event->data.repository_config_get.key),
                                  str(event->data.repository_config_get.value));
        break;
      case BREL_EVENT_METADATA:
        self->metadata.emplace_back(str(event->data.metadata.key), event->data.metadata.value.type);
        break;
      case BREL_EVENT_REPOSITORY_INSTANCE: {
        Instance i{};
        std::memcpy(i.id, event->data.repository_instance.instance_id, 16);
        i.path = str(event->data.repository_instance.path);
        i.stale = event->data.repository_instance.stale;
        self->instances.push_back(i);
        break;
      }
      case BREL_EVENT_COMPLETE: {
        const auto& d = event->data.complete.detail;
        self->status = event->data.complete.status;
        if (d.message != nullptr) self->message.assign(d.message, d.message_len);
        for (uint64_t i = 0; i < d.trace_locations_len; ++i) {
          const auto& l = d.trace_locations[i];
          if (l.context != nullptr) self->trace_messages.emplace_back(l.context, l.context_len);
        }
        break;
      }
      default:
        break;
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Recorded::record}; }
  bool trace_has(const std::string& message) {
    for (const auto& m : trace_messages)
      if (m == message) return true;
    return false;
  }
};

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = Scratch::get().root / "setup" / name;
  fs::create_directories(dir);
  return dir;
}

struct Create {
  std::string url;
  std::string description{};
  std::string id{};
  std::string shared_store_path{};
  uint32_t vfs = 0;
  uint32_t use_shared_store = 2;
};
Create named(std::string url) {
  Create c;
  c.url = std::move(url);
  return c;
}

int32_t create(const fs::path& dir, const Create& c, Recorded& events, bool offline = true, bool force = false) {
  const std::string path = dir.string();
  BrelGlobals g{};
  g.repository_path = text(path);
  g.offline = offline ? 1 : 0;
  g.force = force ? 1 : 0;
  BrelRepositoryCreateArgs args{};
  args.repository_url = text(c.url);
  args.description = text(c.description);
  args.id = text(c.id);
  args.vfs = c.vfs;
  args.use_shared_store = c.use_shared_store;
  args.shared_store_path = text(c.shared_store_path);
  return brel_repository_create(&g, &args, events.callback());
}

// `path` must outlive the record.
BrelGlobals globals_for(const std::string& path, bool local = true) {
  BrelGlobals g{};
  g.repository_path = text(path);
  g.local = local ? 1 : 0;
  return g;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RepositoryCreate, OfflineCreationWritesTheRepositoryAndReportsIt) {
  const fs::path dir = fresh_dir("proj");
  Recorded events;
  ASSERT_EQ(create(dir, Create{"", "first", "", "", 0, 2}, events), 0) << events.message;
  EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BREL_EVENT_REPOSITORY_CREATE, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  ASSERT_TRUE(events.created);
  EXPECT_EQ(events.created_name, "proj");
  EXPECT_EQ(events.created_path, dir.string());

  // The id file holds the id the event reported; the configuration the defaults.
  const std::string id = read_file(dir / ".brel" / "id");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(std::memcmp(id.data(), events.created->id, 16), 0);
  const std::string config = read_file(dir / ".brel" / "config.toml");
  for (const char* line : {"max_capacity = 2000000", "eviction_delay = 30", "max_size = 10737418240",
                           "compaction_delay = 50"}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << " in\n" << config;
  }

  // The local information: the metadata the creation stored.
  Recorded info;
  const std::string dir_text = dir.string();
  const BrelGlobals g = globals_for(dir_text);
  BrelRepositoryInfoArgs info_args{};
  ASSERT_EQ(brel_repository_info(&g, &info_args, info.callback()), 0) << info.message;
  EXPECT_EQ(info.kinds, (std::vector<uint32_t>{BREL_EVENT_REPOSITORY_DATA, BREL_EVENT_COMPLETE, BREL_EVENT_END}));
  ASSERT_TRUE(info.data);
  EXPECT_EQ(std::memcmp(info.data->id, events.created->id, 16), 0);
  EXPECT_EQ(info.data_name, "proj");
  EXPECT_EQ(info.data_description, "first");
  EXPECT_EQ(info.data_branch_name, "main");
  EXPECT_EQ(info.data_remote_url, "");
  EXPECT_NE(info.data->created, 0u);
  EXPECT_LT(info.data->created, 100000000000u) << "seconds, not milliseconds";

  // Every entry of the block, in its order, through the metadata get.
  Recorded got;
  BrelRepositoryMetadataGetArgs get_args{};
  ASSERT_EQ(brel_repository_metadata_get(&g, &get_args, got.callback()), 0) << got.message;
  EXPECT_EQ(got.metadata, (std::vector<std::pair<std::string, uint32_t>>{{"name", 6},
                                                                         {"description", 6},
                                                                         {"default-branch", 3},
                                                                         {"default-branch-name", 6},
                                                                         {"creator", 6},
                                                                         {"created", 5}}));
  Recorded one;
  const std::string key = "default-branch-name";
  get_args.key = text(key);
  ASSERT_EQ(brel_repository_metadata_get(&g, &get_args, one.callback()), 0) << one.message;
  EXPECT_EQ(one.metadata, (std::vector<std::pair<std::string, uint32_t>>{{"default-branch-name", 6}}));
}

TEST(RepositoryCreate, RefusalsLeaveTheDiskAlone) {
  struct Case {
    const char* name;
    Create args;
    bool offline;
    int32_t status;
    std::string message;
  };
  const Case cases[] = {
      {"bare name online", named("proj"), false, 3,
       "invalid arguments: repository URL 'proj' must include a host name, pass --offline to create a local "
       "repository named 'proj'"},
      {"no url online", named(""), false, 3,
       "invalid arguments: a repository URL is required, pass --offline to create a local repository named after "
       "the current directory"},
      {"virtual file system without a shared store", {"", "", "", "", 1, 2}, true, -1,
       "Error validating repository config: Using ZUVI without using a shared store"},
      {"blank in an offline name", named("my proj"), true, -1, ""},
      {"url without a name", named("brels://server/"), true, -1, "parsing repository URL: Invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir(std::string("refused-") + std::to_string(&c - cases));
    Recorded events;
    EXPECT_EQ(create(dir, c.args, events, c.offline), c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(events.message, c.message);
    }
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BREL_EVENT_COMPLETE, BREL_EVENT_END}));
    EXPECT_FALSE(fs::exists(dir / ".brel"));
  }
}

TEST(RepositoryCreate, OnlineCreationAsksTheServerBeforeTouchingTheDisk) {
  // No transport: the server step fails, and an existing repository replaced with force
  // is still there afterwards.
  const fs::path dir = fresh_dir("online");
  Recorded first;
  ASSERT_EQ(create(dir, named("keep"), first), 0) << first.message;
  Recorded online;
  EXPECT_EQ(create(dir, named("server/proj"), online, false, true), 111);
  EXPECT_TRUE(online.trace_has("connecting to remote")) << online.message;
  EXPECT_EQ(read_file(dir / ".brel" / "id"), std::string(reinterpret_cast<const char*>(first.created->id), 16));
}

TEST(RepositoryCreate, AnExistingRepositoryNeedsForce) {
  const fs::path dir = fresh_dir("existing");
  Recorded first;
  ASSERT_EQ(create(dir, named("one"), first), 0) << first.message;
  Recorded again;
  EXPECT_EQ(create(dir, named("two"), again), 58);
  EXPECT_EQ(again.message, "Repository already exist in path " + dir.string());
  Recorded forced;
  ASSERT_EQ(create(dir, Create{"two", "", "00112233445566778899AABBCCDDEEFF", "", 0, 2}, forced, true, true), 0)
      << forced.message;
  const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(forced.created->id, expected, 16), 0);
  EXPECT_EQ(forced.created_name, "two");
}

std::string id_of(const fs::path& dir) { return read_file(dir / ".brel" / "id"); }

TEST(RepositoryCreate, AFailedForcedCreationLeavesTheOldRepositoryWhole) {
  // Each case passes every check made before the disk is touched and fails while the new
  // dot directory is made.
  const fs::path blocker = fresh_dir("forced-blocker") / "a-file";
  { std::ofstream(blocker) << "not a directory"; }
  struct Case {
    const char* name;
    Create args;
  };
  const Case cases[] = {
      {"shared store that cannot be made", {"", "", "", (blocker / "store").string(), 0, 1}},
      {"virtual file system outside the service", {"", "", "", (blocker / "store").string(), 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir(std::string("forced-") + std::to_string(&c - cases));
    Recorded first;
    ASSERT_EQ(create(dir, named("old"), first), 0) << first.message;
    { std::ofstream(dir / ".brel" / "unpushed") << "work"; }
    Recorded forced;
    EXPECT_NE(create(dir, c.args, forced, true, true), 0);
    EXPECT_EQ(id_of(dir), std::string(reinterpret_cast<const char*>(first.created->id), 16));
    EXPECT_EQ(read_file(dir / ".brel" / "unpushed"), "work");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{".brel"}) << "nothing left beside it";
    // The old repository still opens.
    Recorded info;
    const std::string dir_text = dir.string();
    const BrelGlobals g = globals_for(dir_text);
    BrelRepositoryInfoArgs info_args{};
    EXPECT_EQ(brel_repository_info(&g, &info_args, info.callback()), 0) << info.message;
  }
}

TEST(RepositoryCreate, AFailedForcedCreationKeepsADotDirectoryItDidNotMake) {
  // Another process makes the dot directory as soon as the old one is moved aside; the
  // forced creation then fails and must not remove what the other one made.
  const fs::path blocker = fresh_dir("forced-other-blocker") / "a-file";
  { std::ofstream(blocker) << "not a directory"; }
  // The other maker has to be scheduled in the moment the name is free: tried until it is.
  bool made_once = false;
  for (int attempt = 0; attempt < 20 && !made_once; ++attempt) {
    const fs::path dir = fresh_dir("forced-other-" + std::to_string(attempt));
    Recorded first;
    ASSERT_EQ(create(dir, named("old"), first), 0) << first.message;
    std::atomic<bool> made{false}, stop{false}, started{false};
    std::thread other([&] {
      started = true;
      while (!stop) {
        if (::mkdir((dir / ".brel").c_str(), 0755) == 0) {
          std::ofstream(dir / ".brel" / "theirs") << "theirs";
          made = true;
          return;
        }
      }
    });
    while (!started) std::this_thread::yield();
    Recorded forced;
    const int32_t status = create(dir, {"", "", "", (blocker / "store").string(), 0, 1}, forced, true, true);
    stop = true;
    other.join();
    EXPECT_NE(status, 0);
    if (!made) continue;
    made_once = true;
    EXPECT_EQ(read_file(dir / ".brel" / "theirs"), "theirs");
  }
  EXPECT_TRUE(made_once) << "the other maker never found the name free";
}

TEST(RepositoryCreate, ThePathResolvesAsForEveryOtherCall) {
  // base/link leads to base/target/inner: "link/.." is base/target for the system, base
  // for a text rule.
  const fs::path base = fresh_dir("resolve");
  fs::create_directories(base / "target" / "inner");
  fs::create_symlink(base / "target" / "inner", base / "link");
  const fs::path elsewhere = base / "repo";  // the repository a text rule would pick
  fs::create_directories(elsewhere);
  Recorded other;
  ASSERT_EQ(create(elsewhere, named("other"), other), 0) << other.message;

  const std::string spelled = (base / "link" / ".." / "repo").string();
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    Recorded made;
    ASSERT_EQ(create(fs::path(spelled), named("mine"), made, true, force), 0) << made.message;
    EXPECT_EQ(made.created_path, spelled);
    EXPECT_TRUE(fs::is_directory(base / "target" / "repo" / ".brel"));
    EXPECT_EQ(id_of(elsewhere), std::string(reinterpret_cast<const char*>(other.created->id), 16));
    // A later call with the same text finds the repository just made.
    Recorded info;
    const BrelGlobals g = globals_for(spelled);
    BrelRepositoryInfoArgs info_args{};
    ASSERT_EQ(brel_repository_info(&g, &info_args, info.callback()), 0) << info.message;
    EXPECT_EQ(std::memcmp(info.data->id, made.created->id, 16), 0);
  }
}

TEST(RepositoryCreate, OnlyADirectoryNamedYozIsADotDirectory) {
  // A user's file ".yoz" beside a repository: the calls use ".brel", and a forced creation
  // leaves the file alone.
  const fs::path dir = fresh_dir("yoz-file");
  { std::ofstream(dir / ".yoz") << "user data"; }
  Recorded first;
  ASSERT_EQ(create(dir, named("first"), first), 0) << first.message;
  Recorded forced;
  ASSERT_EQ(create(dir, named("second"), forced, true, true), 0) << forced.message;
  EXPECT_EQ(read_file(dir / ".yoz"), "user data");
  EXPECT_EQ(id_of(dir), std::string(reinterpret_cast<const char*>(forced.created->id), 16));

  const std::string dir_text = dir.string();
  const BrelGlobals g = globals_for(dir_text);
  Recorded info;
  BrelRepositoryInfoArgs info_args{};
  ASSERT_EQ(brel_repository_info(&g, &info_args, info.callback()), 0) << info.message;
  EXPECT_EQ(info.data_name, "second");
  Recorded branches;
  BrelBranchListArgs list{};
  EXPECT_EQ(brel_branch_list(&g, &list, branches.callback()), 0) << branches.message;
}

TEST(RepositoryCreate, ANonDirectoryAtTheDotNameIsLeftAlone) {
  // Something of the user's under the dot directory's name that is not a directory: no
  // creation, forced or not, moves or removes it.
  struct Case {
    const char* name;
    void (*make)(const fs::path& entry, const fs::path& dir);
  };
  const Case cases[] = {
      {"file", [](const fs::path& entry, const fs::path&) { std::ofstream(entry) << "user data"; }},
      {"link to a file",
       [](const fs::path& entry, const fs::path& dir) {
         std::ofstream(dir / "target") << "user data";
         fs::create_symlink(dir / "target", entry);
       }},
      {"fifo", [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (force ? " forced" : ""));
      const fs::path dir = fresh_dir(std::string("dot-name-") + std::to_string(&c - cases) + (force ? "f" : ""));
      const fs::path entry = dir / ".brel";
      c.make(entry, dir);
      const auto before = fs::symlink_status(entry).type();
      Recorded made;
      EXPECT_NE(create(dir, named("over-a-file"), made, true, force), 0);
      EXPECT_NE(made.message.find("is not a directory"), std::string::npos) << made.message;
      EXPECT_EQ(fs::symlink_status(entry).type(), before);
      if (before != fs::file_type::fifo) {
        EXPECT_EQ(read_file(entry), "user data");
      }
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
      std::sort(entries.begin(), entries.end());
      const std::vector<std::string> expected =
          before == fs::file_type::symlink ? std::vector<std::string>{".brel", "target"} : std::vector<std::string>{".brel"};
      EXPECT_EQ(entries, expected);
    }
  }
}

TEST(RepositoryCreate, AMissingSharedStoreIsMadeAndThenShared) {
  const fs::path stores = fresh_dir("new-shared-stores");
  const fs::path store_dir = stores / "host_1" / "shared_store";
  const Create on_store{"brels://host:1/team/shared", "", "", stores.string(), 0, 1};
  for (const char* name : {"first-on-store", "second-on-store"}) {
    SCOPED_TRACE(name);
    const fs::path dir = fresh_dir(name);
    Recorded made;
    ASSERT_EQ(create(dir, on_store, made), 0) << made.message;
    EXPECT_TRUE(fs::exists(store_dir / "shared_store.toml"));
    EXPECT_FALSE(fs::exists(dir / ".brel" / "mutable")) << "the repository's records are in the shared store";
    Recorded info;
    const std::string dir_text = dir.string();
    const BrelGlobals g = globals_for(dir_text);
    BrelRepositoryInfoArgs info_args{};
    ASSERT_EQ(brel_repository_info(&g, &info_args, info.callback()), 0) << info.message;
    EXPECT_EQ(std::memcmp(info.data->id, made.created->id, 16), 0);
  }
}

TEST(RepositoryCreate, AStoreWithoutAVersionIsReportedCorruptAndLeftAlone) {
  const fs::path dir = fresh_dir("corrupt-version");
  Recorded made;
  ASSERT_EQ(create(dir, named("corrupt"), made), 0) << made.message;
  const fs::path version = dir / ".brel" / "mutable" / "version";
  ASSERT_TRUE(fs::exists(version));
  {
    // The creation's stores are closed, so that the next call opens them anew.
    Recorded flushed;
    BrelGlobals none{};
    BrelRepositoryFlushArgs flush_args{};
    ASSERT_EQ(brel_repository_flush(&none, &flush_args, flushed.callback()), 0);
    const std::string dir_text = dir.string();
    const BrelGlobals g = globals_for(dir_text);
    Recorded released;
    BrelRepositoryReleaseArgs release_args{};
    ASSERT_EQ(brel_repository_release(&g, &release_args, released.callback()), 0);
  }
  for (const std::string& bytes : {std::string(), std::string("\0\0\0\0", 4), std::string("\3\0\0", 3)}) {
    SCOPED_TRACE(bytes.size());
    std::ofstream(version, std::ios::binary | std::ios::trunc) << bytes;
    Recorded info;
    const std::string dir_text = dir.string();
    const BrelGlobals g = globals_for(dir_text);
    BrelRepositoryInfoArgs info_args{};
    EXPECT_NE(brel_repository_info(&g, &info_args, info.callback()), 0);
    EXPECT_NE(info.message.find("corrupt version file"), std::string::npos) << info.message;
    EXPECT_EQ(read_file(version), bytes);
  }
}

TEST(RepositoryCreate, TwoCreationsOfOnePathOneWins) {
  const fs::path dir = fresh_dir("race");
  Recorded a, b;
  std::promise<int32_t> other;
  std::thread t([&] { other.set_value(create(dir, named("a"), a)); });
  const int32_t mine = create(dir, named("b"), b);
  t.join();
  const int32_t theirs = other.get_future().get();
  EXPECT_EQ((mine == 0) + (theirs == 0), 1) << mine << " " << theirs << " " << a.message << " / " << b.message;
  EXPECT_EQ((mine == 58) + (theirs == 58), 1);
}

TEST(RepositoryConfigGet, KnownKeysOnlyAndTheFileMustParse) {
  const fs::path dir = fresh_dir("config");
  Recorded made;
  ASSERT_EQ(create(dir, named("brels://host:4000/team/proj/"), made), 0) << made.message;
  const std::string dir_text = dir.string();
  const BrelGlobals g = globals_for(dir_text);
  struct Case {
    std::string key;
    int32_t status;
    std::string value;
  };
  const Case cases[] = {{"remote_url", 0, "brels://host:4000"},
                        {"identity", 0, ""},
                        {"Remote_url", -1, ""},
                        {"remote-url", -1, ""},
                        {"", -1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Recorded events;
    BrelRepositoryConfigGetArgs args{text(c.key)};
    EXPECT_EQ(brel_repository_config_get(&g, &args, events.callback()), c.status);
    if (c.status == 0) {
      EXPECT_EQ(events.config, (std::vector<std::pair<std::string, std::string>>{{c.key, c.value}}));
    } else {
      EXPECT_EQ(events.message, "Invalid repository path");
      EXPECT_TRUE(events.config.empty());
    }
  }
  EXPECT_EQ(made.created_name, "team/proj");

  std::ofstream(dir / ".brel" / "config.toml") << "remote_url = [\n";
  Recorded broken;
  const std::string other = "other";
  BrelRepositoryConfigGetArgs args{text(other)};
  EXPECT_EQ(brel_repository_config_get(&g, &args, broken.callback()), -1);
  EXPECT_TRUE(broken.trace_has("Failed to load config file")) << broken.message;
}

TEST(RepositoryConfigGet, DoesNotWaitForAnotherHolderOfTheRepository) {
  // Another process holding the repository (its lock file) does not hold up a call that
  // reads only the configuration.
  const fs::path dir = fresh_dir("config-held");
  Recorded made;
  ASSERT_EQ(create(dir, named("brels://host:4000/team/held/"), made), 0) << made.message;
  const int fd = ::open((dir / ".brel" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string dir_text = dir.string();
  const BrelGlobals g = globals_for(dir_text);
  Recorded events;
  const std::string key = "remote_url";
  BrelRepositoryConfigGetArgs args{text(key)};
  auto call = std::async(std::launch::async, [&] { return brel_repository_config_get(&g, &args, events.callback()); });
  const bool in_time = call.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  EXPECT_TRUE(in_time) << "the call waited for the other holder";
  EXPECT_EQ(call.get(), 0) << events.message;
  EXPECT_EQ(events.config, (std::vector<std::pair<std::string, std::string>>{{key, "brels://host:4000"}}));
}

TEST(RepositoryMetadata, ArgumentRulesComeBeforeTheServer) {
  const fs::path dir = fresh_dir("metadata");
  Recorded made;
  ASSERT_EQ(create(dir, named("meta"), made), 0) << made.message;
  const std::string dir_text = dir.string();
  const BrelGlobals g = globals_for(dir_text);
  struct Case {
    const char* name;
    std::vector<std::string> keys, values;
    std::vector<uint32_t> formats;
    int32_t status;
    std::string message;
  };
  const Case cases[] = {
      {"read-only key", {"name"}, {"x"}, {6}, 3, "invalid arguments: cannot set read-only key 'name'"},
      {"counts", {"a", "b"}, {"1", "2"}, {6, 6, 6}, 3,
       "invalid arguments: metadata requires matching keys, values, and formats (got 2 keys, 2 values, 3 formats)"},
      {"value before counts", {"a"}, {"-1", "x"}, {5}, 3,
       "invalid arguments: invalid metadata value '-1': invalid numeric value"},
      {"empty key", {""}, {"x"}, {6}, 3, "invalid arguments: metadata key cannot be empty"},
      // Keys compare case-sensitively, so "Name" passes; without a server it cannot be
      // published.
      {"publishing needs a server", {"Name", "description"}, {"x", "y"}, {6, 6}, 111, "No remote configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BrelText> keys, values;
    for (const auto& k : c.keys) keys.push_back(text(k));
    for (const auto& v : c.values) values.push_back(text(v));
    BrelRepositoryMetadataSetArgs args{};
    args.keys = BrelTextArray{keys.data(), keys.size()};
    args.values = BrelTextArray{values.data(), values.size()};
    args.formats = BrelMetadataTypeArray{c.formats.data(), c.formats.size()};
    Recorded events;
    EXPECT_EQ(brel_repository_metadata_set(&g, &args, events.callback()), c.status);
    EXPECT_EQ(events.message, c.message);
    EXPECT_TRUE(events.metadata.empty());
  }

  const std::string description = "description";
  struct ClearCase {
    std::vector<BrelText> keys;
    int32_t status;
    std::string message;
  };
  const ClearCase clears[] = {
      {{text(description)}, 3, "invalid arguments: cannot clear built-in key 'description'"},
      {{}, 111, "No remote configured"},
  };
  for (const auto& c : clears) {
    BrelRepositoryMetadataClearArgs args{BrelTextArray{c.keys.data(), c.keys.size()}};
    Recorded events;
    EXPECT_EQ(brel_repository_metadata_clear(&g, &args, events.callback()), c.status);
    EXPECT_EQ(events.message, c.message);
  }
  // Nothing changed: the block still holds the six entries.
  Recorded got;
  BrelRepositoryMetadataGetArgs get_args{};
  ASSERT_EQ(brel_repository_metadata_get(&g, &get_args, got.callback()), 0);
  EXPECT_EQ(got.metadata.size(), 6u);
}

TEST(RepositoryInstances, ListPruneAndPathUpdate) {
  // A working tree copied with its dot directory, then the original removed: the copy's
  // stores still hold the original's registration, which is now stale.
  const fs::path original = fresh_dir("instances-original");
  Recorded made;
  ASSERT_EQ(create(original, named("inst"), made), 0) << made.message;
  const fs::path copy = fresh_dir("instances-copy");
  fs::copy(original / ".brel", copy / ".brel", fs::copy_options::recursive);
  fs::remove(copy / ".brel" / "instance");
  fs::remove_all(original);

  const std::string copy_path = copy.string();
  const BrelGlobals g = globals_for(copy_path);
  BrelRepositoryUpdatePathArgs update_args{};
  Recorded updated;
  ASSERT_EQ(brel_repository_update_path(&g, &update_args, updated.callback()), 0) << updated.message;
  EXPECT_EQ(updated.kinds, (std::vector<uint32_t>{BREL_EVENT_COMPLETE, BREL_EVENT_END}));

  BrelRepositoryInstanceListArgs list_args{};
  Recorded listed;
  ASSERT_EQ(brel_repository_instance_list(&g, &list_args, listed.callback()), 0) << listed.message;
  ASSERT_EQ(listed.instances.size(), 2u);
  EXPECT_EQ(listed.instances[0].path, copy_path);  // active first
  EXPECT_EQ(listed.instances[0].stale, 0);
  EXPECT_EQ(listed.instances[1].path, original.string());
  EXPECT_EQ(listed.instances[1].stale, 1);
  EXPECT_EQ(listed.kinds.size(), 4u);

  BrelRepositoryInstancePruneArgs prune_args{};
  Recorded pruned;
  ASSERT_EQ(brel_repository_instance_prune(&g, &prune_args, pruned.callback()), 0) << pruned.message;
  ASSERT_EQ(pruned.instances.size(), 1u);
  EXPECT_EQ(pruned.instances[0].path, original.string());
  EXPECT_EQ(pruned.instances[0].stale, 1);

  Recorded after;
  ASSERT_EQ(brel_repository_instance_list(&g, &list_args, after.callback()), 0) << after.message;
  ASSERT_EQ(after.instances.size(), 1u);
  EXPECT_EQ(after.instances[0].path, copy_path);
}

}  // namespace repository_setup_test_cases
