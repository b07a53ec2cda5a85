// The url key and directory name of a remote URL, and the rewriting of the global
// configuration's default shared stores onto url keys.
#include "brel-revision/shared_store_key.h"

#include <gtest/gtest.h>

#include <string>

#include "brel-base/test_support/log_capture.h"
#include "brel-revision/global.h"

namespace shared_store_key_test_cases {

namespace {

namespace ss = brel_revision::shared_store;
using brel_revision::util::config::DefaultSharedStoreConfigValue;
using brel_revision::util::config::GlobalConfig;

TEST(SharedStoreKey, KeyAndDirectoryName) {
  struct Case {
    const char* url;
    const char* key;
    const char* dir_name;
  };
  const Case cases[] = {
      {"brels://host:1234/team/repo/", "host:1234/team/repo", "host_1234_team_repo"},
      {"brels://host:7000/", "host:7000", "host_7000"},
      {"brels://a//", "a", "a"},
      {"server", "server", "server"},
      {"server///", "server", "server"},
      {"a://b://c", "b://c", "b___c"},   // only the first "://" goes
      {"brels://", "brels:", "brels_"},  // the slashes go first, so no "://" is left
      {"///", "", ""},
      {"brels://Host/Repo", "Host/Repo", "Host_Repo"},  // letter case stays
      // A remote that would name the parent of the directory it is placed in.
      {"brels://..", "..", "__"},
      {"brels://../", "..", "__"},
      {"brels://.", ".", "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ss::url_key(c.url), c.key);
    EXPECT_EQ(ss::url_dir_name(c.url), c.dir_name);
  }
  EXPECT_EQ(ss::whole_url_dir_name("brels://host/repo//"), "brels___host_repo");
}

GlobalConfig with_stores(std::initializer_list<std::pair<const char*, const char*>> entries) {
  GlobalConfig config;
  for (const auto& [key, path] : entries) config.default_shared_stores[key] = DefaultSharedStoreConfigValue{path};
  return config;
}

TEST(SharedStoreKey, DefaultStoreKeysBecomeUrlKeys) {
  struct Case {
    const char* name;
    GlobalConfig loaded;
    GlobalConfig expected;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"empty table", {}, {}, 0},
      {"scheme and trailing slashes go", with_stores({{"brels://a//", "/s/a"}, {"a://b://c", "/s/b"}}),
       with_stores({{"a", "/s/a"}, {"b://c", "/s/b"}}), 0},
      {"only slashes", with_stores({{"///", "/s/x"}}), with_stores({{"", "/s/x"}}), 0},
      // "brels://server/" sorts before "server": the bare key's value wins.
      {"two spellings of one remote", with_stores({{"brels://server/", "/s/url"}, {"server", "/s/bare"}}),
       with_stores({{"server", "/s/bare"}}), 1},
      {"three spellings of one remote",
       with_stores({{"brel://server", "/s/1"}, {"brels://server/", "/s/2"}, {"server//", "/s/3"}}),
       with_stores({{"server", "/s/3"}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brel_base::test_support::LogCapture logs(4);
    GlobalConfig loaded = c.loaded;
    loaded.use_shared_store_automatically = true;
    loaded.service.executable = "/bin/service";
    GlobalConfig out = brel_revision::global::normalize_store_keys(std::move(loaded));
    EXPECT_EQ(out.default_shared_stores, c.expected.default_shared_stores);
    EXPECT_EQ(out.use_shared_store_automatically, true);
    EXPECT_EQ(out.service.executable, "/bin/service");
    // Each entry that lost to another spelling of its remote is named in a warning.
    const auto warnings = logs.messages(4, "brel_revision::global");
    EXPECT_EQ(warnings.size(), c.dropped);
  }
}

TEST(SharedStoreKey, DroppedSpellingIsNamed) {
  brel_base::test_support::LogCapture logs(4);
  auto out = brel_revision::global::normalize_store_keys(
      with_stores({{"brels://server/", "/s/url"}, {"server", "/s/bare"}}));
  const auto warnings = logs.messages(4, "brel_revision::global");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the entry of \"brels://server/\" is dropped"), std::string::npos) << warnings[0];
}

}  // namespace

}  // namespace shared_store_key_test_cases
