// Loading and saving configuration files: defaults for a missing file, the failure
// texts with the note about an interrupted save, the replace through "<file>.tmp", and
// the file's lock around every save.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "brel-base/runtime.h"
#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/global.h"
#include "brel-revision/util/config.h"

namespace config_file_test_cases {

namespace {

namespace fs = std::filesystem;
namespace config = brel_revision::util::config;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

std::string message(const auto& failed) { return failed.error().to_string(); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigFile, MissingFileGivesTheDefaultAndCreatesNothing) {
  TempDir dir;
  const fs::path layer = dir.path() / "layer.toml";
  auto layers = config::load_configuration<config::LayerConfig>(layer);
  ASSERT_TRUE(layers);
  EXPECT_TRUE(layers->layers.empty());
  auto global = config::load_configuration<config::GlobalConfig>(dir.path() / "config.toml");
  ASSERT_TRUE(global);
  const config::GlobalConfig defaults{};
  EXPECT_TRUE(*global == defaults);
  // A leftover temporary file beside a missing file is not used.
  write_text(config::temp_path(layer), "layers = 5\n");
  EXPECT_TRUE(config::load_configuration<config::LayerConfig>(layer));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"layer.toml.tmp"}));
}

TEST(ConfigFile, FailedLoadNamesARegularTemporaryFile) {
  struct Case {
    const char* name;
    std::string content;
    const char* start;  // how the message begins, after the path
  } cases[] = {
      {"not UTF-8", "remote_url = \"\xFF\"\n", "config "},
      {"not TOML", "[store\n", "failed to parse config "},
      {"bad record", "[vfs]\n", "failed to parse config "},
  };
  enum class Beside { Nothing, RegularFile, Directory };
  for (const Case& c : cases) {
    for (Beside beside : {Beside::Nothing, Beside::RegularFile, Beside::Directory}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(beside)));
      TempDir dir;
      const fs::path file = dir.path() / "config.toml";
      const fs::path temporary = dir.path() / "config.toml.tmp";
      write_text(file, c.content);
      if (beside == Beside::RegularFile) write_text(temporary, "");
      if (beside == Beside::Directory) fs::create_directory(temporary);
      auto loaded = config::load_configuration<config::RepositoryConfig>(file);
      ASSERT_FALSE(loaded);
      const std::string text = message(loaded);
      EXPECT_NE(text.find(std::string(c.start) + file.string()), std::string::npos) << text;
      const std::string note = ", an interrupted save left " + temporary.string() + " which may hold a recoverable copy";
      EXPECT_EQ(text.find(note) != std::string::npos, beside == Beside::RegularFile) << text;
      EXPECT_EQ(read_text(file), c.content);
    }
  }
  // Without a temporary file the UTF-8 message ends right after the path.
  TempDir dir;
  write_text(dir.path() / "config.toml", "\xFF");
  auto loaded = config::parse_config<config::GlobalConfig>("\xFF", dir.path() / "config.toml");
  ASSERT_FALSE(loaded);
  EXPECT_NE(message(loaded).find("config " + (dir.path() / "config.toml").string() + " is not valid UTF-8"),
            std::string::npos);
}

TEST(ConfigFile, ParseFailureQuotesTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "layer.toml";
  write_text(file, "[[layers]]\ntarget_path = \"t\"\nrepository = \"abc\"\n");
  auto loaded = config::load_configuration<config::LayerConfig>(file);
  ASSERT_FALSE(loaded);
  EXPECT_NE(message(loaded).find("failed to parse config " + file.string() +
                                 ": TOML parse error at line 3, column 14\n  |\n3 | repository = \"abc\"\n"
                                 "  |              ^^^^^\nOdd number of digits\n"),
            std::string::npos)
      << message(loaded);
}

TEST(ConfigFile, ReadFailureOtherThanMissing) {
  TempDir dir;
  const fs::path file = dir.path() / "registry.toml";
  fs::create_directory(file);
  auto loaded = config::load_configuration<config::SharedStoreRegistry>(file);
  ASSERT_FALSE(loaded);
  EXPECT_NE(message(loaded).find("failed to read config " + file.string() + ": "), std::string::npos) << message(loaded);
}

TEST(ConfigFile, SaveReplacesTheFileAndAnyLeftover) {
  TempDir dir;
  const fs::path file = dir.path() / "shared_store.toml";
  write_text(file, "remote_url = \"old\"\n");
  write_text(config::temp_path(file), "left over by an earlier save");
  const config::SharedStoreConfig record{"new", config::StoreConfig{.max_size = 1}};
  ASSERT_TRUE(run(config::save_configuration(file, record)));
  EXPECT_EQ(read_text(file), record.serialize_toml());
  EXPECT_FALSE(fs::exists(config::temp_path(file)));
  auto loaded = config::load_configuration<config::SharedStoreConfig>(file);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == record);
}

