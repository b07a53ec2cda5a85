#include "brel/call_delegation/owned_args.h"

#include <cstring>
#include <type_traits>

namespace brel::call_delegation {

namespace {

// The fields of each argument record that own memory once copied: texts, arrays and
// nested records holding texts, in declaration order. A record without such fields is
// copied as it is.
template <typename Args, typename F>
void owned_fields(Args&, F&&) {}

void owned_fields(BrelStorageRemoteConfig& a, auto&& f) { f(a.remote_url); }

template <typename F> void owned_fields(BrelAuthLocalUserInfoArgs& a, F&& f) { f(a.auth_endpoint); f(a.user_ids); }
template <typename F> void owned_fields(BrelAuthLoginInteractiveArgs& a, F&& f) { f(a.remote_url); }
template <typename F> void owned_fields(BrelAuthLoginWithTokenArgs& a, F&& f) { f(a.remote_url); f(a.token); f(a.token_type); f(a.auth_url); }
template <typename F> void owned_fields(BrelAuthLogoutArgs& a, F&& f) { f(a.auth_url); f(a.resource); f(a.user_id); }
template <typename F> void owned_fields(BrelAuthUserInfoArgs& a, F&& f) { f(a.user_ids); }
template <typename F> void owned_fields(BrelBranchArchiveArgs& a, F&& f) { f(a.branch); f(a.layer); f(a.link); }
template <typename F> void owned_fields(BrelBranchCreateArgs& a, F&& f) { f(a.branch); f(a.category); f(a.id); }
template <typename F> void owned_fields(BrelBranchDiffArgs& a, F&& f) { f(a.source); f(a.target); f(a.path); }
template <typename F> void owned_fields(BrelBranchInfoArgs& a, F&& f) { f(a.branch); f(a.link); }
template <typename F> void owned_fields(BrelBranchMergeAbortArgs& a, F&& f) { f(a.link); }
template <typename F> void owned_fields(BrelBranchMergeIntoArgs& a, F&& f) { f(a.branch); f(a.message); f(a.link); f(a.inherit_metadata); }
template <typename F> void owned_fields(BrelBranchMergeResolveArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelBranchMergeResolveMineArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelBranchMergeResolveTheirsArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelBranchMergeRestartArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelBranchMergeStartArgs& a, F&& f) { f(a.branch); f(a.message); f(a.link); f(a.inherit_metadata); }
template <typename F> void owned_fields(BrelBranchMergeUnresolveArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelBranchMetadataClearArgs& a, F&& f) { f(a.branch); f(a.keys); }
template <typename F> void owned_fields(BrelBranchMetadataGetArgs& a, F&& f) { f(a.branch); f(a.key); }
template <typename F> void owned_fields(BrelBranchMetadataSetArgs& a, F&& f) { f(a.branch); f(a.keys); f(a.values); f(a.formats); }
template <typename F> void owned_fields(BrelBranchProtectArgs& a, F&& f) { f(a.branch); }
template <typename F> void owned_fields(BrelBranchPushArgs& a, F&& f) { f(a.branch); }
template <typename F> void owned_fields(BrelBranchResetArgs& a, F&& f) { f(a.revision); f(a.branch); }
template <typename F> void owned_fields(BrelBranchSwitchArgs& a, F&& f) { f(a.branch); f(a.revision); }
template <typename F> void owned_fields(BrelBranchUnprotectArgs& a, F&& f) { f(a.branch); }
template <typename F> void owned_fields(BrelFileDependencyAddArgs& a, F&& f) { f(a.paths); f(a.dependencies); f(a.tags); f(a.dep_counts); f(a.tag_counts); }
template <typename F> void owned_fields(BrelFileDependencyListArgs& a, F&& f) { f(a.paths); f(a.revision); f(a.tags); }
template <typename F> void owned_fields(BrelFileDependencyRemoveArgs& a, F&& f) { f(a.paths); f(a.dependencies); f(a.tags); f(a.dep_counts); f(a.tag_counts); }
template <typename F> void owned_fields(BrelFileDiffArgs& a, F&& f) { f(a.paths); f(a.source_revision); f(a.target_revision); }
template <typename F> void owned_fields(BrelFileDirtyArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelFileDirtyCopyArgs& a, F&& f) { f(a.from_path); f(a.to_path); }
template <typename F> void owned_fields(BrelFileDirtyMoveArgs& a, F&& f) { f(a.from_path); f(a.to_path); }
template <typename F> void owned_fields(BrelFileDumpArgs& a, F&& f) { f(a.address); f(a.path); }
template <typename F> void owned_fields(BrelFileHashArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelFileHistoryArgs& a, F&& f) { f(a.path); f(a.revision); f(a.branch); }
template <typename F> void owned_fields(BrelFileInfoArgs& a, F&& f) { f(a.paths); f(a.revision); }
template <typename F> void owned_fields(BrelFileMetadataClearArgs& a, F&& f) { f(a.path); }
template <typename F> void owned_fields(BrelFileMetadataGetArgs& a, F&& f) { f(a.revision); f(a.path); f(a.key); }
template <typename F> void owned_fields(BrelFileMetadataListArgs& a, F&& f) { f(a.path); f(a.revision); }
template <typename F> void owned_fields(BrelFileMetadataSetArgs& a, F&& f) { f(a.paths); f(a.keys); f(a.values); f(a.formats); f(a.entries); }
template <typename F> void owned_fields(BrelFileObliterateArgs& a, F&& f) { f(a.address); f(a.path); }
template <typename F> void owned_fields(BrelFileResetArgs& a, F&& f) { f(a.paths); f(a.revision); }
template <typename F> void owned_fields(BrelFileResetToLastMergedArgs& a, F&& f) { f(a.paths); f(a.branch); }
template <typename F> void owned_fields(BrelFileStageArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelFileStageMergeArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelFileStageMoveArgs& a, F&& f) { f(a.from_path); f(a.to_path); }
template <typename F> void owned_fields(BrelFileUnstageArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelFileWriteArgs& a, F&& f) { f(a.address); f(a.path); f(a.revision); f(a.output); }
template <typename F> void owned_fields(BrelLayerAddArgs& a, F&& f) { f(a.target_path); f(a.source_repository); f(a.source_path); f(a.metadata); }
template <typename F> void owned_fields(BrelLayerRemoveArgs& a, F&& f) { f(a.target_path); f(a.source_repository); }
template <typename F> void owned_fields(BrelLinkAddArgs& a, F&& f) { f(a.link); f(a.link_path); f(a.source_path); f(a.pin); }
template <typename F> void owned_fields(BrelLinkInfoArgs& a, F&& f) { f(a.link_path); }
template <typename F> void owned_fields(BrelLinkRemoveArgs& a, F&& f) { f(a.link_path); }
template <typename F> void owned_fields(BrelLinkUpdateArgs& a, F&& f) { f(a.link_path); f(a.pin); }
template <typename F> void owned_fields(BrelLockFileAcquireArgs& a, F&& f) { f(a.paths); f(a.branch); }
template <typename F> void owned_fields(BrelLockFileQueryArgs& a, F&& f) { f(a.branch); f(a.owner); f(a.path); }
template <typename F> void owned_fields(BrelLockFileReleaseArgs& a, F&& f) { f(a.paths); f(a.branch); f(a.owner); f(a.owner_id); }
template <typename F> void owned_fields(BrelLockFileStatusArgs& a, F&& f) { f(a.paths); f(a.branch); }
template <typename F> void owned_fields(BrelRepositoryCloneArgs& a, F&& f) { f(a.repository_url); f(a.revision); f(a.view); f(a.layer); f(a.layer_metadata); f(a.prefetch); f(a.shared_store_path); f(a.root_files); f(a.dependency_tags); }
template <typename F> void owned_fields(BrelRepositoryConfigGetArgs& a, F&& f) { f(a.key); }
template <typename F> void owned_fields(BrelRepositoryCreateArgs& a, F&& f) { f(a.repository_url); f(a.description); f(a.id); f(a.shared_store_path); }
template <typename F> void owned_fields(BrelRepositoryDumpArgs& a, F&& f) { f(a.revision); f(a.path); }
template <typename F> void owned_fields(BrelRepositoryInfoArgs& a, F&& f) { f(a.repository_url); }
template <typename F> void owned_fields(BrelRepositoryListArgs& a, F&& f) { f(a.url); }
template <typename F> void owned_fields(BrelRepositoryMetadataClearArgs& a, F&& f) { f(a.keys); }
template <typename F> void owned_fields(BrelRepositoryMetadataGetArgs& a, F&& f) { f(a.key); }
template <typename F> void owned_fields(BrelRepositoryMetadataSetArgs& a, F&& f) { f(a.keys); f(a.values); f(a.formats); }
template <typename F> void owned_fields(BrelRepositoryStatusArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelRepositoryStoreImmutableQueryArgs& a, F&& f) { f(a.address); }
template <typename F> void owned_fields(BrelRepositoryVerifyStateArgs& a, F&& f) { f(a.path); }
template <typename F> void owned_fields(BrelRevisionAmendArgs& a, F&& f) { f(a.message); }
template <typename F> void owned_fields(BrelRevisionCommitArgs& a, F&& f) { f(a.message); f(a.link); f(a.link_paths); f(a.link_messages); f(a.layer); f(a.layer_paths); f(a.layer_messages); }
template <typename F> void owned_fields(BrelRevisionDiffArgs& a, F&& f) { f(a.revision_source); f(a.revision_target); f(a.paths); }
template <typename F> void owned_fields(BrelRevisionFindArgs& a, F&& f) { f(a.key); f(a.value); }
template <typename F> void owned_fields(BrelRevisionHistoryArgs& a, F&& f) { f(a.revision); f(a.branch); }
template <typename F> void owned_fields(BrelRevisionInfoArgs& a, F&& f) { f(a.revision); }
template <typename F> void owned_fields(BrelRevisionMetadataGetArgs& a, F&& f) { f(a.key); f(a.revision); }
template <typename F> void owned_fields(BrelRevisionMetadataListArgs& a, F&& f) { f(a.revision); }
template <typename F> void owned_fields(BrelRevisionMetadataSetArgs& a, F&& f) { f(a.keys); f(a.values); f(a.formats); }
template <typename F> void owned_fields(BrelRevisionRestoreArgs& a, F&& f) { f(a.message); }
template <typename F> void owned_fields(BrelRevisionRevertArgs& a, F&& f) { f(a.revision); f(a.message); }
template <typename F> void owned_fields(BrelRevisionRevertResolveArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelRevisionRevertResolveMineArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelRevisionRevertResolveTheirsArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelRevisionRevertRestartArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelRevisionRevertUnresolveArgs& a, F&& f) { f(a.paths); }
template <typename F> void owned_fields(BrelRevisionSyncArgs& a, F&& f) { f(a.revision); f(a.root_files); f(a.dependency_tags); }
template <typename F> void owned_fields(BrelRevisionTreeAddArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeDeleteArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeMetadataClearArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeMetadataGetArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeMetadataSetArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeModifyArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeMoveArgs& a, F&& f) { f(a.entries); }
template <typename F> void owned_fields(BrelRevisionTreeResolvePathArgs& a, F&& f) { f(a.path); }
template <typename F> void owned_fields(BrelServiceSetExecutableArgs& a, F&& f) { f(a.executable); }
template <typename F> void owned_fields(BrelSharedStoreCreateArgs& a, F&& f) { f(a.remote_url); f(a.path); }
template <typename F> void owned_fields(BrelStorageCopyArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageGetArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageGetFileArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageGetFileResolvedArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageGetMetadataArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageGetResolvedArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageMutableCompareAndSwapArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageMutableListArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageMutableLoadArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageMutableStoreArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageObliterateArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageOpenArgs& a, F&& f) { f(a.repository_path); f(a.remote_config); }
template <typename F> void owned_fields(BrelStoragePutArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStoragePutFileArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStoragePutFileResolvedArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStoragePutResolvedArgs& a, F&& f) { f(a.items); }
template <typename F> void owned_fields(BrelStorageUploadArgs& a, F&& f) { f(a.items); }

template <typename T>
concept ArrayRecord = requires(T a) {
  a.ptr;
  a.len;
};

// Replaces a field that still points to host memory by an owned copy. On failure the
// field is left empty, so that releasing the record afterwards frees only owned copies.
struct CopyField {
  std::optional<interface::CopyFailure> failure;

