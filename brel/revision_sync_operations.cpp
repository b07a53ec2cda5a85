// brel_revision_sync: brings the working tree and the anchors of the working instance to a
// revision of its branch (the branch's latest when none is named). Runs under the
// repository's write token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brel-base/text.h"
#include "brel-revision/file_dirty.h"
#include "brel-revision/sync.h"
#include "brel/error_detail.h"
#include "brel/execution_context.h"
#include "brel/operation_bodies.h"
#include "brel/operation_frame.h"
#include "brel/revision_resolve_call.h"
#include "brel/revision_sync_call.h"

namespace brel::operations {

namespace rp = brel_revision::repository;
namespace sy = brel_revision::sync;

namespace {

std::string sync_text(BrelText t) {
  return t.ptr ? brel_base::text::lossy_utf8(std::string_view(t.ptr, t.len)) : std::string();
}

std::vector<std::string> sync_texts(BrelTextArray a) {
  std::vector<std::string> out;
  if (a.ptr == nullptr) return out;
  out.reserve(a.len);
  for (std::uint64_t i = 0; i < a.len; ++i) out.push_back(sync_text(a.ptr[i]));
  return out;
}

std::string shown_texts(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += fmt::format("{}{:?}", i == 0 ? "" : ", ", list[i]);
  return out;
}

// The argument record's values, owned.
struct SyncInput {
  std::optional<std::string> revision;  // none for a text of length 0
  bool forward_changes = false;
  bool reset = false;
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  bool dependency_recursive = false;
  std::uint32_t dependency_depth_limit = 0;
};

asio::awaitable<BrelErrorDetail> sync_work(rp::RepositoryRef repository, SyncInput input) {
  sy::SyncRequest request;
  request.root_files = std::move(input.root_files);
  request.dependency_tags = std::move(input.dependency_tags);
  request.dependency_recursive = input.dependency_recursive;
  request.dependency_depth_limit = input.dependency_depth_limit;
  request.revision = std::move(input.revision);
  request.forward_changes = input.forward_changes;
  request.allow_staged = input.reset;
  request.options = revision_sync_call::call_sync_options();
  request.events = revision_sync_call::call_sync_events();
  request.resolve_events = revision_resolve_call::call_events();
  // TODO(#82-#92): the server's revision and branch services once a repository has a
  // connection; until then the sync works from the local records.
  // The staged rebase at the end carries the dirty marks of the staged state along.
  request.mark_dirty = brel_revision::dirty::state_marker(repository, request.options.force);
  request.repository = std::move(repository);
  auto syncing = sy::sync_working_tree(std::move(request));
  auto synced = co_await std::move(syncing);
  if (!synced) co_return error_detail::error_detail(synced.error());
  co_return error_detail::success_error_detail();
}

}  // namespace

asio::awaitable<std::int32_t> OperationBody<BrelRevisionSyncArgs>::run(
    call_delegation::CallInput<BrelRevisionSyncArgs> input) {
  const BrelRevisionSyncArgs& args = input.args.get();
  SyncInput sync;
  if (args.revision.ptr != nullptr && args.revision.len != 0) sync.revision = sync_text(args.revision);
  sync.forward_changes = args.forward_changes != 0;
  sync.reset = args.reset != 0;
  sync.root_files = sync_texts(args.root_files);
  sync.dependency_tags = sync_texts(args.dependency_tags);
  sync.dependency_recursive = args.dependency_recursive != 0;
  sync.dependency_depth_limit = args.dependency_depth_limit;

  const nlohmann::ordered_json fields = {{"revision", sync.revision.value_or("")},
                                         {"forward_changes", sync.forward_changes},
                                         {"reset", sync.reset},
                                         {"root_files", sync.root_files},
                                         {"dependency_tags", sync.dependency_tags},
                                         {"dependency_recursive", sync.dependency_recursive},
                                         {"dependency_depth_limit", sync.dependency_depth_limit}};
  const call::RemoteCommand command{"RevisionSync", fields.dump()};
  auto routing = call::try_remote(command, input.globals, input.sink);
  if (auto status = co_await std::move(routing)) co_return *status;

  std::string arguments = fmt::format(
      "BrelRevisionSyncArgs {{ revision: {}, forward_changes: {}, reset: {}, root_files: [{}], dependency_tags: [{}], "
      "dependency_recursive: {}, dependency_depth_limit: {} }}",
      sync.revision ? fmt::format("Some({:?})", *sync.revision) : "None", sync.forward_changes, sync.reset,
      shown_texts(sync.root_files), shown_texts(sync.dependency_tags), sync.dependency_recursive,
      sync.dependency_depth_limit);
  call::RepositoryOperation operation{"brel::revision::sync", std::move(arguments), true,
                                      [sync = std::move(sync)](rp::RepositoryRef repository) {
                                        return sync_work(std::move(repository), sync);
                                      }};
  auto running = call::run_repository_operation(std::move(input.globals), std::move(input.sink),
                                                std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace brel::operations
