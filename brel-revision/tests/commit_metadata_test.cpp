// The metadata of a new revision: the host's typed values, the fixed keys, who created
// and who committed, and when the repository's server insists on an identity.
#include "brel-revision/commit_metadata.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/run.h"

namespace commit_metadata_test_cases {

namespace {

namespace cm = brel_revision::commit;
namespace md = brel_revision::metadata;
namespace es = brel_error_set;
using brel_base::test_support::run;

using Bytes = std::vector<std::uint8_t>;

TEST(HostMetadataValue, ReadsEachTypeOrRefusesIt) {
  struct Case {
    std::uint32_t type;
    std::string value;
    std::optional<Bytes> stored;  // none: refused
  };
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const std::string hex64 = hex32 + hex32;
  Bytes id(16), hash(32);
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>((i % 8) * 0x22 + 0x01);
  for (int i = 0; i < 32; ++i) hash[i] = id[i % 16];
  Bytes address = hash;
  address.insert(address.end(), id.begin(), id.end());
  const Case cases[] = {
      {2, "true", Bytes{1}},
      {2, "TrUe", Bytes{1}},
      {2, "1", Bytes{1}},
      {2, "yes", Bytes{0}},
      {2, "0", Bytes{0}},
      {2, "", Bytes{0}},
      {5, "+42", Bytes{42, 0, 0, 0, 0, 0, 0, 0}},
      {5, "18446744073709551615", Bytes(8, 0xFF)},
      {5, "-1", std::nullopt},
      {5, "", std::nullopt},
      {5, "+", std::nullopt},
      {5, "18446744073709551616", std::nullopt},
      {5, "4 2", std::nullopt},
      {3, hex32, id},
      {3, hex32.substr(1), std::nullopt},
      {3, hex32 + "0", std::nullopt},
      {4, hex64, hash},
      {1, hex64 + "-" + hex32, address},
      {1, hex64, std::nullopt},
      {6, "any text", Bytes{'a', 'n', 'y', ' ', 't', 'e', 'x', 't'}},
      {0, "text", std::nullopt},
      {7, "text", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value \"" << c.value << "\"");
    auto read = cm::host_value_bytes(c.type, c.value);
    if (c.stored) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, *c.stored);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().inner.is<es::Internal>());
      if (c.type == 0 || c.type == 7) {
        EXPECT_THAT(read.error().debug_string(), testing::HasSubstr("Unsupported metadata type"));
      }
    }
  }
}

class Remote final : public cm::IdentityRemote {
 public:
  explicit Remote(std::uint64_t required) : required_(required) {}
  std::uint64_t identity_required() const override { return required_; }

 private:
  std::uint64_t required_;
};

cm::IdentityRemoteLookup answering(cm::IdentityRemoteOutcome outcome) {
  return [outcome]() -> asio::awaitable<cm::IdentityRemoteOutcome> { co_return outcome; };
}

cm::RevisionMetadataInput input(std::string identity) {
  cm::RevisionMetadataInput in;
  in.message = "the message";
  in.branch = {0xB1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  in.identity = std::move(identity);
  in.timestamp = 1'700'000'000'123;
  in.identity_remote = answering(es::fail<es::TransportError>(es::NoRemote{}));
  return in;
}

TEST(RevisionMetadata, FixedKeysThenHostEntries) {
  unsetenv("BREL_P4_CHANGELIST");
  auto in = input("ann");
  in.host.keys = {"count", "message"};
  in.host.values = {"+7", "replaced"};
  in.host.types = {5, 6};
  auto filled = run(cm::set_revision_metadata(std::move(in), md::Metadata()));
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_EQ(*md::get_branch_id(*filled), (md::Id{0xB1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(*filled->get_timestamp(), 1'700'000'000'123u);
  EXPECT_EQ(*filled->get_text("message"), "replaced");
  EXPECT_EQ(*filled->get_text("created-by"), "ann");
  EXPECT_EQ(*filled->get_text("committed-by"), "ann");
  EXPECT_EQ(*filled->get_u64("count"), 7u);
  EXPECT_FALSE(filled->get("p4-changelist"));
}

TEST(RevisionMetadata, AnAmendKeepsTheAuthor) {
  md::Metadata earlier;
  ASSERT_TRUE(earlier.set_text("created-by", "ann"));
  auto filled = run(cm::set_revision_metadata(input("bob"), std::move(earlier)));
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled->get_text("created-by"), "ann");
  EXPECT_EQ(*filled->get_text("committed-by"), "bob");
}

TEST(RevisionMetadata, TheChangelistVariable) {
  setenv("BREL_P4_CHANGELIST", "1234", 1);
  auto filled = run(cm::set_revision_metadata(input("ann"), md::Metadata()));
  unsetenv("BREL_P4_CHANGELIST");
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled->get_text("p4-changelist"), "1234");
}

TEST(RevisionMetadata, WithoutIdentityTheServerDecides) {
  struct Case {
    const char* name;
    cm::IdentityRemoteOutcome remote;
    bool commits;
  };
  const Case cases[] = {
      {"no server", es::fail<es::TransportError>(es::NoRemote{}), true},
      {"a server that needs no identity", std::make_shared<const Remote>(0), true},
      {"a server that needs one", std::make_shared<const Remote>(1), false},
      {"a server that cannot be reached", es::fail<es::TransportError>(es::Disconnected{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = input("");
    in.identity_remote = answering(c.remote);
    auto filled = run(cm::set_revision_metadata(std::move(in), md::Metadata()));
    if (c.commits) {
      ASSERT_TRUE(filled) << filled.error().to_string();
      EXPECT_FALSE(filled->get("created-by"));
      EXPECT_FALSE(filled->get("committed-by"));
    } else {
      ASSERT_FALSE(filled);
      EXPECT_TRUE(filled.error().inner.is<es::MissingIdentity>());
      EXPECT_THAT(filled.error().to_string(), testing::HasSubstr("No commit identity configured"));
    }
  }
}

TEST(RevisionMetadata, AnUnreadableHostValueEndsTheBlock) {
  auto in = input("ann");
  in.host.keys = {"n", "bad"};
  in.host.values = {"1", "x"};
  in.host.types = {5, 5};
  auto filled = run(cm::set_revision_metadata(std::move(in), md::Metadata()));
  ASSERT_FALSE(filled);
  EXPECT_THAT(filled.error().debug_string(), testing::HasSubstr("Failed setting revision metadata"));
}

TEST(RevisionMetadata, ListsOfUnequalLengthAreReadOnlyAsFarAsAllReach) {
  auto in = input("ann");
  in.host.keys = {"a", "b"};
  in.host.values = {"one"};
  in.host.types = {6, 6, 6};
  auto filled = run(cm::set_revision_metadata(std::move(in), md::Metadata()));
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled->get_text("a"), "one");
  EXPECT_FALSE(filled->get("b"));
}

}  // namespace

}  // namespace commit_metadata_test_cases