  void operator()(BrelText& field) {
    if (failure) {
      field = BrelText{nullptr, 0};
      return;
    }
    auto copy = interface::copy_host_text(field);
    if (!copy) {
      failure = std::move(copy.error());
      field = BrelText{nullptr, 0};
      return;
    }
    field = *copy;
  }
  template <ArrayRecord A>
  void operator()(A& field) {
    if (failure) {
      field = A{nullptr, 0};
      return;
    }
    auto copy = interface::copy_array(field);
    if (!copy) {
      failure = std::move(copy.error());
      field = A{nullptr, 0};
      return;
    }
    field = *copy;
  }
  void operator()(BrelStorageRemoteConfig& nested) { owned_fields(nested, *this); }
};

struct ReleaseField {
  void operator()(BrelText& field) { interface::release_text(field); }
  template <ArrayRecord A>
  void operator()(A& field) {
    interface::drop_array(field);
  }
  void operator()(BrelStorageRemoteConfig& nested) { owned_fields(nested, *this); }
};

struct ClearField {
  void operator()(BrelText& field) { field = BrelText{nullptr, 0}; }
  template <ArrayRecord A>
  void operator()(A& field) {
    field = A{nullptr, 0};
  }
  void operator()(BrelStorageRemoteConfig& nested) { owned_fields(nested, *this); }
};

}  // namespace

template <typename Args>
OwnedArgs<Args>::OwnedArgs() {
  static_assert(std::is_trivially_copyable_v<Args>);
  std::memset(&record_, 0, sizeof record_);
}

template <typename Args>
interface::CopyResult<OwnedArgs<Args>> OwnedArgs<Args>::copy_from(const Args* host) {
  OwnedArgs out;
  // A record whose only member is the placeholder `_unused` has no fields: it is never
  // read, so the host may pass any pointer for it.
  if constexpr (requires { &Args::_unused; }) {
    if constexpr (sizeof(Args) == 1) return out;
  }
  if (host == nullptr) return out;
  out.record_ = *host;
  CopyField copy;
  owned_fields(out.record_, copy);
  if (copy.failure) return std::unexpected(std::move(*copy.failure));  // `out` releases the copies made
  return out;
}

template <typename Args>
void OwnedArgs<Args>::release() {
  owned_fields(record_, ReleaseField{});
}

template <typename Args>
void OwnedArgs<Args>::clear() {
  owned_fields(record_, ClearField{});
}

#define BREL_OPERATION(name, Args) template class OwnedArgs<Args>;
#include "brel/operation_list.h"
#undef BREL_OPERATION

}  // namespace brel::call_delegation
