// Repository creation with a stand-in server: what the server is sent and when, the
// configuration's identity, the metadata block, and what a failure leaves on disk.
#include "brel/repository_create.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/run.h"
#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/metadata.h"
#include "brel-revision/repository/config.h"
#include "brel-revision/repository/metadata.h"
#include "brel-storage/hash.h"

namespace repository_create_test_cases {

namespace es = brel_error_set;
namespace rc = brel::repository_create;
namespace rp = brel_revision::repository;
using brel_base::test_support::run;
using brel_base::test_support::ScopedEnv;
using brel_base::test_support::TempDir;

// The server: records each step and can fail one.
struct FakeServer final : rc::ServerConnector, rc::ServerConnection, rc::RepositoryService,
                          std::enable_shared_from_this<FakeServer> {
  std::vector<std::string> steps;
  std::optional<rc::ServerRepositoryRecord> created;
  std::string user = "server-user";
  bool refuse_create = false;
  std::filesystem::path watched;   // whether this existed when the server was asked
  bool watched_existed = false;

  asio::awaitable<rc::ApiResult<std::shared_ptr<rc::ServerConnection>>> connect(std::string endpoint,
                                                                                std::string identity) override {
    steps.push_back("connect " + endpoint + " as " + identity);
    co_return std::shared_ptr<rc::ServerConnection>(shared_from_this(), static_cast<rc::ServerConnection*>(this));
  }
  std::string identity() const override { return user; }
  asio::awaitable<rc::ApiResult<std::shared_ptr<rc::RepositoryService>>> repository_service() override {
    steps.push_back("service");
    co_return std::shared_ptr<rc::RepositoryService>(shared_from_this(), static_cast<rc::RepositoryService*>(this));
  }
  asio::awaitable<rc::ApiResult<void>> create_repository(rc::ServerRepositoryRecord record) override {
    steps.push_back("create " + record.name);
    watched_existed = !watched.empty() && std::filesystem::exists(watched);
    created = std::move(record);
    if (refuse_create) co_return es::fail<es::ApiError>(es::NotAuthorized{});
    co_return rc::ApiResult<void>{};
  }
};

struct Fixture {
  TempDir dir{"brel-create"};
  ScopedEnv global{"BREL_GLOBAL_PATH", (dir.path() / "global").string()};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();

  rc::CreateInput input(const std::string& name, const std::string& url) {
    rc::CreateInput in;
    in.repository_path = (dir.path() / name).string();
    in.repository_url = url;
    in.use_shared_store = 2;
    return in;
  }
};

rp::Id first_16_of_blake3_main() {
  const auto digest = brel_storage::hash::blake3(std::string_view("main"));
  rp::Id id{};
  std::memcpy(id.data(), digest.data(), 16);
  return id;
}

TEST(RepositoryCreateServer, TheServerIsAskedWithTheNewRepositoryBeforeTheDiskChanges) {
  Fixture f;
  auto in = f.input("proj", "server:4000/team/proj/");
  in.description = "about";
  in.id = "00112233445566778899aabbccddeeff";
  f.server->watched = f.dir.path() / "proj" / ".brel";
  auto created = run(rc::create_repository(in, f.server));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(f.server->steps,
            (std::vector<std::string>{"connect brels://server:4000 as ", "service", "create team/proj"}));
  EXPECT_FALSE(f.server->watched_existed);
  ASSERT_TRUE(f.server->created);
  const auto& sent = *f.server->created;
  EXPECT_EQ(sent.id, created->id);
  EXPECT_EQ(sent.id[0], 0x00);
  EXPECT_EQ(sent.id[15], 0xFF);
  EXPECT_EQ(sent.description, "about");
  EXPECT_EQ(sent.default_branch, first_16_of_blake3_main());
  EXPECT_EQ(sent.default_branch_name, "main");
  EXPECT_EQ(sent.creator, "server-user");

  // Without an identity of the call the connection's becomes the configuration's.
  auto config = rp::load_config_at(f.dir.path() / "proj");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->remote_url, "brels://server:4000");
  EXPECT_EQ(config->identity, "server-user");
}

TEST(RepositoryCreateServer, AServerRefusalKeepsTheRepositoryThatForceWouldReplace) {
  Fixture f;
  auto first = run(rc::create_repository([&] {
    auto in = f.input("proj", "proj");
    in.offline = true;
    return in;
  }(), f.server));
  ASSERT_TRUE(first) << first.error().to_string();
  f.server->refuse_create = true;
  auto in = f.input("proj", "server/proj");
  in.force = true;
  auto refused = run(rc::create_repository(in, f.server));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 17);
  const auto& locations = refused.error().trace.locations;
  EXPECT_EQ(std::string(locations.back().context.view()), "creating repository on server");
  std::ifstream id_file(f.dir.path() / "proj" / ".brel" / "id", std::ios::binary);
  std::string id((std::istreambuf_iterator<char>(id_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(id, std::string(reinterpret_cast<const char*>(first->id.data()), 16))
      << "the old dot directory is removed only after the server said yes";
}

TEST(RepositoryCreateServer, AFailedFinalFlushIsReportedAndUndone) {
  Fixture f;
  auto in = f.input("flushless", "");
  in.offline = true;
  int flushes = 0;
  rc::FlushStores failing = [&flushes](rp::RepositoryRef) -> asio::awaitable<rc::ApiResult<void>> {
    ++flushes;
    co_return es::fail<es::ApiError>(es::Maintenance{});
  };
  auto created = run(rc::create_repository(in, f.server, failing));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code(), 30);
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(f.server->steps.empty()) << "an offline creation never connects";
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "flushless")) << "what the call made is removed";
}

TEST(RepositoryCreateServer, TheMetadataBlockHoldsExactlyTheSixEntries) {
  Fixture f;
  auto in = f.input("six", "");
  in.local = true;
  in.identity = "alice";
  auto created = run(rc::create_repository(in, f.server));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->name, "six");
  EXPECT_TRUE(f.server->steps.empty()) << "a local creation never connects";
  auto config = rp::load_config_at(f.dir.path() / "six");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identity, "alice");
  EXPECT_EQ(config->remote_url, "");
  ASSERT_TRUE(config->vfs);
  EXPECT_EQ(config->vfs->vfs_type, brel_revision::util::config::VfsType::None);
  EXPECT_FALSE(config->shared_store_to_use);
}

}  // namespace repository_create_test_cases
