// Creating and opening a repository on disk: the files of the dot directory, the records a
// creation leaves, sharing of stores and exclusive access between handles, the failures of
// the open, write access, and what a failed creation leaves behind.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/instance_registry.h"
#include "brel-revision/repository/create.h"
#include "brel-revision/repository/open.h"

namespace repository_open_test_cases {

namespace {

namespace rp = brel_revision::repository;
namespace es = brel_error_set;
namespace cfg = brel_revision::util::config;
namespace inst = brel_revision::instance;
namespace lockfile = brel_base::fs::lock;
using brel_base::test_support::read_file;
using brel_base::test_support::read_text;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_file;
using brel_base::test_support::write_text;

const rp::Id kRepositoryId = {0x52, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const rp::Id kBranchId = {0xB0, 0xB1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

rp::ApiResult<rp::RepositoryRef> create(const std::filesystem::path& tree, cfg::RepositoryConfig config = {},
                                        rp::OpenOptions options = {}, bool memory_only = false) {
  rp::RepositoryCreateRequest request;
  request.memory_only = memory_only;
  request.config = std::move(config);
  request.working_directory = tree;
  request.write_token = run(rp::acquire_write_token(tree));
  request.repository_id = kRepositoryId;
  request.branch_id = kBranchId;
  return run(rp::create_on_disk(std::move(request), std::move(options)));
}

rp::ApiResult<rp::RepositoryRef> open(const std::filesystem::path& tree, rp::DiskAccess access,
                                      std::optional<rp::write_token::WriteGuardRef> token = std::nullopt,
                                      rp::OpenOptions options = {}) {
  return run(rp::open_local(tree, access, std::move(token), std::move(options)));
}

std::vector<std::uint8_t> bytes_of(const rp::Id& id) { return {id.begin(), id.end()}; }

// The mutable store's version file; empty when it is not a regular file.
std::string store_version(const std::filesystem::path& tree) {
  const auto file = tree / ".brel" / "mutable" / "version";
  return std::filesystem::is_regular_file(file) ? read_text(file) : std::string();
}

TEST(RepositoryOpen, CreationWritesTheDotDirectoryAndTheFirstRecords) {
  TempDir tree;
  cfg::RepositoryConfig config;
  config.identity = "creator@example";
  auto created = create(tree.path(), config);
  ASSERT_TRUE(created) << created.error().to_string();
  const rp::RepositoryRef& repo = *created;
  const auto dot = tree.path() / ".brel";

  EXPECT_EQ(read_file(dot / "id"), bytes_of(kRepositoryId));
  const auto instance_bytes = read_file(dot / "instance");
  ASSERT_EQ(instance_bytes.size(), 16u);
  EXPECT_EQ(instance_bytes, bytes_of(repo->instance_id));
  EXPECT_EQ(instance_bytes[6] >> 4, 7) << "a time-ordered id";
  auto saved = rp::load_config(dot);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, config);
  EXPECT_TRUE(std::filesystem::is_directory(dot / "immutable"));
  EXPECT_TRUE(std::filesystem::exists(dot / "mutable" / "version"));
  EXPECT_TRUE(repo->writable());
  EXPECT_EQ(repo->root_repository_id, kRepositoryId);

  // The registration of this working copy.
  auto instances = run(inst::list_instances(rp::instance_access(*repo)));
  ASSERT_TRUE(instances);
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].instance, repo->instance_id);
  EXPECT_EQ((*instances)[0].path, tree.path().native());

  // The first branch, named "main", and the current-branch anchor on it.
  auto branch = run(brel_revision::branch::resolve_branch_name(rp::branch_access(*repo), "main"));
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, kBranchId);
  const auto key = inst::anchor_key(inst::kAnchorCurrentBranch, repo->instance_id);
  auto anchor = run(repo->mutable_store->load(kRepositoryId, key.key, key.kind));
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_TRUE(std::equal(kBranchId.begin(), kBranchId.end(), (*anchor)->begin()));

  // A second creation in another tree gets another, later instance id.
  TempDir other;
  auto second = create(other.path());
  ASSERT_TRUE(second);
  EXPECT_LT(repo->instance_id, (*second)->instance_id);
}

