#include "brel/call_delegation/validate.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brel-base/field_path.h"
#include "brel/util.h"

namespace brel::call_delegation {

namespace fp = brel_base::field_path;

namespace {

Path text(const BrelText& t, std::string_view name) {
  if (auto p = util::validate_utf8(t)) return fp::with_field(std::move(*p), name);
  return std::nullopt;
}

Path metadata_value(const BrelMetadataValue& v, std::string_view name) {
  if (auto p = util::validate_metadata_value(v)) return fp::with_field(std::move(*p), name);
  return std::nullopt;
}

Path nested(Path inner, std::string_view name) {
  if (inner) return fp::with_field(std::move(*inner), name);
  return std::nullopt;
}

// Each element from index 0; a null pointer is empty whatever the count.
template <typename A, typename Check>
Path items(const A& array, std::string_view name, Check check) {
  if (array.ptr == nullptr) return std::nullopt;
  for (std::uint64_t i = 0; i < array.len; ++i) {
    if (auto p = check(array.ptr[i])) return fp::with_field(fp::with_index(std::move(*p), i), name);
  }
  return std::nullopt;
}

Path texts(const BrelTextArray& array, std::string_view name) {
  return items(array, name, [](const BrelText& t) { return util::validate_utf8(t); });
}

bool holds_nul(const BrelText& t) {
  return t.len != 0 && t.ptr != nullptr && std::string_view(t.ptr, t.len).find('\0') != std::string_view::npos;
}

// A path or name the system would cut at its NUL byte: the empty field path (the callers
// complete it) when it holds one.
Path nul_text(const BrelText& t, std::string_view name) {
  if (holds_nul(t)) return fp::with_field(std::string(), name);
  return std::nullopt;
}

Path nul_texts(const BrelTextArray& array, std::string_view name) {
  return items(array, name, [](const BrelText& t) -> Path {
    if (holds_nul(t)) return std::string();
    return std::nullopt;
  });
}

}  // namespace

Path check_globals(const BrelGlobals& g) {
  if (auto p = text(g.repository_path, "repository_path")) return nested(std::move(p), "globals");
  if (auto p = text(g.working_directory, "working_directory")) return nested(std::move(p), "globals");
  if (auto p = text(g.correlation_id, "correlation_id")) return nested(std::move(p), "globals");
  if (auto p = text(g.identity, "identity")) return nested(std::move(p), "globals");
  if (auto p = text(g.identity_token, "identity_token")) return nested(std::move(p), "globals");
  if (auto p = text(g.access_token, "access_token")) return nested(std::move(p), "globals");
  return std::nullopt;
}

std::string not_utf8_reason(std::string path) { return fp::not_utf8_message(std::move(path)); }

Path nul_in_globals(const BrelGlobals& g) {
  if (auto p = nul_text(g.repository_path, "repository_path")) return nested(std::move(p), "globals");
  if (auto p = nul_text(g.working_directory, "working_directory")) return nested(std::move(p), "globals");
  return std::nullopt;
}

std::string holds_nul_reason(std::string path) { return std::move(path) + " holds a NUL byte"; }

ValidationError validation_error(std::string reason) {
  namespace es = brel_error_set;
  return ValidationError(es::InvalidArguments{std::move(reason)}, es::Trace::starting_with(es::Location::here()));
}

Path check_args(const BrelAuthLocalUserInfoArgs& a) {
  if (auto p = text(a.auth_endpoint, "auth_endpoint")) return p;
  if (auto p = texts(a.user_ids, "user_ids")) return p;
  return std::nullopt;
}

Path check_args(const BrelAuthLoginInteractiveArgs& a) {
  if (auto p = text(a.remote_url, "remote_url")) return p;
  return std::nullopt;
}

Path check_args(const BrelAuthLoginWithTokenArgs& a) {
  if (auto p = text(a.remote_url, "remote_url")) return p;
  if (auto p = text(a.token, "token")) return p;
  if (auto p = text(a.token_type, "token_type")) return p;
  if (auto p = text(a.auth_url, "auth_url")) return p;
  return std::nullopt;
}

Path check_args(const BrelAuthLogoutArgs& a) {
  if (auto p = text(a.auth_url, "auth_url")) return p;
  if (auto p = text(a.resource, "resource")) return p;
  if (auto p = text(a.user_id, "user_id")) return p;
  return std::nullopt;
}

Path check_args(const BrelAuthUserInfoArgs& a) {
  if (auto p = texts(a.user_ids, "user_ids")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchArchiveArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.layer, "layer")) return p;
  if (auto p = text(a.link, "link")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchCreateArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.category, "category")) return p;
  if (auto p = text(a.id, "id")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchDiffArgs& a) {
  if (auto p = text(a.source, "source")) return p;
  if (auto p = text(a.target, "target")) return p;
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchInfoArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.link, "link")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeAbortArgs& a) {
  if (auto p = text(a.link, "link")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeIntoArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.message, "message")) return p;
  if (auto p = text(a.link, "link")) return p;
  if (auto p = texts(a.inherit_metadata, "inherit_metadata")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeResolveArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeResolveMineArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeResolveTheirsArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeRestartArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeStartArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.message, "message")) return p;
  if (auto p = text(a.link, "link")) return p;
  if (auto p = texts(a.inherit_metadata, "inherit_metadata")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMergeUnresolveArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMetadataClearArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMetadataGetArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.key, "key")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchMetadataSetArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = texts(a.keys, "keys")) return p;
  if (auto p = texts(a.values, "values")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchProtectArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchPushArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchResetArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchSwitchArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelBranchUnprotectArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDependencyAddArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = texts(a.dependencies, "dependencies")) return p;
  if (auto p = texts(a.tags, "tags")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDependencyListArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = texts(a.tags, "tags")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDependencyRemoveArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = texts(a.dependencies, "dependencies")) return p;
  if (auto p = texts(a.tags, "tags")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDiffArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.source_revision, "source_revision")) return p;
  if (auto p = text(a.target_revision, "target_revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDirtyArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDirtyCopyArgs& a) {
  if (auto p = text(a.from_path, "from_path")) return p;
  if (auto p = text(a.to_path, "to_path")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDirtyMoveArgs& a) {
  if (auto p = text(a.from_path, "from_path")) return p;
  if (auto p = text(a.to_path, "to_path")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileDumpArgs& a) {
  if (auto p = text(a.address, "address")) return p;
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileHashArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileHistoryArgs& a) {
  if (auto p = text(a.path, "path")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileInfoArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileMetadataClearArgs& a) {
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileMetadataGetArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.path, "path")) return p;
  if (auto p = text(a.key, "key")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileMetadataListArgs& a) {
  if (auto p = text(a.path, "path")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileMetadataSetArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = texts(a.keys, "keys")) return p;
  if (auto p = texts(a.values, "values")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileObliterateArgs& a) {
  if (auto p = text(a.address, "address")) return p;
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileResetArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileResetToLastMergedArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileStageArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileStageMergeArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileStageMoveArgs& a) {
  if (auto p = text(a.from_path, "from_path")) return p;
  if (auto p = text(a.to_path, "to_path")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileUnstageArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelFileWriteArgs& a) {
  if (auto p = text(a.address, "address")) return p;
  if (auto p = text(a.path, "path")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.output, "output")) return p;
  return std::nullopt;
}

Path check_args(const BrelLayerAddArgs& a) {
  if (auto p = text(a.target_path, "target_path")) return p;
  if (auto p = text(a.source_repository, "source_repository")) return p;
  if (auto p = text(a.source_path, "source_path")) return p;
  if (auto p = text(a.metadata, "metadata")) return p;
  return std::nullopt;
}

Path check_args(const BrelLayerRemoveArgs& a) {
  if (auto p = text(a.target_path, "target_path")) return p;
  if (auto p = text(a.source_repository, "source_repository")) return p;
  return std::nullopt;
}

Path check_args(const BrelLinkAddArgs& a) {
  if (auto p = text(a.link, "link")) return p;
  if (auto p = text(a.link_path, "link_path")) return p;
  if (auto p = text(a.source_path, "source_path")) return p;
  if (auto p = text(a.pin, "pin")) return p;
  return std::nullopt;
}

Path check_args(const BrelLinkInfoArgs& a) {
  if (auto p = text(a.link_path, "link_path")) return p;
  return std::nullopt;
}

Path check_args(const BrelLinkRemoveArgs& a) {
  if (auto p = text(a.link_path, "link_path")) return p;
  return std::nullopt;
}

Path check_args(const BrelLinkUpdateArgs& a) {
  if (auto p = text(a.link_path, "link_path")) return p;
  if (auto p = text(a.pin, "pin")) return p;
  return std::nullopt;
}

Path check_args(const BrelLockFileAcquireArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelLockFileQueryArgs& a) {
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.owner, "owner")) return p;
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelLockFileReleaseArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  if (auto p = text(a.owner, "owner")) return p;
  if (auto p = text(a.owner_id, "owner_id")) return p;
  return std::nullopt;
}

Path check_args(const BrelLockFileStatusArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryCloneArgs& a) {
  if (auto p = text(a.repository_url, "repository_url")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.view, "view")) return p;
  if (auto p = text(a.layer, "layer")) return p;
  if (auto p = text(a.layer_metadata, "layer_metadata")) return p;
  if (auto p = text(a.prefetch, "prefetch")) return p;
  if (auto p = text(a.shared_store_path, "shared_store_path")) return p;
  if (auto p = texts(a.root_files, "root_files")) return p;
  if (auto p = texts(a.dependency_tags, "dependency_tags")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryConfigGetArgs& a) {
  if (auto p = text(a.key, "key")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryCreateArgs& a) {
  if (auto p = text(a.repository_url, "repository_url")) return p;
  if (auto p = text(a.description, "description")) return p;
  if (auto p = text(a.id, "id")) return p;
  if (auto p = text(a.shared_store_path, "shared_store_path")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryDumpArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryInfoArgs& a) {
  if (auto p = text(a.repository_url, "repository_url")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryListArgs& a) {
  if (auto p = text(a.url, "url")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryMetadataClearArgs& a) {
  if (auto p = texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryMetadataGetArgs& a) {
  if (auto p = text(a.key, "key")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryMetadataSetArgs& a) {
  if (auto p = texts(a.keys, "keys")) return p;
  if (auto p = texts(a.values, "values")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryStatusArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryStoreImmutableQueryArgs& a) {
  if (auto p = text(a.address, "address")) return p;
  return std::nullopt;
}

Path check_args(const BrelRepositoryVerifyStateArgs& a) {
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionAmendArgs& a) {
  if (auto p = text(a.message, "message")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionCommitArgs& a) {
  if (auto p = text(a.message, "message")) return p;
  if (auto p = text(a.link, "link")) return p;
  if (auto p = texts(a.link_paths, "link_paths")) return p;
  if (auto p = texts(a.link_messages, "link_messages")) return p;
  if (auto p = text(a.layer, "layer")) return p;
  if (auto p = texts(a.layer_paths, "layer_paths")) return p;
  if (auto p = texts(a.layer_messages, "layer_messages")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionDiffArgs& a) {
  if (auto p = text(a.revision_source, "revision_source")) return p;
  if (auto p = text(a.revision_target, "revision_target")) return p;
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionFindArgs& a) {
  if (auto p = text(a.key, "key")) return p;
  if (auto p = text(a.value, "value")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionHistoryArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionInfoArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionMetadataGetArgs& a) {
  if (auto p = text(a.key, "key")) return p;
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionMetadataListArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionMetadataSetArgs& a) {
  if (auto p = texts(a.keys, "keys")) return p;
  if (auto p = texts(a.values, "values")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRestoreArgs& a) {
  if (auto p = text(a.message, "message")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRevertArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = text(a.message, "message")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRevertResolveArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRevertResolveMineArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRevertResolveTheirsArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRevertRestartArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionRevertUnresolveArgs& a) {
  if (auto p = texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionSyncArgs& a) {
  if (auto p = text(a.revision, "revision")) return p;
  if (auto p = texts(a.root_files, "root_files")) return p;
  if (auto p = texts(a.dependency_tags, "dependency_tags")) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionTreeAddArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) -> Path { if (auto p = text(e.name, "name")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionTreeMetadataClearArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) -> Path { if (auto p = text(e.key, "key")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionTreeMetadataGetArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) -> Path { if (auto p = text(e.key, "key")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionTreeMetadataSetArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) -> Path { if (auto p = text(e.key, "key")) return p; if (auto p = metadata_value(e.value, "value")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionTreeMoveArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) -> Path { if (auto p = text(e.dst_name, "dst_name")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelRevisionTreeResolvePathArgs& a) {
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelServiceSetExecutableArgs& a) {
  if (auto p = text(a.executable, "executable")) return p;
  return std::nullopt;
}

Path check_args(const BrelSharedStoreCreateArgs& a) {
  if (auto p = text(a.remote_url, "remote_url")) return p;
  if (auto p = text(a.path, "path")) return p;
  return std::nullopt;
}

Path check_args(const BrelStorageGetFileArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) -> Path { if (auto p = text(e.path, "path")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelStorageGetFileResolvedArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) -> Path { if (auto p = text(e.path, "path")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelStorageOpenArgs& a) {
  if (auto p = text(a.repository_path, "repository_path")) return p;
  if (auto p = nested(text(a.remote_config.remote_url, "remote_url"), "remote_config")) return p;
  return std::nullopt;
}

Path check_args(const BrelStoragePutFileArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) -> Path { if (auto p = text(e.path, "path")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path check_args(const BrelStoragePutFileResolvedArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) -> Path { if (auto p = text(e.path, "path")) return p; return std::nullopt; })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchArchiveArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.layer, "layer")) return p;
  if (auto p = nul_text(a.link, "link")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchCreateArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.category, "category")) return p;
  if (auto p = nul_text(a.id, "id")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchDiffArgs& a) {
  if (auto p = nul_text(a.source, "source")) return p;
  if (auto p = nul_text(a.target, "target")) return p;
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchInfoArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.link, "link")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeAbortArgs& a) {
  if (auto p = nul_text(a.link, "link")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeIntoArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.link, "link")) return p;
  if (auto p = nul_texts(a.inherit_metadata, "inherit_metadata")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeResolveArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeResolveMineArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeResolveTheirsArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeRestartArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeStartArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.link, "link")) return p;
  if (auto p = nul_texts(a.inherit_metadata, "inherit_metadata")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMergeUnresolveArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMetadataClearArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMetadataGetArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.key, "key")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchMetadataSetArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchProtectArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchPushArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchResetArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchSwitchArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelBranchUnprotectArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDependencyAddArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_texts(a.dependencies, "dependencies")) return p;
  if (auto p = nul_texts(a.tags, "tags")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDependencyListArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_texts(a.tags, "tags")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDependencyRemoveArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_texts(a.dependencies, "dependencies")) return p;
  if (auto p = nul_texts(a.tags, "tags")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDiffArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.source_revision, "source_revision")) return p;
  if (auto p = nul_text(a.target_revision, "target_revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDirtyArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDirtyCopyArgs& a) {
  if (auto p = nul_text(a.from_path, "from_path")) return p;
  if (auto p = nul_text(a.to_path, "to_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDirtyMoveArgs& a) {
  if (auto p = nul_text(a.from_path, "from_path")) return p;
  if (auto p = nul_text(a.to_path, "to_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileDumpArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileHashArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileHistoryArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileInfoArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileMetadataClearArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileMetadataGetArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.path, "path")) return p;
  if (auto p = nul_text(a.key, "key")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileMetadataListArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileMetadataSetArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileObliterateArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileResetArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileResetToLastMergedArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileStageArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileStageMergeArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileStageMoveArgs& a) {
  if (auto p = nul_text(a.from_path, "from_path")) return p;
  if (auto p = nul_text(a.to_path, "to_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileUnstageArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelFileWriteArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.output, "output")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLayerAddArgs& a) {
  if (auto p = nul_text(a.target_path, "target_path")) return p;
  if (auto p = nul_text(a.source_repository, "source_repository")) return p;
  if (auto p = nul_text(a.source_path, "source_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLayerRemoveArgs& a) {
  if (auto p = nul_text(a.target_path, "target_path")) return p;
  if (auto p = nul_text(a.source_repository, "source_repository")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLinkAddArgs& a) {
  if (auto p = nul_text(a.link, "link")) return p;
  if (auto p = nul_text(a.link_path, "link_path")) return p;
  if (auto p = nul_text(a.source_path, "source_path")) return p;
  if (auto p = nul_text(a.pin, "pin")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLinkInfoArgs& a) {
  if (auto p = nul_text(a.link_path, "link_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLinkRemoveArgs& a) {
  if (auto p = nul_text(a.link_path, "link_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLinkUpdateArgs& a) {
  if (auto p = nul_text(a.link_path, "link_path")) return p;
  if (auto p = nul_text(a.pin, "pin")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLockFileAcquireArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLockFileQueryArgs& a) {
  if (auto p = nul_text(a.branch, "branch")) return p;
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLockFileReleaseArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelLockFileStatusArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryCloneArgs& a) {
  if (auto p = nul_text(a.repository_url, "repository_url")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.view, "view")) return p;
  if (auto p = nul_text(a.layer, "layer")) return p;
  if (auto p = nul_text(a.shared_store_path, "shared_store_path")) return p;
  if (auto p = nul_texts(a.root_files, "root_files")) return p;
  if (auto p = nul_texts(a.dependency_tags, "dependency_tags")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryConfigGetArgs& a) {
  if (auto p = nul_text(a.key, "key")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryCreateArgs& a) {
  if (auto p = nul_text(a.repository_url, "repository_url")) return p;
  if (auto p = nul_text(a.id, "id")) return p;
  if (auto p = nul_text(a.shared_store_path, "shared_store_path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryDumpArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryInfoArgs& a) {
  if (auto p = nul_text(a.repository_url, "repository_url")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryListArgs& a) {
  if (auto p = nul_text(a.url, "url")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryMetadataClearArgs& a) {
  if (auto p = nul_texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryMetadataGetArgs& a) {
  if (auto p = nul_text(a.key, "key")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryMetadataSetArgs& a) {
  if (auto p = nul_texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryStatusArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRepositoryVerifyStateArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionCommitArgs& a) {
  if (auto p = nul_text(a.link, "link")) return p;
  if (auto p = nul_texts(a.link_paths, "link_paths")) return p;
  if (auto p = nul_text(a.layer, "layer")) return p;
  if (auto p = nul_texts(a.layer_paths, "layer_paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionDiffArgs& a) {
  if (auto p = nul_text(a.revision_source, "revision_source")) return p;
  if (auto p = nul_text(a.revision_target, "revision_target")) return p;
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionFindArgs& a) {
  if (auto p = nul_text(a.key, "key")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionHistoryArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_text(a.branch, "branch")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionInfoArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionMetadataGetArgs& a) {
  if (auto p = nul_text(a.key, "key")) return p;
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionMetadataListArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionMetadataSetArgs& a) {
  if (auto p = nul_texts(a.keys, "keys")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionRevertArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionRevertResolveArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionRevertResolveMineArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionRevertResolveTheirsArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionRevertRestartArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionRevertUnresolveArgs& a) {
  if (auto p = nul_texts(a.paths, "paths")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionSyncArgs& a) {
  if (auto p = nul_text(a.revision, "revision")) return p;
  if (auto p = nul_texts(a.root_files, "root_files")) return p;
  if (auto p = nul_texts(a.dependency_tags, "dependency_tags")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionTreeAddArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) { return nul_text(e.name, "name"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionTreeMetadataClearArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) { return nul_text(e.key, "key"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionTreeMetadataGetArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) { return nul_text(e.key, "key"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionTreeMetadataSetArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) { return nul_text(e.key, "key"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionTreeMoveArgs& a) {
  if (auto p = items(a.entries, "entries", [](const auto& e) { return nul_text(e.dst_name, "dst_name"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelRevisionTreeResolvePathArgs& a) {
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelServiceSetExecutableArgs& a) {
  if (auto p = nul_text(a.executable, "executable")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelSharedStoreCreateArgs& a) {
  if (auto p = nul_text(a.remote_url, "remote_url")) return p;
  if (auto p = nul_text(a.path, "path")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelStorageGetFileArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) { return nul_text(e.path, "path"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelStorageGetFileResolvedArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) { return nul_text(e.path, "path"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelStorageOpenArgs& a) {
  if (auto p = nul_text(a.repository_path, "repository_path")) return p;
  if (auto p = nested(nul_text(a.remote_config.remote_url, "remote_url"), "remote_config")) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelStoragePutFileArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) { return nul_text(e.path, "path"); })) return p;
  return std::nullopt;
}

Path nul_in_names(const BrelStoragePutFileResolvedArgs& a) {
  if (auto p = items(a.items, "items", [](const auto& e) { return nul_text(e.path, "path"); })) return p;
  return std::nullopt;
}

}  // namespace brel::call_delegation
