// The repository configuration: the dot directory, the name rule, the store limits, the
// shared-store choice, the virtual file system check, and the save of "config.toml".
#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/repository/config.h"

namespace repository_config_test_cases {

namespace {

namespace rp = brel_revision::repository;
namespace cfg = brel_revision::util::config;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using std::chrono::seconds;

TEST(RepositoryConfig, DotDirectoryPrefersTheLegacyNameWhenItExists) {
  TempDir both;
  std::filesystem::create_directory(both.path() / ".yoz");
  std::filesystem::create_directory(both.path() / ".brel");
  EXPECT_EQ(rp::find_dot_dir(both.path()), both.path() / ".yoz");
  // Neither exists: the ".brel" path all the same.
  TempDir neither;
  EXPECT_EQ(rp::find_dot_dir(neither.path()), neither.path() / ".brel");
}

TEST(RepositoryConfig, NameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"a.b/c-d_e", true},
      {"Org9/Repo.v2", true},
      {std::string(1000, 'x'), true},
      {std::string(1001, 'x'), false},
      {"", false},
      {"a/.b", false},
      {".a", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"a b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rp::is_valid_name(c.name), c.valid) << c.name.substr(0, 40);
}

TEST(RepositoryConfig, StoreLimits) {
  struct Case {
    const char* label;
    bool collect;
    std::optional<cfg::StoreConfig> store;
    rp::StoreOptions expected;
  };
  cfg::StoreConfig only_max_size;
  only_max_size.max_size = 77;
  const Case cases[] = {
      {"no collection", false, std::nullopt, {}},
      {"no collection ignores the table", false, only_max_size, {}},
      {"no table: defaults", true, std::nullopt, {2000000, 10737418240, seconds(30), seconds(50)}},
      {"a partial table gives 0, not the defaults", true, only_max_size, {0, 77, seconds(0), seconds(0)}},
  };
  for (const Case& c : cases) EXPECT_EQ(rp::store_limits(c.collect, c.store), c.expected) << c.label;
}

TEST(RepositoryConfig, SharedStoreChoice) {
  cfg::GlobalConfig automatic;
  automatic.use_shared_store_automatically = true;
  const cfg::GlobalConfig plain;
  using Use = rp::SharedStoreUse;
  struct Case {
    const char* label;
    const cfg::GlobalConfig& global;
    Use use;
    std::string path;
    std::optional<rp::SharedStoreChoice> expected;
  };
  const Case cases[] = {
      {"inherit without the global setting", plain, Use::Inherit, "", std::nullopt},
      {"inherit with the global setting", automatic, Use::Inherit, "", rp::SharedStoreChoice{}},
      {"enabled, empty path", plain, Use::Enabled, "", rp::SharedStoreChoice{}},
      {"disabled wins over the global setting", automatic, Use::Disabled, "/s", std::nullopt},
      {"a relative path is resolved", plain, Use::Enabled, "s/t", rp::SharedStoreChoice{"/w/s/t"}},
  };
  for (const Case& c : cases) {
    auto choice = rp::resolve_shared_store(c.global, c.use, c.path, "/w");
    ASSERT_TRUE(choice) << c.label;
    EXPECT_EQ(*choice, c.expected) << c.label;
  }
}

TEST(RepositoryConfig, VirtualFileSystemNeedsASharedStore) {
  cfg::RepositoryConfig config;
  config.vfs = cfg::VfsConfig{cfg::VfsType::Zuvi};
  auto refused = rp::check_vfs_config(config);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), testing::HasSubstr("Using ZUVI without using a shared store"));
  // "inherit" (no explicit yes) is not enough.
  config.shared_store_to_use = cfg::SharedStoreToUseConfig{};
  EXPECT_FALSE(rp::check_vfs_config(config));
  config.shared_store_to_use->use_shared_store = true;
  EXPECT_TRUE(rp::check_vfs_config(config));
  EXPECT_TRUE(rp::check_vfs_config(cfg::RepositoryConfig{}));
}

TEST(RepositoryConfig, SaveReadsBackAndKeepsTheOldFileWhenTheRenameFails) {
  TempDir dir;
  const auto file = dir.path() / "config.toml";
  cfg::RepositoryConfig config;
  config.remote_url = "brels://host/org/repo";
  config.identity = "someone";
  config.file = cfg::FileConfig{true, std::nullopt};
  ASSERT_TRUE(run(rp::save_config(file, config)));
  auto loaded = rp::read_config(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, config);

  // A missing file reads as a configuration without remote.
  auto missing = rp::load_config(dir.path() / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, cfg::RepositoryConfig{});

  // A non-empty directory in the file's place: the rename fails, the new text stays in
  // the ".tmp" companion.
  TempDir blocked;
  const auto target = blocked.path() / "config.toml";
  write_text(target / "occupied", "x");
  auto failed = run(rp::save_config(target, config));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().trace.newest_message()->view(), "Failed to save config file");
  EXPECT_THAT(failed.error().to_string(), testing::HasSubstr("the new configuration is in the temporary file"));
  EXPECT_EQ(read_text(blocked.path() / "config.toml.tmp"), config.serialize_toml());
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

}  // namespace

}  // namespace repository_config_test_cases
