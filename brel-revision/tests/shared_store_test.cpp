// Shared stores: creation and the registry, where a remote's store lies, its configuration
// (with the older file name), the choice for a repository, and the family's tasks.
#include "brel-revision/shared_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/global.h"
#include "brel-revision/repository/stores.h"
#include "brel-revision/shared_store_tasks.h"
#include "brel-storage/local/immutable_store.h"

namespace shared_store_test_cases {

namespace {

namespace fs = std::filesystem;
namespace ss = brel_revision::shared_store;
namespace config = brel_revision::util::config;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::ScopedEnv;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

// A per-user directory of its own for each test.
struct GlobalDir {
  TempDir dir;
  ScopedEnv env{"BREL_GLOBAL_PATH", dir.path().string()};
  fs::path data() const { return dir.path() / "data"; }
  fs::path registry() const { return data() / "stores" / "registry.toml"; }
  config::SharedStoreRegistry load_registry() const {
    auto r = config::load_configuration<config::SharedStoreRegistry>(registry());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : config::SharedStoreRegistry{};
  }
  void write_global_config(std::string_view text) const {
    fs::create_directories(dir.path() / "config");
    write_text(dir.path() / "config" / "config.toml", text);
  }
};

ss::Result<void> create(std::optional<std::string> url, const fs::path& root,
                        std::vector<fs::path>* events = nullptr) {
  return run(ss::create(std::move(url), root, root / "shared_store", [events](const fs::path& dir) {
    if (events) events->push_back(dir);
  }));
}

config::RepositoryConfig repo(std::optional<std::string> url, std::optional<bool> use,
                              std::optional<std::string> store_path = std::nullopt) {
  config::RepositoryConfig c;
  c.remote_url = std::move(url);
  if (use) c.shared_store_to_use = config::SharedStoreToUseConfig{use, std::move(store_path)};
  return c;
}

std::string trace_text(const auto& error) { return error.to_string() + "\n" + error.debug_string(true); }

TEST(SharedStoreCreate, NewStoreIsLaidOutConfiguredAndRegistered) {
  GlobalDir global;
  const fs::path root = global.dir / "stores" / "host_1234_team_repo";
  std::vector<fs::path> events;
  auto created = create("brels://host:1234/team/repo/", root, &events);
  ASSERT_TRUE(created) << trace_text(created.error());

  const fs::path store = root / "shared_store";
  EXPECT_EQ(events, std::vector<fs::path>{store});
  EXPECT_TRUE(fs::is_directory(store / "mutable"));
  auto loaded = ss::load_config(store);
  ASSERT_TRUE(loaded) << trace_text(loaded.error());
  EXPECT_EQ(loaded->remote_url, "brels://host:1234/team/repo/");
  ASSERT_TRUE(loaded->store_config);
  EXPECT_EQ(loaded->store_config->max_capacity, 2000000u);
  EXPECT_EQ(loaded->store_config->eviction_delay, 30u);
  EXPECT_EQ(loaded->store_config->max_size, 10737418240u);
  EXPECT_EQ(loaded->store_config->compaction_delay, 50u);
  EXPECT_EQ(loaded->store_config->verify_write, std::nullopt);

  // The first creation on the machine makes "stores" and a registry of one entry.
  auto registry = global.load_registry();
  ASSERT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries[0].remote_url, "brels://host:1234/team/repo/");
  EXPECT_EQ(registry.entries[0].path, root.string());
  EXPECT_FALSE(fs::exists(global.registry().string() + ".tmp"));

  // A second creation at the same root leaves the entries as they were.
  ASSERT_TRUE(create("brels://elsewhere/x", root));
  EXPECT_EQ(global.load_registry().entries, registry.entries);
}

TEST(SharedStoreCreate, WithoutRemoteUrl) {
  GlobalDir global;
  const fs::path root = global.dir / "anonymous";
  ASSERT_TRUE(create(std::nullopt, root));
  EXPECT_EQ(read_text(root / "shared_store" / "shared_store.toml").find("remote_url"), std::string::npos);
  auto registry = global.load_registry();
  ASSERT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries[0].remote_url, "");
}

