// The write token of a repository path: one per repository in the process, whatever the
// spelling of its path, and held by one holder at a time.
#include <atomic>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>

#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/repository/write_token.h"

namespace repository_write_token_test_cases {

namespace {

namespace wt = brel_revision::repository::write_token;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;

TEST(RepositoryWriteToken, SpellingsOfOnePathShareOneToken) {
  TempDir dir;
  const auto repo = dir.path() / "Repo";
  std::filesystem::create_directories(repo / "sub");
  std::filesystem::create_directory_symlink(repo, dir.path() / "link");
  const auto token = wt::for_path(repo);
  EXPECT_EQ(token->available_permits(), 1u);

  struct Case {
    const char* label;
    std::filesystem::path path;
    bool same;
  };
  const Case cases[] = {
      {"the same text", repo, true},
      {"a trailing separator", repo.native() + "/", true},
      {"doubled separators", dir.path().native() + "//Repo", true},
      {"a '.' component", repo / ".", true},
      {"a '..' component", repo / "sub" / "..", true},
      {"through a link", dir.path() / "link", true},
      {"another letter case", dir.path() / "repo", false},
      {"a directory below", repo / "sub", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wt::for_path(c.path) == token, c.same) << c.label;
}

TEST(RepositoryWriteToken, HoldersOfOnePathTakeTurns) {
  TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  auto first = run(wt::acquire(a));
  EXPECT_EQ(wt::for_path(a)->available_permits(), 0u);

  // Another path is not held up.
  auto other = run(wt::acquire(b));
  EXPECT_TRUE(other);

  // A second holder of the same path waits until the first is dropped, also when it names
  // the path differently.
  std::atomic<bool> second_held{false};
  auto task = [](std::filesystem::path path, std::atomic<bool>* held) -> asio::awaitable<wt::WriteGuardRef> {
    auto guard = co_await wt::acquire(std::move(path));
    held->store(true);
    co_return guard;
  };
  auto handle = brel_base::runtime::spawn(brel_base::runtime::worker_handle(), task(a.native() + "/", &second_held));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held.load());
  first.reset();
  auto second = handle.join_blocking();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second_held.load());
  EXPECT_EQ((*second)->token(), wt::for_path(a));
}

}  // namespace

}  // namespace repository_write_token_test_cases
