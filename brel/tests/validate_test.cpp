#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// A path or name holding a NUL byte: the system would act on the text before it.
const std::string kWithNul("dir\0sub", 7);
BrelText with_nul() { return BrelText{kWithNul.data(), kWithNul.size()}; }

struct NulRow {
  std::string expected;
  std::function<std::optional<std::string>()> run;
};

template <class A>
NulRow text_field(BrelText A::*field, const char* name) {
  return {std::string(name) + " holds a NUL byte", [field] {
            A a{};
            a.*field = with_nul();
            return invalid_text_reason(BrelGlobals{}, &a);
          }};
}

template <class A>
NulRow array_field(BrelTextArray A::*field, const char* name) {
  return {std::string(name) + "[1] holds a NUL byte", [field] {
            static const BrelText elements[] = {good("a"), with_nul()};
            A a{};
            a.*field = BrelTextArray{elements, 2};
            return invalid_text_reason(BrelGlobals{}, &a);
          }};
}

template <class A, class Array, class E>
NulRow element_field(Array A::*array, BrelText E::*field, const char* name, const char* inner) {
  return {std::string(name) + "[1]." + inner + " holds a NUL byte", [array, field] {
            E elements[2]{};
            elements[0].*field = good("a");
            elements[1].*field = with_nul();
            A a{};
            a.*array = Array{elements, 2};
            return invalid_text_reason(BrelGlobals{}, &a);
          }};
}