TEST(RepositoryOpen, HandlesOfOneRepositoryShareStoresAndExclusiveAccess) {
  TempDir tree;
  auto created = create(tree.path());
  ASSERT_TRUE(created);
  auto first = open(tree.path(), rp::DiskAccess::Read);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = open(tree.path(), rp::DiskAccess::Write, (*created)->write_access);
  ASSERT_TRUE(second) << second.error().to_string();
  for (const auto* repo : {&*first, &*second}) {
    EXPECT_EQ((**repo).immutable_store, (*created)->immutable_store);
    EXPECT_EQ((**repo).mutable_store, (*created)->mutable_store);
    EXPECT_EQ((**repo).instance_id, (*created)->instance_id);
    EXPECT_EQ((**repo).repository_id, kRepositoryId);
  }
  ASSERT_TRUE((*first)->exclusive_access);
  EXPECT_EQ((*first)->exclusive_access, (*second)->exclusive_access);
  {
    // Through a link: the same lock and stores (a second lock of the file would wait for
    // the first for ever).
    TempDir links;
    std::filesystem::create_directory_symlink(tree.path(), links.path() / "tree");
    auto linked = open(links.path() / "tree", rp::DiskAccess::Read);
    ASSERT_TRUE(linked) << linked.error().to_string();
    EXPECT_EQ((*linked)->exclusive_access, (*first)->exclusive_access);
    EXPECT_EQ((*linked)->mutable_store, (*created)->mutable_store);
  }
  EXPECT_FALSE((*first)->writable());
  EXPECT_TRUE((*second)->writable());
  // The file lock keeps other opens of the lock file out until the last handle is gone.
  const auto lock_path = tree.path() / ".brel" / "lock";
  const auto try_lock = [&] {
    auto handle = lockfile::open_lock_file(lock_path);
    EXPECT_TRUE(handle);
    return lockfile::lock_file(*handle).has_value();
  };
  EXPECT_FALSE(try_lock());
  first->reset();
  EXPECT_FALSE(try_lock());
  second->reset();
  EXPECT_TRUE(try_lock());
  // Access None takes no lock and gets stores of its own.
  auto detached = open(tree.path(), rp::DiskAccess::None);
  ASSERT_TRUE(detached);
  EXPECT_FALSE((*detached)->exclusive_access);
  EXPECT_NE((*detached)->mutable_store, (*created)->mutable_store);
}

TEST(RepositoryOpen, RemoteAndWriteAccessOfAnOpenHandle) {
  TempDir tree;
  auto created = create(tree.path());
  ASSERT_TRUE(created);
  auto connection = run(rp::remote_connection(*created));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().code(), 111);
  EXPECT_EQ(connection.error().to_string(), "No remote configured");

  const brel_revision::metadata::Hash hash = {7, 7, 7};
  auto read_only = open(tree.path(), rp::DiskAccess::Read);
  ASSERT_TRUE(read_only);
  auto refused = run(rp::store_repository_metadata(*read_only, hash));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().inner.is<es::WriteRequired>());
  EXPECT_EQ(refused.error().code(), 19);
  auto copy = rp::read_only_copy(*created, (*created)->filter);
  EXPECT_FALSE(run(rp::store_repository_metadata(copy, hash)));

  ASSERT_TRUE(run(rp::store_repository_metadata(*created, hash)));
  auto loaded = run(rp::load_repository_metadata(*read_only));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, hash);
}

TEST(RepositoryOpen, Failures) {
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> prepare;  // of a created tree
    bool create_first;
    rp::DiskAccess access;
    std::string message;
  };
  const auto remove_instance = [](const std::filesystem::path& tree) {
    std::filesystem::remove(tree / ".brel" / "instance");
  };
  const Case cases[] = {
      {"no dot directory, Read", nullptr, false, rp::DiskAccess::Read, "Failed to get exclusive access to repository"},
      {"no dot directory, Write", nullptr, false, rp::DiskAccess::Write,
       "Failed to get exclusive access to repository"},
      {"no dot directory, None", nullptr, false, rp::DiskAccess::None, "Repository not found"},
      {"a dot directory without id", [](const std::filesystem::path& t) { std::filesystem::remove(t / ".brel/id"); },
       true, rp::DiskAccess::Read, "Repository not found"},
      {"a short id", [](const std::filesystem::path& t) { write_file(t / ".brel/id", std::vector<std::uint8_t>(15, 1)); },
       true, rp::DiskAccess::Read, "Repository not found"},
      {"no instance, None", remove_instance, true, rp::DiskAccess::None,
       "Repository requires migration, open with disk access first"},
      {"a store written by a newer client",
       [](const std::filesystem::path& t) { write_text(t / ".brel/mutable/version", std::string("\x04\0\0\0", 4)); },
       true, rp::DiskAccess::Read, "Incompatible store version encountered, please update your client to the latest version"},
      {"an unreadable store version",
       [](const std::filesystem::path& t) {
         std::filesystem::remove(t / ".brel/mutable/version");
         std::filesystem::create_directories(t / ".brel/mutable/version/x");
       },
       true, rp::DiskAccess::Read, "Is a directory"},
      {"a legacy store and no server",
       [](const std::filesystem::path& t) {
         write_text(t / ".brel/mutable/version", std::string("\x01\0\0\0", 4));
         std::filesystem::create_directories(t / ".brel/mutable/index");
       },
       true, rp::DiskAccess::Read, "Unable to upgrade local store to current client, need a connection to server"},
  };
  for (const Case& c : cases) {
    TempDir tree;
    if (c.create_first) {
      ASSERT_TRUE(create(tree.path())) << c.label;  // dropped: nothing holds it open
    }
    if (c.prepare) c.prepare(tree.path());
    const std::string version_before = store_version(tree.path());
    auto opened = open(tree.path(), c.access);
    ASSERT_FALSE(opened) << c.label;
    EXPECT_THAT(opened.error().to_string(), testing::HasSubstr(c.message)) << c.label;
    // A store this client cannot use is left as it was.
    EXPECT_EQ(store_version(tree.path()), version_before) << c.label;
  }
}