TEST(SharedStoreCreate, UnreadableRegistryFailsWithItsFrames) {
  GlobalDir global;
  fs::create_directories(global.registry().parent_path());
  write_text(global.registry(), "entries = 3\n");
  auto created = create("brels://h/r", global.dir / "r");
  ASSERT_FALSE(created);
  const std::string trace = trace_text(created.error());
  EXPECT_NE(trace.find("Loading global config"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Loading registry to write"), std::string::npos) << trace;
  // The stores and their configuration stay; the lock was released.
  EXPECT_TRUE(fs::exists(global.dir / "r" / "shared_store" / "shared_store.toml"));
  write_text(global.registry(), "entries = []\n");
  ASSERT_TRUE(create("brels://h/r", global.dir / "r"));
}

TEST(SharedStoreResolve, Roots) {
  GlobalDir global;
  TempDir work;
  const std::string url = "brels://host:1234/team/repo";

  // A relative store path is taken from the call's working directory.
  auto relative = ss::resolve_path("teamstores", url, work.path().string());
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, work.path() / "teamstores" / "host_1234_team_repo");

  for (const auto& path : {std::optional<std::string>("/s"), std::optional<std::string>()}) {
    auto no_url = ss::resolve_path(path, std::nullopt);
    ASSERT_FALSE(no_url);
    EXPECT_NE(trace_text(no_url.error()).find("no remote url"), std::string::npos);
  }

  // Nothing configured and nothing on disk: the default place.
  auto fresh = ss::resolve_path(std::nullopt, url);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, global.data() / "shared_store" / "host_1234_team_repo");

  // A configured default, written with a scheme, serves the remote once loaded.
  global.write_global_config("[default_shared_stores.\"brels://host/repo/\"]\npath_to_store = \"/stores/a\"\n");
  auto configured = ss::resolve_path(std::nullopt, "brels://host/repo");
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, fs::path("/stores/a"));
  // The record itself is looked up by url key only.
  config::GlobalConfig raw;
  raw.default_shared_stores["brels://host/repo"] = {"/stores/full"};
  raw.default_shared_stores["host/other"] = {"rel/stores"};
  EXPECT_EQ(*ss::shared_store_path(raw, "brels://host/repo"), global.data() / "shared_store" / "host_repo");
  EXPECT_EQ(*ss::shared_store_path(raw, "brel://host/other/", "/w"), fs::path("/w/rel/stores"));
}

TEST(SharedStoreResolve, OlderDefaultPlaces) {
  GlobalDir global;
  const std::string url = "brels://host/repo/";
  fs::create_directories(global.data());
  struct Case {
    const char* name;
    std::vector<fs::path> present;
    fs::path expected;
  };
  const fs::path first = global.data() / "shared_store" / "host_repo";
  const Case cases[] = {
      {"none: the first place", {}, first},
      {"directly in the data directory", {global.data() / "host_repo"}, global.data() / "host_repo"},
      {"named after the whole URL", {global.data() / "brels___host_repo"}, global.data() / "brels___host_repo"},
      {"the first place wins", {first, global.data() / "host_repo"}, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : c.present) fs::create_directories(p);
    auto root = ss::default_root(url);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, c.expected);
    for (const auto& p : c.present) fs::remove_all(p);
  }
}

