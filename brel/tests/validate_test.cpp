#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brel/call_delegation/validate.h"

namespace validate_test_cases {

namespace {

using brel::call_delegation::invalid_text_reason;

const std::string kBad = "\xFF";
BrelText good(const char* s) { return BrelText{s, std::char_traits<char>::length(s)}; }
BrelText bad() { return BrelText{kBad.data(), kBad.size()}; }

TEST(Validate, EmptyRecordsPass) {
  BrelGlobals g{};
  BrelLockFileStatusArgs a{};
  EXPECT_FALSE(invalid_text_reason(g, &a));
  BrelStorageOpenArgs open{};
  EXPECT_FALSE(invalid_text_reason(g, &open));
  BrelRevisionTreeMetadataSetArgs set{};
  EXPECT_FALSE(invalid_text_reason(g, &set));
}

TEST(Validate, EachGlobalsTextIsNamedAndCheckedBeforeTheArguments) {
  struct Case {
    BrelText BrelGlobals::*field;
    const char* name;
  };
  const std::vector<Case> cases = {
      {&BrelGlobals::repository_path, "repository_path"},
      {&BrelGlobals::working_directory, "working_directory"},
      {&BrelGlobals::correlation_id, "correlation_id"},
      {&BrelGlobals::identity, "identity"},
      {&BrelGlobals::identity_token, "identity_token"},
      {&BrelGlobals::access_token, "access_token"},
  };
  BrelLockFileStatusArgs a{};
  a.branch = bad();
  for (const auto& c : cases) {
    BrelGlobals g{};
    g.*c.field = bad();
    EXPECT_EQ(invalid_text_reason(g, &a), "globals." + std::string(c.name) + " is not valid UTF-8");
  }
  // Two bad globals: the first in record order wins.
  BrelGlobals g{};
  g.access_token = bad();
  g.working_directory = bad();
  EXPECT_EQ(invalid_text_reason(g, &a), "globals.working_directory is not valid UTF-8");
}

TEST(Validate, FirstInvalidArgumentTextIsNamed) {
  BrelGlobals g{};
  const BrelText paths[] = {good("a"), bad(), good("c")};
  BrelLockFileStatusArgs a{};
  a.paths = BrelTextArray{paths, 3};
  a.branch = bad();
  EXPECT_EQ(invalid_text_reason(g, &a), "paths[1] is not valid UTF-8");
  a.paths = BrelTextArray{nullptr, 5};  // a null array is empty whatever its count
  EXPECT_EQ(invalid_text_reason(g, &a), "branch is not valid UTF-8");

  BrelRevisionCommitArgs commit{};
  const BrelText messages[] = {good("x"), good("y"), bad()};
  commit.layer_messages = BrelTextArray{messages, 3};
  EXPECT_EQ(invalid_text_reason(g, &commit), "layer_messages[2] is not valid UTF-8");
}

TEST(Validate, TextsInsideItemsAndNestedRecords) {
  BrelGlobals g{};
  BrelStoragePutFileItem items[2]{};
  items[0].path = good("ok");
  items[1].path = bad();
  BrelStoragePutFileArgs put{};
  put.items = BrelStoragePutFileItemArray{items, 2};
  EXPECT_EQ(invalid_text_reason(g, &put), "items[1].path is not valid UTF-8");

  BrelStorageOpenArgs open{};
  open.remote_config.remote_url = bad();  // checked whatever has_remote_config holds
  EXPECT_EQ(invalid_text_reason(g, &open), "remote_config.remote_url is not valid UTF-8");

  BrelRevisionTreeMetadataSetEntry entries[2]{};
  entries[0].key = good("k");
  entries[0].value.type = BREL_METADATA_NUMERIC;
  entries[0].value.data.numeric = 0xFFFFFFFFFFFFFFFFull;
  entries[1].key = good("k");
  entries[1].value.type = BREL_METADATA_STRING;
  entries[1].value.data.string = bad();
  BrelRevisionTreeMetadataSetArgs set{};
  set.entries = BrelRevisionTreeMetadataSetEntryArray{entries, 2};
  EXPECT_EQ(invalid_text_reason(g, &set), "entries[1].value is not valid UTF-8");
  entries[0].key = bad();
  EXPECT_EQ(invalid_text_reason(g, &set), "entries[0].key is not valid UTF-8");
}

TEST(Validate, RecordsWithoutTextsAreNeverRead) {
  BrelGlobals g{};
  EXPECT_FALSE(invalid_text_reason(g, static_cast<const BrelStorageCopyArgs*>(nullptr)));
  EXPECT_FALSE(invalid_text_reason(g, static_cast<const BrelLayerListArgs*>(nullptr)));
  g.identity = bad();
  EXPECT_EQ(invalid_text_reason(g, static_cast<const BrelServiceSetUseAutomaticallyArgs*>(nullptr)),
            "globals.identity is not valid UTF-8");
}

}  // namespace

}  // namespace validate_test_cases