TEST(RepositoryOpen, InMemoryStoresOfACreationAreFoundByLaterOpens) {
  rp::OpenOptions in_memory;
  in_memory.in_memory = true;
  struct Case {
    const char* label;
    bool memory_only;
    bool shared;
  };
  const Case cases[] = {{"in_memory: kept for the process", false, true}, {"memory_only: not kept", true, false}};
  for (const Case& c : cases) {
    TempDir tree;
    auto created = create(tree.path(), {}, in_memory, c.memory_only);
    ASSERT_TRUE(created) << c.label;
    EXPECT_FALSE(std::filesystem::exists(tree.path() / ".brel" / "mutable")) << c.label;
    auto opened = open(tree.path(), rp::DiskAccess::Read, std::nullopt, in_memory);
    ASSERT_TRUE(opened) << c.label;
    EXPECT_EQ((*opened)->mutable_store == (*created)->mutable_store, c.shared) << c.label;
  }
}

// Older working copies kept their anchors in files; an open with write access moves them
// into the store, one without leaves everything as it is.
TEST(RepositoryOpen, LegacyAnchorFilesMoveOnlyWithWriteAccess) {
  TempDir tree;
  rp::Id instance{};
  {
    auto created = create(tree.path());
    ASSERT_TRUE(created);
    instance = (*created)->instance_id;
  }
  std::vector<std::uint8_t> anchor(48, 0x11);
  for (std::size_t i = 32; i < 48; ++i) anchor[i] = 0x22;
  write_file(tree.path() / ".brel" / "current", anchor);
  const auto key = inst::anchor_key(inst::kAnchorCurrentBranch, instance);
  {
    auto reader = open(tree.path(), rp::DiskAccess::Read);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(std::filesystem::exists(tree.path() / ".brel" / "current"));
  }
  auto token = run(rp::acquire_write_token(tree.path()));
  auto writer = open(tree.path(), rp::DiskAccess::Write, token);
  ASSERT_TRUE(writer) << writer.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(tree.path() / ".brel" / "current"));
  auto stored = run((*writer)->mutable_store->load(kRepositoryId, key.key, key.kind));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)[0], 0x22);
}

TEST(RepositoryOpen, AMissingInstanceIdIsRecoveredFromTheRegistration) {
  TempDir tree;
  rp::Id original{};
  {
    auto created = create(tree.path());
    ASSERT_TRUE(created);
    original = (*created)->instance_id;
  }
  std::filesystem::remove(tree.path() / ".brel" / "instance");
  auto opened = open(tree.path(), rp::DiskAccess::Read);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->instance_id, original);
  EXPECT_EQ(read_file(tree.path() / ".brel" / "instance"), bytes_of(original));
}

// A creation that failed used to leave its dot directory behind, so that the working tree
// looked like a repository that had never been completed.
TEST(RepositoryOpen, AFailedCreationRemovesWhatItMade) {
  cfg::RepositoryConfig shared;
  shared.shared_store_to_use = cfg::SharedStoreToUseConfig{true, std::nullopt};
  {
    TempDir tree;
    auto failed = create(tree.path(), shared);
    ASSERT_FALSE(failed);
    // A shared store without a remote URL cannot be placed, so it cannot be made.
    EXPECT_THAT(failed.error().to_string(), testing::HasSubstr("Failed to create shared store"));
    EXPECT_FALSE(std::filesystem::exists(tree.path() / ".brel"));
    EXPECT_FALSE(open(tree.path(), rp::DiskAccess::Read));
  }
  {
    // A dot directory that was there keeps what it held; "config.toml" is in the way (a
    // directory), so the creation fails at its last steps, after the stores were made.
    TempDir tree;
    write_text(tree.path() / ".brel" / "config.toml" / "keep", "x");
    write_text(tree.path() / ".brel" / "notes", "mine");
    auto failed = create(tree.path());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), testing::HasSubstr("Failed to save config file"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path() / ".brel"))
      left.push_back(entry.path().filename().native());
    EXPECT_THAT(left, testing::UnorderedElementsAre("config.toml", "notes"));
    EXPECT_EQ(read_text(tree.path() / ".brel" / "notes"), "mine");
  }
}

}  // namespace

}  // namespace repository_open_test_cases