TEST(SharedStoreConfig, StoreDirectoryAndConfigFiles) {
  TempDir dir;
  const fs::path root = dir / "root";

  auto missing = ss::find_store_dir(root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), 90);
  EXPECT_EQ(missing.error().to_string(), "A shared store was supposed to exist at " + (root / "shared_store").string());

  fs::create_directories(root / "global_store");
  EXPECT_EQ(*ss::find_store_dir(root), root / "global_store");
  fs::create_directories(root / "shared_store");
  const fs::path store = *ss::find_store_dir(root);
  EXPECT_EQ(store, root / "shared_store");

  auto neither = ss::load_config(store);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().code(), 90);
  EXPECT_EQ(neither.error().to_string(), "A shared store was supposed to exist at " + store.string());

  // Only the older file: migrated, also when it is read-only.
  write_text(store / "global.toml", "remote_url = \"brels://h/r\"\n\n[store_config]\nmax_size = 7\n");
  ::chmod((store / "global.toml").c_str(), 0444);
  auto migrated = ss::load_config(store);
  ASSERT_TRUE(migrated) << trace_text(migrated.error());
  EXPECT_EQ(migrated->remote_url, "brels://h/r");
  EXPECT_EQ(migrated->store_config->max_size, 7u);
  EXPECT_FALSE(fs::exists(store / "global.toml"));
  auto again = config::load_configuration<config::SharedStoreConfig>(store / "shared_store.toml");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *migrated);

  // Both files: only the current one is read, the older one stays.
  write_text(store / "global.toml", "remote_url = \"brels://old/r\"\n");
  auto both = ss::load_config(store);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->remote_url, "brels://h/r");
  EXPECT_TRUE(fs::exists(store / "global.toml"));

  write_text(store / "shared_store.toml", "remote_url = [\n");
  auto broken = ss::load_config(store);
  ASSERT_FALSE(broken);
  EXPECT_NE(trace_text(broken.error()).find("Loading shared store config"), std::string::npos);
}

TEST(SharedStoreForRepository, Choices) {
  GlobalDir global;
  TempDir stores;
  ASSERT_TRUE(create("brel://host/repo", stores / "host_repo"));
  const std::string path = stores.path().string();

  struct Case {
    const char* name;
    config::RepositoryConfig config;
    std::optional<fs::path> found;  // none with `error` empty: no shared store
    std::string error;              // a text the failure's trace holds
  };
  const Case cases[] = {
      {"no shared_store_to_use", repo("brels://host/repo", std::nullopt, path), std::nullopt, ""},
      {"switched off, path given", repo("brels://host/repo", false, path), std::nullopt, ""},
      {"scheme and trailing slashes do not count", repo("brels://host/repo/", true, path),
       stores / "host_repo" / "shared_store", ""},
      {"letter case counts", repo("brels://Host/repo", true, path), std::nullopt,
       "A shared store was supposed to exist at"},
      {"no remote url", repo(std::nullopt, true, path), std::nullopt, "no remote url"},
      {"no remote url, no path", repo(std::nullopt, true), std::nullopt, "no remote url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = ss::load_for_repository(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << trace_text(found.error());
      EXPECT_EQ(*found, c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_NE(trace_text(found.error()).find(c.error), std::string::npos) << trace_text(found.error());
    }
  }

  // A store of another remote at the repository's place.
  write_text(stores / "host_repo" / "shared_store" / "shared_store.toml", "remote_url = \"brels://Host/repo\"\n");
  auto other = ss::load_for_repository(repo("brels://host/repo", true, path));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), -1);
  EXPECT_NE(other.error().to_string().find("Loading the shared store for a repo with remote url "
                                            "\"brels://host/repo\" but the shared store had the remote url "
                                            "\"brels://Host/repo\""),
            std::string::npos)
      << other.error().to_string();

  write_text(stores / "host_repo" / "shared_store" / "shared_store.toml", "remote_url = \"brels://host/repo\"\n");
  write_text(stores / "host_repo" / "shared_store" / "shared_store.toml", "");
  auto no_store_url = ss::load_for_repository(repo("brels://host/repo", true, path));
  ASSERT_FALSE(no_store_url);
  EXPECT_NE(trace_text(no_store_url.error()).find("No shared store remote URL"), std::string::npos);
}

// A store whose configuration cannot be read is reported as missing, but why it could
// not be read stays in the trace.
TEST(SharedStoreForRepository, UnreadableConfigKeepsItsCause) {
  GlobalDir global;
  TempDir stores;
  ASSERT_TRUE(create("brels://host/repo", stores / "host_repo"));
  const fs::path store = stores / "host_repo" / "shared_store";
  write_text(store / "shared_store.toml", "remote_url = [\n");
  auto found = ss::load_for_repository(repo("brels://host/repo", true, stores.path().string()));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code(), 90);
  EXPECT_EQ(found.error().to_string(), "A shared store was supposed to exist at " + store.string());
  const std::string trace = trace_text(found.error());
  EXPECT_NE(trace.find("failed to parse config " + (store / "shared_store.toml").string()), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Loading shared store config"), std::string::npos) << trace;
}