TEST(ConfigFile, FailedRenameKeepsTheOldFileAndTheNewTextInTheTemporaryFile) {
  TempDir dir;
  // A directory in the file's place: the temporary file can be written, the rename fails.
  const fs::path file = dir.path() / "config.toml";
  fs::create_directory(file);
  write_text(file / "inside", "old");
  const config::RepositoryConfig record{.remote_url = "new"};
  auto saved = run(config::save_configuration(file, record));
  ASSERT_FALSE(saved);
  const fs::path temporary = dir.path() / "config.toml.tmp";
  EXPECT_NE(message(saved).find("failed to rename " + temporary.string() + " onto " + file.string() + ": "),
            std::string::npos)
      << message(saved);
  EXPECT_NE(message(saved).find(", the new configuration is in the temporary file"), std::string::npos);
  EXPECT_EQ(read_text(temporary), "remote_url = \"new\"\n");
  EXPECT_EQ(read_text(file / "inside"), "old");
}

TEST(ConfigFile, FailedWriteLeavesTheFileUnchanged) {
  TempDir dir;
  const fs::path file = dir.path() / "layer.toml";
  write_text(file, "layers = []\n");
  fs::create_directory(config::temp_path(file));  // the temporary file cannot be opened
  auto saved = run(config::save_configuration(file, config::LayerConfig{{config::Layer{}}}));
  ASSERT_FALSE(saved);
  EXPECT_NE(message(saved).find("failed to write config " + config::temp_path(file).string() + ": "), std::string::npos)
      << message(saved);
  EXPECT_NE(message(saved).find(", " + file.string() + " is unchanged"), std::string::npos);
  EXPECT_EQ(read_text(file), "layers = []\n");
}

// Many saves of one file at once: each takes the file's lock, so none finds its temporary
// file renamed away by another and every save succeeds with a whole file left behind.
TEST(ConfigFile, ConcurrentSavesOfOneFileAllSucceed) {
  TempDir dir;
  const fs::path file = dir.path() / "registry.toml";
  constexpr int kTasks = 8;
  constexpr int kRounds = 25;
  auto saver = [](fs::path path, int task) -> asio::awaitable<int> {
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      config::SharedStoreRegistry record;
      for (int i = 0; i <= task; ++i) record.entries.push_back({std::string(200, 'r'), std::to_string(round)});
      auto saved = co_await config::save_configuration(path, record);
      if (!saved) ++failures;
    }
    co_return failures;
  };
  std::vector<brel_base::runtime::JoinHandle<int>> tasks;
  for (int task = 0; task < kTasks; ++task)
    tasks.push_back(brel_base::runtime::spawn(brel_base::runtime::worker_handle(), saver(file, task)));
  int failures = 0;
  for (auto& task : tasks) {
    auto joined = task.join_blocking();
    ASSERT_TRUE(joined);
    failures += *joined;
  }
  EXPECT_EQ(failures, 0);
  auto loaded = config::load_configuration<config::SharedStoreRegistry>(file);
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_FALSE(loaded->entries.empty());
}

using brel_base::test_support::ScopedEnv;

TEST(GlobalConfigFile, LockedLoadAndSaveReleaseTheLockOnEveryOutcome) {
  TempDir dir;
  ScopedEnv global("BREL_GLOBAL_PATH", dir.path().string());
  namespace global_config = brel_revision::global;
  const fs::path file = dir.path() / "config" / "config.toml";

  // A failed locked load releases the lock.
  fs::create_directories(file.parent_path());
  write_text(file, "service = 1\n");
  auto failed = run(global_config::load_global_config_locked());
  ASSERT_FALSE(failed);
  EXPECT_NE(message(failed).find("Loading global config"), std::string::npos);
  fs::remove(file);

  auto locked = run(global_config::load_global_config_locked());
  ASSERT_TRUE(locked) << message(locked);
  EXPECT_TRUE(fs::exists(dir.path() / "config" / "config.toml.lock"));
  EXPECT_FALSE(fs::exists(file));
  locked->record.service.executable = "/bin/service";
  ASSERT_TRUE(run(global_config::save_global_config(std::move(locked->record), std::move(locked->lock))));
  EXPECT_EQ(read_text(file), "[default_shared_stores]\n\n[service]\nexecutable = \"/bin/service\"\n");

  // A failed save releases the lock too: the next locked load gets it.
  locked = run(global_config::load_global_config_locked());
  ASSERT_TRUE(locked);
  fs::create_directory(config::temp_path(file));
  auto saved = run(global_config::save_global_config(std::move(locked->record), std::move(locked->lock)));
  ASSERT_FALSE(saved);
  EXPECT_NE(message(saved).find("saving global config"), std::string::npos);
  fs::remove(config::temp_path(file));
  EXPECT_TRUE(run(global_config::load_global_config_locked()));
}

}  // namespace

}  // namespace config_file_test_cases
