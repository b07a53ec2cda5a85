// The two size walks of file information: the filtered walk over a state and the local
// walk over a working tree, each with free permits (subdirectories in tasks) and with
// every permit taken (walked inline, no task started), which must give the same sums.
#include "brel-revision/info.h"

#include "brel-revision/tests/state_tree_test_util.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/temp_dir.h"

namespace info_test_cases {

namespace {

using namespace state_test;
namespace inf = brel_revision::info;
namespace bfs = brel_revision::fs;
namespace stdfs = std::filesystem;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_revision::util::path::SharedNodePath;
using F = node::NodeFlags;

// root/ a.txt(10)  d/ (b.txt(20), e/ (c.txt(30)))  l (link, 1000)  g/ (h/ (i.txt(40)))
struct SizeTree {
  Tree t;
  SizeTree() {
    file(1, 0, "a.txt", 10);
    t.add(2, 0, "d");
    file(3, 2, "b.txt", 20);
    t.add(4, 2, "e");
    file(5, 4, "c.txt", 30);
    t.add(6, 0, "l", F::Link);
    t.change(6, [](node::Node& n) { n.size = 1000; });
    t.add(7, 0, "g");
    t.add(8, 7, "h");
    file(9, 8, "i.txt", 40);
  }
  void file(std::uint32_t id, std::uint32_t parent, std::string_view name, std::uint64_t size) {
    t.add(id, parent, name, F::File);
    t.change(id, [size](node::Node& n) { n.size = size; });
  }
  std::uint64_t filtered(std::string_view path, std::uint32_t id) {
    auto sized = run(inf::filtered_size(t.state, t.f.repo, nullptr, SharedNodePath::from_text(path), id, {}));
    EXPECT_TRUE(sized) << sized.error().to_string();
    return sized ? *sized : ~std::uint64_t{0};
  }
};

struct Held {
  std::optional<brel_base::sync::SemaphorePermit> permit;
  explicit Held(const std::shared_ptr<brel_base::sync::Semaphore>& permits, std::size_t n)
      : permit(permits->try_acquire(n)) {}
};

TEST(InfoFilteredSize, SumsWithAndWithoutFreePermits) {
  struct Case {
    const char* path;
    std::uint32_t id;
    std::uint64_t bytes;
  };
  const Case cases[] = {{"", 0, 100}, {"d", 2, 50}, {"d/e", 4, 30}, {"a.txt", 1, 10}, {"l", 6, 0}, {"g", 7, 40}};
  for (const bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "every permit taken" : "permits free");
    std::optional<Held> held;
    if (starved) {
      held.emplace(inf::filtered_walk_permits(), inf::kFilteredWalkPermits);
      ASSERT_TRUE(held->permit);
    }
    const std::uint64_t tasks_before = inf::filtered_walk_tasks_started();
    SizeTree tree;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(tree.filtered(c.path, c.id), c.bytes);
    }
    // Without a free permit no subdirectory gets a task of its own: the walk is bounded.
    if (starved) {
      EXPECT_EQ(inf::filtered_walk_tasks_started(), tasks_before);
    }
  }
}

// A child chain that leads into a block that does not exist fails the walk.
TEST(InfoFilteredSize, UnreadableChildFailsTheWalk) {
  SizeTree tree;
  tree.t.change(4, [](node::Node& n) { n.child = 600; });
  auto sized = run(inf::filtered_size(tree.t.state, tree.t.f.repo, nullptr, SharedNodePath::root(), 0, {}));
  ASSERT_FALSE(sized);
  EXPECT_THAT(error_text(sized), testing::HasSubstr("Failed to calculate filtered size"));
}

TEST(InfoLocalSize, RepositoryFoldersOnlyAtTheRootAndInlineWalks) {
  TempDir dir;
  write_text(dir.path() / "a.txt", "12345");
  stdfs::create_directories(dir.path() / "d" / "e");
  write_text(dir.path() / "d" / "b.txt", "123");
  write_text(dir.path() / "d" / "e" / "c.txt", "1234567");
  stdfs::create_directories(dir.path() / ".brel");
  write_text(dir.path() / ".brel" / "big", std::string(1000, 'x'));
  write_text(dir.path() / ".yoz", std::string(500, 'x'));
  stdfs::create_directories(dir.path() / "d" / ".brel");
  write_text(dir.path() / "d" / ".brel" / "deep", "12");
  stdfs::create_symlink("a.txt", dir.path() / "alias");
  auto provider = std::make_shared<bfs::FilesystemProvider>(bfs::FilesystemProvider::OperatingSystem{dir.path()});
  struct Case {
    const char* path;
    std::uint64_t bytes;
  };
  const Case cases[] = {{"", 17}, {"d", 12}, {"d/e", 7}, {"a.txt", 5}, {"missing", 0}};
  for (const bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "every permit taken" : "permits free");
    std::optional<Held> held;
    if (starved) {
      held.emplace(inf::local_walk_permits(), inf::kLocalWalkPermits);
      ASSERT_TRUE(held->permit);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto sized = run(inf::local_size(provider, nullptr, SharedNodePath::from_text(c.path), {}));
      ASSERT_TRUE(sized) << sized.error().to_string();
      EXPECT_EQ(*sized, c.bytes);
    }
  }
}

}  // namespace

}  // namespace info_test_cases