TEST(Validate, EveryPathAndNameWithANulByteIsRefused) {
  const NulRow rows[] = {
      text_field(&BrelBranchArchiveArgs::branch, "branch"),
      text_field(&BrelBranchArchiveArgs::layer, "layer"),
      text_field(&BrelBranchArchiveArgs::link, "link"),
      text_field(&BrelBranchCreateArgs::branch, "branch"),
      text_field(&BrelBranchCreateArgs::category, "category"),
      text_field(&BrelBranchCreateArgs::id, "id"),
      text_field(&BrelBranchDiffArgs::source, "source"),
      text_field(&BrelBranchDiffArgs::target, "target"),
      text_field(&BrelBranchDiffArgs::path, "path"),
      text_field(&BrelBranchInfoArgs::branch, "branch"),
      text_field(&BrelBranchInfoArgs::link, "link"),
      text_field(&BrelBranchMergeAbortArgs::link, "link"),
      text_field(&BrelBranchMergeIntoArgs::branch, "branch"),
      text_field(&BrelBranchMergeIntoArgs::link, "link"),
      array_field(&BrelBranchMergeIntoArgs::inherit_metadata, "inherit_metadata"),
      array_field(&BrelBranchMergeResolveArgs::paths, "paths"),
      array_field(&BrelBranchMergeResolveMineArgs::paths, "paths"),
      array_field(&BrelBranchMergeResolveTheirsArgs::paths, "paths"),
      array_field(&BrelBranchMergeRestartArgs::paths, "paths"),
      text_field(&BrelBranchMergeStartArgs::branch, "branch"),
      text_field(&BrelBranchMergeStartArgs::link, "link"),
      array_field(&BrelBranchMergeStartArgs::inherit_metadata, "inherit_metadata"),
      array_field(&BrelBranchMergeUnresolveArgs::paths, "paths"),
      text_field(&BrelBranchMetadataClearArgs::branch, "branch"),
      array_field(&BrelBranchMetadataClearArgs::keys, "keys"),
      text_field(&BrelBranchMetadataGetArgs::branch, "branch"),
      text_field(&BrelBranchMetadataGetArgs::key, "key"),
      text_field(&BrelBranchMetadataSetArgs::branch, "branch"),
      array_field(&BrelBranchMetadataSetArgs::keys, "keys"),
      text_field(&BrelBranchProtectArgs::branch, "branch"),
      text_field(&BrelBranchPushArgs::branch, "branch"),
      text_field(&BrelBranchResetArgs::revision, "revision"),
      text_field(&BrelBranchResetArgs::branch, "branch"),
      text_field(&BrelBranchSwitchArgs::branch, "branch"),
      text_field(&BrelBranchSwitchArgs::revision, "revision"),
      text_field(&BrelBranchUnprotectArgs::branch, "branch"),
      array_field(&BrelFileDependencyAddArgs::paths, "paths"),
      array_field(&BrelFileDependencyAddArgs::dependencies, "dependencies"),
      array_field(&BrelFileDependencyAddArgs::tags, "tags"),
      array_field(&BrelFileDependencyListArgs::paths, "paths"),
      text_field(&BrelFileDependencyListArgs::revision, "revision"),
      array_field(&BrelFileDependencyListArgs::tags, "tags"),
      array_field(&BrelFileDependencyRemoveArgs::paths, "paths"),
      array_field(&BrelFileDependencyRemoveArgs::dependencies, "dependencies"),
      array_field(&BrelFileDependencyRemoveArgs::tags, "tags"),
      array_field(&BrelFileDiffArgs::paths, "paths"),
      text_field(&BrelFileDiffArgs::source_revision, "source_revision"),
      text_field(&BrelFileDiffArgs::target_revision, "target_revision"),
      array_field(&BrelFileDirtyArgs::paths, "paths"),
      text_field(&BrelFileDirtyCopyArgs::from_path, "from_path"),
      text_field(&BrelFileDirtyCopyArgs::to_path, "to_path"),
      text_field(&BrelFileDirtyMoveArgs::from_path, "from_path"),
      text_field(&BrelFileDirtyMoveArgs::to_path, "to_path"),
      text_field(&BrelFileDumpArgs::path, "path"),
      array_field(&BrelFileHashArgs::paths, "paths"),
      text_field(&BrelFileHistoryArgs::path, "path"),
      text_field(&BrelFileHistoryArgs::revision, "revision"),
      text_field(&BrelFileHistoryArgs::branch, "branch"),
      array_field(&BrelFileInfoArgs::paths, "paths"),
      text_field(&BrelFileInfoArgs::revision, "revision"),
      text_field(&BrelFileMetadataClearArgs::path, "path"),
      text_field(&BrelFileMetadataGetArgs::revision, "revision"),
      text_field(&BrelFileMetadataGetArgs::path, "path"),
      text_field(&BrelFileMetadataGetArgs::key, "key"),
      text_field(&BrelFileMetadataListArgs::path, "path"),
      text_field(&BrelFileMetadataListArgs::revision, "revision"),
      array_field(&BrelFileMetadataSetArgs::paths, "paths"),
      array_field(&BrelFileMetadataSetArgs::keys, "keys"),
      text_field(&BrelFileObliterateArgs::path, "path"),
      array_field(&BrelFileResetArgs::paths, "paths"),
      text_field(&BrelFileResetArgs::revision, "revision"),
      array_field(&BrelFileResetToLastMergedArgs::paths, "paths"),
      text_field(&BrelFileResetToLastMergedArgs::branch, "branch"),
      array_field(&BrelFileStageArgs::paths, "paths"),
      array_field(&BrelFileStageMergeArgs::paths, "paths"),
      text_field(&BrelFileStageMoveArgs::from_path, "from_path"),
      text_field(&BrelFileStageMoveArgs::to_path, "to_path"),
      array_field(&BrelFileUnstageArgs::paths, "paths"),
      text_field(&BrelFileWriteArgs::path, "path"),
      text_field(&BrelFileWriteArgs::revision, "revision"),
      text_field(&BrelFileWriteArgs::output, "output"),
      text_field(&BrelLayerAddArgs::target_path, "target_path"),
      text_field(&BrelLayerAddArgs::source_repository, "source_repository"),
      text_field(&BrelLayerAddArgs::source_path, "source_path"),
      text_field(&BrelLayerRemoveArgs::target_path, "target_path"),
      text_field(&BrelLayerRemoveArgs::source_repository, "source_repository"),
      text_field(&BrelLinkAddArgs::link, "link"),
      text_field(&BrelLinkAddArgs::link_path, "link_path"),
      text_field(&BrelLinkAddArgs::source_path, "source_path"),
      text_field(&BrelLinkAddArgs::pin, "pin"),
      text_field(&BrelLinkInfoArgs::link_path, "link_path"),
      text_field(&BrelLinkRemoveArgs::link_path, "link_path"),
      text_field(&BrelLinkUpdateArgs::link_path, "link_path"),
      text_field(&BrelLinkUpdateArgs::pin, "pin"),
      array_field(&BrelLockFileAcquireArgs::paths, "paths"),
      text_field(&BrelLockFileAcquireArgs::branch, "branch"),
      text_field(&BrelLockFileQueryArgs::branch, "branch"),
      text_field(&BrelLockFileQueryArgs::path, "path"),
      array_field(&BrelLockFileReleaseArgs::paths, "paths"),
      text_field(&BrelLockFileReleaseArgs::branch, "branch"),
      array_field(&BrelLockFileStatusArgs::paths, "paths"),
      text_field(&BrelLockFileStatusArgs::branch, "branch"),
      text_field(&BrelRepositoryCloneArgs::repository_url, "repository_url"),
      text_field(&BrelRepositoryCloneArgs::revision, "revision"),
      text_field(&BrelRepositoryCloneArgs::view, "view"),
      text_field(&BrelRepositoryCloneArgs::layer, "layer"),
      text_field(&BrelRepositoryCloneArgs::shared_store_path, "shared_store_path"),
      array_field(&BrelRepositoryCloneArgs::root_files, "root_files"),
      array_field(&BrelRepositoryCloneArgs::dependency_tags, "dependency_tags"),
      text_field(&BrelRepositoryConfigGetArgs::key, "key"),
      text_field(&BrelRepositoryCreateArgs::repository_url, "repository_url"),
      text_field(&BrelRepositoryCreateArgs::id, "id"),
      text_field(&BrelRepositoryCreateArgs::shared_store_path, "shared_store_path"),
      text_field(&BrelRepositoryDumpArgs::revision, "revision"),
      text_field(&BrelRepositoryDumpArgs::path, "path"),
      text_field(&BrelRepositoryInfoArgs::repository_url, "repository_url"),
      text_field(&BrelRepositoryListArgs::url, "url"),
      array_field(&BrelRepositoryMetadataClearArgs::keys, "keys"),
      text_field(&BrelRepositoryMetadataGetArgs::key, "key"),
      array_field(&BrelRepositoryMetadataSetArgs::keys, "keys"),
      array_field(&BrelRepositoryStatusArgs::paths, "paths"),
      text_field(&BrelRepositoryVerifyStateArgs::path, "path"),
      text_field(&BrelRevisionCommitArgs::link, "link"),
      array_field(&BrelRevisionCommitArgs::link_paths, "link_paths"),
      text_field(&BrelRevisionCommitArgs::layer, "layer"),
      array_field(&BrelRevisionCommitArgs::layer_paths, "layer_paths"),
      text_field(&BrelRevisionDiffArgs::revision_source, "revision_source"),
      text_field(&BrelRevisionDiffArgs::revision_target, "revision_target"),
      array_field(&BrelRevisionDiffArgs::paths, "paths"),
      text_field(&BrelRevisionFindArgs::key, "key"),
      text_field(&BrelRevisionHistoryArgs::revision, "revision"),
      text_field(&BrelRevisionHistoryArgs::branch, "branch"),
      text_field(&BrelRevisionInfoArgs::revision, "revision"),
      text_field(&BrelRevisionMetadataGetArgs::key, "key"),
      text_field(&BrelRevisionMetadataGetArgs::revision, "revision"),
      text_field(&BrelRevisionMetadataListArgs::revision, "revision"),
      array_field(&BrelRevisionMetadataSetArgs::keys, "keys"),
      text_field(&BrelRevisionRevertArgs::revision, "revision"),
      array_field(&BrelRevisionRevertResolveArgs::paths, "paths"),
      array_field(&BrelRevisionRevertResolveMineArgs::paths, "paths"),
      array_field(&BrelRevisionRevertResolveTheirsArgs::paths, "paths"),
      array_field(&BrelRevisionRevertRestartArgs::paths, "paths"),
      array_field(&BrelRevisionRevertUnresolveArgs::paths, "paths"),
      text_field(&BrelRevisionSyncArgs::revision, "revision"),
      array_field(&BrelRevisionSyncArgs::root_files, "root_files"),
      array_field(&BrelRevisionSyncArgs::dependency_tags, "dependency_tags"),
      element_field(&BrelRevisionTreeAddArgs::entries, &BrelRevisionTreeAddEntry::name, "entries", "name"),
      element_field(&BrelRevisionTreeMetadataClearArgs::entries, &BrelRevisionTreeMetadataClearEntry::key, "entries", "key"),
      element_field(&BrelRevisionTreeMetadataGetArgs::entries, &BrelRevisionTreeMetadataGetEntry::key, "entries", "key"),
      element_field(&BrelRevisionTreeMetadataSetArgs::entries, &BrelRevisionTreeMetadataSetEntry::key, "entries", "key"),
      element_field(&BrelRevisionTreeMoveArgs::entries, &BrelRevisionTreeMoveEntry::dst_name, "entries", "dst_name"),
      text_field(&BrelRevisionTreeResolvePathArgs::path, "path"),
      text_field(&BrelServiceSetExecutableArgs::executable, "executable"),
      text_field(&BrelSharedStoreCreateArgs::remote_url, "remote_url"),
      text_field(&BrelSharedStoreCreateArgs::path, "path"),
      element_field(&BrelStorageGetFileArgs::items, &BrelStorageGetFileItem::path, "items", "path"),
      element_field(&BrelStorageGetFileResolvedArgs::items, &BrelStorageGetFileResolvedItem::path, "items", "path"),
      text_field(&BrelStorageOpenArgs::repository_path, "repository_path"),
      element_field(&BrelStoragePutFileArgs::items, &BrelStoragePutFileItem::path, "items", "path"),
      element_field(&BrelStoragePutFileResolvedArgs::items, &BrelStoragePutFileResolvedItem::path, "items", "path"),
  };
  for (const auto& row : rows) EXPECT_EQ(row.run(), row.expected);

  BrelStorageOpenArgs open{};
  open.remote_config.remote_url = with_nul();
  EXPECT_EQ(invalid_text_reason(BrelGlobals{}, &open), "remote_config.remote_url holds a NUL byte");

  // UTF-8 comes first; free texts (messages, descriptions, values) may hold a NUL.
  BrelSharedStoreCreateArgs create{};
  create.path = with_nul();
  create.remote_url = bad();
  EXPECT_EQ(invalid_text_reason(BrelGlobals{}, &create), "remote_url is not valid UTF-8");
  BrelRevisionCommitArgs commit{};
  commit.message = with_nul();
  EXPECT_FALSE(invalid_text_reason(BrelGlobals{}, &commit));
  BrelRepositoryCreateArgs repository{};
  repository.description = with_nul();
  EXPECT_FALSE(invalid_text_reason(BrelGlobals{}, &repository));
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
