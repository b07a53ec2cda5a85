// The global configuration: its directories and file, the service settings it keeps,
// and the service gate's decision rule.
#include "brel-revision/global.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel/remote/service_process.h"

namespace global_test_cases {

namespace fs = std::filesystem;
namespace sp = brel::remote::service_process;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;

namespace {

using brel_base::test_support::ScopedEnv;

}  // namespace

TEST(GlobalConfig, FileLivesUnderTheGlobalPath) {
  TempDir dir;
  ScopedEnv global("BREL_GLOBAL_PATH", dir.path().string());
  auto path = brel_revision::global::config_file_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "config" / "config.toml");
  EXPECT_TRUE(fs::is_directory(dir.path() / "config"));
  auto data = brel_revision::global::data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, dir.path() / "data");

  // No file: the defaults, and nothing is written.
  auto config = brel_revision::global::load_global_config_sync();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->service.use_automatically);
  EXPECT_FALSE(fs::exists(*path));
}

TEST(GlobalConfig, UnparsableFileNamesAnInterruptedSave) {
  TempDir dir;
  ScopedEnv global("BREL_GLOBAL_PATH", dir.path().string());
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "config.toml") << "[service\n";
  std::ofstream(dir.path() / "config" / "config.toml.tmp") << "";
  auto config = brel_revision::global::load_global_config_sync();
  ASSERT_FALSE(config);
  const std::string text = config.error().to_string();
  EXPECT_NE(text.find("failed to parse config"), std::string::npos) << text;
  EXPECT_NE(text.find("an interrupted save left " + (dir.path() / "config" / "config.toml.tmp").string() +
                      " which may hold a recoverable copy"),
            std::string::npos)
      << text;
}

TEST(GlobalConfig, ServiceSettingsUpdateKeepsTheRestOfTheFile) {
  TempDir dir;
  ScopedEnv global("BREL_GLOBAL_PATH", dir.path().string());
  fs::create_directories(dir.path() / "config");
  const fs::path file = dir.path() / "config" / "config.toml";
  std::ofstream(file) << "[default_shared_stores.\"host/repo\"]\npath_to_store = \"/stores/a\"\n";

  auto on = run(brel_revision::global::update_service_settings([](auto& s) {
    s.use_automatically = true;
    s.executable = "/opt/brel/bin/brel";
  }));
  ASSERT_TRUE(on);
  auto loaded = brel_revision::global::load_global_config_sync();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->service.use_automatically, true);
  EXPECT_EQ(loaded->service.executable, "/opt/brel/bin/brel");
  EXPECT_NE(read_text(file).find("/stores/a"), std::string::npos);

  // Switching off clears the setting (the service operation's rule): nothing is written.
  ASSERT_TRUE(run(brel_revision::global::update_service_settings([](auto& s) { s.use_automatically.reset(); })));
  EXPECT_EQ(read_text(file).find("use_automatically"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "config.toml.tmp"));
}

TEST(ServiceGate, DecisionRule) {
  struct Case {
    const char* name;
    std::optional<std::string> use_env, executable_env;
    sp::ServiceSettings settings;
    bool expected;
  };
  const sp::ServiceSettings with_exe{"/bin/brel-service", false};
  const sp::ServiceSettings auto_with_exe{"/bin/brel-service", true};
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, {}, false},
      {"configured on with an executable", std::nullopt, std::nullopt, auto_with_exe, true},
      {"off with blanks wins over the setting", " OFF ", std::nullopt, auto_with_exe, false},
      {"False", "False", std::nullopt, auto_with_exe, false},
      {"no", "no", std::nullopt, auto_with_exe, false},
      {"0", "0", std::nullopt, auto_with_exe, false},
      {"00 means on", "00", std::nullopt, with_exe, true},
      {"yes", "yes", std::nullopt, with_exe, true},
      {"blank leaves the setting", "   ", std::nullopt, auto_with_exe, true},
      {"on without an executable runs here", "1", std::nullopt, {}, false},
      {"blank executable variable still counts the setting", "on", "  ", with_exe, true},
      {"executable from the environment", "on", "/x/brel", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv use("BREL_USE_SERVICE", c.use_env);
    ScopedEnv exe("BREL_SERVICE_EXECUTABLE", c.executable_env);
    EXPECT_EQ(sp::resolve_use_service(c.settings), c.expected);
  }
}

TEST(SyncTargetSource, Text) {
  EXPECT_EQ(brel_revision::global::sync_target_source_text(0), "local");
  EXPECT_EQ(brel_revision::global::sync_target_source_text(1), "remote");
  EXPECT_EQ(brel_revision::global::sync_target_source_text(255), "remote");
}

}  // namespace global_test_cases
