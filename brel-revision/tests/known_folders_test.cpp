// Where the per-user files live: BREL_GLOBAL_PATH when it names a directory, else the
// XDG directories; the files derived from them; the default shared stores as loaded.
#include "brel-revision/known_folders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/global.h"
#include "brel-revision/shared_store.h"

namespace known_folders_test_cases {

namespace {

namespace fs = std::filesystem;
namespace global = brel_revision::global;
using brel_base::test_support::ScopedEnv;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

// Runs the body with the process's current directory moved into `dir`.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(GlobalDirectories, GlobalPathHoldsConfigAndRegistry) {
  TempDir dir;
  ScopedEnv global_path("BREL_GLOBAL_PATH", dir.path().string());
  // No per-user directory is consulted.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
  auto config = global::config_file_path();
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(*config, dir.path() / "config" / "config.toml");
  auto registry = brel_revision::shared_store::registry_path();
  ASSERT_TRUE(registry) << registry.error().to_string();
  EXPECT_EQ(*registry, dir.path() / "data" / "stores" / "registry.toml");
  EXPECT_TRUE(fs::is_directory(dir.path() / "config"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data"));
}

// An empty or non-UTF-8 BREL_GLOBAL_PATH is not a directory: the XDG directories serve,
// and nothing is created in the process's current directory.
TEST(GlobalDirectories, UnusableGlobalPathFallsBackToXdg) {
  for (const std::string& value : {std::string(), std::string("\xff\xfe")}) {
    SCOPED_TRACE(value.empty() ? "empty" : "not UTF-8");
    TempDir xdg;
    TempDir cwd;
    ScopedEnv global_path("BREL_GLOBAL_PATH", value);
    ScopedEnv xdg_config("XDG_CONFIG_HOME", (xdg.path() / "cfg").string());
    ScopedEnv xdg_data("XDG_DATA_HOME", (xdg.path() / "share").string());
    InDirectory in(cwd.path());
    auto config = global::config_dir();
    auto data = global::data_dir();
    ASSERT_TRUE(config && data);
    EXPECT_EQ(*config, xdg.path() / "cfg" / "brel");
    EXPECT_EQ(*data, xdg.path() / "share" / "brel");
    EXPECT_TRUE(fs::is_directory(*config));
    EXPECT_TRUE(fs::is_directory(*data));
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
}

TEST(GlobalDirectories, XdgDirectoriesAndHome) {
  TempDir home;
  ScopedEnv global_path("BREL_GLOBAL_PATH", std::nullopt);
  ScopedEnv home_env("HOME", home.path().string());
  {
    // A relative XDG value does not count.
    ScopedEnv xdg_config("XDG_CONFIG_HOME", "relative/cfg");
    ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
    auto dirs = brel_revision::known_folders::project_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, home.path() / ".config" / "brel");
    EXPECT_EQ(dirs->data_dir, home.path() / ".local" / "share" / "brel");
  }
  ScopedEnv xdg_config("XDG_CONFIG_HOME", (home.path() / "c").string());
  ScopedEnv xdg_data("XDG_DATA_HOME", (home.path() / "d").string());
  auto dirs = brel_revision::known_folders::project_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir, home.path() / "c" / "brel");
  EXPECT_EQ(dirs->data_dir, home.path() / "d" / "brel");
  // The lookup creates nothing.
  EXPECT_FALSE(fs::exists(home.path() / "c"));
}

TEST(GlobalDirectories, ExternalDirectoryOfAnInstance) {
  TempDir dir;
  ScopedEnv global_path("BREL_GLOBAL_PATH", dir.path().string());
  std::array<std::uint8_t, 16> id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  auto external = global::external_dir(id);
  ASSERT_TRUE(external);
  EXPECT_EQ(*external, dir.path() / "data" / "external" / "000102030405060708090a0b0c0d0e0f");
  EXPECT_FALSE(fs::exists(*external));  // not created
  EXPECT_EQ(global::find_external_dot_dir(id), std::nullopt);
  fs::create_directories(*external / ".brel");
  EXPECT_EQ(global::find_external_dot_dir(id), *external / ".brel");
}

TEST(GlobalDirectories, LoadsNormaliseDefaultStoreKeys) {
  TempDir dir;
  ScopedEnv global_path("BREL_GLOBAL_PATH", dir.path().string());
  fs::create_directories(dir.path() / "config");
  write_text(dir.path() / "config" / "config.toml",
             "[default_shared_stores.\"brels://server/\"]\npath_to_store = \"/s/url\"\n\n"
             "[default_shared_stores.server]\npath_to_store = \"/s/bare\"\n\n"
             "[default_shared_stores.\"brels://host:1234/team/repo/\"]\npath_to_store = \"/s/team\"\n");
  auto plain = global::load_global_config_sync();
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_EQ(plain->default_shared_stores.size(), 2u);
  EXPECT_EQ(plain->default_shared_stores.at("server").path_to_store, "/s/bare");
  EXPECT_EQ(plain->default_shared_stores.at("host:1234/team/repo").path_to_store, "/s/team");
  auto locked = brel_base::test_support::run(global::load_global_config_locked());
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->record.default_shared_stores, plain->default_shared_stores);
}

}  // namespace

}  // namespace known_folders_test_cases