TEST(SharedStoreForRepository, RepositoriesShareTheStore) {
  GlobalDir global;
  TempDir work;
  ASSERT_TRUE(run(ss::create_for_remote({"brels://host/repo", "", false, false, ""}, {})));
  namespace repository = brel_revision::repository;
  auto config = repo("brels://host/repo/", true);
  fs::create_directories(work / "a" / ".brel");
  fs::create_directories(work / "b" / ".brel");
  auto open = [&](const char* name) -> repository::StorePair {
    auto immutable_store = run(repository::open_immutable_store({}, work / name / ".brel", config, false));
    EXPECT_TRUE(immutable_store) << trace_text(immutable_store.error());
    if (!immutable_store) return {};
    auto mutable_store = run(repository::open_mutable_store(work / name / ".brel", *immutable_store, config));
    EXPECT_TRUE(mutable_store) << trace_text(mutable_store.error());
    if (!mutable_store) return {};
    return {*immutable_store, *mutable_store};
  };
  const repository::StorePair a = open("a");
  const repository::StorePair b = open("b");
  ASSERT_TRUE(a.immutable_store && b.immutable_store);
  EXPECT_EQ(a.immutable_store, b.immutable_store);
  EXPECT_EQ(a.mutable_store, b.mutable_store);
  EXPECT_FALSE(fs::exists(work / "a" / ".brel" / "mutable"));
  EXPECT_TRUE(fs::exists(global.data() / "shared_store" / "host_repo" / "shared_store" / "mutable"));
}

