#pragma once

// Argument validation: before a call copies anything out of the host's records, every
// text in them must be well-formed UTF-8. The globals record is checked first, then the
// argument record's texts in field order; the first invalid text is named by its field
// path ("globals.access_token", "paths[1]", "items[0].path", "remote_config.remote_url")
// and nothing after it is read. Then paths and names are checked for NUL bytes (below).

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "brel-error-set/traced.h"
#include "brel/include/brel.h"

namespace brel::call_delegation {

using Path = std::optional<std::string>;

// "globals." and the name of the first invalid text of the globals record.
Path check_globals(const BrelGlobals& globals);

// The first invalid text of an argument record that holds texts.
Path check_args(const BrelAuthLocalUserInfoArgs& a);
Path check_args(const BrelAuthLoginInteractiveArgs& a);
Path check_args(const BrelAuthLoginWithTokenArgs& a);
Path check_args(const BrelAuthLogoutArgs& a);
Path check_args(const BrelAuthUserInfoArgs& a);
Path check_args(const BrelBranchArchiveArgs& a);
Path check_args(const BrelBranchCreateArgs& a);
Path check_args(const BrelBranchDiffArgs& a);
Path check_args(const BrelBranchInfoArgs& a);
Path check_args(const BrelBranchMergeAbortArgs& a);
Path check_args(const BrelBranchMergeIntoArgs& a);
Path check_args(const BrelBranchMergeResolveArgs& a);
Path check_args(const BrelBranchMergeResolveMineArgs& a);
Path check_args(const BrelBranchMergeResolveTheirsArgs& a);
Path check_args(const BrelBranchMergeRestartArgs& a);
Path check_args(const BrelBranchMergeStartArgs& a);
Path check_args(const BrelBranchMergeUnresolveArgs& a);
Path check_args(const BrelBranchMetadataClearArgs& a);
Path check_args(const BrelBranchMetadataGetArgs& a);
Path check_args(const BrelBranchMetadataSetArgs& a);
Path check_args(const BrelBranchProtectArgs& a);
Path check_args(const BrelBranchPushArgs& a);
Path check_args(const BrelBranchResetArgs& a);
Path check_args(const BrelBranchSwitchArgs& a);
Path check_args(const BrelBranchUnprotectArgs& a);
Path check_args(const BrelFileDependencyAddArgs& a);
Path check_args(const BrelFileDependencyListArgs& a);
Path check_args(const BrelFileDependencyRemoveArgs& a);
Path check_args(const BrelFileDiffArgs& a);
Path check_args(const BrelFileDirtyArgs& a);
Path check_args(const BrelFileDirtyCopyArgs& a);
Path check_args(const BrelFileDirtyMoveArgs& a);
Path check_args(const BrelFileDumpArgs& a);
Path check_args(const BrelFileHashArgs& a);
Path check_args(const BrelFileHistoryArgs& a);
Path check_args(const BrelFileInfoArgs& a);
Path check_args(const BrelFileMetadataClearArgs& a);
Path check_args(const BrelFileMetadataGetArgs& a);
Path check_args(const BrelFileMetadataListArgs& a);
Path check_args(const BrelFileMetadataSetArgs& a);
Path check_args(const BrelFileObliterateArgs& a);
Path check_args(const BrelFileResetArgs& a);
Path check_args(const BrelFileResetToLastMergedArgs& a);
Path check_args(const BrelFileStageArgs& a);
Path check_args(const BrelFileStageMergeArgs& a);
Path check_args(const BrelFileStageMoveArgs& a);
Path check_args(const BrelFileUnstageArgs& a);
Path check_args(const BrelFileWriteArgs& a);
Path check_args(const BrelLayerAddArgs& a);
Path check_args(const BrelLayerRemoveArgs& a);
Path check_args(const BrelLinkAddArgs& a);
Path check_args(const BrelLinkInfoArgs& a);
Path check_args(const BrelLinkRemoveArgs& a);
Path check_args(const BrelLinkUpdateArgs& a);
Path check_args(const BrelLockFileAcquireArgs& a);
Path check_args(const BrelLockFileQueryArgs& a);
Path check_args(const BrelLockFileReleaseArgs& a);
Path check_args(const BrelLockFileStatusArgs& a);
Path check_args(const BrelRepositoryCloneArgs& a);
Path check_args(const BrelRepositoryConfigGetArgs& a);
Path check_args(const BrelRepositoryCreateArgs& a);
Path check_args(const BrelRepositoryDumpArgs& a);
Path check_args(const BrelRepositoryInfoArgs& a);
Path check_args(const BrelRepositoryListArgs& a);
Path check_args(const BrelRepositoryMetadataClearArgs& a);
Path check_args(const BrelRepositoryMetadataGetArgs& a);
Path check_args(const BrelRepositoryMetadataSetArgs& a);
Path check_args(const BrelRepositoryStatusArgs& a);
Path check_args(const BrelRepositoryStoreImmutableQueryArgs& a);
Path check_args(const BrelRepositoryVerifyStateArgs& a);
Path check_args(const BrelRevisionAmendArgs& a);
Path check_args(const BrelRevisionCommitArgs& a);
Path check_args(const BrelRevisionDiffArgs& a);
Path check_args(const BrelRevisionFindArgs& a);
Path check_args(const BrelRevisionHistoryArgs& a);
Path check_args(const BrelRevisionInfoArgs& a);
Path check_args(const BrelRevisionMetadataGetArgs& a);
Path check_args(const BrelRevisionMetadataListArgs& a);
Path check_args(const BrelRevisionMetadataSetArgs& a);
Path check_args(const BrelRevisionRestoreArgs& a);
Path check_args(const BrelRevisionRevertArgs& a);
Path check_args(const BrelRevisionRevertResolveArgs& a);
Path check_args(const BrelRevisionRevertResolveMineArgs& a);
Path check_args(const BrelRevisionRevertResolveTheirsArgs& a);
Path check_args(const BrelRevisionRevertRestartArgs& a);
Path check_args(const BrelRevisionRevertUnresolveArgs& a);
Path check_args(const BrelRevisionSyncArgs& a);
Path check_args(const BrelRevisionTreeAddArgs& a);
Path check_args(const BrelRevisionTreeMetadataClearArgs& a);
Path check_args(const BrelRevisionTreeMetadataGetArgs& a);
Path check_args(const BrelRevisionTreeMetadataSetArgs& a);
Path check_args(const BrelRevisionTreeMoveArgs& a);
Path check_args(const BrelRevisionTreeResolvePathArgs& a);
Path check_args(const BrelServiceSetExecutableArgs& a);
Path check_args(const BrelSharedStoreCreateArgs& a);
Path check_args(const BrelStorageGetFileArgs& a);
Path check_args(const BrelStorageGetFileResolvedArgs& a);
Path check_args(const BrelStorageOpenArgs& a);
Path check_args(const BrelStoragePutFileArgs& a);
Path check_args(const BrelStoragePutFileResolvedArgs& a);

// Records without texts: their validator checks the globals alone and never reads the
// argument record, whose pointer may then be null.
template <typename Args>
struct HoldsNoTexts : std::false_type {};
template <> struct HoldsNoTexts<BrelAuthClearArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelAuthListArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelBranchListArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelLayerListArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelLinkListArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelNotificationSubscribeArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelNotificationUnsubscribeArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRepositoryFlushArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRepositoryGcArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRepositoryInstanceListArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRepositoryInstancePruneArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRepositoryReleaseArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRepositoryUpdatePathArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionMetadataClearArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionRevertAbortArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeCloseArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeCommitArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeDeleteArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeInfoArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeListChildrenArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeLoadArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeModifyArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeNodeInfoArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelRevisionTreeNodePathArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelServiceSetUseAutomaticallyArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelServiceStartArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelServiceStopArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelSharedStoreInfoArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelSharedStoreSetUseAutomaticallyArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageCloseArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageCopyArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageFlushArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageGetArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageGetMetadataArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageGetResolvedArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageMutableCompareAndSwapArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageMutableListArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageMutableLoadArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageMutableStoreArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageObliterateArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStoragePutArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStoragePutResolvedArgs> : std::true_type {};
template <> struct HoldsNoTexts<BrelStorageUploadArgs> : std::true_type {};

// The reason of the first invalid text, "<path> is not valid UTF-8", or none.
template <typename Args>
std::optional<std::string> invalid_text_reason(const BrelGlobals& globals, const Args* args);

std::string not_utf8_reason(std::string path);

// A path or a name with a NUL byte inside is refused although it is valid UTF-8: the system
// would act on the part before the NUL, another file or name than the host gave. The
// globals' repository_path and working_directory, and every path, name, key, revision or
// URL text of an argument record (not messages, descriptions or values) are looked at.
// The first such text of the record, named like a text that is not UTF-8, or none.
Path nul_in_globals(const BrelGlobals& globals);
Path nul_in_names(const BrelBranchArchiveArgs& a);
Path nul_in_names(const BrelBranchCreateArgs& a);
Path nul_in_names(const BrelBranchDiffArgs& a);
Path nul_in_names(const BrelBranchInfoArgs& a);
Path nul_in_names(const BrelBranchMergeAbortArgs& a);
Path nul_in_names(const BrelBranchMergeIntoArgs& a);
Path nul_in_names(const BrelBranchMergeResolveArgs& a);
Path nul_in_names(const BrelBranchMergeResolveMineArgs& a);
Path nul_in_names(const BrelBranchMergeResolveTheirsArgs& a);
Path nul_in_names(const BrelBranchMergeRestartArgs& a);
Path nul_in_names(const BrelBranchMergeStartArgs& a);
Path nul_in_names(const BrelBranchMergeUnresolveArgs& a);
Path nul_in_names(const BrelBranchMetadataClearArgs& a);
Path nul_in_names(const BrelBranchMetadataGetArgs& a);
Path nul_in_names(const BrelBranchMetadataSetArgs& a);
Path nul_in_names(const BrelBranchProtectArgs& a);
Path nul_in_names(const BrelBranchPushArgs& a);
Path nul_in_names(const BrelBranchResetArgs& a);
Path nul_in_names(const BrelBranchSwitchArgs& a);
Path nul_in_names(const BrelBranchUnprotectArgs& a);
Path nul_in_names(const BrelFileDependencyAddArgs& a);
Path nul_in_names(const BrelFileDependencyListArgs& a);
Path nul_in_names(const BrelFileDependencyRemoveArgs& a);
Path nul_in_names(const BrelFileDiffArgs& a);
Path nul_in_names(const BrelFileDirtyArgs& a);
Path nul_in_names(const BrelFileDirtyCopyArgs& a);
Path nul_in_names(const BrelFileDirtyMoveArgs& a);
Path nul_in_names(const BrelFileDumpArgs& a);
Path nul_in_names(const BrelFileHashArgs& a);
Path nul_in_names(const BrelFileHistoryArgs& a);
Path nul_in_names(const BrelFileInfoArgs& a);
Path nul_in_names(const BrelFileMetadataClearArgs& a);
Path nul_in_names(const BrelFileMetadataGetArgs& a);
Path nul_in_names(const BrelFileMetadataListArgs& a);
Path nul_in_names(const BrelFileMetadataSetArgs& a);
Path nul_in_names(const BrelFileObliterateArgs& a);
Path nul_in_names(const BrelFileResetArgs& a);
Path nul_in_names(const BrelFileResetToLastMergedArgs& a);
Path nul_in_names(const BrelFileStageArgs& a);
Path nul_in_names(const BrelFileStageMergeArgs& a);
Path nul_in_names(const BrelFileStageMoveArgs& a);
Path nul_in_names(const BrelFileUnstageArgs& a);
Path nul_in_names(const BrelFileWriteArgs& a);
Path nul_in_names(const BrelLayerAddArgs& a);
Path nul_in_names(const BrelLayerRemoveArgs& a);
Path nul_in_names(const BrelLinkAddArgs& a);
Path nul_in_names(const BrelLinkInfoArgs& a);
Path nul_in_names(const BrelLinkRemoveArgs& a);
Path nul_in_names(const BrelLinkUpdateArgs& a);
Path nul_in_names(const BrelLockFileAcquireArgs& a);
Path nul_in_names(const BrelLockFileQueryArgs& a);
Path nul_in_names(const BrelLockFileReleaseArgs& a);
Path nul_in_names(const BrelLockFileStatusArgs& a);
Path nul_in_names(const BrelRepositoryCloneArgs& a);
Path nul_in_names(const BrelRepositoryConfigGetArgs& a);
Path nul_in_names(const BrelRepositoryCreateArgs& a);
Path nul_in_names(const BrelRepositoryDumpArgs& a);
Path nul_in_names(const BrelRepositoryInfoArgs& a);
Path nul_in_names(const BrelRepositoryListArgs& a);
Path nul_in_names(const BrelRepositoryMetadataClearArgs& a);
Path nul_in_names(const BrelRepositoryMetadataGetArgs& a);
Path nul_in_names(const BrelRepositoryMetadataSetArgs& a);
Path nul_in_names(const BrelRepositoryStatusArgs& a);
Path nul_in_names(const BrelRepositoryVerifyStateArgs& a);
Path nul_in_names(const BrelRevisionCommitArgs& a);
Path nul_in_names(const BrelRevisionDiffArgs& a);
Path nul_in_names(const BrelRevisionFindArgs& a);
Path nul_in_names(const BrelRevisionHistoryArgs& a);
Path nul_in_names(const BrelRevisionInfoArgs& a);
Path nul_in_names(const BrelRevisionMetadataGetArgs& a);
Path nul_in_names(const BrelRevisionMetadataListArgs& a);
Path nul_in_names(const BrelRevisionMetadataSetArgs& a);
Path nul_in_names(const BrelRevisionRevertArgs& a);
Path nul_in_names(const BrelRevisionRevertResolveArgs& a);
Path nul_in_names(const BrelRevisionRevertResolveMineArgs& a);
Path nul_in_names(const BrelRevisionRevertResolveTheirsArgs& a);
Path nul_in_names(const BrelRevisionRevertRestartArgs& a);
Path nul_in_names(const BrelRevisionRevertUnresolveArgs& a);
Path nul_in_names(const BrelRevisionSyncArgs& a);
Path nul_in_names(const BrelRevisionTreeAddArgs& a);
Path nul_in_names(const BrelRevisionTreeMetadataClearArgs& a);
Path nul_in_names(const BrelRevisionTreeMetadataGetArgs& a);
Path nul_in_names(const BrelRevisionTreeMetadataSetArgs& a);
Path nul_in_names(const BrelRevisionTreeMoveArgs& a);
Path nul_in_names(const BrelRevisionTreeResolvePathArgs& a);
Path nul_in_names(const BrelServiceSetExecutableArgs& a);
Path nul_in_names(const BrelSharedStoreCreateArgs& a);
Path nul_in_names(const BrelStorageGetFileArgs& a);
Path nul_in_names(const BrelStorageGetFileResolvedArgs& a);
Path nul_in_names(const BrelStorageOpenArgs& a);
Path nul_in_names(const BrelStoragePutFileArgs& a);
Path nul_in_names(const BrelStoragePutFileResolvedArgs& a);

// "<path> holds a NUL byte".
std::string holds_nul_reason(std::string path);

template <typename Args>
std::optional<std::string> invalid_text_reason(const BrelGlobals& globals, const Args* args) {
  if (auto path = check_globals(globals)) return not_utf8_reason(std::move(*path));
  if (auto path = nul_in_globals(globals)) return holds_nul_reason(std::move(*path));
  if constexpr (!HoldsNoTexts<Args>::value) {
    if (auto path = check_args(*args)) return not_utf8_reason(std::move(*path));
    if constexpr (requires { nul_in_names(*args); }) {
      if (auto path = nul_in_names(*args)) return holds_nul_reason(std::move(*path));
    }
  }
  return std::nullopt;
}

// The validator of an operation: nothing, or the error the call reports as its result
// (code 3, "invalid arguments: " and the reason), traced at the validation point.
using ValidationError = brel_error_set::Traced<brel_error_set::InvalidArguments>;
ValidationError validation_error(std::string reason);

template <typename Args>
std::expected<void, ValidationError> validate(const BrelGlobals& globals, const Args* args) {
  if (auto reason = invalid_text_reason(globals, args)) return std::unexpected(validation_error(std::move(*reason)));
  return {};
}

}  // namespace brel::call_delegation
