// The logging and per-user directory exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "brel.h"
#include "host.h"

using host::text;

TEST(LogConfigureExport, Statuses) {
  const std::string bad_utf8 = "lo\xffg";
  const std::string escaping = "../elsewhere";
  const std::string log_dir = (host::Scratch::get().root / "logs").string();
  const std::string blocked = (host::Scratch::get().root / "file-in-the-way").string();
  { std::ofstream(blocked) << "x"; }
  const std::string inside_file = blocked + "/logs";
  struct Case {
    const char* name;
    uint8_t write_files;
    BrelText path, prefix;
    int32_t status;
  };
  const BrelText none{nullptr, 0};
  const Case cases[] = {
      {"no files", 0, none, none, 0},
      {"bad path text", 1, text(bad_utf8), none, 3},
      {"bad prefix text", 0, none, text(bad_utf8), 3},
      {"prefix leaving the directory", 1, text(log_dir), text(escaping), 3},
      {"directory cannot be made", 1, text(inside_file), none, 82},
      {"files", 1, text(log_dir), none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrelLogConfig config{};
    config.write_files = c.write_files;
    config.file_path = c.path;
    config.file_prefix = c.prefix;
    EXPECT_EQ(brel_log_configure(&config), c.status);
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(log_dir) / "brel.log"));
}

TEST(UserDirectoryExport, OneTextForEveryCaller) {
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = brel_user_directory(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(brel_user_directory(), seen[0]);
  const std::string dir = seen[0];
  if (!dir.empty()) {
    EXPECT_EQ(std::filesystem::path(dir).filename(), "brel");
  }
}
