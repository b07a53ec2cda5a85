// The parent check of a branch made from no revision, and the repository metadata record
// it loads: local record first, else the server, whose answer is cached locally.
#include <gmock/gmock.h>

#include "brel-revision/metadata_key.h"
#include "branch_test_util.h"

namespace branch_parent_test_cases {

namespace {

using namespace branch_test;
namespace rp = brel_revision::repository;
using testing::ElementsAre;

const br::Id kDefault = id_of(0xDF);

// The server's repository record: the metadata hash it answers, or a failure.
class RepositoryServer : public rp::RepositoryRemote {
 public:
  std::optional<md::Hash> hash;  // none: the request fails
  int asked = 0;
  asio::awaitable<md::Result<md::Hash>> repository_metadata_hash(br::Id repository) override {
    ++asked;
    EXPECT_EQ(repository, kRepository);
    if (!hash) co_return es::fail<md::MetadataCodecError>(es::NotConnected{"no repository service"});
    co_return *hash;
  }
};

struct ParentFixture : Fixture {
  std::shared_ptr<RepositoryServer> repository_server;

  br::RepositoryRef handle(bool writable = true) {
    auto base = repository(writable);
    auto r = std::make_shared<br::Repository>(*base);
    r->repository_remote = repository_server;
    return r;
  }
  // Writes a repository metadata block (without `drop`, when given) and returns its hash.
  md::Hash write_block(std::string_view drop = {}) {
    rp::RepositoryMetadata record{"repo", "", kDefault, "main", "creator", 77};
    auto block = rp::encode_repository_metadata(record).value();
    if (!drop.empty()) block.remove(drop);
    return run(md::write_metadata(repository()->content, block)).value();
  }
  md::MetadataKey key() const { return md::MetadataKey::repository_metadata(kRepository); }
  void put_record(const md::Hash& hash) { records->put(br::RecordKey{key().key, key().kind}, hash); }
  std::optional<Records::Stored> record() { return records->get(key().key); }
};

std::vector<br::BranchStackEntry> stack_from(const br::Hash& point, const br::Id& parent) {
  return {br::BranchStackEntry{point, parent}, br::BranchStackEntry{hash_of(9), id_of(9)}};
}

TEST(BranchParentCheck, StackWithABranchPointOrNoStackReadsNothing) {
  ParentFixture f;  // no record, no server: any read would fail
  auto with_point = run(br::validate_stack_parent(f.handle(), stack_from(hash_of(1), id_of(5))));
  auto empty = run(br::validate_stack_parent(f.handle(), {}));
  EXPECT_TRUE(with_point) << display(with_point);
  EXPECT_TRUE(empty) << display(empty);
  EXPECT_EQ(f.records->calls(), 0);
}

TEST(BranchParentCheck, ZeroBranchPointNeedsNoParentOrTheDefaultBranch) {
  struct Case {
    const char* name;
    br::Id parent;
    bool passes;
  };
  const Case cases[] = {
      {"zero parent", br::Id{}, true},
      {"default branch", kDefault, true},
      {"another branch", id_of(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParentFixture f;
    f.put_record(f.write_block());
    BranchLog errors(5);
    auto r = run(br::validate_stack_parent(f.handle(), stack_from(br::Hash{}, c.parent)));
    ASSERT_EQ(r.has_value(), c.passes);
    if (c.passes) {
      EXPECT_TRUE(errors.take().empty());
      continue;
    }
    EXPECT_THAT(display(r), testing::HasSubstr("Invalid parent"));
    EXPECT_TRUE(r.error().inner.is<es::Internal>());
    EXPECT_THAT(errors.take(), ElementsAre("Zero parent revision but parent branch is not default branch"));
  }
}

TEST(BranchParentCheck, MetadataFailuresFailTheCheckEvenForAZeroParent) {
  struct Case {
    const char* name;
    bool record;           // the local record exists
    bool server;           // a server answers (with the hash of the written block)
    std::string_view drop;  // entry left out of the block
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"no record, no remote", false, false, {},
       {"Failed to load repository metadata", "Failed to load repository metadata for parent validation"}},
      {"no record, server fails", false, true, {},
       {"Failed to load repository metadata", "Failed to load repository metadata for parent validation"}},
      {"block without creator", true, false, "creator",
       {"Failed to deserialize repository metadata", "Failed to load repository metadata for parent validation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParentFixture f;
    const md::Hash hash = f.write_block(c.drop);
    if (c.record) f.put_record(hash);
    if (c.server) f.repository_server = std::make_shared<RepositoryServer>();  // answers with a failure
    auto r = run(br::validate_stack_parent(f.handle(), stack_from(br::Hash{}, br::Id{})));
    ASSERT_FALSE(r);
    EXPECT_EQ(frames(r), c.frames);
    EXPECT_FALSE(r.error().inner.is<es::NoRemote>());
  }
}

TEST(RepositoryMetadataRecord, LocalRecordAnswersWithoutTheServer) {
  ParentFixture f;
  f.repository_server = std::make_shared<RepositoryServer>();
  f.repository_server->hash = hash_of(3);
  f.put_record(f.write_block());
  auto r = run(br::validate_stack_parent(f.handle(), stack_from(br::Hash{}, kDefault)));
  EXPECT_TRUE(r) << display(r);
  EXPECT_EQ(f.repository_server->asked, 0);
}

TEST(RepositoryMetadataRecord, ServerAnswerIsCachedWhenTheRepositoryMayBeWritten) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    ParentFixture f;
    f.repository_server = std::make_shared<RepositoryServer>();
    f.repository_server->hash = f.write_block();
    for (int call = 0; call < 2; ++call) {
      auto r = run(br::validate_stack_parent(f.handle(writable), stack_from(br::Hash{}, kDefault)));
      EXPECT_TRUE(r) << display(r);
    }
    if (writable) {
      ASSERT_TRUE(f.record());
      EXPECT_EQ(f.record()->value, *f.repository_server->hash);
      EXPECT_EQ(f.record()->kind, 4u);
      EXPECT_EQ(f.repository_server->asked, 1);
    } else {
      EXPECT_FALSE(f.record());
      EXPECT_EQ(f.records->stores, 0);
      EXPECT_EQ(f.repository_server->asked, 2);
    }
  }
}

TEST(RepositoryMetadataRecord, FailedCacheStoreIsDropped) {
  ParentFixture f;
  f.repository_server = std::make_shared<RepositoryServer>();
  f.repository_server->hash = f.write_block();
  f.records->refuse_all_stores = true;
  const rp::MetadataRecordAccess access{kRepository, f.records, true, f.repository_server};
  auto r = run(rp::load_repository_metadata(access));
  ASSERT_TRUE(r) << display(r);
  EXPECT_EQ(*r, *f.repository_server->hash);
  EXPECT_EQ(f.records->stores, 1);

  auto refused = run(rp::store_repository_metadata(rp::MetadataRecordAccess{kRepository, f.records, false, {}},
                                                   hash_of(1)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().inner.is<es::WriteRequired>());
}

}  // namespace

}  // namespace branch_parent_test_cases
