// The registry of virtual file system mounts: keys by canonical mount path, the external
// dot directory of a mounted instance, and the provider factory of a mount.
#include "brel-revision/fs/mount_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"

namespace fs_mount_test_cases {

namespace {

namespace bfs = brel_revision::fs;
namespace mm = brel_revision::fs::zuvi::mount_manager;
namespace es = brel_error_set;
namespace stdfs = std::filesystem;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;

using brel_base::test_support::ScopedEnv;

template <class E>
std::vector<std::string> messages(const es::Traced<E>& e) {
  std::vector<std::string> out;
  for (const auto& l : e.trace.locations)
    if (l.context) out.emplace_back(l.context.view());
  return out;
}

const mm::InstanceId kId = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const mm::InstanceId kOtherId = {0xff, 0xee};

TEST(FsMount, ExternalDotDirectoryOfAMountedInstance) {
  TempDir global("fs-mount-global");
  ScopedEnv env("BREL_GLOBAL_PATH", global.path().string());
  TempDir dir("fs-mount");
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "via");
  const auto expected = global / "data/external/000102030405060708090a0b0c0d0e0f/.brel";
  EXPECT_EQ(mm::external_dot_dir(kId).value(), expected);
  stdfs::create_directories(expected);

  mm::MountManager registry;
  registry.insert(bfs::zuvi::make_mount_path(dir / "real/Tree").value(), {kId, nullptr});
  registry.insert(bfs::zuvi::make_mount_path(dir / "real/NoDir").value(), {kOtherId, nullptr});
  struct Case {
    const char* name;
    stdfs::path path;
    std::optional<stdfs::path> found;
  };
  const Case cases[] = {
      {"registered", dir / "real/Tree", expected},
      {"through a linked parent", dir / "via/Tree", expected},
      {"other letter case of the last component", dir / "real/tree", std::nullopt},
      {"not a mount", dir / "real/Other", std::nullopt},
      {"external directory missing", dir / "real/NoDir", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = mm::find_external_dot_dir(registry, c.path);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.found);
  }

  auto no_parent = mm::find_external_dot_dir(registry, dir / "missing/Tree");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code(), es::InvalidArguments::code);
  EXPECT_EQ(messages(no_parent.error()), std::vector<std::string>{"Failed to make mount path"});
}

TEST(FsMount, MissingGlobalDataDirectory) {
  TempDir dir("fs-mount");
  write_text(dir / "not-a-directory", "x");
  ScopedEnv env("BREL_GLOBAL_PATH", (dir / "not-a-directory").string());
  mm::MountManager registry;
  registry.insert(bfs::zuvi::make_mount_path(dir / "Tree").value(), {kId, nullptr});
  auto found = mm::find_external_dot_dir(registry, dir / "Tree");
  ASSERT_FALSE(found);
  EXPECT_EQ(messages(found.error()), (std::vector<std::string>{"Missing global data directory",
                                                               "Unable to find external brel directory for "
                                                               "expected instance ID"}));
  // Nothing is asked of the data directory for a path that is no mount.
  EXPECT_EQ(mm::find_external_dot_dir(registry, dir / "Other").value(), std::nullopt);
}

TEST(FsMount, ProviderFactoryOfARegisteredMount) {
  TempDir dir("fs-mount");
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "via");
  mm::MountManager registry;
  const auto mount_path = bfs::zuvi::make_mount_path(dir / "real/Tree").value();
  registry.insert(mount_path, {kId, nullptr});

  auto factory = mm::provider_factory(registry, dir / "via/Tree");
  ASSERT_TRUE(factory) << factory.error().to_string();
  // A virtual file system factory: its start asks for a freeze.
  auto started = run((*factory)->start_operation());
  ASSERT_FALSE(started);
  EXPECT_EQ(messages(started.error()), std::vector<std::string>{"Freezing ZUVI file system"});

  auto unregistered = mm::provider_factory(registry, dir / "real/Other");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().code(), es::InvalidArguments::code);
  EXPECT_EQ(unregistered.error().to_string(),
            "invalid arguments: " + (stdfs::canonical(dir / "real") / "Other").string());

  auto no_parent = mm::provider_factory(registry, dir / "missing/Tree");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(messages(no_parent.error()), std::vector<std::string>{"Failed to make mount path"});

  EXPECT_TRUE(registry.remove(mount_path));
  EXPECT_FALSE(registry.remove(mount_path));
  EXPECT_FALSE(mm::provider_factory(registry, dir / "real/Tree"));
}

}  // namespace

}  // namespace fs_mount_test_cases
