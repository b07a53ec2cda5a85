// A host names its repository by a path that the system resolves: through symbolic
// links, so "link/.." is the parent of the link's target, not the directory holding the
// link. Messages quote the path as the host wrote it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brel.h"
#include "host.h"

using host::Events;
using host::Scratch;
using host::text;

namespace fs = std::filesystem;

TEST(HostCall, RepositoryPathResolvedThroughSymbolicLinks) {
  // <root>/paths/x/link -> <root>/paths/elsewhere/inner; the repository is
  // <root>/paths/elsewhere/repo, reached as <root>/paths/x/link/../repo.
  const fs::path base = Scratch::get().root / "paths";
  fs::create_directories(base / "x");
  fs::create_directories(base / "elsewhere" / "inner");
  fs::create_directories(base / "elsewhere" / "repo" / ".brel");
  fs::create_symlink(base / "elsewhere" / "inner", base / "x" / "link");
  const std::string base_text = base.string();

  struct Case {
    const char* name;
    std::string repository, working;
    int32_t status;
    std::string message;
  };
  const std::string through_link = base_text + "/x/link/../repo";
  const std::string missing = base_text + "/x/link/../nothing";
  const Case cases[] = {
      {"absolute, through the link", through_link, "", -1, "operation not implemented yet: brel_file_unstage"},
      {"relative, through the link", "x/link/../repo", base_text, -1,
       "operation not implemented yet: brel_file_unstage"},
      {"no repository there: the path as written", missing, "", 89, "Repository not found: " + missing},
      {"relative, no repository there", "x/link/../nothing", base_text, 89, "Repository not found: " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    BrelGlobals globals{};
    globals.repository_path = text(c.repository);
    globals.working_directory = text(c.working);
    BrelFileUnstageArgs args{};
    EXPECT_EQ(brel_file_unstage(&globals, &args, events.callback()), c.status);
    EXPECT_EQ(events.message, c.message);
  }
}