TEST(SharedStoreTasks, CreateAtAPathAndAsDefault) {
  GlobalDir global;
  TempDir place;
  std::vector<fs::path> events;
  auto on_created = [&](const fs::path& dir) { events.push_back(dir); };
  auto created = run(ss::create_for_remote({"brels://host:7000/", place.path().string(), true, false, ""}, on_created));
  ASSERT_TRUE(created) << trace_text(created.error());
  const fs::path root = place / "host_7000";
  EXPECT_EQ(events, std::vector<fs::path>{root / "shared_store"});
  // One trailing "/" is removed from the URL the store records.
  EXPECT_EQ(ss::load_config(root / "shared_store")->remote_url, "brels://host:7000");
  auto global_config = brel_revision::global::load_global_config_sync();
  ASSERT_TRUE(global_config);
  ASSERT_EQ(global_config->default_shared_stores.count("host:7000"), 1u);
  EXPECT_EQ(global_config->default_shared_stores.at("host:7000").path_to_store, root.string());

  // Again at the same place: refused without force.
  auto again = run(ss::create_for_remote({"brels://host:7000/", place.path().string(), false, false, ""}, {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Found existing shared store at " + (root / "shared_store").string());

  // With force the old store goes first.
  write_text(root / "shared_store" / "left_over", "x");
  ASSERT_TRUE(run(ss::create_for_remote({"brels://host:7000/", place.path().string(), false, true, ""}, {})));
  EXPECT_FALSE(fs::exists(root / "shared_store" / "left_over"));
  EXPECT_TRUE(fs::exists(root / "shared_store" / "shared_store.toml"));

  // A relative path is taken from the working directory.
  ASSERT_TRUE(run(ss::create_for_remote({"brels://h/r", "rel", false, false, place.path().string()}, {})));
  EXPECT_TRUE(fs::exists(place / "rel" / "h_r" / "shared_store" / "shared_store.toml"));
}

// A remote whose key is ".." must not put its store over the data directory's
// "shared_store" directory, and a forced creation must not remove the other stores.
TEST(SharedStoreTasks, ForcedCreateStaysInItsRoot) {
  GlobalDir global;
  ASSERT_TRUE(run(ss::create_for_remote({"brels://other/repo", "", false, false, ""}, {})));
  const fs::path other = global.data() / "shared_store" / "other_repo" / "shared_store" / "shared_store.toml";
  ASSERT_TRUE(fs::exists(other));
  for (const char* url : {"brels://..", "brels://../", "brels://."}) {
    SCOPED_TRACE(url);
    auto created = run(ss::create_for_remote({url, "", false, true, ""}, {}));
    ASSERT_TRUE(created) << trace_text(created.error());
    EXPECT_TRUE(fs::exists(other));
  }
  EXPECT_TRUE(fs::exists(global.data() / "shared_store" / "__" / "shared_store" / "shared_store.toml"));
  EXPECT_TRUE(fs::exists(global.data() / "shared_store" / "_" / "shared_store" / "shared_store.toml"));
}

TEST(SharedStoreTasks, InfoAndUseAutomatically) {
  GlobalDir global;
  TempDir stores;
  fs::create_directories(stores / "old" / "global_store");
  fs::create_directories(stores / "new" / "shared_store");
  global.write_global_config(fmt::format(
      "[default_shared_stores.\"brels://a/\"]\npath_to_store = \"{}\"\n\n"
      "[default_shared_stores.b]\npath_to_store = \"{}\"\n\n"
      "[default_shared_stores.c]\npath_to_store = \"{}\"\n",
      (stores / "new").string(), (stores / "old").string(), (stores / "gone").string()));
  auto info = run(ss::info());
  ASSERT_TRUE(info) << trace_text(info.error());
  EXPECT_FALSE(info->use_automatically);
  ASSERT_EQ(info->stores.size(), 3u);
  EXPECT_EQ(info->stores[0].remote_key, "a");
  EXPECT_EQ(info->stores[0].store_dir, (stores / "new" / "shared_store").string());
  EXPECT_TRUE(info->stores[0].exists);
  EXPECT_EQ(info->stores[1].store_dir, (stores / "old" / "global_store").string());
  EXPECT_TRUE(info->stores[1].exists);
  EXPECT_EQ(info->stores[2].store_dir, (stores / "gone" / "shared_store").string());
  EXPECT_FALSE(info->stores[2].exists);

  ASSERT_TRUE(run(ss::set_use_automatically(true)));
  EXPECT_TRUE(run(ss::info())->use_automatically);
  ASSERT_TRUE(run(ss::set_use_automatically(false)));
  EXPECT_FALSE(run(ss::info())->use_automatically);
  EXPECT_EQ(read_text(global.dir / "config" / "config.toml").find("use_shared_store_automatically"),
            std::string::npos);
}

// The door through which repositories and shared stores get their immutable store.
TEST(SharedStoreImmutableCreation, CreateForRepository) {
  namespace is = brel_storage::local::immutable_store;
  TempDir dir;
  {
    // Without a path the store is kept in memory and no file is touched.
    auto memory = run(is::create_for_repository({}));
    ASSERT_TRUE(memory) << memory.error().to_string();
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  is::RepositoryStoreOptions options;
  options.max_capacity = ss::kMaxCapacity;
  options.max_size = ss::kMaxSize;
  options.path = dir / "store";
  options.verify = true;
  {
    auto created = run(is::create_for_repository(options));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  // An info file of another kind: the opening's frame, then the creation's.
  fs::path info;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "store"))
    if (entry.path().filename() == "info") info = entry.path();
  ASSERT_FALSE(info.empty());
  write_text(info, "not a store info file at all, not at all");
  auto reopened = run(is::create_for_repository(options));
  ASSERT_FALSE(reopened);
  const auto& locations = reopened.error().trace.locations;
  std::vector<std::string> messages;
  for (const auto& l : locations)
    if (l.context) messages.emplace_back(l.context.view());
  ASSERT_GE(messages.size(), 2u) << trace_text(reopened.error());
  EXPECT_EQ(messages[messages.size() - 2], "Failed to load store info file") << trace_text(reopened.error());
  EXPECT_EQ(messages.back(), "Failed to create data store for repository.");
}

}  // namespace

}  // namespace shared_store_test_cases
